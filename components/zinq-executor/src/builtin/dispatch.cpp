// The dispatcher of the built-in functions with the term accessors, constructors and tests, the
// numeric functions, the digests and the random identifiers.
#include <zinq/executor/builtin.hpp>

#include <sys/random.h>

#include <array>
#include <cmath>
#include <cstring>

#include <openssl/evp.h>

#include <zinq/core/blake3.hpp>
#include <zinq/core/uuid.hpp>

#include <zinq/executor/execute.hpp>
#include <zinq/executor/operators.hpp>

#include "builtin/function_state.hpp"

namespace zinq::executor {

// Defined beside the other date-time bodies.
std::optional<TermPattern> datetime_field(algebra::BuiltinFunction function, const TermPattern& t);
TermPattern now_datetime();

namespace {

using algebra::BuiltinFunction;
using Result = std::optional<TermPattern>;

// Fills the whole span from the kernel. getrandom may hand back fewer bytes than asked, or -1 when
// a signal interrupts it, so only positive counts move `done` forward and the loop asks again for
// the rest. It returns only once each byte is filled; an empty span returns at once.
void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) done += static_cast<std::size_t>(n);
  }
}

// RAND's generator: bytes of the kernel's CSPRNG drawn a block at a time into a per-thread
// buffer, so a query calling RAND per row does not make a system call per row.
std::uint32_t next_random_u32() {
  thread_local std::array<std::uint8_t, 4096> pool{};
  // Starting at the pool's end marks the pool as spent, so the first call on a thread fills it
  // before reading. Starting at 0 would hand out the zeros the array is initialised with.
  thread_local std::size_t used = pool.size();
  // Draws are 4 bytes and the pool holds 4096, so one fill serves 1024 draws. At `used` = 4092 the
  // last four bytes still fit; at 4096 the pool is refilled and reading restarts at 0. Bytes
  // already handed out are not used again.
  if (used + 4 > pool.size()) {
    fill_random(pool);
    used = 0;
  }
  std::uint32_t value = 0;
  std::memcpy(&value, pool.data() + used, 4);
  used += 4;
  return value;
}

// Two 32-bit draws make one double, so a pool fill serves 512 calls. All-zero bits give exactly
// 0.0, and all-one bits give 1 - 2^-52, so 1.0 itself is never returned.
TermPattern random_double() {
  const std::uint64_t low = next_random_u32();
  const std::uint64_t high = next_random_u32();
  const std::uint64_t bits = (high << 32) | low;
  // The top 52 bits as the fraction of a float in [1, 2), then shifted down to [0, 1).
  const std::uint64_t pattern = (bits >> 12) | 0x3FF0000000000000ULL;
  // The bits are copied rather than read through a cast pointer, which the language's aliasing
  // rules would not allow.
  double one_to_two = 0;
  std::memcpy(&one_to_two, &pattern, sizeof one_to_two);
  return double_literal(one_to_two - 1.0);
}

// STR: the text of an IRI, or the lexical text of a literal with its tag or datatype dropped.
// rdf:type is held as its own alternative of the term and needs its own branch. Blank nodes,
// triple terms and IRIs not in full form give an empty result, which is how the functions here
// report an error.
Result string_of_term(const TermPattern& t) {
  if (const auto* iri = std::get_if<algebra::IriRef>(&t)) {
    if (!iri->is_full()) return std::nullopt;
    return string_literal(std::string(iri->full().text()));
  }
  if (const auto* literal = as_literal(t)) return string_literal(literal->value);
  if (std::holds_alternative<algebra::RdfType>(t)) return string_literal(std::string(vocab::kRdfType));
  return std::nullopt;
}

Result datatype_of_literal(const TermPattern& t) {
  const auto* literal = as_literal(t);
  if (!literal) return std::nullopt;
  // The language tag is looked at before the datatype, because a tagged literal's type follows
  // from the tag and direction alone. With neither a tag nor a full datatype IRI the answer is
  // xsd:string.
  if (literal->lang) {
    return known_iri_term(literal->direction ? vocab::kRdfDirLangString : vocab::kRdfLangString);
  }
  if (literal->datatype && literal->datatype->is_full()) return TermPattern(*literal->datatype);
  return known_iri_term(vocab::kXsdString);
}

