/*
 * Builds literal terms from C++ values, reads values back out of literal terms, and compares terms
 * by those values. The builders take their number text from integer_text, decimal_text and
 * double_text and attach a datatype IRI. The readers go through as_literal and datatype_text, so a
 * term that is no literal, or has no full datatype IRI, has no numeric value; read_float and
 * read_integer then accept the whole text or give nullopt. The shared IRIs are function-local
 * constants, set up on first use and not changed afterwards.
 */
#include <zinq/executor/values.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace zinq::executor {
namespace {

// Gives null for an IRI outside the table. A hit points into the static array, so it stays valid
// after the call.
const iri::Iri* cached_iri(std::string_view text) {
  // The handful of built-in IRIs, parsed once each; anything else is parsed on demand.
  static const std::array<iri::Iri, 11> known = {
      iri::Iri::known(vocab::kXsdString),       iri::Iri::known(vocab::kXsdBoolean),
      iri::Iri::known(vocab::kXsdInteger),      iri::Iri::known(vocab::kXsdDecimal),
      iri::Iri::known(vocab::kXsdFloat),        iri::Iri::known(vocab::kXsdDouble),
      iri::Iri::known(vocab::kXsdDateTime),     iri::Iri::known(vocab::kXsdDayTimeDuration),
      iri::Iri::known(vocab::kRdfType),         iri::Iri::known(vocab::kRdfLangString),
      iri::Iri::known(vocab::kRdfDirLangString),
  };
  for (const auto& iri : known) {
    if (iri.text() == text) return &iri;
  }
  return nullptr;
}

// Folds only A to Z, so the result does not depend on the locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The exponent part of std::to_chars' scientific output ("e+05", "e-10") as an integer.
int parse_exponent(std::string_view e) {
  int value = 0;
  // The view starts after the letter e and must not be empty. from_chars refuses a leading plus
  // but reads a minus, so only the plus is skipped: "+05" gives 5 and "-10" gives -10.
  std::from_chars(e.data() + (e[0] == '+' ? 1 : 0), e.data() + e.size(), value);
  return value;
}

}  // namespace

algebra::IriRef known_iri(std::string_view text) {
  // Only a text outside the table is handed to Iri::known on every call.
  if (const auto* cached = cached_iri(text)) return algebra::IriRef(*cached);
  return algebra::IriRef(iri::Iri::known(text));
}

TermPattern known_iri_term(std::string_view text) { return TermPattern(known_iri(text)); }

// ---------------------------------------------------------------------------------------------
// Builders

namespace {
// Leaves the language tag and direction at their defaults, so a builder that must keep them uses
// literal_like instead.
TermPattern with_datatype(std::string text, const algebra::IriRef& datatype) {
  PatternLiteral literal;
  literal.value = std::move(text);
  literal.datatype = datatype;
  return TermPattern(std::move(literal));
}

// The datatypes of the builders every evaluation calls, looked up once rather than per result.
const algebra::IriRef& xsd_string() {
  // The language runs this initialization once, on the first call, even when several threads
  // arrive together.
  static const algebra::IriRef iri = known_iri(vocab::kXsdString);
  return iri;
}
const algebra::IriRef& xsd_boolean() {
  static const algebra::IriRef iri = known_iri(vocab::kXsdBoolean);
  return iri;
}
const algebra::IriRef& xsd_integer() {
  static const algebra::IriRef iri = known_iri(vocab::kXsdInteger);
  return iri;
}
const algebra::IriRef& xsd_decimal() {
  static const algebra::IriRef iri = known_iri(vocab::kXsdDecimal);
  return iri;
}
const algebra::IriRef& xsd_double() {
  static const algebra::IriRef iri = known_iri(vocab::kXsdDouble);
  return iri;
}
}  // namespace

// The text is not checked against the datatype; the caller answers for the pair.
TermPattern typed_literal(std::string text, std::string_view datatype) {
  return with_datatype(std::move(text), known_iri(datatype));
}

TermPattern string_literal(std::string text) { return with_datatype(std::move(text), xsd_string()); }

TermPattern boolean_literal(bool b) { return with_datatype(b ? "true" : "false", xsd_boolean()); }

std::string integer_text(std::int64_t i) {
  // The longest text, -9223372036854775808, has 20 characters, so to_chars cannot run out of room
  // and `ec` needs no test.
  std::array<char, 24> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), i);
  return std::string(buffer.data(), end);
}

TermPattern integer_literal(std::int64_t i) {
  return with_datatype(integer_text(i), xsd_integer());
}

