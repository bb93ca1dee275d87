// The GQL lowering: one walk over a syntax tree that parsed without errors, building the
// property-graph query model. It reads significant children only, compares keywords on their
// upper-cased text, copies names as written and stops at the first error. It never sees the
// statement text, so its errors stand at line 1, column 1 with the byte offset of the node.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/algebra_lpg/front_end_text.hpp>
#include <zinq/algebra_lpg/keyword_text.hpp>
#include <zinq/parse_gql/parse_gql.hpp>
#include <zinq/tokenizer/source_position.hpp>

namespace zinq::parse_gql {

namespace {

using algebra_lpg::LpgBinaryOp;
using algebra_lpg::LpgDirection;
using algebra_lpg::LpgExpr;
using algebra_lpg::LpgForClause;
using algebra_lpg::LpgHop;
using algebra_lpg::LpgLetBinding;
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
using algebra_lpg::TextSpan;
using algebra_lpg::keyword_is;
using tokenizer::ParseError;
using Kind = GqlSyntaxKind;
using Node = GqlSyntaxNode;

// Failures travel as values: a caller moves the error out of a failed Result and returns at once,
// so the first error reaches lower_query's caller unchanged and no half-built model goes with it.
template <class T>
using Result = std::expected<T, ParseError>;

TextSpan span_of(const Node& node) { return TextSpan{node.start, node.end}; }

tokenizer::SourcePosition at_offset(std::size_t offset) {
  return tokenizer::source_position_at("", offset);
}

// Returns std::unexpected rather than a Result<T>, so one helper serves methods with different T:
// it converts to whatever Result the caller returns. Use it when something is present but not
// acceptable.
std::unexpected<ParseError> token_error(std::size_t offset, std::string found,
                                        std::string_view expected) {
  return std::unexpected(ParseError(
      tokenizer::UnexpectedToken{at_offset(offset), std::move(found), std::string(expected)}));
}

// For a part that is absent rather than wrong. The callers choose the offset: the start of the
// node when its leading part is missing, or its end when an expression should have followed a
// keyword.
std::unexpected<ParseError> eof_error(std::size_t offset, std::string_view expected) {
  return std::unexpected(
      ParseError(tokenizer::UnexpectedEof{at_offset(offset), std::string(expected)}));
}

std::unexpected<ParseError> number_error(std::size_t offset, std::string detail) {
  return std::unexpected(
      ParseError(tokenizer::InvalidNumericLiteral{at_offset(offset), std::move(detail)}));
}

// The pointers lead into node.children, so they hold only while the tree is alive and unchanged.
// The lowering takes the tree by const reference and does not edit it. The reserved size is an
// upper bound, since trivia is dropped.
std::vector<const Node*> gql_significant_children(const Node& node) {
  std::vector<const Node*> out;
  out.reserve(node.children.size());
  for (const Node& child : node.children) {
    if (!is_gql_trivia(child.kind)) out.push_back(&child);
  }
  return out;
}

// A leaf gives its own text; an interior node gives the first non-empty text found depth first
// among its significant children. An Error leaf has empty text and is passed over in that search.
// The view points into the tree, so anything that goes into the model must be copied to a
// std::string, as the callers do.
std::string_view gql_node_text(const Node& node) {
  if (node.text) return *node.text;
  for (const Node& child : node.children) {
    if (is_gql_trivia(child.kind)) continue;
    const std::string_view text = gql_node_text(child);
    if (!text.empty()) return text;
  }
  return {};
}

// Keeps just the Identifier nodes, so a "." between two names falls away: for n.age the result is
// {"n", "age"}. The views have the same lifetime as the tree.
std::vector<std::string_view> gql_identifier_texts(const std::vector<const Node*>& nodes) {
  std::vector<std::string_view> out;
  for (const Node* node : nodes) {
    if (node->kind == Kind::Identifier) out.push_back(gql_node_text(*node));
  }
  return out;
}

// An interior node has no text, so the optional is tested before it is read. The comparison is
// exact, unlike keyword_is.
bool is_punctuation(const Node& node, std::string_view text) {
  return node.kind == Kind::Punctuation && node.text && *node.text == text;
}

bool is_operator(const Node& node, std::string_view text) {
  return node.kind == Kind::Operator && node.text && *node.text == text;
}

// The word operators in the table must be written in upper case, because keyword_is compares the
// upper-cased text with them; "and" and "AND" both give And. A text outside the table gives
// nullopt, which tells lower_operator_expression that the node has some other shape.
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

// Turns one tree into one query. lower_query hands each clause to its own method; clauses hand
// their operands to lower_gql_expression, and patterns go through lower_path to lower_node and
// lower_relationship. Most methods make a single pass over the significant children with a few
// flags that say what the next child means, so the order of the children matters. The methods
// recurse into each other: an expression may hold EXISTS, which holds a MATCH, which holds a WHERE
// expression again.
class GqlLowering {
 public:
  Result<LpgQuery> lower_query(const Node& root);