// IRI(text): the text as an IRI; with the query's base (a second argument the translation adds
// under BASE), a relative reference resolved against it.
Result term_from_iri_text(const TermPattern& t, const TermPattern* base) {
  // A term that is already an IRI is returned as it is, without being resolved against the base.
  if (std::holds_alternative<algebra::IriRef>(t) || std::holds_alternative<algebra::RdfType>(t)) {
    return t;
  }
  const auto* literal = as_literal(t);
  if (!literal || !is_string_like(*literal)) return std::nullopt;
  const auto* base_iri = base ? std::get_if<algebra::IriRef>(base) : nullptr;
  // A base that is absent, not an IRI or not in full form is passed over, and the text must then
  // parse as an IRI on its own. Text that fails to resolve or parse gives an empty result.
  if (base_iri != nullptr && base_iri->is_full()) {
    auto resolved = iri::resolve_iri(base_iri->full(), literal->value);
    if (!resolved) return std::nullopt;
    return TermPattern(algebra::IriRef(std::move(*resolved)));
  }
  auto parsed = iri::Iri::parse(literal->value);
  if (!parsed) return std::nullopt;
  return TermPattern(algebra::IriRef(std::move(*parsed)));
}

// Makes labels of three shapes: "b_" and a UUID without an argument; "b_", 32 hex digits of the
// text's digest, "_" and a UUID with a text but no named solution; and the same with 32 digest
// digits in place of the UUID when the solution is named. solution_name recognises these nodes by
// the "b_" prefix, so the two places must change together.
Result new_blank_node(const TermPattern* argument, FunctionState& state) {
  std::string label = "b_";
  if (argument) {
    const auto* literal = as_literal(*argument);
    if (!literal) return std::nullopt;
    // The label carries a keyed digest of the text, never the text itself: a label is written
    // unescaped by the result writers, and user text in it could forge output.
    core::Blake3Key key{};
    std::memcpy(key.data(), state.impl().bnode_salt.data(), key.size());
    const auto digest = core::blake3_keyed(
        key, std::span(reinterpret_cast<const std::uint8_t*>(literal->value.data()),
                       literal->value.size()));
    static constexpr char kHex[] = "0123456789abcdef";
    // Only the first 16 bytes of the digest are written, high half of each byte first, so 0x3F
    // becomes "3f" and the part is 32 characters long.
    for (std::size_t i = 0; i < 16; ++i) {
      label += kHex[digest[i] >> 4];
      label += kHex[digest[i] & 0xF];
    }
    label += '_';
    // Within one solution the same text gives the same node: the label is the keyed digest of
    // the text and the solution, with no random part.
    if (const auto solution = state.impl().bnode_solution) {
      std::string keyed(literal->value);
      keyed.push_back('\0');
      // Appends the solution's name as eight bytes, lowest first, after a zero byte that ends the
      // text. The name 258 (0x0102) is appended as 02 01 and six zero bytes. The fixed width keeps
      // the text and the name from running into each other.
      for (int shift = 0; shift < 64; shift += 8) keyed.push_back(static_cast<char>(*solution >> shift));
      const auto named = core::blake3_keyed(
          key, std::span(reinterpret_cast<const std::uint8_t*>(keyed.data()), keyed.size()));
      for (std::size_t i = 0; i < 16; ++i) {
        label += kHex[named[i] >> 4];
        label += kHex[named[i] & 0xF];
      }
      return TermPattern(algebra::BlankNodeLabel{std::move(label)});
    }
  }
  label += core::uuid_v4().to_string();
  return TermPattern(algebra::BlankNodeLabel{std::move(label)});
}

