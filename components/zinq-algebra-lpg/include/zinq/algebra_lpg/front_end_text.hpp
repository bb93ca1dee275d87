// What the Cypher and GQL front ends share below their grammars: the bounds on a statement, the
// reading of integer tokens and the decoding of string literals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zinq::algebra_lpg {

// Levels of nesting a parser or a lowering accepts: parenthesised and bracketed expressions,
// NOT chains, operands of operator chains, argument lists, property maps and EXISTS bodies.
inline constexpr std::size_t kLpgMaxNestingDepth = 256;
// What the depth error expects, as in "... found '(', expected at most 256 levels of nesting".
inline constexpr std::string_view kLpgNestingExpected = "at most 256 levels of nesting";
// The longest statement text accepted: the network frame limit.
inline constexpr std::size_t kLpgMaxStatementBytes = std::size_t{16} << 20;
// What a token after a complete statement is reported against.
inline constexpr std::string_view kLpgEndOfStatement = "end of statement";

// One optional "+" and decimal digits that fit 64 bits; nullopt otherwise.
[[nodiscard]] std::optional<std::uint64_t> read_u64(std::string_view text);
// One optional sign and decimal digits within the signed 64-bit range; nullopt otherwise.
[[nodiscard]] std::optional<std::int64_t> read_i64(std::string_view text);

// The value of a string literal token: the enclosing quotes removed and the escapes decoded:
// backslash followed by t b n r f ' " \ , \uXXXX (a UTF-16 unit; a surrogate pair as two
// escapes) and \UXXXXXXXX. With `doubled_quotes`, two enclosing-quote characters in a row
// stand for one. nullopt when an escape is malformed or names no Unicode scalar value.
[[nodiscard]] std::optional<std::string> decode_string_literal(std::string_view token,
                                                               bool doubled_quotes);

}  // namespace zinq::algebra_lpg
