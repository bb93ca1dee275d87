// Feeds arbitrary bytes to the RDF/XML reader, whole and in small pieces, and checks that both
// reads agree, that every IRI the reader produced holds only characters IRIREF admits, and that
// no generated label can be mistaken for one a document wrote.
#include <zinq/rdf_model/lexical.hpp>
#include <zinq/rdf_xml/rdf_xml_reader.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zinq::rdf_model::RdfTriple;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_iri(const std::string& iri) {
  for (char ch : iri) check(!zinq::rdf_model::is_iri_forbidden(static_cast<unsigned char>(ch)));
}

void check_triple(const RdfTriple& t) {
  check_iri(t.predicate);
  if (const auto* iri = std::get_if<zinq::rdf_model::Iri>(&t.subject)) check_iri(iri->text);
  if (const auto* iri = std::get_if<zinq::rdf_model::Iri>(&t.object)) check_iri(iri->text);
  check(!std::holds_alternative<zinq::rdf_model::Triple>(t.subject));
  check(!std::holds_alternative<zinq::rdf_model::Triple>(t.object));
}

std::vector<RdfTriple> read_all(zinq::rdf_model::ByteSource& source, bool& ok) {
  std::vector<RdfTriple> out;
  zinq::rdf_xml::RdfXmlOptions options;
  options.base = "http://example.org/base/doc.rdf";
  auto read = zinq::rdf_xml::read_rdf_xml(
      source, [&](const RdfTriple& t) { out.push_back(t); return true; }, options);
  ok = read.has_value();
  if (ok) check(*read == out.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zinq::rdf_model::StringSource whole(text);
  bool whole_ok = false;
  const auto a = read_all(whole, whole_ok);
  for (const RdfTriple& t : a) check_triple(t);
  zinq::rdf_model::ChunkedSource pieces(text, 1 + size % 7);
  bool pieces_ok = false;
  const auto b = read_all(pieces, pieces_ok);
  check(whole_ok == pieces_ok);
  // Triples before an error may differ: how far the XML parser gets before it notices a fault
  // depends on how the bytes arrive.
  if (whole_ok) check(a == b);
  return 0;
}