namespace {
// Handles the values that have no digits. A nullopt tells the caller that `x` is finite and can go
// on to the digit layout.
std::optional<std::string> special_text(double x) {
  if (std::isnan(x)) return std::string("NaN");
  if (std::isinf(x)) return std::string(x > 0 ? "inf" : "-inf");
  return std::nullopt;
}
}  // namespace

namespace {
// The shortest round-trip digits of a finite non-zero `x` (no sign, no point) and the decimal
// exponent of the first digit.
void shortest_digits(double x, std::string& digits, int& exponent) {
  // Without a precision argument to_chars prints the shortest text that reads back as the same
  // double. 1234.5 prints as 1.2345e+03, which gives the digits 12345 and the exponent 3.
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(x),
                                 std::chars_format::scientific);
  const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  const auto e = text.find('e');
  digits.clear();
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  exponent = parse_exponent(text.substr(e + 1));
}
}  // namespace

std::string decimal_text(double x) {
  if (auto special = special_text(x)) return *special;
  // Zero is settled here because shortest_digits expects a non-zero value. The sign of a negative
  // zero is kept, while double_text writes 0.0E0 for both zeros.
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  // The shortest digits laid out without an exponent: zeros fill up to the point, and an
  // integral value has no fraction part (1e20 is a one and twenty zeros).
  std::string digits;
  int exponent = 0;
  shortest_digits(x, digits, exponent);
  std::string out = x < 0 ? "-" : "";
  const int n = static_cast<int>(digits.size());
  if (exponent < 0) {
    // 0.00125 has the digits 125 and the exponent -3, so 3 - 1 = 2 zeros stand between the point
    // and the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= n) {
    // 1200 has the digits 12 and the exponent 3, so 3 + 1 - 2 = 2 zeros are added.
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
  } else {
    // 12.5 has the digits 125 and the exponent 1, so two digits go before the point and one after
    // it.
    out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exponent + 1));
  }
  return out;
}

std::string double_text(double x) {
  if (auto special = special_text(x)) return *special;
  if (x == 0) return "0.0E0";
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), x,
                                 std::chars_format::scientific);
  const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  const auto e = text.find('e');
  // The mantissa stays as printed, and the exponent loses its plus and leading zeros: 100 prints
  // as 1e+02 and becomes 1E2, 0.5 prints as 5e-01 and becomes 5E-1.
  std::string out(text.substr(0, e));
  out += 'E';
  out += std::to_string(parse_exponent(text.substr(e + 1)));
  return out;
}

// An integral value gets no fraction here: 3.0 gives "3", where numeric_literal_from_f64 gives
// "3.0" for the same datatype.
TermPattern decimal_literal_from_f64(double x) {
  return with_datatype(decimal_text(x), xsd_decimal());
}

TermPattern double_literal(double x) { return with_datatype(double_text(x), xsd_double()); }