// ABS, CEIL, FLOOR and ROUND worked out on a double, with the result written back under the
// argument's own datatype. The std::get at the end relies on is_numeric_datatype having a value
// only for literals.
Result numeric_function(BuiltinFunction function, const TermPattern& t) {
  const auto value = is_numeric_datatype(t);
  if (!value) return std::nullopt;
  const double v = *value;
  double r = v;
  switch (function) {
    case BuiltinFunction::Abs: r = std::fabs(v); break;
    case BuiltinFunction::Ceil: r = std::ceil(v); break;
    case BuiltinFunction::Floor: r = std::floor(v); break;
    // ROUND takes halves towards positive infinity: 2.5 gives floor(3.0) = 3, and -2.5 gives
    // floor(-2.0) = -2. std::round would give -3 for the latter. Infinities and NaN are passed
    // through unchanged.
    default: r = std::isfinite(v) ? std::floor(v + 0.5) : v; break;
  }
  return numeric_literal_from_f64(r, datatype_text(std::get<PatternLiteral>(t)));
}

// Serves both STRLANG, which passes a null `direction`, and STRLANGDIR. A text that already has a
// tag is refused. The direction must be exactly "ltr" or "rtl"; "LTR" gives an empty result.
Result lang_string_literal(const TermPattern& s, const TermPattern& tag,
                           const TermPattern* direction) {
  const auto* ls = as_literal(s);
  const auto* lt = as_literal(tag);
  if (!ls || ls->lang || !lt) return std::nullopt;
  // A tag is written unescaped after "@" by the writers; only well-formed tags are taken.
  if (!is_valid_language_tag(lt->value)) return std::nullopt;
  PatternLiteral out;
  out.value = ls->value;
  out.lang = lt->value;
  if (direction) {
    const auto* ld = as_literal(*direction);
    if (!ld) return std::nullopt;
    if (ld->value == "ltr") {
      out.direction = algebra::BaseDirection::Ltr;
    } else if (ld->value == "rtl") {
      out.direction = algebra::BaseDirection::Rtl;
    } else {
      return std::nullopt;
    }
  }
  return TermPattern(std::move(out));
}

Result typed_literal_of(const TermPattern& s, const TermPattern& datatype) {
  const auto* ls = as_literal(s);
  if (!ls || ls->lang) return std::nullopt;
  PatternLiteral out;
  out.value = ls->value;
  if (const auto* iri = std::get_if<algebra::IriRef>(&datatype)) {
    out.datatype = *iri;
  } else if (std::holds_alternative<algebra::RdfType>(datatype)) {
    out.datatype = known_iri(vocab::kRdfType);
  } else {
    return std::nullopt;
  }
  return TermPattern(std::move(out));
}

// Returns a copy of one component, so the result does not depend on the triple term staying alive.
// The default branch is OBJECT, as call_builtin sends only the three accessors here.
Result triple_part(BuiltinFunction function, const TermPattern& t) {
  const auto* triple = std::get_if<algebra::TripleTerm>(&t);
  if (!triple) return std::nullopt;
  switch (function) {
    case BuiltinFunction::Subject: return *triple->subject;
    case BuiltinFunction::Predicate: return *triple->predicate;
    default: return *triple->object;
  }
}

// How many arguments a function requires and whether one optional argument follows them;
// CONCAT takes them all.
struct Arity {
  std::uint8_t required = 0;
  bool optional = false;
  bool all = false;
};

// call_builtin checks arguments against this table and then reads them without further tests, so
// the required count must cover each index its case passes to `arg`. A function not named here
// takes exactly one required argument; a new one with two or more needs its own entry.
Arity arity_of(BuiltinFunction function) {
  switch (function) {
    case BuiltinFunction::Bnode: return {0, true, false};
    case BuiltinFunction::Rand:
    case BuiltinFunction::Now:
    case BuiltinFunction::Uuid:
    case BuiltinFunction::StrUuid: return {0, false, false};
    case BuiltinFunction::Concat: return {0, false, true};
    case BuiltinFunction::LangMatches:
    case BuiltinFunction::Contains:
    case BuiltinFunction::StrStarts:
    case BuiltinFunction::StrEnds:
    case BuiltinFunction::StrBefore:
    case BuiltinFunction::StrAfter:
    case BuiltinFunction::StrLang:
    case BuiltinFunction::StrDt:
    case BuiltinFunction::SameTerm: return {2, false, false};
    case BuiltinFunction::Regex:
    case BuiltinFunction::Substr: return {2, true, false};
    case BuiltinFunction::Replace: return {3, true, false};
    case BuiltinFunction::Triple:
    case BuiltinFunction::StrLangDir: return {3, false, false};
    case BuiltinFunction::Adjust:
    case BuiltinFunction::Iri: return {1, true, false};
    default: return {1, false, false};
  }
}

}  // namespace

