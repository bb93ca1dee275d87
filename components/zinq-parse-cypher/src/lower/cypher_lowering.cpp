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

// Either the lowered part or the first ParseError met. Callers test it and pass the error up as it
// is, so no half-built part leaves the walk.
template <class T>
using Result = std::expected<T, ParseError>;

TextSpan span_of(const Node& node) { return TextSpan{node.start, node.end}; }

tokenizer::SourcePosition at_offset(std::size_t offset) {
  return tokenizer::source_position_at("", offset);
}

std::unexpected<ParseError> token_error(std::size_t offset, std::string found,
                                        std::string_view expected) {
  return std::unexpected(ParseError(
      tokenizer::UnexpectedToken{at_offset(offset), std::move(found), std::string(expected)}));
}

// Used when a required part is absent, such as the RETURN of a query. The caller picks the offset,
// often the start of the incomplete node, so the error need not stand at the end of the text.
std::unexpected<ParseError> eof_error(std::size_t offset, std::string_view expected) {
  return std::unexpected(
      ParseError(tokenizer::UnexpectedEof{at_offset(offset), std::string(expected)}));
}

std::unexpected<ParseError> number_error(std::size_t offset, std::string detail) {
  return std::unexpected(
      ParseError(tokenizer::InvalidNumericLiteral{at_offset(offset), std::move(detail)}));
}

// Returns pointers into node.children in source order, so the tree must outlive them and stay
// unchanged during the walk. With trivia gone, callers can rely on positions such as front(),
// back() and c[1].
std::vector<const Node*> significant_children(const Node& node) {
  std::vector<const Node*> out;
  out.reserve(node.children.size());
  for (const Node& child : node.children) {
    if (!is_cypher_trivia(child.kind)) out.push_back(&child);
  }
  return out;
}

std::string_view first_token_text(const Node& node) {
  if (node.text) return *node.text;
  for (const Node& child : node.children) {
    if (is_cypher_trivia(child.kind)) continue;
    const std::string_view text = first_token_text(child);
    if (!text.empty()) return text;
  }
  return {};
}

// Looks at direct children only. For n.age it gives n and age in that order, and the dot is passed
// over.
std::vector<std::string_view> identifier_texts(const Node& node) {
  std::vector<std::string_view> out;
  for (const Node* child : significant_children(node)) {
    if (child->kind == Kind::Identifier) out.push_back(first_token_text(*child));
  }
  return out;
}