namespace {
std::int64_t saturating_i64(double x) {
  // Casting NaN or an out-of-range double to an integer is undefined behavior, so these cases are
  // settled before the cast.
  if (std::isnan(x)) return 0;
  const double t = std::trunc(x);
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (t >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // The test is strict because -2^63 itself fits and may be cast.
  if (t < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}
}  // namespace

TermPattern numeric_literal_from_f64(double x, std::string_view datatype) {
  std::string text;
  if (datatype == vocab::kXsdInteger) {
    text = integer_text(saturating_i64(x));
  } else if (datatype == vocab::kXsdDecimal) {
    // Infinities are integral by this test but have no fraction digit to write.
    if (std::isfinite(x) && x == std::trunc(x)) {
      // decimal_text writes no point for an integral value, so the fraction is added here: 3
      // becomes 3.0.
      text = decimal_text(x) + ".0";
    } else {
      text = decimal_text(x);
    }
  } else {
    text = double_text(x);
  }
  PatternLiteral literal;
  literal.value = std::move(text);
  // A datatype outside the table, such as xsd:long, is parsed on each call.
  if (const auto* cached = cached_iri(datatype)) {
    literal.datatype = algebra::IriRef(*cached);
  } else if (auto parsed = iri::Iri::parse(datatype)) {
    literal.datatype = algebra::IriRef(std::move(*parsed));
  } else {
    // Only a datatype read from a full IRI reaches here, so it always parses.
    literal.datatype = known_iri(vocab::kXsdDouble);
  }
  return TermPattern(std::move(literal));
}

// Only the text is new: a tagged literal gives a result with the same tag, direction and datatype.
TermPattern literal_like(const PatternLiteral& like, std::string text) {
  PatternLiteral literal;
  literal.value = std::move(text);
  literal.lang = like.lang;
  literal.direction = like.direction;
  literal.datatype = like.datatype;
  return TermPattern(std::move(literal));
}

// ---------------------------------------------------------------------------------------------
// Readers

std::optional<double> read_float(std::string_view text) {
  // Reads an optional sign, digits with an optional point, and an optional exponent, with no white
  // space around them. "5.", ".5" and "+1e3" are accepted; an empty text, a lone sign, "." and
  // "1e" are not.
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::string_view body = text.substr(i);
  // The word forms are matched after the sign and in any letter case. The sign counts for infinity
  // and is dropped for NaN.
  if (ascii_iequal(body, "inf") || ascii_iequal(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequal(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t j = i;
  std::size_t int_digits = 0;
  while (j < text.size() && is_digit(text[j])) ++j, ++int_digits;
  std::size_t frac_digits = 0;
  if (j < text.size() && text[j] == '.') {
    ++j;
    while (j < text.size() && is_digit(text[j])) ++j, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
    ++j;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    std::size_t exp_digits = 0;
    while (j < text.size() && is_digit(text[j])) ++j, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // The whole text must be used up. The strtod calls below rely on this, since strtod would accept
  // hexadecimal and would stop at a stray character without reporting it.
  if (j != text.size()) return std::nullopt;

  // from_chars takes no "+"; the sign was read above.
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  double value = 0;
#if defined(_LIBCPP_VERSION)
  // libc++ has no floating-point from_chars; the text is validated above, so strtod reads
  // exactly it (the programs keep the "C" numeric locale).
  const std::string copy(first, last);
  value = std::strtod(copy.c_str(), nullptr);
#else
  auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: strtod tells overflow (HUGE_VAL) from underflow (0 or a
    // subnormal) on the same validated text.
    const std::string copy(first, last);
    // from_chars leaves `value` untouched when it is out of range, so without this step 1e999
    // would read as 0 and not as infinity.
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || ptr != last) {
    return std::nullopt;
  }
#endif
  // Applying the sign last makes "-0" read as negative zero.
  return negative ? -value : value;
}

// Takes only a sign and digits: "1.0" and "1e3" give nullopt although read_float accepts them, and
// so does a value outside 64 bits.
std::optional<std::int64_t> read_integer(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (!is_digit(text[j])) return std::nullopt;
  }
  // Accumulate negatively so that the i64 minimum reads.
  std::int64_t value = 0;
  for (std::size_t j = i; j < text.size(); ++j) {
    const int d = text[j] - '0';
    // Tests before multiplying, as signed overflow is undefined. The division rounds toward zero:
    // with value -922337203685477580, the digit 8 passes and gives exactly the minimum, while for
    // 9 the bound is -922337203685477579 and the text is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus is refused
    // here.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

// Null when the term is anything but a literal. The pointer leads into `t` and must not outlive
// it.
const PatternLiteral* as_literal(const TermPattern& t) { return std::get_if<PatternLiteral>(&t); }

// An absent datatype and one that is not a full IRI both give an empty view. Keep the literal
// alive while the view is in use.
std::string_view datatype_text(const PatternLiteral& literal) {
  if (!literal.datatype || !literal.datatype->is_full()) return {};
  return literal.datatype->full().text();
}

bool has_datatype(const PatternLiteral& literal, std::string_view datatype) {
  return datatype_text(literal) == datatype;
}

namespace {

// The datatypes XML Schema derives from xsd:integer by restriction; arithmetic promotes their
// values to xsd:integer.
bool is_derived_integer_datatype(std::string_view datatype) {
  // xsd:integer itself is not in the list and gives false, so callers deal with it separately. The
  // prefix test must come first, because the substr below needs a text at least that long.
  if (!datatype.starts_with(vocab::kXsd)) return false;
  static constexpr std::string_view kDerived[] = {
      "nonPositiveInteger", "negativeInteger", "long",          "int",
      "short",              "byte",            "nonNegativeInteger", "unsignedLong",
      "unsignedInt",        "unsignedShort",   "unsignedByte",  "positiveInteger"};
  const std::string_view local = datatype.substr(vocab::kXsd.size());
  for (const std::string_view name : kDerived) {
    if (local == name) return true;
  }
  return false;
}

}  // namespace

bool is_numeric_datatype_iri(std::string_view datatype) {
  return datatype == vocab::kXsdInteger || datatype == vocab::kXsdDecimal ||
         datatype == vocab::kXsdFloat || datatype == vocab::kXsdDouble ||
         is_derived_integer_datatype(datatype);
}

// Returns the value, not a flag: a numeric datatype with an unreadable text, such as "abc", gives
// nullopt as well.
std::optional<double> is_numeric_datatype(const TermPattern& t) {
  const auto* literal = as_literal(t);
  if (!literal || !is_numeric_datatype_iri(datatype_text(*literal))) return std::nullopt;
  return read_float(literal->value);
}

// Only xsd:integer itself passes. An xsd:int gives nullopt here, while literal_numeric_value
// promotes it.
std::optional<std::int64_t> integer_value_of(const TermPattern& t) {
  const auto* literal = as_literal(t);
  if (!literal || !has_datatype(*literal, vocab::kXsdInteger)) return std::nullopt;
  return read_integer(literal->value);
}

NumericValue literal_numeric_value(const TermPattern& t) {
  NumericValue out;
  const auto* literal = as_literal(t);
  // This and the two early returns below hand back a default NumericValue.
  if (!literal) return out;
  const std::string_view datatype = datatype_text(*literal);
  if (!is_numeric_datatype_iri(datatype)) return out;
  const auto floating = read_float(literal->value);
  if (!floating) return out;
  out.datatype = is_derived_integer_datatype(datatype) ? vocab::kXsdInteger : datatype;
  out.floating = *floating;
  // A text that read_float accepts but read_integer refuses, such as "1.0" or an integer beyond 64
  // bits, ends as Floating with the datatype xsd:integer. So `integer` is filled only when the
  // kind is Integer.
  if (out.datatype == vocab::kXsdInteger) {
    if (const auto integer = read_integer(literal->value)) {
      out.kind = NumericKind::Integer;
      out.integer = *integer;
      return out;
    }
  }
  out.kind = NumericKind::Floating;
  return out;
}

// A literal without a datatype counts as a string. Tagged literals do not; is_string_literal takes
// those in too.
bool is_string_like(const PatternLiteral& literal) {
  if (literal.lang) return false;
  if (!literal.datatype) return true;
  return has_datatype(literal, vocab::kXsdString);
}

// ---------------------------------------------------------------------------------------------
// Equality and truth

bool is_string_literal(const TermPattern& t) {
  const auto* literal = as_literal(t);
  if (!literal) return false;
  if (literal->lang) {
    // With a tag, the datatype must be absent or one of the two language-string types; any other
    // makes the literal no string.
    return !literal->datatype || has_datatype(*literal, vocab::kRdfLangString) ||
           has_datatype(*literal, vocab::kRdfDirLangString);
  }
  return is_string_like(*literal);
}

// The order of the arguments matters: an untagged `b` goes with any string `a`, but a tagged `b`
// needs the same tag on `a`. "abc"@en with "b" passes, and the two swapped fail.
bool argument_compatible(const TermPattern& a, const TermPattern& b) {
  if (!is_string_literal(a) || !is_string_literal(b)) return false;
  const auto* la = as_literal(a);
  const auto* lb = as_literal(b);
  if (!lb->lang) return true;
  return la->lang && *la->lang == *lb->lang;
}

// Has no error result: a term that is no literal, an invalid boolean and an unreadable number all
// count as false.
bool effective_boolean_value(const TermPattern& t) {
  const auto* literal = as_literal(t);
  if (!literal) return false;
  if (!literal->datatype || !literal->datatype->is_full()) return !literal->value.empty();
  const std::string_view datatype = literal->datatype->full().text();
  if (datatype == vocab::kXsdBoolean) {
    // "1" is a valid lexical form of true; "TRUE" is not a lexical form of xsd:boolean at all.
    return literal->value == "true" || literal->value == "1";
  }
  if (is_numeric_datatype_iri(datatype)) {
    const auto value = read_float(literal->value);
    // NaN differs from 0, so it needs its own test to come out false.
    return value && *value != 0 && !std::isnan(*value);
  }
  // Strings and all remaining datatypes go by length alone, so the string "false" counts as true.
  return !literal->value.empty();
}

bool values_equal(const TermPattern& a, const TermPattern& b) {
  const auto na = is_numeric_datatype(a);
  const auto nb = is_numeric_datatype(b);
  // Numbers compare by value across datatypes: 1 as xsd:integer equals 1.0 as xsd:decimal. Two NaN
  // literals are unequal.
  if (na && nb) return *na == *nb;
  const auto* la = as_literal(a);
  const auto* lb = as_literal(b);
  // Makes a literal without a datatype equal to an xsd:string literal of the same text.
  if (la && lb && is_string_like(*la) && is_string_like(*lb)) return la->value == lb->value;
  // Reached also when only one side is numeric or a number cannot be read; then the terms
  // themselves must be equal.
  return a == b;
}

}  // namespace zinq::executor