// The constructor and destructor are defined here, where Impl is a complete type, as the owning
// pointer needs. The salt is drawn before any label can be made, and stays the same for the life
// of the state, so equal texts keep equal digests within it.
FunctionState::FunctionState() : impl_(std::make_unique<Impl>()) {
  fill_random(impl_->bnode_salt);
}
FunctionState::~FunctionState() = default;

// The state used when an evaluation context brings none. It lives until the thread ends, so its
// salt and compiled patterns carry over between such evaluations, and no lock is needed because
// each thread has its own.
FunctionState& thread_function_state() {
  thread_local FunctionState state;
  return state;
}

// Hashes the literal's lexical bytes, whatever its tag or datatype, and returns lower-case hex.
// `length` is set by OpenSSL to the digest's real size within the larger buffer: SHA-256 gives 32
// bytes and so 64 characters. Other terms, and a failure in OpenSSL, give an empty result.
std::optional<TermPattern> digest_hex(DigestKind kind, const TermPattern& t) {
  const auto* literal = as_literal(t);
  if (!literal) return std::nullopt;
  const EVP_MD* md = nullptr;
  switch (kind) {
    case DigestKind::Md5: md = EVP_md5(); break;
    case DigestKind::Sha1: md = EVP_sha1(); break;
    case DigestKind::Sha256: md = EVP_sha256(); break;
    case DigestKind::Sha384: md = EVP_sha384(); break;
    case DigestKind::Sha512: md = EVP_sha512(); break;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(literal->value.data(), literal->value.size(), digest.data(), &length, md,
                 nullptr) != 1) {
    return std::nullopt;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return string_literal(std::move(out));
}

namespace {

// The string functions take string literals only (simple, xsd:string, language-tagged): a
// number, an IRI or another typed literal where the text goes is an error. The two-string
// functions also need compatible arguments, which their bodies check.
bool string_arguments_ok(BuiltinFunction function,
                         std::span<const std::optional<TermPattern>> args) {
  // An argument that is missing or has no value passes here, since this check is only about kinds
  // of term. call_builtin turns down an empty required argument afterwards, and CONCAT hands its
  // arguments on to concat_literals as they are.
  const auto string_at = [&](std::size_t i) {
    return i >= args.size() || !args[i] || is_string_literal(*args[i]);
  };
  switch (function) {
    case BuiltinFunction::Concat:
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (!string_at(i)) return false;
      }
      return true;
    case BuiltinFunction::StrLen:
    case BuiltinFunction::UCase:
    case BuiltinFunction::LCase:
    case BuiltinFunction::EncodeForUri:
    // Only the text of SUBSTR is tested, as its start and length are numbers.
    case BuiltinFunction::Substr: return string_at(0);
    case BuiltinFunction::Replace: return string_at(0) && string_at(1) && string_at(2);
    case BuiltinFunction::Contains:
    case BuiltinFunction::StrStarts:
    case BuiltinFunction::StrEnds:
    case BuiltinFunction::StrBefore:
    case BuiltinFunction::StrAfter: return string_at(0) && string_at(1);
    default: return true;
  }
}

}  // namespace

