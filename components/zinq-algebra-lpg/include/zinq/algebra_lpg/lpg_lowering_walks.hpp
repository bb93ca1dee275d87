// The parts of the Cypher and GQL lowerings that map syntax nodes of the same shape to the same
// model: MATCH with its WHERE, paths, node patterns, property maps, RETURN items, function calls,
// EXISTS and the nesting bound. A base class template over the lowering (`Derived`) and its
// tree (`Traits`); included only by the two lowerings, each instantiating it once.
//
// `Traits` gives Node, Kind (an enumeration with the kinds named below), static bool
// is_trivia(Kind) and static std::string_view kind_name(Kind). `Derived` gives
// lower_expression(const Node&) and lower_relationship(const Node&).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zinq/algebra_lpg/front_end_text.hpp>
#include <zinq/algebra_lpg/keyword_text.hpp>
#include <zinq/algebra_lpg/lpg_lowering_support.hpp>
#include <zinq/algebra_lpg/lpg_query.hpp>

namespace zinq::algebra_lpg {

// Lowers syntax nodes to the query model by recursive descent. Each method scans a node's
// significant children in source order, picks them out by kind, and keeps small flags for what a
// keyword or colon has announced. Expressions and relationships go through the derived lowering,
// which can call back into these methods for the shapes both languages share. The first error ends
// the walk and is handed up unchanged through each caller. The methods that go a level deeper
// share one counter, which bounds the recursion.
template <class Derived, class Traits>
class LpgLoweringWalks {
 public:
  using Node = typename Traits::Node;
  using Kind = typename Traits::Kind;
  template <class T>
  using Result = LpgLowerResult<T>;

  // Collects the paths in source order and takes the condition from the WHERE child; children of
  // other kinds are passed over. The first path or condition that fails discards the whole clause.
  Result<LpgMatchClause> lower_match(const Node& node);
  Result<LpgExpr> lower_where(const Node& node);
  Result<LpgReturnItem> lower_return_item(const Node& node);
  Result<LpgPathPattern> lower_path(const Node& node);
  Result<LpgNodePattern> lower_node(const Node& node);
  Result<std::vector<LpgPropertyEntry>> lower_property_map(const Node& node);
  // An expression that becomes a child of a model node: one level deeper.
  Result<LpgExpr> lower_nested(const Node& node);
  Result<LpgExpr> lower_function_call(const Node& node);
  Result<LpgExpr> lower_exists(const Node& node);
  // A.b as a property read; a lone name as the variable.
  Result<LpgExpr> lower_property_access(const Node& node);
  // A string literal; `doubled_quotes` as decode_string_literal takes it.
  Result<LpgExpr> lower_string(const Node& node, bool doubled_quotes);
  Result<LpgExpr> lower_integer(const Node& node);
  // A node of no expression kind: its one significant child, else its first token as a name.
  Result<LpgExpr> lower_fallback(const Node& node);
  // The count of SKIP or LIMIT; nullopt when the clause holds none.
  Result<std::optional<std::uint64_t>> lower_clause_count(const Node& node);

 protected:
  // The pointers lead into node.children, so they hold only while the tree is alive and unchanged.
  static std::vector<const Node*> significant(const Node& node) {
    return significant_children_of(node, Traits::is_trivia);
  }
  // The result is a view, not a copy. Callers turn it into a std::string before storing it, so
  // that the model can outlive the tree.
  static std::string_view token_text(const Node& node) {
    return first_token_text_of(node, Traits::is_trivia);
  }

  // Current nesting level. Each raise in this class is undone before its method returns, on error
  // paths too, so sibling nodes start from the same level.
  std::size_t depth_ = 0;

