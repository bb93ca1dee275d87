// String built-ins: lengths and positions count characters (Unicode scalar values), comparisons
// are byte for byte on the UTF-8 form.
#include <zinq/executor/builtin.hpp>

#include <cmath>
#include <limits>

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

namespace zinq::executor {
namespace {

// Continuation bytes have the bit form 10xxxxxx (0x80 to 0xBF), so each other byte begins a
// character. Counting and slicing below rest on this test alone and decode nothing.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Counts the bytes that begin a character: "aé" is 61 C3 A9 and gives 2. Malformed text is not
// refused here; it still gets a count.
std::size_t character_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += is_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
  return n;
}

// Byte offset of the character at `index` (the text's size when past the end).
std::size_t byte_offset_of(std::string_view text, std::size_t index) {
  // For "éa" (C3 A9 61) and index 1, byte 0 raises `seen` to 1, byte 1 is skipped as a
  // continuation and byte 2 is returned.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    if (seen == index) return i;
    ++seen;
  }
  return text.size();
}

// A position argument made whole: floor(x + 0.5), saturated to an i64 (NaN is 0).
std::int64_t whole_position(double x) {
  if (std::isnan(x)) return 0;
  // Halves go up, not away from zero: 2.5 becomes 3 and -2.5 becomes -2. An infinity passes
  // through to the saturation below.
  const double r = std::isfinite(x) ? std::floor(x + 0.5) : x;
  // The bound is 2^63, which a double holds exactly, while the largest i64 does not fit one.
  // Casting a double outside the i64 range is undefined, so both ends are caught before the cast.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells which
  // end was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

bool ascii_lower_equal(char a, char b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return lower(a) == lower(b);
}

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Shared by upper_case and lower_case. The first call may find the buffer too small and then
// reports the length it needs, which sizes the second.
std::optional<std::string> map_case(std::string_view text, CaseFunction function) {
  // The root locale: full mappings (sharp s to SS) and the final-sigma rule, no Turkish i.
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions return at once when status already holds a failure, so the overflow of the
    // first attempt has to be cleared before the second.
    status = U_ZERO_ERROR;
    const int32_t length =
        function(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                 static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    ucasemap_close(map);
    // U_FAILURE ignores warnings, such as the one for a result that fills the buffer with no room
    // for a terminator. That is fine because `length`, not a terminator, ends the text.
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  ucasemap_close(map);
  return std::nullopt;
}

}  // namespace

std::optional<TermPattern> strbefore(const TermPattern& a, const TermPattern& b) {
  // The std::get calls below throw on a term that is not a literal, so this check has to come
  // first.
  if (!argument_compatible(a, b)) return std::nullopt;
  const auto& la = std::get<PatternLiteral>(a);
  const auto& lb = std::get<PatternLiteral>(b);
  // An empty b is found at the start: the empty text keeps a's tag and datatype.
  const auto at = la.value.find(lb.value);
  // A miss is built without `la`, so unlike a hit it carries over no tag or datatype from a.
  if (at == std::string::npos) return string_literal("");
  return literal_like(la, la.value.substr(0, at));
}

std::optional<TermPattern> strafter(const TermPattern& a, const TermPattern& b) {
  if (!argument_compatible(a, b)) return std::nullopt;
  const auto& la = std::get<PatternLiteral>(a);
  const auto& lb = std::get<PatternLiteral>(b);
  const auto at = la.value.find(lb.value);
  if (at == std::string::npos) return string_literal("");
  // "abc" after "b" is found at 1 and gives "c". An empty b is found at 0 and gives back all of a;
  // a b that ends a gives an empty text.
  return literal_like(la, la.value.substr(at + lb.value.size()));
}

std::optional<TermPattern> lang_matches(const TermPattern& tag, const TermPattern& range) {
  const auto* lt = as_literal(tag);
  const auto* lr = as_literal(range);
  if (!lt || !lr) return std::nullopt;
  const std::string_view t = lt->value;
  const std::string_view r = lr->value;
  // The wildcard accepts any tag except the empty one.
  if (r == "*") return boolean_literal(!t.empty());
  // Besides settling the answer, this keeps t[i] in the loop below within the tag.
  if (r.size() > t.size()) return boolean_literal(false);
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (!ascii_lower_equal(t[i], r[i])) return boolean_literal(false);
  }
  // The prefix has to end at a subtag border: range "en" accepts "en" and "en-US" but not "eng".
  // The size test comes first because t[r.size()] would be past the end for equal lengths.
  return boolean_literal(r.size() == t.size() || t[r.size()] == '-');
}

