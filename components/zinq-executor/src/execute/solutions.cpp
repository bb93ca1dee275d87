// Compatibility, merging, hashing and ordering of solutions and values.
#include <zinq/executor/operators.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>

#include <zinq/executor/values.hpp>

namespace zinq::executor {

// Only variables bound on both sides can conflict. {x: 1, y: 2} and {y: 2, z: 3} are compatible,
// {x: 1} and {x: 2} are not, and an empty solution is compatible with every other.
bool solutions_compatible(const Solution& a, const Solution& b) {
  for (const auto& [name, value] : a) {
    const auto* other = b.find(name);
    if (other != nullptr && !(*other == value)) return false;
  }
  return true;
}

// Where both bind a name, the value from a is kept without a check, so callers that need a true
// join must test solutions_compatible first. Merging {x: 1} with {x: 2, y: 3} gives {x: 1, y: 3}.
Solution merge_solutions(const Solution& a, const Solution& b) {
  Solution out = a;
  for (const auto& [name, value] : b) {
    if (!out.contains(name)) out.bind(name, value);
  }
  return out;
}

namespace {

// Folds one more value into a running hash. The order of the steps matters, which suits sequences
// such as list items or the parts of a triple. The added constant keeps a zero seed and a zero
// value from giving zero; unsigned overflow simply wraps.
std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t hash_text(std::string_view text) { return std::hash<std::string_view>{}(text); }

// A prefixed name is hashed by its two parts as written and is not expanded, so it hashes
// differently from the full IRI it may stand for.
std::size_t hash_iri_ref(const algebra::IriRef& iri) {
  if (iri.is_full()) return hash_text(iri.full().text());
  const auto& prefixed = std::get<algebra::PrefixedName>(iri);
  return mix(mix(7, hash_text(prefixed.prefix)), hash_text(prefixed.local));
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_iri_ref(std::string& out, const algebra::IriRef& iri) {
  if (iri.is_full()) {
    out += "Full(";
    append_quoted(out, iri.full().text());
    out += ')';
    return;
  }
  const auto& prefixed = std::get<algebra::PrefixedName>(iri);
  out += "Prefixed { prefix: ";
  append_quoted(out, prefixed.prefix);
  out += ", local: ";
  append_quoted(out, prefixed.local);
  out += " }";
}

// Writes the term's structure recursively, with absent fields spelled out as None. The literal
// "hi" tagged en gives Literal(PatternLiteral { value: "hi", lang: Some("en"), direction: None,
// datatype: None }).
void append_diagnostic(std::string& out, const algebra::TermPattern& term) {
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, algebra::PatternVariable>) {
          out += "Variable(PatternVariable { name: ";
          append_quoted(out, value.name);
          out += " })";
        } else if constexpr (std::is_same_v<T, algebra::IriRef>) {
          out += "Iri(";
          append_iri_ref(out, value);
          out += ')';
        } else if constexpr (std::is_same_v<T, algebra::TermList>) {
          out += "List([";
          for (std::size_t i = 0; i < value.items.size(); ++i) {
            if (i > 0) out += ", ";
            append_diagnostic(out, value.items[i]);
          }
          out += "])";
        } else if constexpr (std::is_same_v<T, algebra::PatternLiteral>) {
          out += "Literal(PatternLiteral { value: ";
          append_quoted(out, value.value);
          out += ", lang: ";
          if (value.lang) {
            out += "Some(";
            append_quoted(out, *value.lang);
            out += ')';
          } else {
            out += "None";
          }
          out += ", direction: ";
          if (!value.direction) out += "None";
          else out += *value.direction == algebra::BaseDirection::Ltr ? "Some(Ltr)" : "Some(Rtl)";
          out += ", datatype: ";
          if (value.datatype) {
            out += "Some(";
            append_iri_ref(out, *value.datatype);
            out += ')';
          } else {
            out += "None";
          }
          out += " })";
        } else if constexpr (std::is_same_v<T, algebra::BlankNodeLabel>) {
          out += "BlankNode(";
          append_quoted(out, value.label);
          out += ')';
        } else if constexpr (std::is_same_v<T, algebra::RdfType>) {
          out += "RdfType";
        } else {
          // Triple terms are what remains after the kinds above. A new kind in the variant would
          // land here too and needs its own branch first.
          out += "TripleTerm { subject: ";
          append_diagnostic(out, *value.subject);
          out += ", predicate: ";
          append_diagnostic(out, *value.predicate);
          out += ", object: ";
          append_diagnostic(out, *value.object);
          out += " }";
        }
      },
      static_cast<const algebra::TermPattern::variant&>(term));
}

