// The RDF/XML reader (W3C RDF 1.1 XML Syntax): node and property elements in striped form,
// rdf:li, rdf:parseType "Literal", "Resource" and "Collection", reification by rdf:ID on
// property elements, property attributes, xml:lang and xml:base in scope.
//
// `read_rdf_xml` streams: it pulls the document from a ByteSource and hands each triple to the
// sink as soon as it is complete (a property element's triple when its end tag arrives).
// `parse_rdf_xml` collects the triples of a whole text. The first error ends the read; its
// detail reads "RDF/XML: {message} (at byte {offset})".
//
// The XML layer loads no DTD and expands no entity: besides the five predefined ones and
// character references, a document that declares an entity in its document type declaration, or
// refers to one in an attribute value or in text, is refused with an error naming the entity
// (the text an entity stands for would otherwise be lost or made up). It never touches the
// network or the file system and keeps the XML library's limits on nesting.
//
// Blank nodes made up by the reader are labelled "-rdfxml{n}" with a counter per document. An
// rdf:nodeID must be an XML name, which cannot begin with "-", so the two never merge. Relative
// IRI references are resolved by RFC 3986 section 5.2 against xml:base, else the initial base;
// without any base they stay as written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/rdf_model/byte_source.hpp>
#include <zinq/rdf_model/rdf_parse_error.hpp>
#include <zinq/rdf_model/rdf_triple.hpp>
#include <zinq/rdf_model/triple_sink.hpp>

namespace zinq::rdf_xml {

struct RdfXmlOptions {
  // The base IRI in force outside every xml:base (the document's own address, when it has one).
  std::optional<std::string> base;
};

// Reads the document and returns the number of triples handed to the sink.
[[nodiscard]] std::expected<std::uint64_t, rdf_model::RdfParseError> read_rdf_xml(
    rdf_model::ByteSource& source, const rdf_model::TripleSink& sink,
    const RdfXmlOptions& options = {});

// All triples of a complete document, or its first error.
[[nodiscard]] std::expected<std::vector<rdf_model::RdfTriple>, rdf_model::RdfParseError>
parse_rdf_xml(std::string_view text, const RdfXmlOptions& options = {});

}  // namespace zinq::rdf_xml
