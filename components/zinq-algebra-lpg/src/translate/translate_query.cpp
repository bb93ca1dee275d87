#include <zinq/algebra_lpg/translate.hpp>

namespace zinq::algebra_lpg {

namespace alg = zinq::algebra;
using tokenizer::ParseError;

std::expected<alg::AlgebraStatement, ParseError> translate_lpg_query(const LpgQuery&,
                                                                    const LpgVocabulary&) {
  return std::unexpected(ParseError(tokenizer::UnexpectedToken{
      tokenizer::SourcePosition{1, 1, 0}, "query", "a property-graph query this node translates"}));
}

std::string LpgTranslationContext::hidden_variable(std::string_view stem) {
  std::string name = ".";
  name += stem;
  name += std::to_string(next_hidden++);
  return name;
}

}  // namespace zinq::algebra_lpg
