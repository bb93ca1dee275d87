// The Cypher lowering: one walk over a syntax tree that parsed without errors, building the
// property-graph query model. It reads significant children only, compares keywords on their
// upper-cased text, copies names as written and stops at the first error. It never sees the
// statement text, so its errors stand at line 1, column 1 with the byte offset of the node.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/algebra_lpg/front_end_text.hpp>
#include <zinq/algebra_lpg/keyword_text.hpp>
#include <zinq/algebra_lpg/lpg_lowering_support.hpp>
#include <zinq/algebra_lpg/lpg_lowering_walks.hpp>
#include <zinq/parse_cypher/parse_cypher.hpp>
#include <zinq/tokenizer/source_position.hpp>

namespace zinq::parse_cypher {

namespace {

using algebra_lpg::LpgBinaryOp;
using algebra_lpg::LpgDirection;
using algebra_lpg::LpgExpr;
using algebra_lpg::LpgHop;
using algebra_lpg::LpgMatchClause;
using algebra_lpg::LpgNodePattern;
using algebra_lpg::LpgOrderItem;
using algebra_lpg::LpgPathPattern;
using algebra_lpg::LpgPropertyEntry;
using algebra_lpg::LpgQuantifier;
using algebra_lpg::LpgQuery;
using algebra_lpg::LpgReturnClause;
using algebra_lpg::LpgReturnItem;
using algebra_lpg::LpgUnaryOp;
using algebra_lpg::LpgWithClause;
using algebra_lpg::TextSpan;
using algebra_lpg::keyword_is;
using tokenizer::ParseError;
using Kind = CypherSyntaxKind;
using Node = CypherSyntaxNode;

template <class T>
using Result = algebra_lpg::LpgLowerResult<T>;

constexpr auto token_error = algebra_lpg::lowering_token_error;
constexpr auto eof_error = algebra_lpg::lowering_eof_error;
constexpr auto number_error = algebra_lpg::lowering_number_error;
constexpr auto binary_op = algebra_lpg::lpg_binary_op;

TextSpan span_of(const Node& node) { return algebra_lpg::node_span(node); }

std::vector<const Node*> significant_children(const Node& node) {
  return algebra_lpg::significant_children_of(node, is_cypher_trivia);
}

std::string_view first_token_text(const Node& node) {
  return algebra_lpg::first_token_text_of(node, is_cypher_trivia);
}

bool is_keyword_or_operator(const Node& node) {
  return node.kind == Kind::Keyword || node.kind == Kind::Operator;
}

bool is_punctuation(const Node& node, std::string_view text) {
  return node.kind == Kind::Punctuation && node.text && *node.text == text;
}

struct CypherLoweringTraits {
  using Node = CypherSyntaxNode;
  using Kind = CypherSyntaxKind;
  static bool is_trivia(Kind kind) { return is_cypher_trivia(kind); }
  static std::string_view kind_name(Kind kind) { return cypher_syntax_kind_name(kind); }
};

class CypherLowering : public algebra_lpg::LpgLoweringWalks<CypherLowering, CypherLoweringTraits> {
 public:
  Result<LpgQuery> lower_query(const Node& root);

 private:
  friend class algebra_lpg::LpgLoweringWalks<CypherLowering, CypherLoweringTraits>;
  Result<std::vector<LpgOrderItem>> lower_order_by(const Node& node);
  Result<LpgReturnClause> lower_return(const Node& node);
  Result<LpgWithClause> lower_with(const Node& node, std::optional<LpgMatchClause> pending);
  Result<LpgHop> lower_relationship(const Node& node);
  Result<LpgQuantifier> lower_quantifier(const Node& node);

