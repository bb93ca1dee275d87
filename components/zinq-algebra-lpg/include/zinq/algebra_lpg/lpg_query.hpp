// The property-graph query model: one read query as a sequence of stages (WITH stages, then a
// final stage with its match, filters, bindings, iteration and projection). Cypher and GQL both
// lower into it; the property-graph translation reads it.
//
// A plain tree of owned values: every text is an owned copy, every sub-expression is owned by its
// parent, nothing refers back to the syntax tree or the statement text. Values move; they are
// not copied (an owned child is a unique_ptr). Every value made from a syntax node keeps that
// node's TextSpan, which the translation does not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zinq::algebra_lpg {

// Byte offsets into the UTF-8 statement text: `start` of the node's first byte, `end` just past
// its last. An interior node's span includes the trivia in front of its first token.
struct TextSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

enum class LpgDirection : std::uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

enum class LpgBinaryOp : std::uint8_t {
  Eq, Neq, Lt, Gt, Lte, Gte, And, Or, Xor, Add, Sub, Mul, Div, Mod, StartsWith, EndsWith, Contains,
};

enum class LpgUnaryOp : std::uint8_t { Not, Neg, Plus };

// The all-ones maximum of a quantifier: no upper bound.
inline constexpr std::uint64_t kLpgUnbounded = std::numeric_limits<std::uint64_t>::max();

struct LpgMatchClause;

// Releases an owned match clause; defined where the clause type is complete, so that an
// expression can own one before the clause type is declared.
struct LpgMatchClauseDeleter {
  void operator()(LpgMatchClause* clause) const noexcept;
};

// An expression: a tagged union of 16 variants, in this order.
struct LpgExpr {
  struct Variable {  // a variable reference; also "*" as the single argument of count(*)
    std::string name;
    TextSpan span;
  };
  struct Property {  // variable.key
    std::string variable;
    std::string key;
    TextSpan span;
  };
  struct String {  // the value of a string literal, quotes removed and escapes decoded
    std::string value;
    TextSpan span;
  };
  struct Integer {
    std::int64_t value = 0;
    TextSpan span;
  };
  struct Float {  // the literal's source text, converted by the translation
    std::string text;
    TextSpan span;
  };
  struct Boolean {
    bool value = false;
    TextSpan span;
  };
  struct Null {
    TextSpan span;
  };
  struct Binary {
    LpgBinaryOp op = LpgBinaryOp::Eq;
    std::unique_ptr<LpgExpr> left;
    std::unique_ptr<LpgExpr> right;
    TextSpan span;
  };
  struct Unary {
    LpgUnaryOp op = LpgUnaryOp::Not;
    std::unique_ptr<LpgExpr> operand;
    TextSpan span;
  };
  struct FunctionCall {  // also aggregates; `distinct` is DISTINCT before the arguments
    std::string name;
    std::vector<LpgExpr> args;
    bool distinct = false;
    TextSpan span;
  };
  struct IsNull {
    std::unique_ptr<LpgExpr> operand;
    TextSpan span;
  };
  struct IsNotNull {
    std::unique_ptr<LpgExpr> operand;
    TextSpan span;
  };
  struct In {  // operand IN [list]
    std::unique_ptr<LpgExpr> operand;
    std::vector<LpgExpr> list;
    TextSpan span;
  };
  struct List {
    std::vector<LpgExpr> items;
    TextSpan span;
  };
  struct Star {  // a lone * where an expression stood
    TextSpan span;
  };
  struct Exists {  // EXISTS { MATCH ... }, negated for NOT EXISTS
    std::unique_ptr<LpgMatchClause, LpgMatchClauseDeleter> pattern;
    bool negated = false;
    TextSpan span;
  };

  using Variant = std::variant<Variable, Property, String, Integer, Float, Boolean, Null, Binary,
                               Unary, FunctionCall, IsNull, IsNotNull, In, List, Star, Exists>;
  Variant value;

  LpgExpr() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> LpgExpr(T&& v)  // NOLINT(google-explicit-constructor)
      : value(std::forward<T>(v)) {}

  // The span of whichever variant is held.
  [[nodiscard]] TextSpan span() const;
};

struct LpgPropertyEntry {
  std::string key;
  LpgExpr value;
  TextSpan span;  // of the value's syntax node
};

struct LpgNodePattern {
  std::optional<std::string> variable;
  std::vector<std::string> labels;
  std::vector<LpgPropertyEntry> properties;
  TextSpan span;
};

// Length bounds of a variable-length relationship; `max` kLpgUnbounded is no upper bound.
struct LpgQuantifier {
  std::uint64_t min = 1;
  std::uint64_t max = kLpgUnbounded;
};

// One relationship of a path and the node written to its right.
struct LpgHop {
  std::optional<std::string> variable;
  std::optional<std::string> rel_type;  // absent: any type
  LpgDirection direction = LpgDirection::Both;
  std::optional<LpgQuantifier> quantifier;  // absent: exactly one relationship
  TextSpan span;
  LpgNodePattern target;
};

struct LpgPathPattern {
  LpgNodePattern start;
  std::vector<LpgHop> hops;
  TextSpan span;
};

struct LpgMatchClause {
  std::vector<LpgPathPattern> patterns;
  std::optional<LpgExpr> where_clause;
  TextSpan span;
};

struct LpgReturnItem {
  std::optional<std::string> alias;
  LpgExpr expression;
  TextSpan span;
};

struct LpgOrderItem {
  LpgExpr expression;
  TextSpan span;
  bool ascending = true;
};

struct LpgReturnClause {
  std::optional<std::uint64_t> skip;
  std::optional<std::uint64_t> limit;
  std::vector<LpgReturnItem> items;  // empty when `star` is set
  std::vector<LpgExpr> group_by;     // GQL GROUP BY
  std::vector<LpgOrderItem> order_by;
  std::optional<LpgExpr> having;  // GQL HAVING
  TextSpan span;
  bool distinct = false;
  bool star = false;  // Cypher RETURN *
};

// One intermediate Cypher stage: the MATCH before a WITH and the projection the WITH applies.
struct LpgWithClause {
  std::optional<std::uint64_t> skip;
  std::optional<std::uint64_t> limit;
  std::vector<LpgReturnItem> items;
  std::vector<LpgOrderItem> order_by;
  std::optional<LpgExpr> where_clause;  // filters the rows after the projection
  TextSpan span;
  bool distinct = false;
  bool star = false;  // WITH *: rows pass on with every variable
  std::optional<LpgMatchClause> match_clause;
  TextSpan stage_span;  // from that MATCH (or the WITH) to the end of the WITH
};

struct LpgLetBinding {
  std::string name;
  LpgExpr expression;
  TextSpan span;  // of the value expression's syntax node
};

struct LpgForClause {
  std::string variable;
  LpgExpr expression;
  TextSpan span;
};

struct LpgQuery {
  LpgReturnClause return_clause;
  std::vector<LpgWithClause> with_clauses;   // Cypher only
  std::vector<LpgExpr> filters;              // GQL FILTER clauses
  std::vector<LpgLetBinding> let_bindings;   // GQL LET bindings
  std::optional<LpgMatchClause> match_clause;  // the final stage's MATCH
  std::optional<LpgForClause> for_clause;    // GQL FOR (the last one)
  TextSpan span;
};

}  // namespace zinq::algebra_lpg