std::optional<TermPattern> substring(const TermPattern& source, const TermPattern& start,
                                     const TermPattern* length) {
  const auto* literal = as_literal(source);
  if (!literal) return std::nullopt;
  const auto s = is_numeric_datatype(start);
  if (!s) return std::nullopt;
  std::optional<double> l;
  if (length) {
    l = is_numeric_datatype(*length);
    if (!l) return std::nullopt;
  }
  // Positions start at 1, and start and length are rounded separately before they are added.
  const std::int64_t first_position = whole_position(*s);
  const auto n = static_cast<std::int64_t>(character_count(literal->value));
  const std::int64_t begin = std::max<std::int64_t>(saturating_add(first_position, -1), 0);
  std::int64_t end = n;
  if (l) {
    // The stop is taken from the start before it is clamped, so positions ahead of the text use up
    // length. For "12345" with start 0 and length 3, begin is 0 and stop is -1 + 3 = 2, giving
    // "12".
    const std::int64_t stop = saturating_add(saturating_add(first_position, -1), whole_position(*l));
    end = std::min<std::int64_t>(n, std::max<std::int64_t>(stop, 0));
  }
  if (begin >= end) return literal_like(*literal, "");
  const std::string_view text = literal->value;
  const std::size_t from = byte_offset_of(text, static_cast<std::size_t>(begin));
  const std::size_t to = byte_offset_of(text, static_cast<std::size_t>(end));
  return literal_like(*literal, std::string(text.substr(from, to - from)));
}

std::optional<TermPattern> concat_literals(std::span<const std::optional<TermPattern>> arguments) {
  if (arguments.empty()) return string_literal("");
  std::string value;
  const PatternLiteral* first = nullptr;
  bool keep_tag = true;
  for (const auto& argument : arguments) {
    if (!argument) return std::nullopt;
    const auto* literal = as_literal(*argument);
    if (!literal) return std::nullopt;
    if (!first) first = literal;
    // Each argument is compared with the first, so one differing or missing tag drops it for good:
    // "a"@en and "b"@en give "ab"@en, but "a"@en and "b" give a plain "ab".
    if (literal->lang != first->lang || literal->direction != first->direction) keep_tag = false;
    value += literal->value;
  }
  // `first` is set here, since the list is not empty and the loop returns on an argument that is
  // no literal. Untagged arguments leave keep_tag true, hence the test of the tag itself.
  if (keep_tag && first->lang) {
    PatternLiteral out;
    out.value = std::move(value);
    out.lang = first->lang;
    out.direction = first->direction;
    return TermPattern(std::move(out));
  }
  return string_literal(std::move(value));
}

std::optional<TermPattern> upper_case(const TermPattern& t) {
  const auto* literal = as_literal(t);
  if (!literal) return std::nullopt;
  auto mapped = map_case(literal->value, &ucasemap_utf8ToUpper);
  if (!mapped) return std::nullopt;
  return literal_like(*literal, std::move(*mapped));
}

std::optional<TermPattern> lower_case(const TermPattern& t) {
  const auto* literal = as_literal(t);
  if (!literal) return std::nullopt;
  auto mapped = map_case(literal->value, &ucasemap_utf8ToLower);
  if (!mapped) return std::nullopt;
  return literal_like(*literal, std::move(*mapped));
}

std::optional<TermPattern> encode_for_uri(const TermPattern& t) {
  const auto* literal = as_literal(t);
  if (!literal) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(literal->value.size() * 3);
  for (const char ch : literal->value) {
    // Without the cast, a byte above 0x7F could be negative where char is signed, and c >> 4 would
    // index before kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      // Escapes go byte by byte, so "é" becomes "%C3%A9".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return string_literal(std::move(out));
}

// Checks the shape only: a run of letters, then runs of letters or digits, each after a hyphen.
// Subtag lengths and registered names are not looked at.
bool is_valid_language_tag(std::string_view tag) {
  std::size_t i = 0;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto alnum = [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); };
  std::size_t run = 0;
  while (i < tag.size() && alpha(tag[i])) ++i, ++run;
  if (run == 0) return false;
  while (i < tag.size()) {
    if (tag[i] != '-') return false;
    ++i;
    run = 0;
    while (i < tag.size() && alnum(tag[i])) ++i, ++run;
    // An empty run means a trailing or doubled hyphen, so "en-" and "en--US" fail.
    if (run == 0) return false;
  }
  return true;
}

}  // namespace zinq::executor
