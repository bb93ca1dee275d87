// The XSD constructor functions: casts between strings, numbers, booleans and date-times by the
// cast table of SPARQL 1.1 (a cast the table does not allow, or a lexical form the target type
// does not admit, gives no value).
#include <zinq/executor/builtin.hpp>

#include <array>
#include <cmath>
#include <string>

namespace zinq::executor {

namespace {

// The cast targets, all compared as full IRIs. Each one has its own branch in `xsd_cast`, so an
// entry added here also needs a branch there; without one the name is recognised but the cast
// gives no value.
constexpr std::array<std::string_view, 7> kConstructors = {
    vocab::kXsdString, vocab::kXsdInteger, vocab::kXsdDecimal, vocab::kXsdDouble,
    vocab::kXsdFloat,  vocab::kXsdBoolean, vocab::kXsdDateTime};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// XSD's whitespace rule for these types: leading and trailing spaces are collapsed away.
std::string_view trimmed(std::string_view text) {
  // Strips only the ends: a space inside the text stays and makes the number and date-time readers
  // refuse it. The result is a view into the caller's text and is valid only as long as that text;
  // text made of spaces alone becomes empty.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The canonical form of an xsd:integer lexical form: sign only when negative, no leading zeros.
std::optional<std::string> canonical_integer(std::string_view text) {
  // Works on the digits and never converts to a machine integer, so the length is unlimited:
  // "+007" gives "7" and "-007" gives "-7".
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A sign with no digit after it, or empty text, is no integer.
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
  }
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // The zero stripping above keeps the last digit, so every spelling of zero ends here and loses
  // its sign: "-000" gives "0".
  if (text == "0") return std::string("0");
  return (negative ? "-" : "") + std::string(text);
}

// The canonical form of an xsd:decimal lexical form: digits on both sides of the point, no
// leading or trailing zeros beyond those.
std::optional<std::string> canonical_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Without a point `find` gives npos, `whole` takes the entire text and `fraction` is empty, so
  // "5" becomes "5.0".
  const std::size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
  // One side of the point may be empty, not both: "5." and ".5" pass, "." does not.
  if (whole.empty() && fraction.empty()) return std::nullopt;
  for (const char c : whole) {
    if (!is_digit(c)) return std::nullopt;
  }
  for (const char c : fraction) {
    if (!is_digit(c)) return std::nullopt;
  }
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  std::string out = whole.empty() ? "0" : std::string(whole);
  out += '.';
  out += fraction.empty() ? "0" : std::string(fraction);
  // The sign is put back last, once the digits show whether the value is zero: "-00.50" gives
  // "-0.5", while "-0.00" gives "0.0".
  if (negative && out != "0.0") out.insert(out.begin(), '-');
  return out;
}

// An xsd:double lexical form: a decimal with an optional exponent, INF, -INF, +INF or NaN.
std::optional<double> double_value(std::string_view text) {
  if (text == "INF" || text == "+INF") return HUGE_VAL;
  if (text == "-INF") return -HUGE_VAL;
  if (text == "NaN") return std::nan("");
  // `read_float` also takes "inf", "infinity" and "nan" in any case, which are not XSD spellings.
  // Letting through only digits, signs, the point and the exponent letter keeps them out; the
  // order of the characters is left for `read_float` to judge.
  for (const char c : text) {
    if (!is_digit(c) && c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') {
      return std::nullopt;
    }
  }
  return read_float(text);
}

// What a literal counts as when it is cast. `Other` has no cast at all.
enum class Source { String, Integer, Decimal, Float, Double, Boolean, DateTime, Other };

// The tag is looked at first, so a language-tagged literal never counts as a string here. The
// integer test must stay last: `is_numeric_datatype_iri` also accepts decimal, float and double,
// which the lines before it have already picked out. What remains is xsd:integer and the types
// derived from it.
Source source_of(const PatternLiteral& literal) {
  if (literal.lang) return Source::Other;
  if (!literal.datatype) return Source::String;
  const std::string_view datatype = datatype_text(literal);
  if (datatype == vocab::kXsdString) return Source::String;
  if (datatype == vocab::kXsdBoolean) return Source::Boolean;
  if (datatype == vocab::kXsdDateTime) return Source::DateTime;
  if (datatype == vocab::kXsdDecimal) return Source::Decimal;
  if (datatype == vocab::kXsdFloat) return Source::Float;
  if (datatype == vocab::kXsdDouble) return Source::Double;
  if (is_numeric_datatype_iri(datatype)) return Source::Integer;
  return Source::Other;
}

// Rounds to float precision before printing, so the digits written are those of the float widened
// back to a double: 0.1 prints as 1.0000000149011612E-1.
TermPattern float_literal(double x) {
  return typed_literal(double_text(static_cast<double>(static_cast<float>(x))), vocab::kXsdFloat);
}

// The value of a numeric or boolean source as a double, when its lexical form is valid.
std::optional<double> number_of(Source source, std::string_view text) {
  // The digit check comes before `read_float` because that reader also takes exponents and
  // infinities: "1e3" typed xsd:integer must give no value, not 1000.
  switch (source) {
    case Source::Integer:
      if (!canonical_integer(text)) return std::nullopt;
      return read_float(text);
    case Source::Decimal:
      if (!canonical_decimal(text)) return std::nullopt;
      return read_float(text);
    case Source::Float:
    case Source::Double: return double_value(text);
    case Source::Boolean:
      if (text == "true" || text == "1") return 1.0;
      if (text == "false" || text == "0") return 0.0;
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

bool is_xsd_constructor(std::string_view iri) {
  for (const std::string_view known : kConstructors) {
    if (iri == known) return true;
  }
  return false;
}

// Sorts the value into a `Source`, checks its lexical form once, then branches on the target. Past
// the checks a numeric or boolean source has `number` set and an integer or decimal source has a
// canonical form, which is why later branches dereference both without testing them again.
std::optional<TermPattern> xsd_cast(std::string_view target, const TermPattern& value) {
  if (const auto* iri = std::get_if<algebra::IriRef>(&value)) {
    // An IRI casts to a string only.
    if (target != vocab::kXsdString || !iri->is_full()) return std::nullopt;
    return string_literal(std::string(iri->full().text()));
  }
  const auto* literal = as_literal(value);
  if (literal == nullptr) return std::nullopt;
  const Source source = source_of(*literal);
  if (source == Source::Other) return std::nullopt;
  const std::string_view text = trimmed(literal->value);
  if (source == Source::DateTime && !parse_xsd_datetime_text(text)) return std::nullopt;
  // Strings and date-times get no number here. A string may still be a valid number, but what it
  // must look like depends on the target, so each target branch reads it by its own rules.
  const std::optional<double> number =
      source == Source::String || source == Source::DateTime ? std::nullopt : number_of(source, text);
  if (source != Source::String && source != Source::DateTime && !number) return std::nullopt;

  if (target == vocab::kXsdString) {
    // An integer is rewritten in canonical form, "+007" to "7"; other sources keep their trimmed
    // text.
    if (source == Source::Integer) return string_literal(*canonical_integer(text));
    return string_literal(std::string(text));
  }
  if (target == vocab::kXsdBoolean) {
    if (source == Source::DateTime) return std::nullopt;
    if (source == Source::String) {
      if (text == "true" || text == "1") return boolean_literal(true);
      if (text == "false" || text == "0") return boolean_literal(false);
      return std::nullopt;
    }
    // Zero and NaN are false, any other number is true. A boolean source arrives here as 1 or 0.
    return boolean_literal(*number != 0 && !std::isnan(*number));
  }
  if (target == vocab::kXsdDateTime) {
    // The text was already parsed above, so it is passed on as written, offset and fraction
    // included.
    if (source == Source::DateTime) return typed_literal(std::string(text), vocab::kXsdDateTime);
    if (source == Source::String && parse_xsd_datetime_text(text)) {
      return typed_literal(std::string(text), vocab::kXsdDateTime);
    }
    return std::nullopt;
  }
  // The targets left are all numeric, and a date-time has no cast to a number.
  if (source == Source::DateTime) return std::nullopt;
  if (target == vocab::kXsdInteger) {
    // Stays on the digits, so an integer too long for an i64 or a double keeps its exact value. A
    // string must be an integer as it stands: "2.5" gives no value, although the decimal 2.5 casts
    // to 2.
    if (source == Source::String || source == Source::Integer) {
      auto canonical = canonical_integer(text);
      if (!canonical) return std::nullopt;
      return typed_literal(std::move(*canonical), vocab::kXsdInteger);
    }
    if (source == Source::Decimal) {
      // Truncation toward zero, on the digits themselves.
      const std::string decimal = *canonical_decimal(text);
      // "-12.90" is canonically "-12.9" and cuts to "-12". "-0.75" cuts to "-0", which the next
      // line turns into "0".
      std::string whole = decimal.substr(0, decimal.find('.'));
      if (whole == "-0") whole = "0";
      return typed_literal(std::move(whole), vocab::kXsdInteger);
    }
    if (std::isnan(*number) || std::isinf(*number)) return std::nullopt;
    const double truncated = std::trunc(*number);
    // Float, double and boolean sources go through an i64. The limit is 2^63; converting a double
    // beyond the i64 range would be undefined behaviour, so the test must come before the cast.
    if (std::fabs(truncated) >= 9223372036854775808.0) return std::nullopt;
    return integer_literal(static_cast<std::int64_t>(truncated));
  }
  if (target == vocab::kXsdDecimal) {
    // Taken from the text rather than from `number`, so digits beyond a double's precision
    // survive; the integer "5" becomes "5.0".
    if (source == Source::String || source == Source::Integer || source == Source::Decimal) {
      auto canonical = canonical_decimal(text);
      if (!canonical) return std::nullopt;
      return typed_literal(std::move(*canonical), vocab::kXsdDecimal);
    }
    // xsd:decimal has no NaN and no infinities, unlike the double and float targets below.
    if (std::isnan(*number) || std::isinf(*number)) return std::nullopt;
    return numeric_literal_from_f64(*number, vocab::kXsdDecimal);
  }
  if (target == vocab::kXsdDouble || target == vocab::kXsdFloat) {
    std::optional<double> x = number;
    // `number` was left empty for a string, so its text is read here, with INF and NaN allowed.
    if (source == Source::String) x = double_value(text);
    if (!x) return std::nullopt;
    return target == vocab::kXsdDouble ? double_literal(*x) : float_literal(*x);
  }
  return std::nullopt;
}

}  // namespace zinq::executor
