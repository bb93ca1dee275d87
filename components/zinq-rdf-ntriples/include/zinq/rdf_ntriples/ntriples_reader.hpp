// The N-Triples reader (N-Triples 1.1): IRIs in angle brackets (absolute, \u escapes decoded),
// blank-node labels, and double-quoted literals with a language tag or a datatype. No RDF-star,
// no prefixed names, no shorthand. A statement may be followed by a comment; lines that are
// empty, blank or comments only state nothing.
//
// `parse_ntriples_line` reads one statement line; `read_ntriples` streams a document line by
// line from a ByteSource, holding one line at a time, and hands each triple to the sink. Every
// error's detail begins with "line {n}: ", the physical line counted from 1 (a carriage return,
// a line feed or both end a line). Blank-node labels are taken as written: their scope is the
// caller's.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include <zinq/rdf_model/byte_source.hpp>
#include <zinq/rdf_model/rdf_parse_error.hpp>
#include <zinq/rdf_model/rdf_triple.hpp>
#include <zinq/rdf_model/triple_sink.hpp>

namespace zinq::rdf_ntriples {

// Reads the one statement of `line` (white space around it and a trailing comment allowed).
[[nodiscard]] std::expected<rdf_model::RdfTriple, rdf_model::RdfParseError> parse_ntriples_line(
    std::string_view line, std::uint64_t line_number);

// The same into a triple whose storage is reused from call to call. A line without a statement
// (blank or a comment) gives false.
[[nodiscard]] std::expected<bool, rdf_model::RdfParseError> parse_ntriples_line_into(
    std::string_view line, std::uint64_t line_number, rdf_model::RdfTriple& out);

// Reads the document and returns the number of triples handed to the sink.
[[nodiscard]] std::expected<std::uint64_t, rdf_model::RdfParseError> read_ntriples(
    rdf_model::ByteSource& source, const rdf_model::TripleSink& sink);

// All triples of a complete document, or its first error.
[[nodiscard]] std::expected<std::vector<rdf_model::RdfTriple>, rdf_model::RdfParseError>
parse_ntriples(std::string_view text);

}  // namespace zinq::rdf_ntriples
