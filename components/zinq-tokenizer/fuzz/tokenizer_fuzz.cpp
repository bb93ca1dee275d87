// libFuzzer entry: any bytes through all three token sets. Checks what must hold for every input,
// valid UTF-8 or not: each call moves forward within the text, the spans concatenate back to the
// input, the hints never change a token, and tokenize agrees with the token-by-token run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <zinq/tokenizer/tokenizer.hpp>

namespace {

using zinq::tokenizer::LexCursor;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Span {
  std::uint8_t code;
  std::size_t end;
  friend bool operator==(const Span&, const Span&) = default;
};

template <class Set>
std::vector<Span> lex_all(std::string_view text, bool fresh_cursor) {
  std::vector<Span> spans;
  LexCursor cursor{.text = text};
  std::size_t offset = 0;
  for (;;) {
    if (fresh_cursor) cursor = LexCursor{.text = text};
    cursor.start = offset;
    const std::uint8_t code = Set::next_token(cursor);
    if (code == Set::end_code) break;
    check(code <= Set::error_code);
    check(cursor.end > offset && cursor.end <= text.size());
    spans.push_back({code, cursor.end});
    offset = cursor.end;
  }
  check(offset == text.size());
  return spans;
}

template <class Set>
void run(std::string_view text) {
  const std::vector<Span> spans = lex_all<Set>(text, false);
  // Without hints every call re-reads what it needs; keep that affordable for the fuzzer.
  if (text.size() <= 4096) check(lex_all<Set>(text, true) == spans);

  std::size_t errors = 0;
  for (const Span& s : spans) errors += s.code == Set::error_code ? 1 : 0;
  const auto result = zinq::tokenizer::tokenize<Set>(text);
  check(result.has_value() == (errors == 0));
  if (result) {
    check(result->size() == spans.size());
    std::size_t start = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const auto& token = (*result)[i];
      check(token.start == start && token.end == spans[i].end);
      check(static_cast<std::uint8_t>(token.kind) == spans[i].code);
      check(token.text.data() == text.data() + start);
      check(Set::description(token.kind).size() > 0);
      start = token.end;
    }
  } else {
    check(!result.error().to_string().empty());
    check(!result.error().diagnostic().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  run<zinq::tokenizer::SparqlTokenSet>(text);
  run<zinq::tokenizer::GqlTokenSet>(text);
  run<zinq::tokenizer::CypherTokenSet>(text);
  return 0;
}
