// The GQL token set: 59 keywords (any ASCII case, also U+017F for s and U+212A for k), names,
// parameters, quoted identifiers (double quotes), string literals (single quotes), numbers,
// operators and punctuation. Kinds 92-94 are trivia. A run of name characters is one token: the
// keyword only when the whole run spells it ("MATCHES" is an identifier).
#pragma once

#include <cstdint>
#include <string_view>

#include <zinq/tokenizer/token.hpp>

namespace zinq::tokenizer {

enum class GqlTokenKind : std::uint8_t {
  Match = 0,
  Optional = 1,
  Mandatory = 2,
  Filter = 3,
  Let = 4,
  For = 5,
  Return = 6,
  Where = 7,
  Order = 8,
  By = 9,
  Group = 10,
  Having = 11,
  Asc = 12,
  Desc = 13,
  Skip = 14,
  Limit = 15,
  Distinct = 16,
  As = 17,
  Insert = 18,
  Set = 19,
  Remove = 20,
  Delete = 21,
  Detach = 22,
  Create = 23,
  Drop = 24,
  Merge = 25,
  And = 26,
  Or = 27,
  Xor = 28,
  Not = 29,
  In = 30,
  Is = 31,
  Null = 32,
  True = 33,
  False = 34,
  Exists = 35,
  Case = 36,
  When = 37,
  Then = 38,
  Else = 39,
  End = 40,
  Union = 41,
  Except = 42,
  Intersect = 43,
  Otherwise = 44,
  Graph = 45,
  Use = 46,
  With = 47,
  On = 48,
  All = 49,
  Call = 50,
  Yield = 51,
  Unwind = 52,
  Count = 53,
  Sum = 54,
  Avg = 55,
  Min = 56,
  Max = 57,
  Collect = 58,
  Identifier = 59,
  QuotedIdentifier = 60,
  Parameter = 61,
  String = 62,
  Integer = 63,
  Decimal = 64,
  Double = 65,
  OpEq = 66,
  OpNotEq = 67,
  OpLt = 68,
  OpGt = 69,
  OpLtEq = 70,
  OpGtEq = 71,
  OpPlus = 72,
  OpMinus = 73,
  OpStar = 74,
  OpSlash = 75,
  OpPercent = 76,
  OpCaret = 77,
  OpArrow = 78,
  OpLeftArrow = 79,
  OpLParen = 80,
  OpRParen = 81,
  OpLBrace = 82,
  OpRBrace = 83,
  OpLBracket = 84,
  OpRBracket = 85,
  OpDot = 86,
  OpComma = 87,
  OpSemicolon = 88,
  OpColon = 89,
  OpPipe = 90,
  OpDotDot = 91,
  Whitespace = 92,
  LineComment = 93,
  BlockComment = 94,
};

// The fixed display text of `kind`, used when a parser names the token it met.
[[nodiscard]] std::string_view gql_token_description(GqlTokenKind kind);

struct GqlTokenSet {
  using Kind = GqlTokenKind;
  static constexpr std::uint8_t kind_count = 95;
  static constexpr std::uint8_t error_code = 95;
  static constexpr std::uint8_t end_code = 96;
  static constexpr Kind first_trivia = Kind::Whitespace;

  [[nodiscard]] static std::uint8_t next_token(LexCursor& cursor);
  [[nodiscard]] static std::string_view description(Kind kind) {
    return gql_token_description(kind);
  }
};

using GqlToken = Token<GqlTokenKind>;

}  // namespace zinq::tokenizer
