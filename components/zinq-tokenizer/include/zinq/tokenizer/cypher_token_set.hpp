// The Cypher token set: GQL's patterns against Cypher's 46 keywords, with string literals in
// both quotes (kinds String1 for single, String2 for double), identifiers quoted in backticks
// and the operator "=~". Kinds 81-83 are trivia.
#pragma once

#include <cstdint>
#include <string_view>

#include <zinq/tokenizer/token.hpp>

namespace zinq::tokenizer {

enum class CypherTokenKind : std::uint8_t {
  Match = 0,
  Optional = 1,
  Return = 2,
  With = 3,
  Unwind = 4,
  Union = 5,
  All = 6,
  Create = 7,
  Delete = 8,
  Detach = 9,
  Set = 10,
  Remove = 11,
  Merge = 12,
  On = 13,
  Where = 14,
  Order = 15,
  By = 16,
  Asc = 17,
  Ascending = 18,
  Desc = 19,
  Descending = 20,
  Skip = 21,
  Limit = 22,
  Distinct = 23,
  As = 24,
  Case = 25,
  When = 26,
  Then = 27,
  Else = 28,
  End = 29,
  And = 30,
  Or = 31,
  Xor = 32,
  Not = 33,
  In = 34,
  Is = 35,
  Null = 36,
  True = 37,
  False = 38,
  Exists = 39,
  Count = 40,
  Call = 41,
  Yield = 42,
  Starts = 43,
  Ends = 44,
  Contains = 45,
  Identifier = 46,
  QuotedIdentifier = 47,
  Parameter = 48,
  String1 = 49,
  String2 = 50,
  Integer = 51,
  Decimal = 52,
  Double = 53,
  OpEq = 54,
  OpNotEq = 55,
  OpLt = 56,
  OpGt = 57,
  OpLtEq = 58,
  OpGtEq = 59,
  OpPlus = 60,
  OpMinus = 61,
  OpStar = 62,
  OpSlash = 63,
  OpPercent = 64,
  OpCaret = 65,
  OpRegexMatch = 66,
  OpArrow = 67,
  OpLeftArrow = 68,
  OpLParen = 69,
  OpRParen = 70,
  OpLBrace = 71,
  OpRBrace = 72,
  OpLBracket = 73,
  OpRBracket = 74,
  OpDot = 75,
  OpComma = 76,
  OpSemicolon = 77,
  OpColon = 78,
  OpPipe = 79,
  OpDotDot = 80,
  Whitespace = 81,
  LineComment = 82,
  BlockComment = 83,
};

// The fixed display text of `kind`, used when a parser names the token it met.
[[nodiscard]] std::string_view cypher_token_description(CypherTokenKind kind);

struct CypherTokenSet {
  using Kind = CypherTokenKind;
  static constexpr std::uint8_t kind_count = 84;
  static constexpr std::uint8_t error_code = 84;
  static constexpr std::uint8_t end_code = 85;
  static constexpr Kind first_trivia = Kind::Whitespace;

  [[nodiscard]] static std::uint8_t next_token(LexCursor& cursor);
  [[nodiscard]] static std::string_view description(Kind kind) {
    return cypher_token_description(kind);
  }
};

using CypherToken = Token<CypherTokenKind>;

}  // namespace zinq::tokenizer