// Covers the operators that stand as one token between two operands. CONTAINS, STARTS WITH and
// ENDS WITH are absent because lower_operator_expression matches them by keyword before it asks
// here. An unknown text gives nullopt, which lets the caller try its remaining shapes.
std::optional<LpgBinaryOp> binary_op(std::string_view text) {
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

bool is_keyword_or_operator(const Node& node) {
  return node.kind == Kind::Keyword || node.kind == Kind::Operator;
}

bool is_punctuation(const Node& node, std::string_view text) {
  return node.kind == Kind::Punctuation && node.text && *node.text == text;
}

// Keeps only the nesting depth between calls; all other state lives in locals. The methods are
// mutually recursive: clauses lower patterns and expressions, and an EXISTS expression leads back
// to lower_match.
class CypherLowering {
 public:
  Result<LpgQuery> lower_query(const Node& root);

 private:
  Result<LpgMatchClause> lower_match(const Node& node);
  Result<LpgExpr> lower_where(const Node& node);
  Result<LpgReturnItem> lower_return_item(const Node& node);
  Result<std::vector<LpgOrderItem>> lower_order_by(const Node& node);
  Result<std::optional<std::uint64_t>> clause_count(const Node& node);
  Result<LpgReturnClause> lower_return(const Node& node);
  Result<LpgWithClause> lower_with(const Node& node, std::optional<LpgMatchClause> pending);
  Result<LpgPathPattern> lower_path(const Node& node);
  Result<LpgNodePattern> lower_node(const Node& node);
  Result<std::vector<LpgPropertyEntry>> lower_property_map(const Node& node);
  Result<LpgHop> lower_relationship(const Node& node);
  Result<LpgQuantifier> lower_quantifier(const Node& node);

  // An expression that becomes a child of a model node: one level deeper.
  Result<LpgExpr> lower_nested(const Node& node);
  // Lowers at the current depth. It is called directly for wrappers and for the top expression of
  // a clause, which add no level to the model.
  Result<LpgExpr> lower_expression(const Node& node);
  Result<LpgExpr> lower_operator_expression(const Node& node);
  Result<LpgExpr> lower_fallback(const Node& node);
  Result<LpgExpr> lower_function_call(const Node& node);
  Result<LpgExpr> lower_exists(const Node& node);
  Result<std::vector<LpgExpr>> lower_list(const Node& node);
  Result<std::vector<LpgExpr>> lower_in_list(const Node& node);
  Result<LpgExpr> lower_string(const Node& node);
  Result<LpgExpr> lower_integer(const Node& node);

  // Number of nested model levels now open. lower_nested and lower_exists raise it and bring it
  // down again on success and on error, so it is back at 0 between the clauses of a query.
  std::size_t depth_ = 0;
};

// ---- Query and clauses

Result<LpgQuery> CypherLowering::lower_query(const Node& root) {
  if (root.kind != Kind::Root) {
    return token_error(0, std::string(cypher_syntax_kind_name(root.kind)), "Root node");
  }
  LpgQuery query;
  // Holds the MATCH read last until the clause that uses it arrives. In MATCH (a) WITH a MATCH
  // (a)-[r]->(b) RETURN b, the first match goes into with_clauses[0] and the second becomes
  // query.match_clause.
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
        // A moved-from optional still reports a value. Without the reset, a RETURN straight after
        // this WITH would take over a hollow match clause as if it were real.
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
  // Without this check a query that ends in WITH would come out with a default return clause.
  if (!has_return) return eof_error(0, "RETURN clause");
  query.span = span_of(root);
  return query;
}

// Reads the number of SKIP or LIMIT from the first direct IntegerLiteral child. The two layers of
// the result differ: an error means the number could not be read, an empty optional means the
// clause held no integer literal.
Result<std::optional<std::uint64_t>> CypherLowering::clause_count(const Node& node) {
  for (const Node* child : significant_children(node)) {
    if (child->kind != Kind::IntegerLiteral) continue;
    const std::string_view text = first_token_text(*child);
    const std::optional<std::uint64_t> value = algebra_lpg::read_u64(text);
    if (!value) {
      // A count beyond 64 bits must not turn into "no count": that would drop the clause.
      return number_error(child->start, "count out of range: " + std::string(text));
    }
    return value;
  }
  return std::optional<std::uint64_t>{};
}

// Each kind of child fills its own field, and the items keep their source order.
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
        auto count = clause_count(*child);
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
  // A lone * arrives as one item holding Star, because the parser accepts * as a primary
  // expression. It is turned into the star flag with an empty item list. RETURN *, n keeps both
  // items, and count(*) is a FunctionCall, so neither is changed here.
  if (clause.items.size() == 1 && !clause.items.front().alias &&
      std::holds_alternative<LpgExpr::Star>(clause.items.front().expression.value)) {
    clause.items.clear();
    clause.star = true;
  }
  clause.span = span_of(node);
  return clause;
}

// Works like lower_return, but a WITH also takes a WHERE and the MATCH that came before it. When
// no MATCH is waiting, pending is empty and so is the match of this clause.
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
        auto count = clause_count(*child);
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
        // The * is looked for as an operator leaf directly beneath the clause, not inside a
        // ReturnItem, so the items need no clearing.
        if (child->text && *child->text == "*") clause.star = true;
        break;
      default:
        break;
    }
  }
  clause.span = span_of(node);
  // The stage begins at its MATCH if there is one. With a MATCH at bytes 0 to 9 and the WITH at 10
  // to 16, span is 10 to 16 and stage_span is 0 to 16. This must be worked out before pending is
  // moved into the clause.
  clause.stage_span =
      TextSpan{pending ? pending->span.start : node.start, node.end};
  clause.match_clause = std::move(pending);
  return clause;
}