 private:
  Result<LpgMatchClause> lower_gql_match(const Node& node);
  Result<LpgExpr> lower_gql_where(const Node& node);
  Result<LpgExpr> lower_filter(const Node& node);
  Result<std::vector<LpgLetBinding>> lower_let(const Node& node);
  Result<LpgForClause> lower_for(const Node& node);
  Result<LpgReturnClause> lower_return(const Node& node);
  Result<LpgReturnItem> lower_gql_return_item(const Node& node);
  Result<std::vector<LpgOrderItem>> lower_gql_order_by(const Node& node);
  Result<std::optional<std::uint64_t>> gql_clause_integer(const Node& node);
  Result<LpgPathPattern> lower_path(const Node& node);
  Result<LpgNodePattern> lower_node(const Node& node);
  Result<std::vector<LpgPropertyEntry>> lower_property_map(const Node& node);
  Result<LpgHop> lower_relationship(const Node& node);

  // An expression that becomes a child of a model node: one level deeper.
  Result<LpgExpr> lower_nested(const Node& node);
  Result<LpgExpr> lower_gql_expression(const Node& node);
  Result<LpgExpr> lower_operator_expression(const Node& node);
  Result<LpgExpr> lower_function_call(const Node& node);
  Result<LpgExpr> lower_exists(const Node& node);

