// Feeds arbitrary bytes to the streaming N-Triples reader and to the line reader, and checks
// that every IRI they produce is absolute and holds only characters IRIREF admits, and that the
// streaming reader agrees with reading the document's lines one by one.
#include <zinq/rdf_model/lexical.hpp>
#include <zinq/rdf_ntriples/ntriples_reader.hpp>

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
  check(zinq::rdf_model::has_scheme(iri));
  for (char ch : iri) check(!zinq::rdf_model::is_iri_forbidden(static_cast<unsigned char>(ch)));
}

void check_triple(const RdfTriple& t) {
  check_iri(t.predicate);
  if (const auto* iri = std::get_if<zinq::rdf_model::Iri>(&t.subject)) check_iri(iri->text);
  if (const auto* iri = std::get_if<zinq::rdf_model::Iri>(&t.object)) check_iri(iri->text);
  if (const auto* typed = std::get_if<zinq::rdf_model::TypedLiteral>(&t.object)) check_iri(typed->datatype);
  check(!std::holds_alternative<zinq::rdf_model::Triple>(t.subject));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto streamed = zinq::rdf_ntriples::parse_ntriples(text);
  // Line by line, splitting where the streaming reader splits.
  std::vector<RdfTriple> by_line;
  bool lines_ok = true;
  std::uint64_t number = 0;
  std::size_t start = 0;
  bool after_cr = false;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const bool skip = after_cr && end == start && end < text.size() && text[end] == '\n';
    if (!skip && !(end == text.size() && start == end)) {
      RdfTriple t;
      auto read = zinq::rdf_ntriples::parse_ntriples_line_into(text.substr(start, end - start), ++number, t);
      if (!read) {
        lines_ok = false;
        break;
      }
      if (*read) by_line.push_back(std::move(t));
    }
    if (end == text.size()) break;
    after_cr = text[end] == '\r';
    start = end + 1;
  }
  check(streamed.has_value() == lines_ok);
  if (streamed) {
    check(*streamed == by_line);
    for (const RdfTriple& t : *streamed) check_triple(t);
  }
  return 0;
}