// The first child that is neither a keyword nor an alias becomes the expression. For n.age AS
// years, the property access is the expression and years is the alias.
Result<LpgReturnItem> CypherLowering::lower_return_item(const Node& node) {
  LpgReturnItem item;
  bool as_flag = false;
  bool have_expression = false;
  for (const Node* child : significant_children(node)) {
    if (child->kind == Kind::Keyword) {
      if (keyword_is(first_token_text(*child), "AS")) as_flag = true;
      continue;
    }
    // Only an identifier after AS is an alias; without AS, an identifier leaf falls through and is
    // lowered as the expression. Clearing the flag lets one AS name one identifier.
    if (child->kind == Kind::Identifier && as_flag) {
      item.alias = std::string(first_token_text(*child));
      as_flag = false;
      continue;
    }
    if (have_expression) continue;
    auto expr = lower_expression(*child);
    if (!expr) return std::unexpected(std::move(expr.error()));
    item.expression = std::move(*expr);
    have_expression = true;
  }
  if (!have_expression) return eof_error(node.start, "expression in RETURN item");
  item.span = span_of(node);
  return item;
}

// Builds one entry for each OrderItem in source order, which is the order of sort priority. ORDER
// BY a.x DESC, a.y gives a.x with ascending false and a.y with the default. ASC needs no case,
// since it leaves that default in place.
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

// Steps over the WHERE keyword and lowers the first other child. It serves both MATCH and WITH,
// and through lower_match also the MATCH inside EXISTS.
Result<LpgExpr> CypherLowering::lower_where(const Node& node) {
  for (const Node* child : significant_children(node)) {
    if (child->kind != Kind::Keyword) return lower_expression(*child);
  }
  return eof_error(node.end, "expression after WHERE");
}

// ---- Patterns

Result<LpgMatchClause> CypherLowering::lower_match(const Node& node) {
  // Patterns separated by commas become entries in source order; the commas match neither branch
  // and drop out.
  LpgMatchClause match;
  for (const Node* child : significant_children(node)) {
    if (child->kind == Kind::PatternElement) {
      auto path = lower_path(*child);
      if (!path) return std::unexpected(std::move(path.error()));
      match.patterns.push_back(std::move(*path));
    } else if (child->kind == Kind::WhereClause) {
      auto where = lower_where(*child);
      if (!where) return std::unexpected(std::move(where.error()));
      match.where_clause = std::move(*where);
    }
  }
  match.span = span_of(node);
  return match;
}

Result<LpgPathPattern> CypherLowering::lower_path(const Node& node) {
  // A path is a start node plus hops, and each hop owns the node it reaches. The parser gives node
  // and relationship in turn, so (a)-[r]->(b)-[s]->(c) becomes start a with the hops r to b and s
  // to c.
  std::optional<LpgNodePattern> start;
  std::optional<LpgHop> pending;
  std::vector<LpgHop> hops;
  for (const Node* child : significant_children(node)) {
    if (child->kind == Kind::NodePattern) {
      auto pattern = lower_node(*child);
      if (!pattern) return std::unexpected(std::move(pattern.error()));
      if (!start) {
        start = std::move(*pattern);
      } else if (pending) {
        // The hop is complete only now that its target is known. The reset below is needed because
        // the moved-from optional still holds a value, and another node would push the hollow hop
        // again.
        pending->target = std::move(*pattern);
        hops.push_back(std::move(*pending));
        pending.reset();
      }
    } else if (child->kind == Kind::RelationshipPattern) {
      auto hop = lower_relationship(*child);
      if (!hop) return std::unexpected(std::move(hop.error()));
      pending = std::move(*hop);
    }
  }
  if (!start) return eof_error(node.start, "node pattern");
  LpgPathPattern path;
  path.start = std::move(*start);
  path.hops = std::move(hops);
  path.span = span_of(node);
  return path;
}