// Runs one function on arguments already evaluated, where an empty entry stands for one that gave
// no value. The kinds of the arguments are tested first, then their number, then the switch picks
// the body. An empty result means an error in the expression, which differs from a false or an
// empty string.
std::optional<TermPattern> call_builtin(BuiltinFunction function,
                                        std::span<const std::optional<TermPattern>> args,
                                        FunctionState& state) {
  if (!string_arguments_ok(function, args)) return std::nullopt;
  const Arity arity = arity_of(function);
  if (arity.all) return concat_literals(args);
  if (args.size() < arity.required) return std::nullopt;
  // From here on each required argument is known to hold a value, which is what lets `arg`
  // dereference without a test. It must not be used for an index at or past arity.required.
  for (std::size_t i = 0; i < arity.required; ++i) {
    if (!args[i]) return std::nullopt;
  }
  const TermPattern* optional = nullptr;
  if (arity.optional && args.size() > arity.required && args[arity.required]) {
    optional = &*args[arity.required];
  }
  auto arg = [&](std::size_t i) -> const TermPattern& { return *args[i]; };

  switch (function) {
    case BuiltinFunction::Str: return string_of_term(arg(0));
    case BuiltinFunction::Lang: {
      const auto* literal = as_literal(arg(0));
      if (!literal) return std::nullopt;
      // A literal without a tag gives the empty string, while a term that is not a literal gives
      // an error.
      return string_literal(literal->lang.value_or(""));
    }
    case BuiltinFunction::LangMatches: return lang_matches(arg(0), arg(1));
    case BuiltinFunction::Datatype: return datatype_of_literal(arg(0));
    case BuiltinFunction::Iri: return term_from_iri_text(arg(0), optional);
    case BuiltinFunction::Bnode: return new_blank_node(optional, state);
    case BuiltinFunction::Rand: return random_double();
    case BuiltinFunction::Abs:
    case BuiltinFunction::Ceil:
    case BuiltinFunction::Floor:
    case BuiltinFunction::Round: return numeric_function(function, arg(0));
    case BuiltinFunction::Concat: return concat_literals(args);
    case BuiltinFunction::StrLen: {
      const auto* literal = as_literal(arg(0));
      if (!literal) return std::nullopt;
      std::int64_t n = 0;
      // Counts code points, not bytes: each byte of the form 10xxxxxx continues a UTF-8 character
      // and adds nothing. "é" is C3 A9 and counts 1, so "née" is four bytes long and gives 3.
      for (const char c : literal->value) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      return integer_literal(n);
    }
    case BuiltinFunction::UCase: return upper_case(arg(0));
    case BuiltinFunction::LCase: return lower_case(arg(0));
    case BuiltinFunction::EncodeForUri: return encode_for_uri(arg(0));
    case BuiltinFunction::Contains:
    case BuiltinFunction::StrStarts:
    case BuiltinFunction::StrEnds: {
      if (!argument_compatible(arg(0), arg(1))) return std::nullopt;
      // std::get cannot throw here, because string_arguments_ok has already required both
      // arguments to be string literals. The views point into the arguments, which outlive this
      // call. An empty second string is found in any text and gives true.
      const std::string_view a = std::get<PatternLiteral>(arg(0)).value;
      const std::string_view b = std::get<PatternLiteral>(arg(1)).value;
      if (function == BuiltinFunction::Contains) {
        return boolean_literal(a.find(b) != std::string_view::npos);
      }
      return boolean_literal(function == BuiltinFunction::StrStarts ? a.starts_with(b)
                                                                    : a.ends_with(b));
    }
    case BuiltinFunction::StrBefore: return strbefore(arg(0), arg(1));
    case BuiltinFunction::StrAfter: return strafter(arg(0), arg(1));
    case BuiltinFunction::Year:
    case BuiltinFunction::Month:
    case BuiltinFunction::Day:
    case BuiltinFunction::Hours:
    case BuiltinFunction::Minutes:
    case BuiltinFunction::Seconds:
    case BuiltinFunction::Timezone:
    case BuiltinFunction::Tz: return datetime_field(function, arg(0));
    case BuiltinFunction::Now: return now_datetime();
    case BuiltinFunction::Uuid: {
      auto parsed = iri::Iri::parse("urn:uuid:" + core::uuid_v4().to_string());
      if (!parsed) return std::nullopt;
      return TermPattern(algebra::IriRef(std::move(*parsed)));
    }
    case BuiltinFunction::StrUuid: return string_literal(core::uuid_v4().to_string());
    case BuiltinFunction::Md5: return digest_hex(DigestKind::Md5, arg(0));
    case BuiltinFunction::Sha1: return digest_hex(DigestKind::Sha1, arg(0));
    case BuiltinFunction::Sha256: return digest_hex(DigestKind::Sha256, arg(0));
    case BuiltinFunction::Sha384: return digest_hex(DigestKind::Sha384, arg(0));
    case BuiltinFunction::Sha512: return digest_hex(DigestKind::Sha512, arg(0));
    case BuiltinFunction::StrLang: return lang_string_literal(arg(0), arg(1), nullptr);
    case BuiltinFunction::StrDt: return typed_literal_of(arg(0), arg(1));
    case BuiltinFunction::SameTerm: return boolean_literal(term_eq(arg(0), arg(1)));
    case BuiltinFunction::IsIri:
      return boolean_literal(std::holds_alternative<algebra::IriRef>(arg(0)) ||
                             std::holds_alternative<algebra::RdfType>(arg(0)));
    case BuiltinFunction::IsBlank:
      return boolean_literal(std::holds_alternative<algebra::BlankNodeLabel>(arg(0)));
    case BuiltinFunction::IsLiteral:
      // A collection is a list of terms, not a literal.
      return boolean_literal(std::holds_alternative<PatternLiteral>(arg(0)));
    case BuiltinFunction::IsNumeric: return boolean_literal(is_numeric_datatype(arg(0)).has_value());
    case BuiltinFunction::Regex: return regex_matches(arg(0), arg(1), optional, state);
    case BuiltinFunction::Substr: return substring(arg(0), arg(1), optional);
    case BuiltinFunction::Replace: return regex_replace(arg(0), arg(1), arg(2), optional, state);
    case BuiltinFunction::Triple:
      return TermPattern(algebra::TripleTerm{arg(0), arg(1), arg(2)});
    case BuiltinFunction::Subject:
    case BuiltinFunction::Predicate:
    case BuiltinFunction::Object: return triple_part(function, arg(0));
    case BuiltinFunction::IsTriple:
      return boolean_literal(std::holds_alternative<algebra::TripleTerm>(arg(0)));
    case BuiltinFunction::LangDir: {
      const auto* literal = as_literal(arg(0));
      if (!literal) return std::nullopt;
      if (!literal->direction) return string_literal("");
      return string_literal(*literal->direction == algebra::BaseDirection::Ltr ? "ltr" : "rtl");
    }
    case BuiltinFunction::HasLang: {
      const auto* literal = as_literal(arg(0));
      // HASLANG and HASLANGDIR answer false for a term that is not a literal, unlike LANG and
      // LANGDIR, which give an error for it.
      return boolean_literal(literal && literal->lang);
    }
    case BuiltinFunction::HasLangDir: {
      const auto* literal = as_literal(arg(0));
      return boolean_literal(literal && literal->lang && literal->direction);
    }
    case BuiltinFunction::StrLangDir: return lang_string_literal(arg(0), arg(1), &arg(2));
    case BuiltinFunction::Adjust: return datetime_adjust(arg(0), optional);
  }
  return std::nullopt;
}