// Bytes compare as unsigned values, so ASCII sorts before the bytes of longer UTF-8 sequences, and
// a text sorts before any longer text that begins with it: "a" before "ab".
std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace

// Each kind starts from its own number, so an IRI and a blank node with the same text normally
// hash apart. Terms that compare equal must hash equal for hashed lookups to work, so a field may
// be mixed in only if equality compares it as well. Language tags are hashed as written, case
// included.
std::size_t hash_term(const algebra::TermPattern& term) {
  return std::visit(
      [](const auto& value) -> std::size_t {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, algebra::PatternVariable>) {
          return mix(1, hash_text(value.name));
        } else if constexpr (std::is_same_v<T, algebra::IriRef>) {
          return mix(2, hash_iri_ref(value));
        } else if constexpr (std::is_same_v<T, algebra::TermList>) {
          std::size_t seed = 3;
          for (const auto& item : value.items) seed = mix(seed, hash_term(item));
          return seed;
        } else if constexpr (std::is_same_v<T, algebra::PatternLiteral>) {
          std::size_t seed = mix(4, hash_text(value.value));
          if (value.lang) seed = mix(seed, hash_text(*value.lang));
          if (value.direction) seed = mix(seed, static_cast<std::size_t>(*value.direction) + 11);
          if (value.datatype) seed = mix(seed, hash_iri_ref(*value.datatype));
          return seed;
        } else if constexpr (std::is_same_v<T, algebra::BlankNodeLabel>) {
          return mix(5, hash_text(value.label));
        } else if constexpr (std::is_same_v<T, algebra::RdfType>) {
          return 6;
        } else {
          return mix(mix(mix(7, hash_term(*value.subject)), hash_term(*value.predicate)),
                     hash_term(*value.object));
        }
      },
      static_cast<const algebra::TermPattern::variant&>(term));
}

std::size_t hash_solution(const Solution& solution) {
  // A sum of per-binding hashes does not depend on the order of the bindings.
  std::size_t total = solution.size();
  // Name and value are mixed before adding, which ties each value to its variable: {x: 1, y: 2}
  // and {x: 2, y: 1} normally get different sums.
  for (const auto& [name, value] : solution) total += mix(hash_text(name), hash_term(value));
  return total;
}

// With equal sizes and each name bound once, looking up a's names in b is enough, since b has no
// room for an extra one. The order of the bindings does not matter, which matches hash_solution,
// so the two can serve one hash table together.
bool same_solution(const Solution& a, const Solution& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, value] : a) {
    const auto* other = b.find(name);
    if (other == nullptr || !(*other == value)) return false;
  }
  return true;
}

// Also the sort key that compare_values_for_order falls back on for variables and lists, so a
// change to this text changes their order.
std::string diagnostic_text(const algebra::TermPattern& term) {
  std::string out;
  append_diagnostic(out, term);
  return out;
}

namespace {

// The places of term kinds in ORDER BY's order: unbound (handled by the caller), blank nodes,
// IRIs, literals, then what no solution of a query should hold but the order must still place.
int order_rank(const algebra::TermPattern& term) {
  return std::visit(
      [](const auto& value) -> int {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, algebra::BlankNodeLabel>) return 0;
        else if constexpr (std::is_same_v<T, algebra::IriRef>) return 1;
        else if constexpr (std::is_same_v<T, algebra::RdfType>) return 1;
        else if constexpr (std::is_same_v<T, algebra::PatternLiteral>) return 2;
        else if constexpr (std::is_same_v<T, algebra::TripleTerm>) return 3;
        else return 4;
      },
      static_cast<const algebra::TermPattern::variant&>(term));
}

