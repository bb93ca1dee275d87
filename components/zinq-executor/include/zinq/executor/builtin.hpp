// The built-in functions of query expressions: a dispatcher over the 57 codes of
// `algebra::BuiltinFunction` and the bodies whose rules are worth calling on their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/algebra/algebra.hpp>
#include <zinq/executor/expression.hpp>
#include <zinq/executor/values.hpp>

namespace zinq::executor {

// What the built-ins keep for one query: compiled regular expressions (so a pattern compiles
// once per query, not once per solution) and the salt of BNODE labels. Not shared between
// threads.
class FunctionState {
 public:
  FunctionState();
  ~FunctionState();
  FunctionState(const FunctionState&) = delete;
  FunctionState& operator=(const FunctionState&) = delete;

  struct Impl;
  [[nodiscard]] Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Limits on user-supplied regular expressions: a pattern longer than this is refused, and a
// match that needs more steps or deeper backtracking than these gives no value.
inline constexpr std::size_t kMaxRegexPatternBytes = 16 * 1024;
inline constexpr std::uint32_t kRegexMatchLimit = 1'000'000;
inline constexpr std::uint32_t kRegexDepthLimit = 10'000;
inline constexpr std::size_t kRegexCacheEntries = 64;

// Evaluates the arguments in order, applies the function's argument rule and computes the
// result.
[[nodiscard]] std::optional<TermPattern> apply_builtin_function(
    algebra::BuiltinFunction function, std::span<const algebra::Expression> arguments,
    const Solution& solution, const EvalContext& context);

// The same over argument values already computed (absent = no value).
[[nodiscard]] std::optional<TermPattern> call_builtin(
    algebra::BuiltinFunction function, std::span<const std::optional<TermPattern>> arguments,
    FunctionState& state);

// The calling thread's own state, for callers without a per-query one.
[[nodiscard]] FunctionState& thread_function_state();

// String bodies with rules of their own.
[[nodiscard]] std::optional<TermPattern> strbefore(const TermPattern& a, const TermPattern& b);
[[nodiscard]] std::optional<TermPattern> strafter(const TermPattern& a, const TermPattern& b);
[[nodiscard]] std::optional<TermPattern> lang_matches(const TermPattern& tag,
                                                      const TermPattern& range);
[[nodiscard]] std::optional<TermPattern> substring(const TermPattern& source,
                                                   const TermPattern& start,
                                                   const TermPattern* length);
[[nodiscard]] std::optional<TermPattern> concat_literals(
    std::span<const std::optional<TermPattern>> arguments);
[[nodiscard]] std::optional<TermPattern> upper_case(const TermPattern& t);
[[nodiscard]] std::optional<TermPattern> lower_case(const TermPattern& t);
[[nodiscard]] std::optional<TermPattern> encode_for_uri(const TermPattern& t);

// Regular expressions: flags of i, m, s, x only; a pattern that does not compile, bad flags or
// a match past the limits give no value.
[[nodiscard]] std::optional<TermPattern> regex_matches(const TermPattern& text,
                                                       const TermPattern& pattern,
                                                       const TermPattern* flags,
                                                       FunctionState& state);
[[nodiscard]] std::optional<TermPattern> regex_replace(const TermPattern& text,
                                                       const TermPattern& pattern,
                                                       const TermPattern& replacement,
                                                       const TermPattern* flags,
                                                       FunctionState& state);

// Language tags that STRLANG and STRLANGDIR accept: [A-Za-z]+(-[A-Za-z0-9]+)*.
[[nodiscard]] bool is_valid_language_tag(std::string_view tag);

// Date-time values as an xsd:dateTime literal writes them: the local date and time as written,
// and the offset beside them.
struct ParsedDateTime {
  std::int64_t year = 0;
  unsigned month = 1;
  unsigned day = 1;
  std::uint32_t seconds_of_day = 0;
  std::uint32_t nanoseconds = 0;
  bool has_offset = false;
  std::int32_t offset = 0;  // seconds east of UTC
  friend bool operator==(const ParsedDateTime&, const ParsedDateTime&) = default;
};
[[nodiscard]] std::optional<ParsedDateTime> parse_xsd_datetime(const TermPattern& t);
// The lexical form alone (the datatype check left out).
[[nodiscard]] std::optional<ParsedDateTime> parse_xsd_datetime_text(std::string_view text);
[[nodiscard]] std::optional<TermPattern> datetime_adjust(const TermPattern& value,
                                                         const TermPattern* zone);
// RFC 3339 with the offset always as sign, hours, colon, minutes and a fraction of 3, 6 or 9
// digits only when not zero.
[[nodiscard]] std::string format_rfc3339(const ParsedDateTime& value);

// The XSD constructor functions (xsd:string, xsd:integer, xsd:decimal, xsd:double, xsd:float,
// xsd:boolean, xsd:dateTime) and their casts by SPARQL's cast table: a cast the table leaves
// out, or a lexical form the target type does not admit, gives no value.
[[nodiscard]] bool is_xsd_constructor(std::string_view iri);
[[nodiscard]] std::optional<TermPattern> xsd_cast(std::string_view target, const TermPattern& value);

// Hex digests of a literal's lexical form.
enum class DigestKind : std::uint8_t { Md5, Sha1, Sha256, Sha384, Sha512 };
[[nodiscard]] std::optional<TermPattern> digest_hex(DigestKind kind, const TermPattern& t);

}  // namespace zinq::executor