namespace {

// Counts only the text of a literal; IRIs, other terms and empty arguments count as 0.
std::uint64_t text_bytes(const std::optional<TermPattern>& value) {
  const auto* literal = value ? as_literal(*value) : nullptr;
  return literal != nullptr ? literal->value.size() : 0;
}

// Whether the query's budget holds the arguments and the most the function can build from
// them; when not, the meter is marked exceeded. Only the functions whose results can outgrow
// their arguments are bounded.
bool value_fits_budget(BuiltinFunction function, std::span<const std::optional<TermPattern>> args,
                       const EvalContext& context) {
  switch (function) {
    case BuiltinFunction::Concat:
    case BuiltinFunction::UCase:
    case BuiltinFunction::LCase:
    case BuiltinFunction::EncodeForUri:
    case BuiltinFunction::Replace: break;
    default: return true;  // before the arguments are summed: this runs for every call
  }
  std::uint64_t arguments = 0;
  for (const auto& value : args) arguments += text_bytes(value);
  std::uint64_t most = 0;
  switch (function) {
    case BuiltinFunction::Concat: most = arguments; break;
    // A code point maps to at most three (case mapping) or twelve bytes (%XX per byte).
    case BuiltinFunction::UCase:
    case BuiltinFunction::LCase: most = 3 * arguments; break;
    case BuiltinFunction::EncodeForUri: most = 3 * arguments; break;
    case BuiltinFunction::Replace:
      // Every position of the text may match, each giving the replacement.
      if (args.size() >= 3) most = text_bytes(args[0]) + (text_bytes(args[0]) + 1) * text_bytes(args[2]);
      break;
    default: return true;
  }
  const std::uint64_t held = context.memory->held.load();
  // The arguments are counted beside the result because both exist at once while the function
  // runs: CONCAT of 10 and 20 bytes asks for 30 + 30 = 60. The test only compares and adds nothing
  // to `held`. Reaching max_bytes exactly still fits.
  if (held + arguments + most <= context.max_bytes) return true;
  context.memory->exceeded.store(true);
  return false;
}

// A name of the solution an expression is evaluated for, the same for every BIND over the
// same list: the query, the solution's place in the list, and its bindings but for the blank
// nodes BNODE made (a BIND before may have added one).
std::uint64_t solution_name(const Solution& solution, const EvalContext& context) {
  // The order of the two values matters here, so query serial 1 with row 2 is mixed differently
  // from serial 2 with row 1. That is why the serial and the row go through it one after the
  // other, while the bindings are summed.
  const auto mix = [](std::uint64_t seed, std::uint64_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  };
  std::uint64_t bindings = 0;
  for (const auto& [name, value] : solution) {
    // Were these nodes counted, a second BIND with BNODE("x") would see the node the first one
    // added, get another name and so make a different node for the same text.
    if (const auto* blank = std::get_if<algebra::BlankNodeLabel>(&value);
        blank != nullptr && blank->label.starts_with("b_")) {
      continue;
    }
    // A sum, so that the order of the bindings does not count.
    bindings += mix(std::hash<std::string>{}(name), hash_term(value));
  }
  return mix(mix(context.memory->serial, context.row), bindings);
}

}  // namespace