Result<LpgNodePattern> CypherLowering::lower_node(const Node& node) {
  LpgNodePattern pattern;
  // An identifier after a colon is a label, otherwise it is the variable. Each label clears the
  // flag and the next colon sets it again, so (n:A:B) gives variable n with labels A and B, and
  // (:A) leaves the variable unset.
  bool colon = false;
  for (const Node* child : significant_children(node)) {
    if (child->kind == Kind::Punctuation) {
      if (child->text && *child->text == ":") colon = true;
    } else if (child->kind == Kind::Identifier) {
      if (colon) {
        pattern.labels.emplace_back(first_token_text(*child));
        colon = false;
      } else {
        pattern.variable = std::string(first_token_text(*child));
      }
    } else if (child->kind == Kind::PropertyMap) {
      auto properties = lower_property_map(*child);
      if (!properties) return std::unexpected(std::move(properties.error()));
      pattern.properties = std::move(*properties);
    }
  }
  pattern.span = span_of(node);
  return pattern;
}

// Keeps two pieces of state: the key last seen and whether a colon has just passed. In {name: 'x',
// age: 3} the braces and the comma are ignored because no colon is open, and the node after a
// colon is the value whatever its kind.
Result<std::vector<LpgPropertyEntry>> CypherLowering::lower_property_map(const Node& node) {
  std::vector<LpgPropertyEntry> entries;
  std::optional<std::string> key;
  bool colon = false;
  for (const Node* child : significant_children(node)) {
    if (!colon) {
      if (child->kind == Kind::Punctuation) {
        if (child->text && *child->text == ":") colon = true;
      } else if (child->kind == Kind::Identifier) {
        key = std::string(first_token_text(*child));
      }
      continue;
    }
    colon = false;
    if (!key) continue;
    auto value = lower_nested(*child);
    if (!value) return std::unexpected(std::move(value.error()));
    // The span of the entry is that of the value alone, without key and colon.
    entries.push_back(LpgPropertyEntry{std::move(*key), std::move(*value), span_of(*child)});
    key.reset();
  }
  return entries;
}

// The target stays unset here, and lower_path fills it in. A colon turns the next identifier from
// a variable into a type, so [r:KNOWS] sets both and [:KNOWS] only the type.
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
  // A plain - sets neither flag, so -[r]-> gives Outgoing, <-[r]- gives Incoming and -[r]- gives
  // Both.
  hop.direction = left_arrow    ? LpgDirection::Incoming
                  : right_arrow ? LpgDirection::Outgoing
                                : LpgDirection::Both;
  hop.span = span_of(node);
  return hop;
}

Result<LpgQuantifier> CypherLowering::lower_quantifier(const Node& node) {
  // Set by the .. mark, this decides which bound an integer fills: the lower before the mark, the
  // upper after it.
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
  // A missing lower bound means 1. For the upper bound, * and *2.. are unbounded, *3 means exactly
  // 3 and *..5 runs from 1 to 5. The range flag tells *3 from *2.. because both carry only a lower
  // value.
  quantifier.min = lower.value_or(1);
  quantifier.max = upper ? *upper : (!range && lower ? *lower : algebra_lpg::kLpgUnbounded);
  return quantifier;
}

// ---- Expressions

Result<LpgExpr> CypherLowering::lower_nested(const Node& node) {
  // The level is counted before the descent, so an expression nested too deeply ends in an error
  // and not in ever deeper recursion. Each exit takes the level back, and the result waits in a
  // local so that this happens after a failure too.
  if (++depth_ > algebra_lpg::kLpgMaxNestingDepth) {
    --depth_;
    return token_error(node.start, std::string(cypher_syntax_kind_name(node.kind)),
                       algebra_lpg::kLpgNestingExpected);
  }
  Result<LpgExpr> result = lower_expression(node);
  --depth_;
  return result;
}

// Picks the model node by syntax kind. The Expression kind also wraps single values and round
// brackets, so it goes to lower_operator_expression to be taken apart.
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
    case Kind::PropertyAccess: {
      const std::vector<std::string_view> names = identifier_texts(node);
      // The parser builds a property access as identifier, dot, identifier, so n.age fills both
      // names.
      if (names.size() >= 2) {
        return LpgExpr(LpgExpr::Property{std::string(names[0]), std::string(names[1]), span});
      }
      return LpgExpr(LpgExpr::Variable{names.empty() ? std::string() : std::string(names[0]), span});
    }
    case Kind::Expression:
      return lower_operator_expression(node);
    case Kind::FunctionCall:
      return lower_function_call(node);
    case Kind::Identifier:
      return LpgExpr(LpgExpr::Variable{std::string(first_token_text(node)), span});
    case Kind::StringLiteral:
      return lower_string(node);
    case Kind::IntegerLiteral:
      return lower_integer(node);
    case Kind::FloatLiteral:
      // The number stays as text, so no rounding happens at this stage.
      return LpgExpr(LpgExpr::Float{std::string(first_token_text(node)), span});
    case Kind::BooleanLiteral:
      // The kind already says that this is a boolean, so a text other than true, in whatever
      // letter case, means false.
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

