// Feeds arbitrary text to the literal readers: the float and integer readers, the xsd:dateTime
// reader and LANGMATCHES. Whatever reads must write back and read again to the same value.
#include <zinq/executor/builtin.hpp>
#include <zinq/executor/values.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

zinq::algebra::TermPattern plain(std::string_view text) {
  zinq::algebra::PatternLiteral literal;
  literal.value = std::string(text);
  return zinq::algebra::TermPattern(std::move(literal));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zinq::executor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto x = read_float(text); x && !std::isnan(*x)) {
    const auto again = read_float(double_text(*x));
    check(again && (*again == *x || (*x == 0 && *again == 0)));
    const auto fixed = read_float(decimal_text(*x));
    check(fixed && (*fixed == *x || (*x == 0 && *fixed == 0)));
  }
  if (const auto i = read_integer(text)) check(read_integer(integer_text(*i)) == i);

  if (const auto dt = parse_xsd_datetime_text(text)) {
    check(dt->month >= 1 && dt->month <= 12 && dt->seconds_of_day < 86400 &&
          dt->nanoseconds < 1'000'000'000);
    if (dt->has_offset && dt->year >= 0 && dt->year <= 9999) {
      check(parse_xsd_datetime_text(format_rfc3339(*dt)) == dt);
    }
  }

  // LANGMATCHES over the two halves of the input, split at the first NUL.
  const auto split = text.find('\0');
  const auto tag = text.substr(0, split);
  const auto range = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
  const auto matched = lang_matches(plain(tag), plain(range));
  check(matched.has_value());
  return 0;
}