  // Number of model levels open above the node being lowered. lower_nested and lower_exists raise
  // it before they descend and lower it again on success and on failure alike, so siblings start
  // from the same depth.
  std::size_t depth_ = 0;
};

// ---- Query and clauses

Result<LpgQuery> GqlLowering::lower_query(const Node& root) {
  if (root.kind != Kind::Root) {
    return token_error(0, std::string(gql_syntax_kind_name(root.kind)), "Root node");
  }
  LpgQuery query;
  std::optional<LpgMatchClause> match;
  bool has_return = false;
  for (const Node* child : gql_significant_children(root)) {
    switch (child->kind) {
      case Kind::MatchClause: {
        auto lowered = lower_gql_match(*child);
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        match = std::move(*lowered);
        break;
      }
      case Kind::FilterClause: {
        auto filter = lower_filter(*child);
        if (!filter) return std::unexpected(std::move(filter.error()));
        query.filters.push_back(std::move(*filter));
        break;
      }
      case Kind::LetClause: {
        auto bindings = lower_let(*child);
        if (!bindings) return std::unexpected(std::move(bindings.error()));
        for (LpgLetBinding& binding : *bindings) query.let_bindings.push_back(std::move(binding));
        break;
      }
      case Kind::ForClause: {
        auto for_clause = lower_for(*child);
        if (!for_clause) return std::unexpected(std::move(for_clause.error()));
        query.for_clause = std::move(*for_clause);
        break;
      }
      case Kind::ReturnClause: {
        auto ret = lower_return(*child);
        if (!ret) return std::unexpected(std::move(ret.error()));
        query.return_clause = std::move(*ret);
        has_return = true;
        break;
      }
      default:
        break;  // the final ";" the parser leaves as a raw leaf
    }
  }
  if (!has_return) return eof_error(0, "RETURN clause");
  query.match_clause = std::move(match);
  query.span = span_of(root);
  return query;
}

// The first child that is not a keyword is the condition, so FILTER n.age > 30 skips the word
// FILTER and lowers the expression node after it. It starts at the current depth, without adding a
// level, because the result is held by a clause and not by another expression.
Result<LpgExpr> GqlLowering::lower_filter(const Node& node) {
  for (const Node* child : gql_significant_children(node)) {
    if (child->kind != Kind::Keyword) return lower_gql_expression(*child);
  }
  // Placed at the end of the node, where the expression would have followed the keyword.
  return eof_error(node.end, "expression after FILTER");
}

Result<LpgExpr> GqlLowering::lower_gql_where(const Node& node) {
  for (const Node* child : gql_significant_children(node)) {
    if (child->kind != Kind::Keyword) return lower_gql_expression(*child);
  }
  return eof_error(node.end, "expression after WHERE");
}

// Two states: before "=" an identifier is the name, after it the next child is the value. For LET
// a = 1, b = a the pass reads a as name, 1 as value, skips the comma, then reads b as name and the
// second a as value. Without the equals flag that last identifier would be taken for another name.
Result<std::vector<LpgLetBinding>> GqlLowering::lower_let(const Node& node) {
  std::vector<LpgLetBinding> bindings;
  std::optional<std::string> name;
  bool equals = false;
  for (const Node* child : gql_significant_children(node)) {
    // Separators are dropped before the state is looked at, so the comma between two bindings
    // cannot be mistaken for a value.
    if (child->kind == Kind::Keyword || child->kind == Kind::Punctuation) continue;
    if (!equals) {
      if (child->kind == Kind::Identifier) {
        name = std::string(gql_node_text(*child));
      } else if (is_operator(*child, "=")) {
        equals = true;
      }
      continue;
    }
    equals = false;
    if (!name) continue;
    auto value = lower_gql_expression(*child);
    if (!value) return std::unexpected(std::move(value.error()));
    // The span stored is that of the value, not of the name or the whole binding.
    bindings.push_back(LpgLetBinding{std::move(*name), std::move(*value), span_of(*child)});
    // Moving the string out leaves the optional engaged, so it must be reset by hand; otherwise a
    // later value without a name would be bound to a moved-from string.
    name.reset();
  }
  return bindings;
}

// The IN keyword splits the children: an identifier before it is the variable, the first child
// after it is the list expression. In FOR x IN xs both names are identifiers, and only the flag
// tells them apart. Children after that expression are ignored.
Result<LpgForClause> GqlLowering::lower_for(const Node& node) {
  std::optional<std::string> variable;
  std::optional<LpgExpr> expression;
  bool in = false;
  for (const Node* child : gql_significant_children(node)) {
    if (child->kind == Kind::Keyword) {
      if (keyword_is(gql_node_text(*child), "IN")) in = true;
      continue;
    }
    if (!in) {
      if (child->kind == Kind::Identifier) variable = std::string(gql_node_text(*child));
      continue;
    }
    if (expression) continue;
    auto value = lower_gql_expression(*child);
    if (!value) return std::unexpected(std::move(value.error()));
    expression = std::move(*value);
  }
  if (!variable) return eof_error(node.start, "variable in FOR clause");
  if (!expression) return eof_error(node.end, "expression after IN");
  return LpgForClause{std::move(*variable), std::move(*expression), span_of(node)};
}

// Two layers of result: the outer one fails when the number cannot be read, the inner one is empty
// when the clause holds no integer literal. Counts are unsigned 64-bit, so 18446744073709551615 is
// the largest accepted. The first integer literal decides.
Result<std::optional<std::uint64_t>> GqlLowering::gql_clause_integer(const Node& node) {
  for (const Node* child : gql_significant_children(node)) {
    if (child->kind != Kind::IntegerLiteral) continue;
    const std::string_view text = gql_node_text(*child);
    const std::optional<std::uint64_t> value = algebra_lpg::read_u64(text);
    // A count beyond 64 bits must not turn into "no count": that would drop the clause.
    if (!value) return number_error(child->start, "count out of range: " + std::string(text));
    return value;
  }
  return std::optional<std::uint64_t>{};
}

// GROUP BY, HAVING, ORDER BY, SKIP and LIMIT are children of the RETURN node, so they are lowered
// here and not in lower_query. Items and keys keep their written order.
Result<LpgReturnClause> GqlLowering::lower_return(const Node& node) {
  LpgReturnClause clause;
  for (const Node* child : gql_significant_children(node)) {
    switch (child->kind) {
      case Kind::ReturnItem: {
        auto item = lower_gql_return_item(*child);
        if (!item) return std::unexpected(std::move(item.error()));
        clause.items.push_back(std::move(*item));
        break;
      }
      case Kind::Keyword:
        if (keyword_is(gql_node_text(*child), "DISTINCT")) clause.distinct = true;
        break;
      // HAVING sits inside the GROUP BY node, so one pass fills both. For GROUP BY a, b HAVING c >
      // 1 the expressions a and b arrive while only keys is set and go to group_by; after HAVING
      // the expression c > 1 becomes the condition.
      case Kind::GroupByClause: {
        bool keys = false;
        bool having = false;
        for (const Node* part : gql_significant_children(*child)) {
          if (part->kind == Kind::Punctuation) continue;
          if (part->kind == Kind::Keyword) {
            const std::string_view text = gql_node_text(*part);
            if (keyword_is(text, "GROUP") || keyword_is(text, "BY")) keys = true;
            if (keyword_is(text, "HAVING")) having = true;
            continue;
          }
          // Must be tested before keys, which stays set once GROUP or BY was seen: the other way
          // round the condition would be added as one more grouping key.
          if (having && !clause.having) {
            auto condition = lower_gql_expression(*part);
            if (!condition) return std::unexpected(std::move(condition.error()));
            clause.having = std::move(*condition);
          } else if (keys) {
            auto key = lower_gql_expression(*part);
            if (!key) return std::unexpected(std::move(key.error()));
            clause.group_by.push_back(std::move(*key));
          }
        }
        break;
      }
      case Kind::OrderByClause: {
        auto order = lower_gql_order_by(*child);
        if (!order) return std::unexpected(std::move(order.error()));
        clause.order_by = std::move(*order);
        break;
      }
      case Kind::SkipClause:
      case Kind::LimitClause: {
        auto count = gql_clause_integer(*child);
        if (!count) return std::unexpected(std::move(count.error()));
        (child->kind == Kind::SkipClause ? clause.skip : clause.limit) = *count;
        break;
      }
      default:
        break;
    }
  }
  clause.span = span_of(node);
  return clause;
}

Result<LpgReturnItem> GqlLowering::lower_gql_return_item(const Node& node) {
  LpgReturnItem item;
  bool as_flag = false;
  bool have_expression = false;
  for (const Node* child : gql_significant_children(node)) {
    if (child->kind == Kind::Keyword) {
      if (keyword_is(gql_node_text(*child), "AS")) as_flag = true;
      continue;
    }
    // An identifier is an alias only directly after AS; in RETURN n AS m the n arrives with the
    // flag down and is lowered as the expression. This test stands before the have_expression
    // check, which would otherwise skip the alias.
    if (child->kind == Kind::Identifier && as_flag) {
      item.alias = std::string(gql_node_text(*child));
      as_flag = false;
      continue;
    }
    if (have_expression) continue;
    auto expr = lower_gql_expression(*child);
    if (!expr) return std::unexpected(std::move(expr.error()));
    item.expression = std::move(*expr);
    have_expression = true;
  }
  if (!have_expression) return eof_error(node.start, "expression in RETURN item");
  item.span = span_of(node);
  return item;
}

Result<std::vector<LpgOrderItem>> GqlLowering::lower_gql_order_by(const Node& node) {
  std::vector<LpgOrderItem> items;
  for (const Node* item_node : gql_significant_children(node)) {
    if (item_node->kind != Kind::OrderItem) continue;
    LpgOrderItem item;
    bool have_expression = false;
    for (const Node* child : gql_significant_children(*item_node)) {
      if (child->kind == Kind::Keyword) {
        // Only DESC changes the direction. ASC, or no keyword at all, leaves the default of
        // LpgOrderItem in place.
        if (keyword_is(gql_node_text(*child), "DESC")) item.ascending = false;
        continue;
      }
      if (have_expression) continue;
      auto expr = lower_gql_expression(*child);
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

Result<LpgMatchClause> GqlLowering::lower_gql_match(const Node& node) {
  LpgMatchClause match;
  for (const Node* child : gql_significant_children(node)) {
    if (child->kind == Kind::PatternElement) {
      auto path = lower_path(*child);
      if (!path) return std::unexpected(std::move(path.error()));
      match.patterns.push_back(std::move(*path));
    } else if (child->kind == Kind::WhereClause) {
      auto where = lower_gql_where(*child);
      if (!where) return std::unexpected(std::move(where.error()));
      match.where_clause = std::move(*where);
    }
  }
  match.span = span_of(node);
  return match;
}

// A hop is complete only once the node to its right is known, so it waits in pending. For
// (a)-[r]->(b)<-[s]-(c) the start is a, r waits until b becomes its target, then s waits until c
// does, which gives two hops. The span of a hop stays that of the relationship alone.
Result<LpgPathPattern> GqlLowering::lower_path(const Node& node) {
  std::optional<LpgNodePattern> start;
  std::optional<LpgHop> pending;
  std::vector<LpgHop> hops;
  for (const Node* child : gql_significant_children(node)) {
    if (child->kind == Kind::NodePattern) {
      auto pattern = lower_node(*child);
      if (!pattern) return std::unexpected(std::move(pattern.error()));
      if (!start) {
        start = std::move(*pattern);
      } else if (pending) {
        pending->target = std::move(*pattern);
        hops.push_back(std::move(*pending));
        // The move above does not empty the optional. Without the reset the finished hop would
        // still count as pending, and a further node would add it again.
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

// A ":" turns just the next identifier into a label; an identifier without one is the variable. So
// (n:Person) gives variable n and label Person, and (:Person) gives the label with no variable
// set. The colons of a property map lie inside its own node and do not reach this flag.
Result<LpgNodePattern> GqlLowering::lower_node(const Node& node) {
  LpgNodePattern pattern;
  bool label = false;
  for (const Node* child : gql_significant_children(node)) {
    if (child->kind == Kind::Punctuation) {
      if (is_punctuation(*child, ":")) label = true;
    } else if (child->kind == Kind::Identifier) {
      if (label) {
        pattern.labels.emplace_back(gql_node_text(*child));
        label = false;
      } else {
        pattern.variable = std::string(gql_node_text(*child));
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

// Alternates between key and value as lower_let does, with ":" in place of "=". In {name: x} the
// identifier x is a value only because the colon came first. The flag is cleared as soon as a
// value is reached, so the comma after it is read in the key state and ignored.
Result<std::vector<LpgPropertyEntry>> GqlLowering::lower_property_map(const Node& node) {
  std::vector<LpgPropertyEntry> entries;
  std::optional<std::string> key;
  bool value_flag = false;
  for (const Node* child : gql_significant_children(node)) {
    if (!value_flag) {
      if (child->kind == Kind::Punctuation) {
        if (is_punctuation(*child, ":")) value_flag = true;
      } else if (child->kind == Kind::Identifier) {
        key = std::string(gql_node_text(*child));
      }
      continue;
    }
    value_flag = false;
    if (!key) continue;
    // A value hangs below the pattern in the model, so it counts as one nesting level, unlike the
    // operand of a LET or FILTER.
    auto value = lower_nested(*child);
    if (!value) return std::unexpected(std::move(value.error()));
    entries.push_back(LpgPropertyEntry{std::move(*key), std::move(*value), span_of(*child)});
    key.reset();
  }
  return entries;
}

// Collects the parts in any order and decides the direction at the end, since the arrow pieces are
// separate operator leaves around the brackets. In -[r:KNOWS]-> the r comes before ":" and is the
// variable, KNOWS comes after it and is the type, and "->" makes the hop Outgoing. With neither
// arrow the hop matches in both directions.
Result<LpgHop> GqlLowering::lower_relationship(const Node& node) {
  LpgHop hop;
  bool type_flag = false;
  bool left_arrow = false;
  bool right_arrow = false;
  for (const Node* child : gql_significant_children(node)) {
    switch (child->kind) {
      case Kind::QuantifierPattern: {
        std::vector<std::uint64_t> values;
        for (const Node* part : gql_significant_children(*child)) {
          if (part->kind != Kind::IntegerLiteral) continue;
          const std::string_view text = gql_node_text(*part);
          const std::optional<std::uint64_t> value = algebra_lpg::read_u64(text);
          // An unreadable bound must not turn the path into a single hop silently.
          if (!value) {
            return number_error(part->start, "hop bound out of range: " + std::string(text));
          }
          values.push_back(*value);
        }
        // The literals are taken in written order, so {1, 3} gives the bounds 1 and 3; the comma
        // and braces were skipped above.
        if (values.size() >= 2) hop.quantifier = LpgQuantifier{values[0], values[1]};
        break;
      }
      case Kind::Identifier:
        if (type_flag) {
          hop.rel_type = std::string(gql_node_text(*child));
          type_flag = false;
        } else {
          hop.variable = std::string(gql_node_text(*child));
        }
        break;
      case Kind::Operator:
        if (is_operator(*child, "<-")) left_arrow = true;
        if (is_operator(*child, "->")) right_arrow = true;
        break;
      case Kind::Punctuation:
        if (is_punctuation(*child, ":")) type_flag = true;
        break;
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

// ---- Expressions

Result<LpgExpr> GqlLowering::lower_nested(const Node& node) {
  if (++depth_ > algebra_lpg::kLpgMaxNestingDepth) {
    --depth_;
    return token_error(node.start, std::string(gql_syntax_kind_name(node.kind)),
                       algebra_lpg::kLpgNestingExpected);
  }
  Result<LpgExpr> result = lower_gql_expression(node);
  --depth_;
  return result;
}

// Leaves become model nodes here; calls, EXISTS and operator shapes go to their own methods. It
// does not touch depth_ itself, so a caller that puts the result below another expression must
// come through lower_nested.
Result<LpgExpr> GqlLowering::lower_gql_expression(const Node& node) {
  const TextSpan span = span_of(node);
  switch (node.kind) {
    case Kind::Identifier:
      return LpgExpr(LpgExpr::Variable{std::string(gql_node_text(node)), span});
    case Kind::StringLiteral: {
      std::optional<std::string> value =
          algebra_lpg::decode_string_literal(gql_node_text(node), true);
      if (!value) return token_error(node.start, "string literal", "valid escape sequence");
      return LpgExpr(LpgExpr::String{std::move(*value), span});
    }
    case Kind::IntegerLiteral: {
      const std::string_view text = gql_node_text(node);
      // Signed here, while counts and hop bounds are read unsigned: 9223372036854775808 is
      // accepted after LIMIT but is out of range as an expression.
      const std::optional<std::int64_t> value = algebra_lpg::read_i64(text);
      // Out of range is an error, never a quiet 0.
      if (!value) return number_error(node.start, "integer out of range: " + std::string(text));
      return LpgExpr(LpgExpr::Integer{*value, span});
    }
    case Kind::FloatLiteral:
    case Kind::DecimalLiteral:
      // Kept as written and not converted, so no digits are lost and no range is checked at this
      // point.
      return LpgExpr(LpgExpr::Float{std::string(gql_node_text(node)), span});
    case Kind::BooleanLiteral:
      // The node kind already says that this is a boolean, so any text other than "true", in
      // whatever case, means false.
      return LpgExpr(
          LpgExpr::Boolean{algebra_lpg::ascii_iequals(gql_node_text(node), "true"), span});
    case Kind::NullLiteral:
      return LpgExpr(LpgExpr::Null{span});
    case Kind::PropertyAccess: {
      const std::vector<std::string_view> names =
          gql_identifier_texts(gql_significant_children(node));
      if (names.size() >= 2) {
        return LpgExpr(LpgExpr::Property{std::string(names[0]), std::string(names[1]), span});
      }
      return LpgExpr(LpgExpr::Variable{names.empty() ? std::string() : std::string(names[0]), span});
    }
    case Kind::FunctionCall:
      return lower_function_call(node);
    case Kind::ExistsClause:
      return lower_exists(node);
    case Kind::Expression:
      return lower_operator_expression(node);
    default: {
      const std::vector<const Node*> children = gql_significant_children(node);
      // A wrapper around one significant child adds nothing to the model and is passed through
      // without a new level.
      if (children.size() == 1) return lower_gql_expression(*children.front());
      const std::string_view text = gql_node_text(node);
      // A leaf with no case of its own, such as a Parameter, arrives here: it has no children, so
      // its text as written becomes the name of a variable. An Error leaf has empty text and falls
      // to the error below.
      if (!text.empty()) return LpgExpr(LpgExpr::Variable{std::string(text), span});
      return token_error(node.start, std::string(gql_syntax_kind_name(node.kind)), "expression");
    }
  }
}

// The shape is read off the number and kinds of the significant children: one is a plain wrapper,
// two with a leading operator are unary, three with an operator in the middle are binary, and an
// outer pair of parentheses is unwrapped. A shape that does not fit falls through to the next
// test, so the order of the tests matters.
Result<LpgExpr> GqlLowering::lower_operator_expression(const Node& node) {
  const std::vector<const Node*> c = gql_significant_children(node);
  const TextSpan span = span_of(node);
  if (c.empty()) return token_error(node.start, "Expression", "expression");
  if (c.size() == 1) return lower_gql_expression(*c.front());
  const auto keyword_or_operator = [](const Node& n) {
    return n.kind == Kind::Keyword || n.kind == Kind::Operator;
  };
  if (c.size() == 2 && keyword_or_operator(*c[0])) {
    const std::string_view text = gql_node_text(*c[0]);
    std::optional<LpgUnaryOp> op;
    if (keyword_is(text, "NOT")) op = LpgUnaryOp::Not;
    if (text == "-") op = LpgUnaryOp::Neg;
    if (text == "+") op = LpgUnaryOp::Plus;
    if (op) {
      auto operand = lower_nested(*c[1]);
      if (!operand) return std::unexpected(std::move(operand.error()));
      return LpgExpr(LpgExpr::Unary{*op, std::make_unique<LpgExpr>(std::move(*operand)), span});
    }
  }
  // A parenthesized expression also has three children, but its middle one is an operand, not a
  // keyword or operator, so it passes on to the parenthesis test.
  if (c.size() == 3 && keyword_or_operator(*c[1])) {
    if (const std::optional<LpgBinaryOp> op = binary_op(gql_node_text(*c[1]))) {
      auto left = lower_nested(*c[0]);
      if (!left) return std::unexpected(std::move(left.error()));
      auto right = lower_nested(*c[2]);
      if (!right) return std::unexpected(std::move(right.error()));
      return LpgExpr(LpgExpr::Binary{*op, std::make_unique<LpgExpr>(std::move(*left)),
                                     std::make_unique<LpgExpr>(std::move(*right)), span});
    }
  }
  // The inner expression is returned with its own span, so the parentheses leave no trace in the
  // model; grouping is already expressed by the tree.
  if (is_punctuation(*c.front(), "(") && is_punctuation(*c.back(), ")")) {
    for (std::size_t i = 1; i + 1 < c.size(); ++i) {
      if (c[i]->kind != Kind::Punctuation) return lower_gql_expression(*c[i]);
    }
  }
  for (const Node* child : c) {
    if (child->kind != Kind::Keyword && child->kind != Kind::Punctuation) {
      return lower_gql_expression(*child);
    }
  }
  // Reached only when the node holds nothing but keywords and punctuation.
  return token_error(node.start, "Expression", "expression");
}

// The first identifier or keyword is the function name; keywords count because COUNT, SUM and the
// like may arrive as keyword leaves. The name is copied as written, so "sum" and "SUM" stay
// different texts in the model.
Result<LpgExpr> GqlLowering::lower_function_call(const Node& node) {
  LpgExpr::FunctionCall call;
  bool have_name = false;
  for (const Node* child : gql_significant_children(node)) {
    switch (child->kind) {
      case Kind::Identifier:
      case Kind::Keyword: {
        const std::string_view text = gql_node_text(*child);
        // Tested before the name, so that DISTINCT sets the flag and is not stored as a function
        // name.
        if (keyword_is(text, "DISTINCT")) {
          call.distinct = true;
        } else if (!have_name) {
          call.name = std::string(text);
          have_name = true;
        }
        break;
      }
      case Kind::Operator:
        // The star of COUNT(*) is an operator leaf, not an expression, so it is stored as a
        // variable named "*". Code that reads the arguments has to expect that name.
        if (is_operator(*child, "*")) call.args.emplace_back(LpgExpr::Variable{"*", span_of(*child)});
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

// Sets negated for a NOT that is a child of this node; a NOT in front of it in an enclosing
// Expression becomes a unary Not instead.
Result<LpgExpr> GqlLowering::lower_exists(const Node& node) {
  LpgExpr::Exists exists;
  for (const Node* child : gql_significant_children(node)) {
    if (child->kind == Kind::Keyword) {
      if (algebra_lpg::ascii_iequals(gql_node_text(*child), "not")) exists.negated = true;
    } else if (child->kind == Kind::MatchClause) {
      // The inner MATCH is lowered directly and not through lower_nested, so the level is counted
      // by hand. Without it, EXISTS inside the WHERE of another EXISTS could recurse past the
      // limit.
      if (++depth_ > algebra_lpg::kLpgMaxNestingDepth) {
        --depth_;
        return token_error(child->start, "MatchClause", algebra_lpg::kLpgNestingExpected);
      }
      auto match = lower_gql_match(*child);
      // Restored before the result is checked, so the error path leaves the depth balanced too.
      --depth_;
      if (!match) return std::unexpected(std::move(match.error()));
      exists.pattern.reset(new LpgMatchClause(std::move(*match)));
    }
  }
  if (!exists.pattern) return eof_error(node.start, "MATCH clause in EXISTS");
  exists.span = span_of(node);
  return LpgExpr(std::move(exists));
}

}  // namespace

// A fresh object for each call starts at depth 0 and shares no state with other calls.
Result<LpgQuery> lower_gql_syntax(const GqlSyntaxNode& root) {
  GqlLowering lowering;
  return lowering.lower_query(root);
}

// The lowering runs only on a tree the parser returned without error. The names and literals in
// the query are copies, so the tree can be destroyed on return.
std::expected<LpgQuery, std::string> parse_gql(std::string_view text) {
  auto root = parse_gql_syntax(text);
  if (!root) return std::unexpected(root.error().to_string());
  auto query = lower_gql_syntax(*root);
  if (!query) return std::unexpected(query.error().to_string());
  return std::move(*query);
}

}  // namespace zinq::parse_gql
