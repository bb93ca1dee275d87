// Feeds arbitrary bytes to the Turtle reader, whole and in small pieces, and checks that both
// reads agree and that every IRI the reader produced holds only characters IRIREF admits.
#include <zinq/rdf_model/lexical.hpp>
#include <zinq/rdf_turtle/turtle_reader.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zinq::rdf_model::RdfTriple;

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG, and the fuzzer
// records the abort as a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

void check_iri(const std::string& iri) {
  for (char ch : iri) check(!zinq::rdf_model::is_iri_forbidden(static_cast<unsigned char>(ch)));
}

// Follows quoted triples down through subject and object. The recursion is bounded because the
// reader caps their nesting, by default at 256.
void check_triple(const RdfTriple& t) {
  check_iri(t.predicate);
  if (const auto* iri = std::get_if<zinq::rdf_model::Iri>(&t.subject)) check_iri(iri->text);
  if (const auto* quoted = std::get_if<zinq::rdf_model::Triple>(&t.subject)) check_triple(quoted->triple());
  if (const auto* iri = std::get_if<zinq::rdf_model::Iri>(&t.object)) check_iri(iri->text);
  if (const auto* quoted = std::get_if<zinq::rdf_model::Triple>(&t.object)) check_triple(quoted->triple());
}

// Returns the triples handed over before an error as well, with `ok` telling whether the read
// finished. The base lets relative references go through resolution.
std::vector<RdfTriple> read_all(zinq::rdf_model::ByteSource& source, bool& ok) {
  std::vector<RdfTriple> out;
  zinq::rdf_turtle::TurtleOptions options;
  options.base = "http://example.org/base/doc.ttl";
  auto read = zinq::rdf_turtle::read_turtle(
      source, [&](const RdfTriple& t) { out.push_back(t); return true; }, options);
  ok = read.has_value();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zinq::rdf_model::StringSource whole(text);
  bool whole_ok = false;
  const auto a = read_all(whole, whole_ok);
  for (const RdfTriple& t : a) check_triple(t);
  // Pieces of 1 to 5 bytes, chosen by the input's size so that a crash can be repeated: 7 bytes of
  // input give a step of 3.
  zinq::rdf_model::ChunkedSource pieces(text, 1 + size % 5);
  bool pieces_ok = false;
  const auto b = read_all(pieces, pieces_ok);
  check(whole_ok == pieces_ok);
  // Holds for failed reads too: both must deliver the same triples before they stop.
  check(a == b);
  return 0;
}
