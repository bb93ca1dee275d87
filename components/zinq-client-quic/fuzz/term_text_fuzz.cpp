// Feeds arbitrary text to the term-text reader and the two line writers: a text either reads
// as a term or gives a message that starts with one of the reader's prefixes; a term's value
// written as a tsv field holds no tab, line feed or carriage return; a json line is one line.

#include <zinq/client_quic/result_lines.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool known_message(std::string_view m) {
  for (std::string_view p : {"unrecognised term format: ", "unclosed IRI: ", "invalid IRI: ",
                             "unclosed literal: ", "invalid datatype IRI: ", "unclosed datatype IRI: "}) {
    if (m.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zinq::client_quic;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto term = parse_term_text(text);
  if (!term) {
    check(known_message(term.error()));
    return 0;
  }
  std::string field;
  append_tsv_field(field, result_term_text(*term));
  check(field.find_first_of("\t\n\r") == std::string::npos);
  ResultRow row;
  row.emplace("v", *term);
  std::string line;
  append_result_row(line, {"v"}, row, OutputFormat::Json);
  check(!line.empty() && line.find('\n') == line.size() - 1);
  (void)unescape_lexical(text);
  return 0;
}
