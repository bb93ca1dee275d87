/*
 * Holds what lowering a parse tree to the query model shares: ready-made errors and the lookup of
 * binary operators. The three error functions wrap a ParseError in std::unexpected, so a caller
 * can return the result directly from any function whose error type is ParseError. Their offsets
 * become positions in lowering_position, the one place to change how they are reported.
 */
#include <zinq/algebra_lpg/lpg_lowering_support.hpp>

#include <utility>

#include <zinq/algebra_lpg/keyword_text.hpp>
#include <zinq/tokenizer/source_position.hpp>

namespace zinq::algebra_lpg {

namespace {

tokenizer::SourcePosition lowering_position(std::size_t offset) {
  return tokenizer::source_position_at("", offset);
}

}  // namespace

std::unexpected<tokenizer::ParseError> lowering_token_error(std::size_t offset, std::string found,
                                                            std::string_view expected) {
  return std::unexpected(tokenizer::ParseError(tokenizer::UnexpectedToken{
      lowering_position(offset), std::move(found), std::string(expected)}));
}

std::unexpected<tokenizer::ParseError> lowering_eof_error(std::size_t offset,
                                                          std::string_view expected) {
  return std::unexpected(tokenizer::ParseError(
      tokenizer::UnexpectedEof{lowering_position(offset), std::string(expected)}));
}

std::unexpected<tokenizer::ParseError> lowering_number_error(std::size_t offset,
                                                             std::string detail) {
  return std::unexpected(tokenizer::ParseError(
      tokenizer::InvalidNumericLiteral{lowering_position(offset), std::move(detail)}));
}

// The whole text is compared, so "<" cannot match "<=" and the order of the table does not matter.
// keyword_is folds case, so "and" finds AND. STARTS WITH, ENDS WITH and CONTAINS have no entry and
// give nullopt.
std::optional<LpgBinaryOp> lpg_binary_op(std::string_view text) {
  static constexpr std::pair<std::string_view, LpgBinaryOp> kOps[] = {
      {"=", LpgBinaryOp::Eq},   {"<>", LpgBinaryOp::Neq}, {"<", LpgBinaryOp::Lt},
      {">", LpgBinaryOp::Gt},   {"<=", LpgBinaryOp::Lte}, {">=", LpgBinaryOp::Gte},
      {"AND", LpgBinaryOp::And}, {"OR", LpgBinaryOp::Or}, {"XOR", LpgBinaryOp::Xor},
      {"+", LpgBinaryOp::Add},  {"-", LpgBinaryOp::Sub},  {"*", LpgBinaryOp::Mul},
      {"/", LpgBinaryOp::Div},  {"%", LpgBinaryOp::Mod}};
  for (const auto& [name, op] : kOps) {
    if (keyword_is(text, name)) return op;
  }
  return std::nullopt;
}

}  // namespace zinq::algebra_lpg
