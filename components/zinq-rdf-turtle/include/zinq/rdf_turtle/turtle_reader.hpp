// The Turtle reader: Turtle 1.1 documents with RDF-star quoted triples in subject and object
// position (no annotation syntax, no TriG blocks).
//
// `read_turtle` streams: it pulls the document from a ByteSource a piece at a time and hands
// each triple to the sink as soon as it is complete, in completion order (the triples that an
// object's collections and property lists state come before the triple of that object).
// `parse_turtle` collects the triples of a whole text.
//
// Blank nodes that the reader makes up for "[...]" and "( ... )" are labelled "-anon{n}" with a
// counter per document. No label written in a document can begin with "-", so they never
// merge with the document's own nodes. Relative IRI references are resolved against the base
// by RFC 3986 section 5.2; without any base they stay as written. Nesting of collections,
// property lists and quoted triples is capped. The first error ends the read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/rdf_model/byte_source.hpp>
#include <zinq/rdf_model/rdf_parse_error.hpp>
#include <zinq/rdf_model/rdf_triple.hpp>
#include <zinq/rdf_model/triple_sink.hpp>

namespace zinq::rdf_turtle {

inline constexpr std::size_t kDefaultMaxDepth = 256;

struct TurtleOptions {
  // The base IRI in force before the document's first base directive (the document's own
  // address, when it has one).
  std::optional<std::string> base;
  // Deepest nesting of collections, blank-node property lists and quoted triples.
  std::size_t max_depth = kDefaultMaxDepth;
  // Optional observers of the read, for callers that report on a document: each prefix the
  // document binds, when its directive has been read (a prefix bound again is told again);
  // and, just before each triple goes to the sink, the position in the document where that
  // triple's text ends (the end of its object).
  std::function<void(std::string_view prefix, std::string_view namespace_iri)> on_prefix;
  std::function<void(const tokenizer::SourcePosition& end)> on_triple_end;
};

// Reads the document and returns the number of triples handed to the sink.
[[nodiscard]] std::expected<std::uint64_t, rdf_model::RdfParseError> read_turtle(
    rdf_model::ByteSource& source, const rdf_model::TripleSink& sink,
    const TurtleOptions& options = {});

// All triples of a complete document, or its first error.
[[nodiscard]] std::expected<std::vector<rdf_model::RdfTriple>, rdf_model::RdfParseError>
parse_turtle(std::string_view text, const TurtleOptions& options = {});

}  // namespace zinq::rdf_turtle
