#include <zinq/tokenizer/tokenize.hpp>

#include <algorithm>
#include <cassert>
#include <utility>

#include <zinq/tokenizer/cypher_token_set.hpp>
#include <zinq/tokenizer/gql_token_set.hpp>
#include <zinq/tokenizer/sparql_token_set.hpp>

#include "position_tracker.hpp"

namespace zinq::tokenizer {

template <TokenSet Set>
std::expected<TokenList<Set>, ParseError> tokenize(std::string_view text) {
  using Kind = typename Set::Kind;
  TokenList<Set> tokens;
  // Statements average several bytes a token; starting near that spares most regrowth copies.
  // Only what is written is touched, but the reservation itself stays bounded.
  constexpr std::size_t kMaxInitialTokens = std::size_t{1} << 20;
  tokens.reserve(std::min(text.size() / 4 + 16, kMaxInitialTokens));
  std::vector<ParseError> errors;
  detail::PositionTracker positions(text);
  TooManyErrors unlisted;  // errors past the cap: counted, not kept

  LexCursor cursor{.text = text};
  std::size_t offset = 0;
  for (;;) {
    cursor.start = offset;
    const std::uint8_t code = Set::next_token(cursor);
    if (code == Set::end_code) break;
    assert(cursor.end > offset && cursor.end <= text.size() && "a token set must move forward");
    if (code == Set::error_code) {
      if (errors.empty()) tokens = {};  // no longer needed: errors are all a caller gets
      if (errors.size() < kMaxListedErrors) {
        errors.emplace_back(UnexpectedCharacter{positions.at(offset)});
      } else if (unlisted.count++ == 0) {
        unlisted.position = positions.at(offset);
      }
    } else if (errors.empty()) {
      tokens.push_back(Token<Kind>{text.substr(offset, cursor.end - offset), offset, cursor.end,
                                   static_cast<Kind>(code)});
    }
    offset = cursor.end;
  }

  if (errors.empty()) return tokens;
  if (errors.size() == 1) return std::unexpected(std::move(errors.front()));
  if (unlisted.count != 0) errors.emplace_back(unlisted);
  return std::unexpected(ParseError(Multiple{std::move(errors)}));
}

template std::expected<TokenList<SparqlTokenSet>, ParseError> tokenize<SparqlTokenSet>(
    std::string_view);
template std::expected<TokenList<CypherTokenSet>, ParseError> tokenize<CypherTokenSet>(
    std::string_view);
template std::expected<TokenList<GqlTokenSet>, ParseError> tokenize<GqlTokenSet>(std::string_view);

}  // namespace zinq::tokenizer