// Evaluates the arguments, tests the memory budget, then lends the call its cancellation token and
// solution name through the function state. An argument that fails is kept as an empty entry, so
// the positions still match and call_builtin decides what it means.
std::optional<TermPattern> apply_builtin_function(BuiltinFunction function,
                                                  std::span<const algebra::Expression> arguments,
                                                  const Solution& solution,
                                                  const EvalContext& context) {
  std::vector<std::optional<TermPattern>> values;
  values.reserve(arguments.size());
  for (const auto& argument : arguments) {
    // This must be finished before the state is filled below. A built-in nested in an argument can
    // come through this same function with the same state, and clears both fields as it returns.
    values.push_back(evaluate_expression(argument, solution, context));
  }
  if (context.memory != nullptr && !value_fits_budget(function, values, context)) {
    return std::nullopt;
  }
  FunctionState& state = context.functions ? *context.functions : thread_function_state();
  state.impl().cancel = context.cancel;
  // solution_name reads the query's serial from context.memory, so without it the solution stays
  // unnamed and BNODE(text) makes a new node on each call.
  if (function == BuiltinFunction::Bnode && context.memory != nullptr) {
    state.impl().bnode_solution = solution_name(solution, context);
  }
  auto result = call_builtin(function, values, state);
  // The state outlives the call, so both fields are cleared. A token left behind could dangle once
  // its query ends, and a solution name left behind would tie a later BNODE(text) to the wrong
  // solution.
  state.impl().cancel = nullptr;
  state.impl().bnode_solution.reset();
  return result;
}

}  // namespace zinq::executor