 private:
  // Static dispatch to the lowering. The cast is valid only because Derived inherits from this
  // very instantiation.
  Derived& self() { return static_cast<Derived&>(*this); }
};

// Skips the WHERE keyword and returns the first other child, lowered. It calls lower_expression
// directly, so the top of a condition uses up no nesting level.
template <class Derived, class Traits>
auto LpgLoweringWalks<Derived, Traits>::lower_where(const Node& node) -> Result<LpgExpr> {
  for (const Node* child : significant(node)) {
    if (child->kind != Kind::Keyword) return self().lower_expression(*child);
  }
  return lowering_eof_error(node.end, "expression after WHERE");
}

template <class Derived, class Traits>
auto LpgLoweringWalks<Derived, Traits>::lower_return_item(const Node& node)
    -> Result<LpgReturnItem> {
  LpgReturnItem item;
  bool as_flag = false;
  bool have_expression = false;
  for (const Node* child : significant(node)) {
    if (child->kind == Kind::Keyword) {
      if (keyword_is(token_text(*child), "AS")) as_flag = true;
      continue;
    }
    // In "n AS m", n arrives before the flag is set and falls through to become the expression; m
    // arrives after it and becomes the alias. Clearing the flag lets one AS name one identifier.
    if (child->kind == Kind::Identifier && as_flag) {
      item.alias = std::string(token_text(*child));
      as_flag = false;
      continue;
    }
    // The first expression wins; later children that are neither keywords nor aliases are ignored.
    if (have_expression) continue;
    auto expr = self().lower_expression(*child);
    if (!expr) return std::unexpected(std::move(expr.error()));
    item.expression = std::move(*expr);
    have_expression = true;
  }
  if (!have_expression) return lowering_eof_error(node.start, "expression in RETURN item");
  item.span = node_span(node);
  return item;
}

// ---- Patterns

template <class Derived, class Traits>
auto LpgLoweringWalks<Derived, Traits>::lower_match(const Node& node) -> Result<LpgMatchClause> {
  LpgMatchClause match;
  for (const Node* child : significant(node)) {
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
  match.span = node_span(node);
  return match;
}

// Builds a start node and a list of hops. For (a)-[r]->(b)<-[s]-(c), a is the start, r waits in
// pending until b arrives as its target, then s waits for c, giving two hops.
template <class Derived, class Traits>
auto LpgLoweringWalks<Derived, Traits>::lower_path(const Node& node) -> Result<LpgPathPattern> {
  std::optional<LpgNodePattern> start;
  std::optional<LpgHop> pending;
  std::vector<LpgHop> hops;
  for (const Node* child : significant(node)) {
    if (child->kind == Kind::NodePattern) {
      auto pattern = lower_node(*child);
      if (!pattern) return std::unexpected(std::move(pattern.error()));
      if (!start) {
        start = std::move(*pattern);
      } else if (pending) {
        // A hop enters the list only once its target is known, so each listed hop has both ends.
        pending->target = std::move(*pattern);
        hops.push_back(std::move(*pending));
        // Moving out of an optional leaves it engaged; without the reset the next node would count
        // as the target of a spent hop.
        pending.reset();
      }
    } else if (child->kind == Kind::RelationshipPattern) {
      auto hop = self().lower_relationship(*child);
      if (!hop) return std::unexpected(std::move(hop.error()));
      pending = std::move(*hop);
    }
  }
  if (!start) return lowering_eof_error(node.start, "node pattern");
  LpgPathPattern path;
  path.start = std::move(*start);
  path.hops = std::move(hops);
  path.span = node_span(node);
  return path;
}

// An identifier is a label straight after a colon and the variable otherwise: (n:A:B) gives
// variable n and labels A and B, while (:A) sets no variable.
template <class Derived, class Traits>
auto LpgLoweringWalks<Derived, Traits>::lower_node(const Node& node) -> Result<LpgNodePattern> {
  LpgNodePattern pattern;
  bool colon = false;
  for (const Node* child : significant(node)) {
    if (child->kind == Kind::Punctuation) {
      if (child->text && *child->text == ":") colon = true;
    } else if (child->kind == Kind::Identifier) {
      if (colon) {
        pattern.labels.emplace_back(token_text(*child));
        // Each label needs its own colon, so the flag is spent here.
        colon = false;
      } else {
        pattern.variable = std::string(token_text(*child));
      }
    } else if (child->kind == Kind::PropertyMap) {
      auto properties = lower_property_map(*child);
      if (!properties) return std::unexpected(std::move(properties.error()));
      pattern.properties = std::move(*properties);
    }
  }
  pattern.span = node_span(node);
  return pattern;
}

// Alternates between two states. Before a colon it looks for a key and skips braces and commas;
// after one, the next significant child is the value whatever its kind, so in {a: b} the
// identifier b is not mistaken for a key.
template <class Derived, class Traits>
auto LpgLoweringWalks<Derived, Traits>::lower_property_map(const Node& node)
    -> Result<std::vector<LpgPropertyEntry>> {
  std::vector<LpgPropertyEntry> entries;
  std::optional<std::string> key;
  bool colon = false;
  for (const Node* child : significant(node)) {
    if (!colon) {
      if (child->kind == Kind::Punctuation) {
        if (child->text && *child->text == ":") colon = true;
      } else if (child->kind == Kind::Identifier) {
        key = std::string(token_text(*child));
      }
      continue;
    }
    colon = false;
    if (!key) continue;
    auto value = lower_nested(*child);
    if (!value) return std::unexpected(std::move(value.error()));
    // The entry's span covers the value alone, not the key.
    entries.push_back(LpgPropertyEntry{std::move(*key), std::move(*value), node_span(*child)});
    // A moved-from optional still counts as set, so it is cleared to make the next entry supply
    // its own key.
    key.reset();
  }
  return entries;
}

// ---- Expressions

template <class Derived, class Traits>
auto LpgLoweringWalks<Derived, Traits>::lower_nested(const Node& node) -> Result<LpgExpr> {
  // Level 256 is still accepted and the 257th is refused. The count is taken back before the error
  // is returned.
  if (++depth_ > kLpgMaxNestingDepth) {
    --depth_;
    return lowering_token_error(node.start, std::string(Traits::kind_name(node.kind)),
                                kLpgNestingExpected);
  }
  // The result is held so that the level is given back on success and failure alike.
  Result<LpgExpr> result = self().lower_expression(node);
  --depth_;
  return result;
}

// The first identifier or keyword other than DISTINCT is the name, so a function whose name is
// lexed as a keyword works too. In count(DISTINCT n.age), count is the name, distinct is set and
// n.age is the one argument.
template <class Derived, class Traits>
auto LpgLoweringWalks<Derived, Traits>::lower_function_call(const Node& node) -> Result<LpgExpr> {
  LpgExpr::FunctionCall call;
  bool have_name = false;
  for (const Node* child : significant(node)) {
    switch (child->kind) {
      case Kind::Identifier:
      case Kind::Keyword: {
        const std::string_view text = token_text(*child);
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
          // The star in count(*) becomes a variable named "*", which keeps the call distinct from
          // one with no arguments.
          call.args.emplace_back(LpgExpr::Variable{"*", node_span(*child)});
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
  call.span = node_span(node);
  return LpgExpr(std::move(call));
}

template <class Derived, class Traits>
auto LpgLoweringWalks<Derived, Traits>::lower_exists(const Node& node) -> Result<LpgExpr> {
  LpgExpr::Exists exists;
  for (const Node* child : significant(node)) {
    if (child->kind == Kind::Keyword) {
      if (ascii_iequals(token_text(*child), "not")) exists.negated = true;
    } else if (child->kind == Kind::MatchClause) {
      // The level is counted by hand because lower_nested yields an expression, while the body is
      // a match clause. Nested EXISTS bodies thus draw on the same bound as expressions.
      if (++depth_ > kLpgMaxNestingDepth) {
        --depth_;
        return lowering_token_error(child->start, "MatchClause", kLpgNestingExpected);
      }
      auto match = lower_match(*child);
      // Lowered before the result is tested, so a failed body also leaves the count balanced.
      --depth_;
      if (!match) return std::unexpected(std::move(match.error()));
      exists.pattern.reset(new LpgMatchClause(std::move(*match)));
    }
  }
  if (!exists.pattern) return lowering_eof_error(node.start, "MATCH clause in EXISTS");
  exists.span = node_span(node);
  return LpgExpr(std::move(exists));
}

// This never fails: a node with no identifier gives a variable with an empty name.
template <class Derived, class Traits>
auto LpgLoweringWalks<Derived, Traits>::lower_property_access(const Node& node)
    -> Result<LpgExpr> {
  const TextSpan span = node_span(node);
  std::vector<std::string_view> names;
  for (const Node* child : significant(node)) {
    if (child->kind == Kind::Identifier) names.push_back(token_text(*child));
  }
  if (names.size() >= 2) {
    return LpgExpr(LpgExpr::Property{std::string(names[0]), std::string(names[1]), span});
  }
  return LpgExpr(LpgExpr::Variable{names.empty() ? std::string() : std::string(names[0]), span});
}

// The token is passed with its quotes on, since the decoder strips them. With doubled_quotes set,
// 'it''s' yields it's.
template <class Derived, class Traits>
auto LpgLoweringWalks<Derived, Traits>::lower_string(const Node& node, bool doubled_quotes)
    -> Result<LpgExpr> {
  std::optional<std::string> value = decode_string_literal(token_text(node), doubled_quotes);
  if (!value) return lowering_token_error(node.start, "string literal", "valid escape sequence");
  return LpgExpr(LpgExpr::String{std::move(*value), node_span(node)});
}

// The largest value accepted is 9223372036854775807; one more gives the number error.
template <class Derived, class Traits>
auto LpgLoweringWalks<Derived, Traits>::lower_integer(const Node& node) -> Result<LpgExpr> {
  const std::string_view text = token_text(node);
  const std::optional<std::int64_t> value = read_i64(text);
  // Out of range is an error, never a quiet 0.
  if (!value) {
    return lowering_number_error(node.start, "integer out of range: " + std::string(text));
  }
  return LpgExpr(LpgExpr::Integer{*value, node_span(node)});
}

// Unwraps nodes that only pass a single child along. This adds no nesting level, as the wrapper
// leaves nothing in the model.
template <class Derived, class Traits>
auto LpgLoweringWalks<Derived, Traits>::lower_fallback(const Node& node) -> Result<LpgExpr> {
  const std::vector<const Node*> children = significant(node);
  if (children.size() == 1) return self().lower_expression(*children.front());
  const std::string_view text = token_text(node);
  if (!text.empty()) return LpgExpr(LpgExpr::Variable{std::string(text), node_span(node)});
  return lowering_token_error(node.start, std::string(Traits::kind_name(node.kind)), "expression");
}

// Reads the first integer literal and ignores the rest of the clause.
template <class Derived, class Traits>
auto LpgLoweringWalks<Derived, Traits>::lower_clause_count(const Node& node)
    -> Result<std::optional<std::uint64_t>> {
  for (const Node* child : significant(node)) {
    if (child->kind != Kind::IntegerLiteral) continue;
    const std::string_view text = token_text(*child);
    const std::optional<std::uint64_t> value = read_u64(text);
    if (!value) {
      // A count beyond 64 bits must not turn into "no count": that would drop the clause.
      return lowering_number_error(child->start, "count out of range: " + std::string(text));
    }
    // LIMIT 0 returns an optional that holds 0, which callers must keep apart from the empty one
    // below.
    return value;
  }
  return std::optional<std::uint64_t>{};
}

}  // namespace zinq::algebra_lpg