// The last resort for kinds without a case of their own. A single child is unwrapped; otherwise
// the first token text becomes a variable name. A node with no text at all is an error, so an
// empty node is not given a made-up value.
Result<LpgExpr> CypherLowering::lower_fallback(const Node& node) {
  const std::vector<const Node*> children = significant_children(node);
  if (children.size() == 1) return lower_expression(*children.front());
  const std::string_view text = first_token_text(node);
  if (!text.empty()) return LpgExpr(LpgExpr::Variable{std::string(text), span_of(node)});
  return token_error(node.start, std::string(cypher_syntax_kind_name(node.kind)), "expression");
}

Result<LpgExpr> CypherLowering::lower_string(const Node& node) {
  const std::string_view text = first_token_text(node);
  std::optional<std::string> value = algebra_lpg::decode_string_literal(text, false);
  if (!value) return token_error(node.start, "string literal", "valid escape sequence");
  return LpgExpr(LpgExpr::String{std::move(*value), span_of(node)});
}

// The minus of -5 is an operator leaf of its own, so this reads 5 and the sign comes from the
// Unary node around it.
Result<LpgExpr> CypherLowering::lower_integer(const Node& node) {
  const std::string_view text = first_token_text(node);
  const std::optional<std::int64_t> value = algebra_lpg::read_i64(text);
  // Out of range is an error, never a quiet 0.
  if (!value) return number_error(node.start, "integer out of range: " + std::string(text));
  return LpgExpr(LpgExpr::Integer{*value, span_of(node)});
}

// The punctuation skipped is the brackets and commas, so [] gives an empty vector. Each item
// counts as one level deeper, which limits lists inside lists.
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

// Gives IN a flat list. The parser wraps [1, 2] in an Expression, so the wrapper is opened and 1
// and 2 come back as the items themselves, not as one List. A right side such as xs in x IN xs
// becomes a list of one expression.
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

// The first identifier or keyword other than DISTINCT is the name; keywords qualify because count
// is a token kind of its own. count(DISTINCT n.x) gives the name count, distinct set and one
// Property argument. An argument x arrives wrapped in an Expression, so it reaches the default
// case and is not taken for a name.
Result<LpgExpr> CypherLowering::lower_function_call(const Node& node) {
  LpgExpr::FunctionCall call;
  bool have_name = false;
  for (const Node* child : significant_children(node)) {
    switch (child->kind) {
      case Kind::Identifier:
      case Kind::Keyword: {
        const std::string_view text = first_token_text(*child);
        if (keyword_is(text, "DISTINCT")) {
          call.distinct = true;
        } else if (!have_name) {
          call.name = std::string(text);
          have_name = true;
        }
        break;
      }
      case Kind::Operator:
        if (child->text && *child->text == "*") {
          // The * of count(*) becomes a variable named *, not a Star node, so code that reads call
          // arguments must look for that name.
          call.args.emplace_back(LpgExpr::Variable{"*", span_of(*child)});
        }
        break;
      case Kind::Punctuation:
        break;
      default: {
        auto arg = lower_nested(*child);
        if (!arg) return std::unexpected(std::move(arg.error()));
        call.args.push_back(std::move(*arg));
        break;
      }
    }
  }
  call.span = span_of(node);
  return LpgExpr(std::move(call));
}