// Takes only terms of rank 1; for another kind std::get would throw. A prefixed name is ordered as
// prefix, colon and local part, without expansion.
std::string iri_order_text(const algebra::TermPattern& term) {
  if (std::holds_alternative<algebra::RdfType>(term)) return std::string(vocab::kRdfType);
  const auto& iri = std::get<algebra::IriRef>(term);
  if (iri.is_full()) return std::string(iri.full().text());
  const auto& prefixed = std::get<algebra::PrefixedName>(iri);
  return prefixed.prefix + ":" + prefixed.local;
}

// Turns the result for swapped operands back into the order the caller asked about.
std::strong_ordering reverse(std::strong_ordering c) {
  return c == std::strong_ordering::less      ? std::strong_ordering::greater
         : c == std::strong_ordering::greater ? std::strong_ordering::less
                                              : c;
}

// An i64 against a double, exactly (no rounding of the integer to a double). Neither is NaN.
std::strong_ordering compare_integer_double(std::int64_t i, double d) {
  // Two to the 63rd, one more than the largest int64, and exact as a double.
  constexpr double kTwo63 = 9223372036854775808.0;
  // These two tests also settle the infinities and leave only doubles whose whole part fits an
  // int64, without which the cast below would be undefined. Minus two to the 63rd passes, as it is
  // the smallest int64.
  if (d >= kTwo63) return std::strong_ordering::less;
  if (d < -kTwo63) return std::strong_ordering::greater;
  const double whole = std::trunc(d);
  const auto t = static_cast<std::int64_t>(whole);
  // Different whole parts decide at once. Otherwise the fraction does: for -2 against -2.5 both
  // whole parts are -2, the fraction is -0.5, and the integer is greater. Converting the integer
  // instead would make 9007199254740993 tie with 9007199254740992.0, while here it is greater.
  if (i != t) return i < t ? std::strong_ordering::less : std::strong_ordering::greater;
  const double fraction = d - whole;
  if (fraction > 0) return std::strong_ordering::less;
  if (fraction < 0) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

// Numeric values by value, exactly; NaN before every number (and equal to NaN), so the order
// stays total.
std::strong_ordering compare_numeric(const NumericValue& a, const NumericValue& b) {
  const bool an = a.kind == NumericKind::Floating && std::isnan(a.floating);
  const bool bn = b.kind == NumericKind::Floating && std::isnan(b.floating);
  // Has to come before the comparisons below: every < or > with NaN is false, so NaN would tie
  // with every number, and the integer comparison would cast it.
  if (an || bn) {
    if (an && bn) return std::strong_ordering::equal;
    return an ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (a.kind == NumericKind::Integer && b.kind == NumericKind::Integer) return a.integer <=> b.integer;
  if (a.kind == NumericKind::Integer) return compare_integer_double(a.integer, b.floating);
  // The helper takes the integer first, so the operands are swapped and the answer turned round.
  if (b.kind == NumericKind::Integer) return reverse(compare_integer_double(b.integer, a.floating));
  if (a.floating < b.floating) return std::strong_ordering::less;
  if (a.floating > b.floating) return std::strong_ordering::greater;
  // With NaN gone, neither less nor greater means equal; 0.0 and -0.0 tie here.
  return std::strong_ordering::equal;
}

// Changes only A to Z, whatever the locale, and leaves all other bytes alone.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Literals that are not numbers: by lexical form (UTF-8 bytes order as code points do), then
// without a tag before tagged (tags compared case-insensitively), then direction, then
// datatype, a missing datatype reading as xsd:string. Equal exactly for the same RDF term.
std::strong_ordering compare_other_literals(const PatternLiteral& a, const PatternLiteral& b) {
  if (const auto c = compare_bytes(a.value, b.value); c != 0) return c;
  if (a.lang.has_value() != b.lang.has_value()) {
    return a.lang ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (a.lang) {
    // Both sides are tagged here, since the test above returned otherwise. "en-US" and "EN-us" tie
    // and fall through to the direction.
    if (const auto c = compare_bytes(lower_ascii(*a.lang), lower_ascii(*b.lang)); c != 0) return c;
  }
  // No direction counts as 0 and the others are shifted up by one, so a literal without one is not
  // confused with the first enumerator and sorts ahead.
  const int da = a.direction ? 1 + static_cast<int>(*a.direction) : 0;
  const int db = b.direction ? 1 + static_cast<int>(*b.direction) : 0;
  if (da != db) return da <=> db;
  const auto datatype = [](const PatternLiteral& literal) -> std::string {
    // A plain "a" and "a" with datatype xsd:string therefore tie. A tagged literal without a
    // datatype gives an empty text, which sorts before any named datatype.
    if (!literal.datatype) return literal.lang ? std::string() : std::string(vocab::kXsdString);
    if (literal.datatype->is_full()) return std::string(literal.datatype->full().text());
    const auto& prefixed = std::get<algebra::PrefixedName>(*literal.datatype);
    return prefixed.prefix + ":" + prefixed.local;
  };
  return compare_bytes(datatype(a), datatype(b));
}

}  // namespace

// Orders two bound values: the kind decides first, and only values of the same rank are looked
// into. Each case may therefore rely on both sides holding its kind, which is what makes the
// std::get calls valid.
std::strong_ordering compare_values_for_order(const algebra::TermPattern& a,
                                              const algebra::TermPattern& b) {
  const int ra = order_rank(a);
  const int rb = order_rank(b);
  if (ra != rb) return ra <=> rb;
  switch (ra) {
    case 0:
      return compare_bytes(std::get<algebra::BlankNodeLabel>(a).label,
                           std::get<algebra::BlankNodeLabel>(b).label);
    case 1: return compare_bytes(iri_order_text(a), iri_order_text(b));
    case 2: {
      // Numbers come first, by value (equal values of different types tie, as "=" finds them
      // equal), then the literals that are not numbers.
      const NumericValue na = literal_numeric_value(a);
      const NumericValue nb = literal_numeric_value(b);
      const bool a_number = na.kind != NumericKind::NotNumeric;
      const bool b_number = nb.kind != NumericKind::NotNumeric;
      // A number goes before any other literal, whatever the text. Once both are numbers the
      // integers 2 and 10 sort in that order, though as text "10" would come first.
      if (a_number != b_number) {
        return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
      }
      if (a_number) return compare_numeric(na, nb);
      return compare_other_literals(std::get<algebra::PatternLiteral>(a),
                                    std::get<algebra::PatternLiteral>(b));
    }
    // Subject, then predicate, then object, stopping at the first difference. Each part goes
    // through the whole order again, so nested triples and numeric objects follow the same rules.
    case 3: {
      const auto& ta = std::get<algebra::TripleTerm>(a);
      const auto& tb = std::get<algebra::TripleTerm>(b);
      if (const auto c = compare_values_for_order(*ta.subject, *tb.subject); c != 0) return c;
      if (const auto c = compare_values_for_order(*ta.predicate, *tb.predicate); c != 0) return c;
      return compare_values_for_order(*ta.object, *tb.object);
    }
    // Rank 4 holds variables and lists. Their diagnostic texts begin with the kind, so lists sort
    // before variables.
    default: return compare_bytes(diagnostic_text(a), diagnostic_text(b));
  }
}

// Compares two rows condition by condition, and the first that differs decides. With x ascending
// and y descending, (1, 2) against (1, 5) ties on x; on y, 2 is less than 5 but the result is
// flipped, so (1, 5) comes first. Positions that either key list lacks are not compared.
std::strong_ordering compare_order_keys(const OrderKeys& a, const OrderKeys& b,
                                        const std::vector<algebra::OrderCondition>& conditions) {
  for (std::size_t i = 0; i < conditions.size() && i < a.size() && i < b.size(); ++i) {
    std::strong_ordering base = std::strong_ordering::equal;
    // An unbound key sorts before every bound one, and two unbound keys tie. The flip for
    // descending order applies to this as well, which puts unbound keys last there.
    if (!a[i] && b[i]) base = std::strong_ordering::less;
    else if (a[i] && !b[i]) base = std::strong_ordering::greater;
    else if (a[i] && b[i]) base = compare_values_for_order(*a[i], *b[i]);
    if (base == std::strong_ordering::equal) continue;
    if (!conditions[i].ascending) {
      return base == std::strong_ordering::less ? std::strong_ordering::greater
                                                : std::strong_ordering::less;
    }
    return base;
  }
  // No condition told the rows apart, or there were none, so the caller decides how tied rows are
  // placed.
  return std::strong_ordering::equal;
}

}  // namespace zinq::executor
