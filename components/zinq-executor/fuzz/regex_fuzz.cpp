// REGEX and REPLACE with fuzzed pattern, flags, replacement and text (the input split at NUL
// bytes, in that order). Nothing may crash or run past the match limits.
#include <zinq/executor/builtin.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

zinq::algebra::TermPattern literal_of(std::string_view text) {
  zinq::algebra::PatternLiteral literal;
  literal.value = std::string(text);
  return zinq::algebra::TermPattern(std::move(literal));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zinq::executor;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (int i = 0; i < 3; ++i) {
    const auto at = rest.find('\0');
    parts.push_back(rest.substr(0, at));
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  }
  parts.push_back(rest);
  const auto pattern = literal_of(parts[0]);
  const auto flags = literal_of(parts[1]);
  const auto replacement = literal_of(parts[2]);
  const auto text = literal_of(parts[3]);
  static FunctionState state;
  (void)regex_matches(text, pattern, &flags, state);
  (void)regex_replace(text, pattern, replacement, &flags, state);
  return 0;
}