  Result<LpgExpr> lower_expression(const Node& node);
  Result<LpgExpr> lower_operator_expression(const Node& node);
  Result<std::vector<LpgExpr>> lower_list(const Node& node);
  Result<std::vector<LpgExpr>> lower_in_list(const Node& node);
};

// ---- Query and clauses

Result<LpgQuery> CypherLowering::lower_query(const Node& root) {
  if (root.kind != Kind::Root) {
    return token_error(0, std::string(cypher_syntax_kind_name(root.kind)), "Root node");
  }
  LpgQuery query;
  std::optional<LpgMatchClause> pending;
  bool has_return = false;
  for (const Node* child : significant_children(root)) {
    switch (child->kind) {
      case Kind::MatchClause: {
        auto match = lower_match(*child);
        if (!match) return std::unexpected(std::move(match.error()));
        pending = std::move(*match);
        break;
      }
      case Kind::WithClause: {
        auto with = lower_with(*child, std::move(pending));
        pending.reset();
        if (!with) return std::unexpected(std::move(with.error()));
        query.with_clauses.push_back(std::move(*with));
        break;
      }
      case Kind::ReturnClause: {
        auto ret = lower_return(*child);
        if (!ret) return std::unexpected(std::move(ret.error()));
        query.return_clause = std::move(*ret);
        query.match_clause = std::move(pending);
        pending.reset();
        has_return = true;
        break;
      }
      default:
        break;  // the final ";" the parser leaves as a raw leaf
    }
  }
  if (!has_return) return eof_error(0, "RETURN clause");
  query.span = span_of(root);
  return query;
}

Result<LpgReturnClause> CypherLowering::lower_return(const Node& node) {
  LpgReturnClause clause;
  for (const Node* child : significant_children(node)) {
    switch (child->kind) {
      case Kind::ReturnItem: {
        auto item = lower_return_item(*child);
        if (!item) return std::unexpected(std::move(item.error()));
        clause.items.push_back(std::move(*item));
        break;
      }
      case Kind::OrderByClause: {
        auto order = lower_order_by(*child);
        if (!order) return std::unexpected(std::move(order.error()));
        clause.order_by = std::move(*order);
        break;
      }
      case Kind::SkipClause:
      case Kind::LimitClause: {
        auto count = lower_clause_count(*child);
        if (!count) return std::unexpected(std::move(count.error()));
        (child->kind == Kind::SkipClause ? clause.skip : clause.limit) = *count;
        break;
      }
      case Kind::Keyword:
        if (keyword_is(first_token_text(*child), "DISTINCT")) clause.distinct = true;
        break;
      default:
        break;
    }
  }
  if (clause.items.size() == 1 && !clause.items.front().alias &&
      std::holds_alternative<LpgExpr::Star>(clause.items.front().expression.value)) {
    clause.items.clear();
    clause.star = true;
  }
  clause.span = span_of(node);
  return clause;
}

Result<LpgWithClause> CypherLowering::lower_with(const Node& node,
                                                 std::optional<LpgMatchClause> pending) {
  LpgWithClause clause;
  for (const Node* child : significant_children(node)) {
    switch (child->kind) {
      case Kind::ReturnItem: {
        auto item = lower_return_item(*child);
        if (!item) return std::unexpected(std::move(item.error()));
        clause.items.push_back(std::move(*item));
        break;
      }
      case Kind::OrderByClause: {
        auto order = lower_order_by(*child);
        if (!order) return std::unexpected(std::move(order.error()));
        clause.order_by = std::move(*order);
        break;
      }
      case Kind::SkipClause:
      case Kind::LimitClause: {
        auto count = lower_clause_count(*child);
        if (!count) return std::unexpected(std::move(count.error()));
        (child->kind == Kind::SkipClause ? clause.skip : clause.limit) = *count;
        break;
      }
      case Kind::WhereClause: {
        auto where = lower_where(*child);
        if (!where) return std::unexpected(std::move(where.error()));
        clause.where_clause = std::move(*where);
        break;
      }
      case Kind::Keyword:
        if (keyword_is(first_token_text(*child), "DISTINCT")) clause.distinct = true;
        break;
      case Kind::Operator:
        if (child->text && *child->text == "*") clause.star = true;
        break;
      default:
        break;
    }
  }
  clause.span = span_of(node);
  clause.stage_span =
      TextSpan{pending ? pending->span.start : node.start, node.end};
  clause.match_clause = std::move(pending);
  return clause;
}

Result<std::vector<LpgOrderItem>> CypherLowering::lower_order_by(const Node& node) {
  std::vector<LpgOrderItem> items;
  for (const Node* item_node : significant_children(node)) {
    if (item_node->kind != Kind::OrderItem) continue;
    LpgOrderItem item;
    bool have_expression = false;
    for (const Node* child : significant_children(*item_node)) {
      if (child->kind == Kind::Keyword) {
        const std::string_view text = first_token_text(*child);
        if (keyword_is(text, "DESC") || keyword_is(text, "DESCENDING")) item.ascending = false;
        continue;
      }
      if (have_expression) continue;
      auto expr = lower_expression(*child);
      if (!expr) return std::unexpected(std::move(expr.error()));
      item.expression = std::move(*expr);
      have_expression = true;
    }
    if (!have_expression) return eof_error(item_node->start, "expression in ORDER BY");
    item.span = span_of(*item_node);
    items.push_back(std::move(item));
  }
  return items;
}

// ---- Patterns

Result<LpgHop> CypherLowering::lower_relationship(const Node& node) {
  LpgHop hop;
  bool colon = false;
  bool left_arrow = false;
  bool right_arrow = false;
  for (const Node* child : significant_children(node)) {
    switch (child->kind) {
      case Kind::Punctuation:
        if (child->text && *child->text == ":") colon = true;
        break;
      case Kind::Identifier:
        if (colon) {
          hop.rel_type = std::string(first_token_text(*child));
          colon = false;
        } else {
          hop.variable = std::string(first_token_text(*child));
        }
        break;
      case Kind::Operator:
        if (child->text && *child->text == "<-") left_arrow = true;
        if (child->text && *child->text == "->") right_arrow = true;
        break;
      case Kind::QuantifierPattern: {
        auto quantifier = lower_quantifier(*child);
        if (!quantifier) return std::unexpected(std::move(quantifier.error()));
        hop.quantifier = *quantifier;
        break;
      }
      default:
        break;
    }
  }
  hop.direction = left_arrow    ? LpgDirection::Incoming
                  : right_arrow ? LpgDirection::Outgoing
                                : LpgDirection::Both;
  hop.span = span_of(node);
  return hop;
}

Result<LpgQuantifier> CypherLowering::lower_quantifier(const Node& node) {
  bool range = false;
  std::optional<std::uint64_t> lower;
  std::optional<std::uint64_t> upper;
  for (const Node* child : significant_children(node)) {
    if (is_punctuation(*child, "..")) {
      range = true;
    } else if (child->kind == Kind::IntegerLiteral) {
      const std::string_view text = first_token_text(*child);
      const std::optional<std::uint64_t> value = algebra_lpg::read_u64(text);
      // An unreadable bound must not widen or narrow the path silently.
      if (!value) return number_error(child->start, "hop bound out of range: " + std::string(text));
      (range ? upper : lower) = value;
    }
  }
  LpgQuantifier quantifier;
  quantifier.min = lower.value_or(1);
  quantifier.max = upper ? *upper : (!range && lower ? *lower : algebra_lpg::kLpgUnbounded);
  return quantifier;
}

// ---- Expressions

Result<LpgExpr> CypherLowering::lower_expression(const Node& node) {
  const TextSpan span = span_of(node);
  switch (node.kind) {
    case Kind::ListLiteral: {
      auto items = lower_list(node);
      if (!items) return std::unexpected(std::move(items.error()));
      return LpgExpr(LpgExpr::List{std::move(*items), span});
    }
    case Kind::ExistsClause:
      return lower_exists(node);
    case Kind::PropertyAccess:
      return lower_property_access(node);
    case Kind::Expression:
      return lower_operator_expression(node);
    case Kind::FunctionCall:
      return lower_function_call(node);
    case Kind::Identifier:
      return LpgExpr(LpgExpr::Variable{std::string(first_token_text(node)), span});
    case Kind::StringLiteral:
      return lower_string(node, false);
    case Kind::IntegerLiteral:
      return lower_integer(node);
    case Kind::FloatLiteral:
      return LpgExpr(LpgExpr::Float{std::string(first_token_text(node)), span});
    case Kind::BooleanLiteral:
      return LpgExpr(
          LpgExpr::Boolean{algebra_lpg::ascii_iequals(first_token_text(node), "true"), span});
    case Kind::NullLiteral:
      return LpgExpr(LpgExpr::Null{span});
    case Kind::Operator:
      if (node.text && *node.text == "*") return LpgExpr(LpgExpr::Star{span});
      return lower_fallback(node);
    default:
      return lower_fallback(node);
  }
}

Result<std::vector<LpgExpr>> CypherLowering::lower_list(const Node& node) {
  std::vector<LpgExpr> items;
  for (const Node* child : significant_children(node)) {
    if (child->kind == Kind::Punctuation) continue;
    auto item = lower_nested(*child);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

Result<std::vector<LpgExpr>> CypherLowering::lower_in_list(const Node& node) {
  if (node.kind == Kind::ListLiteral) return lower_list(node);
  if (node.kind == Kind::Expression) {
    for (const Node& child : node.children) {
      if (child.kind == Kind::ListLiteral) return lower_list(child);
    }
  }
  auto one = lower_nested(node);
  if (!one) return std::unexpected(std::move(one.error()));
  std::vector<LpgExpr> list;
  list.push_back(std::move(*one));
  return list;
}

Result<LpgExpr> CypherLowering::lower_operator_expression(const Node& node) {
  const std::vector<const Node*> c = significant_children(node);
  const TextSpan span = span_of(node);
  if (c.size() == 1) return lower_expression(*c.front());

  std::vector<std::string_view> keywords;
  for (const Node* child : c) {
    if (child->kind == Kind::Keyword) keywords.push_back(first_token_text(*child));
  }
  auto keywords_are = [&](std::initializer_list<std::string_view> words) {
    if (keywords.size() != words.size()) return false;
    std::size_t i = 0;
    for (const std::string_view word : words) {
      if (!keyword_is(keywords[i++], word)) return false;
    }
    return true;
  };
  auto binary = [&](LpgBinaryOp op) -> Result<LpgExpr> {
    auto left = lower_nested(*c.front());
    if (!left) return std::unexpected(std::move(left.error()));
    auto right = lower_nested(*c.back());
    if (!right) return std::unexpected(std::move(right.error()));
    return LpgExpr(LpgExpr::Binary{op, std::make_unique<LpgExpr>(std::move(*left)),
                                   std::make_unique<LpgExpr>(std::move(*right)), span});
  };

  if (c.size() >= 2) {
    if (keywords_are({"IN"})) {
      auto operand = lower_nested(*c.front());
      if (!operand) return std::unexpected(std::move(operand.error()));
      auto list = lower_in_list(*c.back());
      if (!list) return std::unexpected(std::move(list.error()));
      return LpgExpr(LpgExpr::In{std::make_unique<LpgExpr>(std::move(*operand)),
                                 std::move(*list), span});
    }
    if (keywords_are({"CONTAINS"})) return binary(LpgBinaryOp::Contains);
    if (keywords_are({"STARTS", "WITH"})) return binary(LpgBinaryOp::StartsWith);
    if (keywords_are({"ENDS", "WITH"})) return binary(LpgBinaryOp::EndsWith);
    const bool has_null = c.back()->kind == Kind::NullLiteral;
    const bool is_null = (keywords_are({"IS"}) && has_null) || keywords_are({"IS", "NULL"});
    const bool is_not_null =
        (keywords_are({"IS", "NOT"}) && has_null) || keywords_are({"IS", "NOT", "NULL"});
    if (is_null || is_not_null) {
      auto operand = lower_nested(*c.front());
      if (!operand) return std::unexpected(std::move(operand.error()));
      auto owned = std::make_unique<LpgExpr>(std::move(*operand));
      if (is_null) return LpgExpr(LpgExpr::IsNull{std::move(owned), span});
      return LpgExpr(LpgExpr::IsNotNull{std::move(owned), span});
    }
  }
  if (c.size() == 2 && is_keyword_or_operator(*c[0])) {
    const std::string_view text = first_token_text(*c[0]);
    std::optional<LpgUnaryOp> op;
    if (keyword_is(text, "NOT")) op = LpgUnaryOp::Not;
    if (text == "-") op = LpgUnaryOp::Neg;
    if (text == "+") op = LpgUnaryOp::Plus;
    if (op) {
      auto operand = lower_nested(*c[1]);
      if (!operand) return std::unexpected(std::move(operand.error()));
      return LpgExpr(
          LpgExpr::Unary{*op, std::make_unique<LpgExpr>(std::move(*operand)), span});
    }
  }
  if (c.size() == 3 && is_keyword_or_operator(*c[1])) {
    if (const std::optional<LpgBinaryOp> op = binary_op(first_token_text(*c[1]))) {
      return binary(*op);
    }
  }
  if (c.size() >= 3 && is_punctuation(*c.front(), "(") && is_punctuation(*c.back(), ")")) {
    for (std::size_t i = 1; i + 1 < c.size(); ++i) {
      if (c[i]->kind != Kind::Punctuation) return lower_expression(*c[i]);
    }
  }
  for (const Node* child : c) {
    if (child->kind != Kind::Keyword && child->kind != Kind::Punctuation) {
      return lower_expression(*child);
    }
  }
  return token_error(node.start, "Expression", "expression");
}

}  // namespace

Result<LpgQuery> lower_cypher_syntax(const CypherSyntaxNode& root) {
  CypherLowering lowering;
  return lowering.lower_query(root);
}

std::expected<LpgQuery, std::string> parse_cypher(std::string_view text) {
  auto root = parse_cypher_syntax(text);
  if (!root) return std::unexpected(root.error().to_string());
  auto query = lower_cypher_syntax(*root);
  if (!query) return std::unexpected(query.error().to_string());
  return std::move(*query);
}

}  // namespace zinq::parse_cypher