// The parser puts the NOT of NOT EXISTS inside this node, so negation is a flag here and not a
// Unary node around it.
Result<LpgExpr> CypherLowering::lower_exists(const Node& node) {
  LpgExpr::Exists exists;
  for (const Node* child : significant_children(node)) {
    if (child->kind == Kind::Keyword) {
      if (algebra_lpg::ascii_iequals(first_token_text(*child), "not")) exists.negated = true;
    } else if (child->kind == Kind::MatchClause) {
      // lower_match reaches the inner WHERE through lower_expression, which counts no level. The
      // level is counted here, or the depth check would miss EXISTS nested in EXISTS.
      if (++depth_ > algebra_lpg::kLpgMaxNestingDepth) {
        --depth_;
        return token_error(child->start, "MatchClause", algebra_lpg::kLpgNestingExpected);
      }
      auto match = lower_match(*child);
      --depth_;
      if (!match) return std::unexpected(std::move(match.error()));
      exists.pattern.reset(new LpgMatchClause(std::move(*match)));
    }
  }
  if (!exists.pattern) return eof_error(node.start, "MATCH clause in EXISTS");
  exists.span = span_of(node);
  return LpgExpr(std::move(exists));
}

// Tells the shapes of an Expression apart by its children, in this order: a single child, keyword
// forms, prefix, infix, round brackets, then the first child with content. Operands go through
// lower_nested, while wrappers go through lower_expression and leave the depth alone.
Result<LpgExpr> CypherLowering::lower_operator_expression(const Node& node) {
  const std::vector<const Node*> c = significant_children(node);
  const TextSpan span = span_of(node);
  if (c.size() == 1) return lower_expression(*c.front());

  // Only direct children are collected. In NOT a IN b the outer node has just NOT, and IN belongs
  // to the node inside.
  std::vector<std::string_view> keywords;
  for (const Node* child : c) {
    if (child->kind == Kind::Keyword) keywords.push_back(first_token_text(*child));
  }
  // The list must match in number and order, so IS does not match a node that holds IS NOT.
  auto keywords_are = [&](std::initializer_list<std::string_view> words) {
    if (keywords.size() != words.size()) return false;
    std::size_t i = 0;
    for (const std::string_view word : words) {
      if (!keyword_is(keywords[i++], word)) return false;
    }
    return true;
  };
  // Taking the first and last child serves three children, as in a + b, and four, as in a STARTS
  // WITH b. The left side is lowered first, so its error is the one reported when both fail.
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
    // NULL is accepted both as a literal node and as a keyword leaf, hence the two forms of each
    // test below.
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
  // Two children with the operator first are a prefix form such as -n or NOT a. A first token
  // other than these three falls through to the shapes below.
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
  // In a - b the middle child is the operator. In (a) it is the inner expression, so brackets pass
  // this test by.
  if (c.size() == 3 && is_keyword_or_operator(*c[1])) {
    if (const std::optional<LpgBinaryOp> op = binary_op(first_token_text(*c[1]))) {
      return binary(*op);
    }
  }
  // Brackets only group, and the tree already holds the grouping. (a + b) is replaced by its inner
  // expression, which keeps its own span and adds no level.
  if (c.size() >= 3 && is_punctuation(*c.front(), "(") && is_punctuation(*c.back(), ")")) {
    for (std::size_t i = 1; i + 1 < c.size(); ++i) {
      if (c[i]->kind != Kind::Punctuation) return lower_expression(*c[i]);
    }
  }
  // When no shape matched, the first child with content stands for the whole node. An Expression
  // without such a child, for example an empty one, is an error.
  for (const Node* child : c) {
    if (child->kind != Kind::Keyword && child->kind != Kind::Punctuation) {
      return lower_expression(*child);
    }
  }
  return token_error(node.start, "Expression", "expression");
}

}  // namespace

// Each call makes its own lowering object, so the depth starts at 0 and calls share no state.
Result<LpgQuery> lower_cypher_syntax(const CypherSyntaxNode& root) {
  CypherLowering lowering;
  return lowering.lower_query(root);
}

// A text that fails to parse is not lowered. Errors of both steps are flattened to strings here,
// so a caller that needs the ParseError itself must run the two steps on its own.
std::expected<LpgQuery, std::string> parse_cypher(std::string_view text) {
  auto root = parse_cypher_syntax(text);
  if (!root) return std::unexpected(root.error().to_string());
  auto query = lower_cypher_syntax(*root);
  if (!query) return std::unexpected(query.error().to_string());
  return std::move(*query);
}

}  // namespace zinq::parse_cypher
