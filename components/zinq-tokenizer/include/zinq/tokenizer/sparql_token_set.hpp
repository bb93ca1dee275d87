// The SPARQL token set: SPARQL 1.1 queries and updates, the RDF-star brackets and annotation
// braces, and the system's own keywords (BRANCH, DELTA, HISTORY, ASOF, COMMIT, MERGE, MESSAGE,
// AUTHOR, EXPLAIN, LATERAL, JSON, VERSION).
//
// Kinds 0-123 are keywords, matched in any ASCII case (also with U+017F for s and U+212A for k),
// except "a", which is lower case only; a keyword runs on into a longer word only when that word
// ends in ":" (a prefix). Kinds 167-168 are trivia. The token's text keeps the input as written:
// consumers compare kinds, never texts. Nothing is decoded here (escapes, IRIs, numbers).
//
// Local names are those of SPARQL 1.1 (":" and the backslash escapes of PN_LOCAL_ESC included),
// and neither they nor blank-node labels end with an unescaped ".", so `?s a ex:C.` ends with a
// "." token. Where this lexer is wider than the SPARQL 1.1 terminals, on purpose: IRIs admit any
// character but "<", ">" and controls/space; local names admit a bare "%", "+", and "-" or "."
// first; a prefix may begin with "_" or end with ".". Name characters stop at U+FFFF.
#pragma once

#include <cstdint>
#include <string_view>

#include <zinq/tokenizer/token.hpp>

namespace zinq::tokenizer {

enum class SparqlTokenKind : std::uint8_t {
  Select = 0,
  Distinct = 1,
  Reduced = 2,
  Construct = 3,
  Describe = 4,
  Ask = 5,
  Where = 6,
  From = 7,
  Named = 8,
  Optional = 9,
  Union = 10,
  Filter = 11,
  Graph = 12,
  Service = 13,
  Silent = 14,
  Bind = 15,
  Values = 16,
  Minus = 17,
  Group = 18,
  Having = 19,
  Order = 20,
  By = 21,
  Asc = 22,
  Desc = 23,
  Limit = 24,
  Offset = 25,
  Count = 26,
  Sum = 27,
  Min = 28,
  Max = 29,
  Avg = 30,
  Sample = 31,
  GroupConcat = 32,
  Separator = 33,
  Lateral = 34,
  Json = 35,
  Version = 36,
  Base = 37,
  Prefix = 38,
  True = 39,
  False = 40,
  In = 41,
  Not = 42,
  Exists = 43,
  As = 44,
  Undef = 45,
  A = 46,
  Insert = 47,
  Delete = 48,
  Data = 49,
  Load = 50,
  Clear = 51,
  Drop = 52,
  Create = 53,
  Copy = 54,
  Move = 55,
  Add = 56,
  To = 57,
  Into = 58,
  Using = 59,
  With = 60,
  Default = 61,
  All = 62,
  Str = 63,
  Lang = 64,
  Langmatches = 65,
  Datatype = 66,
  Bound = 67,
  Iri = 68,
  Uri = 69,
  Bnode = 70,
  Rand = 71,
  Abs = 72,
  Ceil = 73,
  Floor = 74,
  Round = 75,
  Concat = 76,
  Strlen = 77,
  Ucase = 78,
  Lcase = 79,
  EncodeForUri = 80,
  Contains = 81,
  Strstarts = 82,
  Strends = 83,
  Strbefore = 84,
  Strafter = 85,
  Year = 86,
  Month = 87,
  Day = 88,
  Hours = 89,
  Minutes = 90,
  Seconds = 91,
  Timezone = 92,
  Tz = 93,
  Now = 94,
  Uuid = 95,
  Struuid = 96,
  Md5 = 97,
  Sha1 = 98,
  Sha256 = 99,
  Sha384 = 100,
  Sha512 = 101,
  Coalesce = 102,
  If = 103,
  Strlang = 104,
  Strdt = 105,
  SameTerm = 106,
  IsIri = 107,
  IsUri = 108,
  IsBlank = 109,
  IsLiteral = 110,
  IsNumeric = 111,
  Regex = 112,
  Substr = 113,
  Replace = 114,
  Branch = 115,
  Delta = 116,
  History = 117,
  Asof = 118,
  Commit = 119,
  Merge = 120,
  Message = 121,
  Author = 122,
  Explain = 123,
  IriRef = 124,
  PrefixedName = 125,
  PrefixNamespace = 126,
  Variable = 127,
  BlankNode = 128,
  String1 = 129,
  String2 = 130,
  LongString1 = 131,
  LongString2 = 132,
  Integer = 133,
  Decimal = 134,
  Double = 135,
  LangTag = 136,
  OpEq = 137,
  OpNotEq = 138,
  OpLt = 139,
  OpGt = 140,
  OpLtEq = 141,
  OpGtEq = 142,
  OpAnd = 143,
  OpOr = 144,
  OpBang = 145,
  OpPlus = 146,
  OpMinus = 147,
  OpStar = 148,
  OpSlash = 149,
  OpLBrace = 150,
  OpRBrace = 151,
  OpLParen = 152,
  OpRParen = 153,
  OpLBracket = 154,
  OpRBracket = 155,
  OpDot = 156,
  OpComma = 157,
  OpSemicolon = 158,
  OpDoubleCaret = 159,
  OpPipe = 160,
  OpCaret = 161,
  OpQuestion = 162,
  OpLBracePipe = 163,
  OpPipeRBrace = 164,
  OpLtLt = 165,
  OpGtGt = 166,
  Whitespace = 167,
  Comment = 168,
};

// The fixed display text of `kind`, used when a parser names the token it met.
[[nodiscard]] std::string_view sparql_token_description(SparqlTokenKind kind);

struct SparqlTokenSet {
  using Kind = SparqlTokenKind;
  static constexpr std::uint8_t kind_count = 169;
  static constexpr std::uint8_t error_code = 169;
  static constexpr std::uint8_t end_code = 170;
  static constexpr Kind first_trivia = Kind::Whitespace;

  [[nodiscard]] static std::uint8_t next_token(LexCursor& cursor);
  [[nodiscard]] static std::string_view description(Kind kind) {
    return sparql_token_description(kind);
  }
};

using SparqlToken = Token<SparqlTokenKind>;

}  // namespace zinq::tokenizer
