// The structure of a query: WITH stages, then the final MATCH, FILTER, LET, FOR and RETURN, with
// grouping, ordering, DISTINCT and paging.
//
// Property reads are bound where they are read: each clause's property accesses are joined on
// optionally (LeftJoin) just beneath the operator that reads them, so a node without the
// property keeps its row with the value unbound (RETURN n.email, n.x IS NULL). A filter's
// condition that cannot hold without a property (n.age > 30) reads it from a plain triple
// pattern instead, which the optimiser can order with the rest. A projection ends a scope:
// accesses bound before a WITH are bound again after it.
#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include <zinq/algebra_lpg/keyword_text.hpp>

#include "translate/translate_internal.hpp"

namespace zinq::algebra_lpg {

namespace alg = zinq::algebra;
using tokenizer::ParseError;

std::string column_name_of(const LpgExpr& expression) {
  if (const auto* v = std::get_if<LpgExpr::Variable>(&expression.value)) return v->name;
  if (const auto* p = std::get_if<LpgExpr::Property>(&expression.value)) {
    return p->variable + "_" + p->key;
  }
  if (const auto* f = std::get_if<LpgExpr::FunctionCall>(&expression.value)) {
    return lower_case(f->name) + "_result";
  }
  return "_expr";
}

namespace {

using Status = std::expected<void, ParseError>;

std::string item_column(const LpgReturnItem& item) {
  return item.alias ? *item.alias : column_name_of(item.expression);
}

void add_unique(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

void add_path_variables(const LpgMatchClause& match, std::vector<std::string>& names) {
  for (const auto& path : match.patterns) {
    if (path.start.variable) add_unique(names, *path.start.variable);
    for (const auto& hop : path.hops) {
      if (hop.variable) add_unique(names, *hop.variable);
      if (hop.target.variable) add_unique(names, *hop.target.variable);
    }
  }
}

// The variables RETURN * shows: those named by the patterns, in order of first appearance, as
// far as they are still visible (a WITH without * passes on only its own columns).
std::vector<std::string> star_variables(const LpgQuery& query) {
  std::vector<std::string> names;
  for (const auto& stage : query.with_clauses) {
    if (stage.match_clause) add_path_variables(*stage.match_clause, names);
    if (!stage.star) {
      names.clear();
      for (const auto& item : stage.items) add_unique(names, item_column(item));
    }
  }
  if (query.match_clause) add_path_variables(*query.match_clause, names);
  return names;
}

// contains_aggregate: an aggregate call at the top of the expression or beneath operators; the
// arguments of a call are not searched (the call answers for itself).
bool contains_aggregate(const LpgExpr& e) {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, LpgExpr::FunctionCall>) {
          return is_aggregate_name(v.name);
        } else if constexpr (std::is_same_v<T, LpgExpr::Binary>) {
          return contains_aggregate(*v.left) || contains_aggregate(*v.right);
        } else if constexpr (std::is_same_v<T, LpgExpr::Unary> ||
                             std::is_same_v<T, LpgExpr::IsNull> ||
                             std::is_same_v<T, LpgExpr::IsNotNull>) {
          return contains_aggregate(*v.operand);
        } else if constexpr (std::is_same_v<T, LpgExpr::In>) {
          if (contains_aggregate(*v.operand)) return true;
          return std::any_of(v.list.begin(), v.list.end(),
                             [](const LpgExpr& item) { return contains_aggregate(item); });
        } else {
          return false;
        }
      },
      e.value);
}

// The property accesses of an expression in reading order; with `aggregate_arguments_only`,
// only those inside aggregate calls. EXISTS bodies bind their own.
void collect_properties(const LpgExpr& e, bool aggregate_arguments_only, bool inside_aggregate,
                        std::vector<const LpgExpr::Property*>& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, LpgExpr::Property>) {
          if (!aggregate_arguments_only || inside_aggregate) out.push_back(&v);
        } else if constexpr (std::is_same_v<T, LpgExpr::Binary>) {
          collect_properties(*v.left, aggregate_arguments_only, inside_aggregate, out);
          collect_properties(*v.right, aggregate_arguments_only, inside_aggregate, out);
        } else if constexpr (std::is_same_v<T, LpgExpr::Unary> ||
                             std::is_same_v<T, LpgExpr::IsNull> ||
                             std::is_same_v<T, LpgExpr::IsNotNull>) {
          collect_properties(*v.operand, aggregate_arguments_only, inside_aggregate, out);
        } else if constexpr (std::is_same_v<T, LpgExpr::FunctionCall>) {
          const bool aggregate = inside_aggregate || is_aggregate_name(v.name);
          for (const auto& arg : v.args) {
            collect_properties(arg, aggregate_arguments_only, aggregate, out);
          }
        } else if constexpr (std::is_same_v<T, LpgExpr::In>) {
          collect_properties(*v.operand, aggregate_arguments_only, inside_aggregate, out);
          for (const auto& item : v.list) {
            collect_properties(item, aggregate_arguments_only, inside_aggregate, out);
          }
        } else if constexpr (std::is_same_v<T, LpgExpr::List>) {
          for (const auto& item : v.items) {
            collect_properties(item, aggregate_arguments_only, inside_aggregate, out);
          }
        }
      },
      e.value);
}

// The predicate of a property read that the current scope has not bound yet, registering it;
// none when the scope has bound it already.
std::expected<std::optional<alg::TermPattern>, ParseError> register_property(
    const LpgExpr::Property& access, LpgTranslationContext& context) {
  std::string key = access.variable;
  key += '\0';
  key += access.key;
  if (!context.registered_properties.insert(std::move(key)).second) return std::nullopt;
  auto predicate = resolve_name(*context.vocabulary, LpgNameKind::PropertyKey, access.key);
  if (!predicate) return std::unexpected(std::move(predicate.error()));
  return std::optional<alg::TermPattern>(std::move(*predicate));
}

// Binds, beneath `acc`, every property that `e` reads and the current scope has not bound yet.
Status bind_properties(alg::AlgebraOp& acc, const LpgExpr& e, LpgTranslationContext& context,
                       bool aggregate_arguments_only = false) {
  std::vector<const LpgExpr::Property*> accesses;
  collect_properties(e, aggregate_arguments_only, false, accesses);
  for (const auto* access : accesses) {
    auto registered = register_property(*access, context);
    if (!registered) return std::unexpected(std::move(registered.error()));
    if (!*registered) continue;
    auto& predicate = *registered;
    alg::Bgp value{{alg::TriplePattern{alg::variable_term(access->variable), std::move(*predicate),
                                       alg::variable_term(access->variable + "_" + access->key),
                                       std::nullopt}}};
    acc = alg::LeftJoin{std::move(acc), std::move(value), std::nullopt};
  }
  return {};
}

// The properties a condition cannot hold without: those read beneath comparisons, arithmetic,
// string tests and IN within its top-level conjuncts (an unbound value there is an error, and an
// error fails the condition), and those a conjunct tests with IS NOT NULL. Not those beneath
// OR, NOT, IS NULL or a function call.
void required_properties(const LpgExpr& e, bool conjunct,
                         std::vector<const LpgExpr::Property*>& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, LpgExpr::Property>) {
          out.push_back(&v);
        } else if constexpr (std::is_same_v<T, LpgExpr::Binary>) {
          if (v.op == LpgBinaryOp::Or || v.op == LpgBinaryOp::Xor) return;
          if (v.op == LpgBinaryOp::And && !conjunct) return;
          const bool next = v.op == LpgBinaryOp::And;
          required_properties(*v.left, next, out);
          required_properties(*v.right, next, out);
        } else if constexpr (std::is_same_v<T, LpgExpr::Unary>) {
          if (v.op != LpgUnaryOp::Not) required_properties(*v.operand, false, out);
        } else if constexpr (std::is_same_v<T, LpgExpr::In>) {
          required_properties(*v.operand, false, out);
          for (const auto& item : v.list) required_properties(item, false, out);
        } else if constexpr (std::is_same_v<T, LpgExpr::IsNotNull>) {
          // n.p IS NOT NULL as a conjunct of its own holds only where the property is.
          if (conjunct && std::holds_alternative<LpgExpr::Property>(v.operand->value)) {
            required_properties(*v.operand, false, out);
          }
        }
      },
      e.value);
}

// Adds triple patterns to the basic graph pattern `acc` ends with, or joins a new one on.
void append_patterns(alg::AlgebraOp& acc, std::vector<alg::TriplePattern> patterns) {
  if (patterns.empty()) return;
  alg::Bgp* last = std::get_if<alg::Bgp>(&acc);
  if (auto* join = std::get_if<alg::Join>(&acc); join && !last) {
    last = std::get_if<alg::Bgp>(&*join->right);
  }
  if (last) {
    for (auto& pattern : patterns) last->patterns.push_back(std::move(pattern));
    return;
  }
  acc = join_or_identity(std::move(acc), alg::Bgp{std::move(patterns)});
}

// The properties a filter condition cannot hold without, as plain triple patterns appended to
// the basic graph pattern `acc` ends with (rows without them fail it anyway).
Status bind_required_properties(alg::AlgebraOp& acc, const LpgExpr& condition,
                                LpgTranslationContext& context) {
  std::vector<const LpgExpr::Property*> required;
  required_properties(condition, true, required);
  std::vector<alg::TriplePattern> patterns;
  for (const auto* access : required) {
    auto registered = register_property(*access, context);
    if (!registered) return std::unexpected(std::move(registered.error()));
    if (!*registered) continue;
    auto& predicate = *registered;
    const auto fixed = context.node_constants.find(access->variable);
    patterns.push_back({fixed != context.node_constants.end()
                            ? fixed->second
                            : alg::variable_term(access->variable),
                        std::move(*predicate),
                        alg::variable_term(access->variable + "_" + access->key), std::nullopt});
  }
  append_patterns(acc, std::move(patterns));
  return {};
}

// Binds what a filter condition needs: the properties it cannot hold without as plain triple
// patterns, every other one optionally.
Status bind_condition_properties(alg::AlgebraOp& acc, const LpgExpr& condition,
                                 LpgTranslationContext& context) {
  if (auto bound = bind_required_properties(acc, condition, context); !bound) return bound;
  return bind_properties(acc, condition, context);
}

// A MATCH joined onto `acc`: its patterns, the computed values of its property maps, its WHERE.
// id(v) = '<absolute IRI>' (either way round) among the top-level conjuncts of a condition.
void fixed_nodes(const LpgExpr& e, std::vector<std::pair<std::string, iri::Iri>>& out) {
  const auto* binary = std::get_if<LpgExpr::Binary>(&e.value);
  if (!binary) return;
  if (binary->op == LpgBinaryOp::And) {
    fixed_nodes(*binary->left, out);
    fixed_nodes(*binary->right, out);
    return;
  }
  if (binary->op != LpgBinaryOp::Eq) return;
  for (const auto& [call_side, text_side] :
       {std::pair{binary->left.get(), binary->right.get()},
        std::pair{binary->right.get(), binary->left.get()}}) {
    const auto* call = std::get_if<LpgExpr::FunctionCall>(&call_side->value);
    const auto* text = std::get_if<LpgExpr::String>(&text_side->value);
    if (!call || !text || call->args.size() != 1 || !ascii_iequals(call->name, "id")) continue;
    const auto* variable = std::get_if<LpgExpr::Variable>(&call->args.front().value);
    if (!variable) continue;
    if (auto parsed = iri::Iri::parse(text->value)) out.emplace_back(variable->name, *parsed);
  }
}

// The top-level conjuncts of a condition, left to right.
void split_conjuncts(const LpgExpr& e, std::vector<const LpgExpr*>& out) {
  const auto* binary = std::get_if<LpgExpr::Binary>(&e.value);
  if (binary && binary->op == LpgBinaryOp::And) {
    split_conjuncts(*binary->left, out);
    split_conjuncts(*binary->right, out);
    return;
  }
  out.push_back(&e);
}

// The node variables of a MATCH that its condition fixes to one IRI and that may stand as that
// IRI in the patterns: nodes of fixed-length hops only (a walk starts and ends at variables),
// not bound before, not a relationship's name.
void fix_nodes(const LpgMatchClause& match, LpgTranslationContext& context) {
  std::vector<std::pair<std::string, iri::Iri>> candidates;
  fixed_nodes(*match.where_clause, candidates);
  for (const auto& [name, value] : candidates) {
    if (context.bound_variables.contains(name) || context.node_constants.contains(name)) continue;
    bool node = false;
    bool excluded = false;
    for (const auto& path : match.patterns) {
      if (path.start.variable == name) {
        node = true;
        if (!path.hops.empty() && path.hops.front().quantifier) excluded = true;
      }
      for (std::size_t i = 0; i < path.hops.size(); ++i) {
        const auto& hop = path.hops[i];
        if (hop.variable == name) excluded = true;
        if (hop.target.variable == name) {
          node = true;
          const bool next_walks = i + 1 < path.hops.size() && path.hops[i + 1].quantifier;
          if (hop.quantifier || next_walks) excluded = true;
        }
      }
    }
    if (node && !excluded) context.node_constants.emplace(name, alg::IriRef(value));
  }
}

Status add_match(alg::AlgebraOp& acc, const LpgMatchClause& match,
                 LpgTranslationContext& context) {
  if (match.where_clause) fix_nodes(match, context);
  if (match.where_clause) {
    // The nodes whose properties the condition requires are bound by those patterns.
    std::vector<const LpgExpr::Property*> required;
    required_properties(*match.where_clause, true, required);
    for (const auto* access : required) context.bound_variables.insert(access->variable);
  }
  auto node = translate_path_patterns(match.patterns, std::move(acc), context);
  if (!node) return std::unexpected(std::move(node.error()));
  acc = std::move(*node);
  if (match.where_clause) {
    if (auto bound = bind_required_properties(acc, *match.where_clause, context); !bound) {
      return bound;
    }
  }
  // A node the patterns name by its IRI is bound to it for whatever reads the variable.
  std::vector<std::pair<std::string, alg::TermPattern>> fixed(context.node_constants.begin(),
                                                              context.node_constants.end());
  std::sort(fixed.begin(), fixed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  context.node_constants.clear();
  for (const auto& [name, value] : fixed) {
    acc = alg::Extend{std::move(acc), name, alg::Leaf{value}};
  }
  auto conditions = std::move(context.pending_conditions);
  context.pending_conditions.clear();
  for (const auto& [hidden, value] : conditions) {
    if (auto bound = bind_properties(acc, *value, context); !bound) return bound;
    auto translated = translate_expression(*value, context);
    if (!translated) return std::unexpected(std::move(translated.error()));
    acc = alg::Filter{std::move(acc),
                      alg::Binary{alg::BinaryOperator::Equal,
                                  alg::Leaf{alg::variable_term(hidden)}, std::move(*translated)}};
  }
  if (match.where_clause) {
    if (auto bound = bind_properties(acc, *match.where_clause, context); !bound) return bound;
    // The conjuncts that fixed a node to its IRI hold by construction and are left out.
    std::vector<const LpgExpr*> conjuncts;
    split_conjuncts(*match.where_clause, conjuncts);
    std::optional<alg::Expression> condition;
    for (const LpgExpr* conjunct : conjuncts) {
      std::vector<std::pair<std::string, iri::Iri>> fixes;
      fixed_nodes(*conjunct, fixes);
      const bool holds = fixes.size() == 1 && [&] {
        for (const auto& [name, value] : fixed) {
          if (name == fixes.front().first) return value == alg::TermPattern(alg::IriRef(fixes.front().second));
        }
        return false;
      }();
      if (holds) continue;
      auto translated = translate_expression(*conjunct, context);
      if (!translated) return std::unexpected(std::move(translated.error()));
      condition = condition ? alg::Expression(alg::Binary{alg::BinaryOperator::And,
                                                          std::move(*condition),
                                                          std::move(*translated)})
                            : std::move(*translated);
    }
    if (condition) acc = alg::Filter{std::move(acc), std::move(*condition)};
  }
  return {};
}

// The part of a WITH or RETURN clause after its MATCH: the items and what applies to them.
struct ProjectionBody {
  const std::vector<LpgReturnItem>* items = nullptr;
  const std::vector<LpgOrderItem>* order_by = nullptr;
  const std::vector<LpgExpr>* group_by = nullptr;  // GQL GROUP BY; may be empty
  const LpgExpr* condition = nullptr;  // WITH ... WHERE or HAVING: over the projected rows
  std::optional<std::uint64_t> skip;
  std::optional<std::uint64_t> limit;
  bool distinct = false;
  bool star = false;
  bool final_stage = false;
  std::vector<std::string> star_columns;  // RETURN *
};

alg::Expression column_leaf(std::string name) {
  return alg::Leaf{alg::variable_term(std::move(name))};
}

const std::string* leaf_variable(const alg::Expression& e) {
  const auto* l = std::get_if<alg::Leaf>(&e);
  if (!l) return nullptr;
  const auto* v = std::get_if<alg::PatternVariable>(&l->term);
  return v ? &v->name : nullptr;
}

// Aggregates read above their group (in HAVING, ORDER BY or a WITH condition) are computed by
// the group under hidden names and read as those variables.
void hoist_aggregates(alg::Expression& e, std::vector<alg::AggregateBinding>& aggregates,
                      LpgTranslationContext& context) {
  if (auto* aggregate = std::get_if<alg::Aggregate>(&e)) {
    for (const auto& binding : aggregates) {
      if (binding.aggregate == *aggregate) {
        e = column_leaf(binding.variable);
        return;
      }
    }
    std::string name = context.hidden_variable("agg");
    aggregates.push_back({name, std::move(*aggregate)});
    e = column_leaf(std::move(name));
    return;
  }
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, alg::Binary>) {
          hoist_aggregates(*v.left, aggregates, context);
          hoist_aggregates(*v.right, aggregates, context);
        } else if constexpr (std::is_same_v<T, alg::Unary>) {
          hoist_aggregates(*v.operand, aggregates, context);
        } else if constexpr (std::is_same_v<T, alg::If>) {
          hoist_aggregates(*v.condition, aggregates, context);
          hoist_aggregates(*v.then, aggregates, context);
          hoist_aggregates(*v.otherwise, aggregates, context);
        } else if constexpr (std::is_same_v<T, alg::Coalesce>) {
          for (auto& a : v.arguments) hoist_aggregates(a, aggregates, context);
        } else if constexpr (std::is_same_v<T, alg::In> || std::is_same_v<T, alg::NotIn>) {
          hoist_aggregates(*v.operand, aggregates, context);
          for (auto& a : v.list) hoist_aggregates(a, aggregates, context);
        } else if constexpr (std::is_same_v<T, alg::FunctionCall> ||
                             std::is_same_v<T, alg::CustomFunction>) {
          for (auto& a : v.arguments) hoist_aggregates(a, aggregates, context);
        }
      },
      static_cast<alg::Expression::variant&>(e));
}

std::expected<alg::AggregateBinding, ParseError> translate_aggregate(
    const LpgExpr& expression, const std::string& column, LpgTranslationContext& context) {
  if (!std::holds_alternative<LpgExpr::FunctionCall>(expression.value)) {
    return std::unexpected(lpg_refusal("aggregate inside an expression",
                                       "Cypher aggregate must be a top-level function call"));
  }
  auto translated = translate_expression(expression, context);
  if (!translated) return std::unexpected(std::move(translated.error()));
  return alg::AggregateBinding{column, std::get<alg::Aggregate>(std::move(*translated))};
}

// The term a relationship variable stands for when it is not that variable itself (a typed
// relationship stands for its type's IRI); nullptr otherwise.
const alg::Expression* substituted(const LpgTranslationContext& context, const std::string& name) {
  const auto found = context.substitutions.find(name);
  if (found == context.substitutions.end()) return nullptr;
  if (const auto* var = leaf_variable(found->second); var && *var == name) return nullptr;
  return &found->second;
}

alg::AlgebraOp wrap_slice_and_distinct(alg::AlgebraOp acc, const ProjectionBody& body) {
  if (body.distinct) acc = alg::Distinct{std::move(acc)};
  if (body.skip || body.limit) acc = alg::Slice{std::move(acc), body.skip.value_or(0), body.limit};
  return acc;
}

// Rows not grouped: computed columns, the condition, the order, then the projection (the sort
// keys see every variable, returned or not).
Status project_ungrouped(alg::AlgebraOp& acc, const ProjectionBody& body,
                         LpgTranslationContext& context) {
  std::vector<std::string> columns;
  if (body.star) {
    columns = body.star_columns;
    for (const auto& name : columns) {
      if (const auto* term = substituted(context, name)) {
        acc = alg::Extend{std::move(acc), name, *term};
      }
    }
  } else {
    for (const auto& item : *body.items) {
      if (auto bound = bind_properties(acc, item.expression, context); !bound) return bound;
    }
    for (const auto& item : *body.items) {
      std::string column = item_column(item);
      const LpgExpr& e = item.expression;
      bool computed = true;
      if (const auto* v = std::get_if<LpgExpr::Variable>(&e.value)) {
        computed = substituted(context, v->name) != nullptr || column != v->name;
      } else if (std::holds_alternative<LpgExpr::Property>(e.value)) {
        computed = column != column_name_of(e);
      }
      if (computed) {
        auto translated = translate_expression(e, context);
        if (!translated) return std::unexpected(std::move(translated.error()));
        acc = alg::Extend{std::move(acc), column, std::move(*translated)};
      }
      columns.push_back(std::move(column));
    }
  }
  if (body.condition) {
    if (auto bound = bind_condition_properties(acc, *body.condition, context); !bound) {
      return bound;
    }
    auto condition = translate_expression(*body.condition, context);
    if (!condition) return std::unexpected(std::move(condition.error()));
    acc = alg::Filter{std::move(acc), std::move(*condition)};
  }
  if (!body.order_by->empty()) {
    alg::Order order{alg::Empty{}, {}};
    for (const auto& key : *body.order_by) {
      if (auto bound = bind_properties(acc, key.expression, context); !bound) return bound;
    }
    for (const auto& key : *body.order_by) {
      auto translated = translate_expression(key.expression, context);
      if (!translated) return std::unexpected(std::move(translated.error()));
      order.conditions.push_back({std::move(*translated), key.ascending});
    }
    order.input = std::move(acc);
    acc = std::move(order);
  }
  if (!body.star || body.final_stage) acc = alg::Project{std::move(acc), std::move(columns)};
  acc = wrap_slice_and_distinct(std::move(acc), body);
  return {};
}

// Rows grouped, by GROUP BY or by the non-aggregate items beside an aggregate one.
Status project_grouped(alg::AlgebraOp& acc, const ProjectionBody& body,
                       LpgTranslationContext& context) {
  const bool explicit_keys = !body.group_by->empty();
  for (const auto& key : *body.group_by) {
    if (auto bound = bind_properties(acc, key, context); !bound) return bound;
  }
  for (const auto& item : *body.items) {
    if (auto bound = bind_properties(acc, item.expression, context); !bound) return bound;
  }
  if (body.condition) {
    if (auto bound = bind_properties(acc, *body.condition, context, true); !bound) return bound;
  }
  for (const auto& key : *body.order_by) {
    if (auto bound = bind_properties(acc, key.expression, context, true); !bound) return bound;
  }

  std::vector<alg::TermPattern> keys;
  std::vector<alg::AggregateBinding> aggregates;
  // Expressions the group computes, and the variable each one is read as above the group.
  std::vector<std::pair<const LpgExpr*, std::string>> grouped;
  if (explicit_keys) {
    for (const auto& key : *body.group_by) {
      auto translated = translate_expression(key, context);
      if (!translated) return std::unexpected(std::move(translated.error()));
      std::string name;
      if (const auto* var = leaf_variable(*translated)) {
        name = *var;
      } else {
        name = context.hidden_variable("key");
        acc = alg::Extend{std::move(acc), name, std::move(*translated)};
      }
      keys.push_back(alg::variable_term(name));
      grouped.emplace_back(&key, std::move(name));
    }
  }
  std::vector<std::string> columns;
  // Columns computed above the group from what it keeps (explicit grouping).
  std::vector<std::pair<std::string, const LpgExpr*>> above;
  for (const auto& item : *body.items) {
    std::string column = item_column(item);
    const LpgExpr& e = item.expression;
    if (contains_aggregate(e)) {
      auto binding = translate_aggregate(e, column, context);
      if (!binding) return std::unexpected(std::move(binding.error()));
      aggregates.push_back(std::move(*binding));
      grouped.emplace_back(&e, column);
    } else if (!explicit_keys) {
      auto translated = translate_expression(e, context);
      if (!translated) return std::unexpected(std::move(translated.error()));
      const std::string* var = leaf_variable(*translated);
      if (!var || *var != column) {
        acc = alg::Extend{std::move(acc), column, std::move(*translated)};
      }
      keys.push_back(alg::variable_term(column));
      grouped.emplace_back(&e, column);
    } else {
      above.emplace_back(column, &e);
    }
    columns.push_back(std::move(column));
  }

  // Above the group only its keys and aggregates are bound: an expression the group computed is
  // read as its variable, and other aggregates are computed by the group under hidden names.
  auto translate_above = [&](const LpgExpr& e) -> std::expected<alg::Expression, ParseError> {
    for (const auto& [expr, name] : grouped) {
      if (expressions_equal(*expr, e)) return column_leaf(name);
    }
    auto translated = translate_expression(e, context);
    if (!translated) return translated;
    hoist_aggregates(*translated, aggregates, context);
    return translated;
  };
  std::vector<std::pair<std::string, alg::Expression>> above_columns;
  for (const auto& [column, e] : above) {
    auto translated = translate_above(*e);
    if (!translated) return std::unexpected(std::move(translated.error()));
    const std::string* var = leaf_variable(*translated);
    if (!var || *var != column) above_columns.emplace_back(column, std::move(*translated));
  }
  std::optional<alg::Expression> condition;
  if (body.condition) {
    auto translated = translate_above(*body.condition);
    if (!translated) return std::unexpected(std::move(translated.error()));
    condition = std::move(*translated);
  }
  std::vector<alg::OrderCondition> order;
  for (const auto& key : *body.order_by) {
    auto translated = translate_above(key.expression);
    if (!translated) return std::unexpected(std::move(translated.error()));
    order.push_back({std::move(*translated), key.ascending});
  }

  acc = alg::Group{std::move(acc), std::move(keys), std::move(aggregates)};
  for (auto& [column, e] : above_columns) acc = alg::Extend{std::move(acc), column, std::move(e)};
  if (condition) acc = alg::Filter{std::move(acc), std::move(*condition)};
  if (!order.empty()) acc = alg::Order{std::move(acc), std::move(order)};
  acc = alg::Project{std::move(acc), body.star ? body.star_columns : std::move(columns)};
  acc = wrap_slice_and_distinct(std::move(acc), body);
  return {};
}

Status project(alg::AlgebraOp& acc, const ProjectionBody& body, LpgTranslationContext& context) {
  const bool grouped =
      !body.group_by->empty() ||
      std::any_of(body.items->begin(), body.items->end(),
                  [](const LpgReturnItem& item) { return contains_aggregate(item.expression); });
  return grouped ? project_grouped(acc, body, context) : project_ungrouped(acc, body, context);
}

// After a WITH projection only its columns are visible: property reads are bound afresh, a
// relationship passed on is a variable like any other, and what the patterns recorded holds
// only for names passed on unchanged.
void end_scope(const LpgWithClause& stage, LpgTranslationContext& context) {
  context.registered_properties.clear();
  context.substitutions.clear();
  context.bound_variables.clear();
  for (const auto& item : stage.items) context.bound_variables.insert(item_column(item));
  std::vector<std::string> unchanged;
  for (const auto& item : stage.items) {
    const auto* v = std::get_if<LpgExpr::Variable>(&item.expression.value);
    if (v && (!item.alias || *item.alias == v->name)) unchanged.push_back(v->name);
  }
  const auto passed = [&](const std::string& name) {
    return std::find(unchanged.begin(), unchanged.end(), name) != unchanged.end();
  };
  std::erase_if(context.type_by_variable, [&](const auto& entry) { return !passed(entry.first); });
  std::erase_if(context.labels_by_variable,
                [&](const auto& entry) { return !passed(entry.first); });
}

// FOR over a written list of constants iterates its items; over anything else it binds the
// one value.
Status add_for(alg::AlgebraOp& acc, const LpgForClause& clause, LpgTranslationContext& context) {
  if (const auto* list = std::get_if<LpgExpr::List>(&clause.expression.value)) {
    alg::Values values{{clause.variable}, {}};
    for (const auto& item : list->items) {
      auto term = constant_term(item);
      if (!term) {
        return std::unexpected(
            lpg_refusal("list item", "a constant (FOR iterates a written list of constants)"));
      }
      values.rows.push_back({std::move(*term)});
    }
    acc = join_or_identity(std::move(acc), std::move(values));
    return {};
  }
  if (auto bound = bind_properties(acc, clause.expression, context); !bound) return bound;
  auto translated = translate_expression(clause.expression, context);
  if (!translated) return std::unexpected(std::move(translated.error()));
  acc = alg::Lateral{std::move(acc),
                     alg::Extend{alg::Empty{}, clause.variable, std::move(*translated)}};
  return {};
}

Status translate_stages(const LpgQuery& query, alg::AlgebraOp& acc,
                        LpgTranslationContext& context) {
  static const std::vector<LpgExpr> kNoKeys;
  for (const auto& stage : query.with_clauses) {
    if (stage.match_clause) {
      if (auto added = add_match(acc, *stage.match_clause, context); !added) return added;
    }
    ProjectionBody body;
    body.items = &stage.items;
    body.order_by = &stage.order_by;
    body.group_by = &kNoKeys;
    body.condition = stage.where_clause ? &*stage.where_clause : nullptr;
    body.skip = stage.skip;
    body.limit = stage.limit;
    body.distinct = stage.distinct;
    body.star = stage.star;
    if (auto projected = project(acc, body, context); !projected) return projected;
    if (!stage.star) end_scope(stage, context);
  }
  if (query.match_clause) {
    for (const auto& filter : query.filters) {
      std::vector<const LpgExpr::Property*> required;
      required_properties(filter, true, required);
      for (const auto* access : required) context.bound_variables.insert(access->variable);
    }
    if (auto added = add_match(acc, *query.match_clause, context); !added) return added;
  }
  for (const auto& filter : query.filters) {
    if (auto bound = bind_condition_properties(acc, filter, context); !bound) return bound;
    auto condition = translate_expression(filter, context);
    if (!condition) return std::unexpected(std::move(condition.error()));
    acc = alg::Filter{std::move(acc), std::move(*condition)};
  }
  for (const auto& binding : query.let_bindings) {
    if (auto bound = bind_properties(acc, binding.expression, context); !bound) return bound;
    auto value = translate_expression(binding.expression, context);
    if (!value) return std::unexpected(std::move(value.error()));
    acc = alg::Extend{std::move(acc), binding.name, std::move(*value)};
  }
  if (query.for_clause) {
    if (auto added = add_for(acc, *query.for_clause, context); !added) return added;
  }
  const LpgReturnClause& ret = query.return_clause;
  ProjectionBody body;
  body.items = &ret.items;
  body.order_by = &ret.order_by;
  body.group_by = &ret.group_by;
  body.condition = ret.having ? &*ret.having : nullptr;
  body.skip = ret.skip;
  body.limit = ret.limit;
  body.distinct = ret.distinct;
  body.star = ret.star;
  body.final_stage = true;
  if (ret.star) body.star_columns = star_variables(query);
  return project(acc, body, context);
}

// How many operators a query can stack on one another: every hop, node, item, sort key, group
// key, condition and property read may wrap the tree once more (each WITH stage a few times).
// Trees are walked and released recursively, so a statement that would stack more than
// kLpgMaxStackedOperators is refused before anything is built.
constexpr std::size_t kLpgMaxStackedOperators = 4096;

std::size_t expression_weight(const LpgExpr& e) {
  std::vector<const LpgExpr::Property*> accesses;
  collect_properties(e, false, false, accesses);
  return 1 + accesses.size();
}

std::size_t match_weight(const LpgMatchClause& match) {
  std::size_t weight = match.where_clause ? expression_weight(*match.where_clause) : 0;
  for (const auto& path : match.patterns) {
    weight += 1 + path.start.properties.size();
    for (const auto& hop : path.hops) weight += 1 + hop.target.properties.size();
  }
  return weight;
}

std::size_t items_weight(const std::vector<LpgReturnItem>& items,
                         const std::vector<LpgOrderItem>& order_by) {
  std::size_t weight = 0;
  for (const auto& item : items) weight += expression_weight(item.expression);
  for (const auto& key : order_by) weight += expression_weight(key.expression);
  return weight;
}

std::size_t query_weight(const LpgQuery& query) {
  std::size_t weight = 0;
  for (const auto& stage : query.with_clauses) {
    weight += 8 + items_weight(stage.items, stage.order_by);
    if (stage.match_clause) weight += match_weight(*stage.match_clause);
    if (stage.where_clause) weight += expression_weight(*stage.where_clause);
  }
  if (query.match_clause) weight += match_weight(*query.match_clause);
  for (const auto& filter : query.filters) weight += expression_weight(filter);
  for (const auto& binding : query.let_bindings) weight += expression_weight(binding.expression);
  if (query.for_clause) weight += 1 + expression_weight(query.for_clause->expression);
  const LpgReturnClause& ret = query.return_clause;
  weight += 8 + items_weight(ret.items, ret.order_by);
  for (const auto& key : ret.group_by) weight += expression_weight(key);
  if (ret.having) weight += expression_weight(*ret.having);
  return weight;
}

}  // namespace

std::expected<alg::AlgebraOp, ParseError> translate_match_patterns(
    const LpgMatchClause& match, LpgTranslationContext& context) {
  alg::AlgebraOp acc = alg::Empty{};
  if (auto added = add_match(acc, match, context); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return acc;
}

std::vector<std::string> lpg_result_columns(const LpgQuery& query) {
  if (query.return_clause.star) return star_variables(query);
  std::vector<std::string> columns;
  for (const auto& item : query.return_clause.items) columns.push_back(item_column(item));
  return columns;
}

std::expected<alg::AlgebraStatement, ParseError> translate_lpg_query(
    const LpgQuery& query, const LpgVocabulary& vocabulary) {
  if (query_weight(query) > kLpgMaxStackedOperators) {
    return std::unexpected(lpg_refusal(
        "query", "at most 4096 hops, nodes, items, conditions and property reads in a query"));
  }
  LpgTranslationContext context(vocabulary);
  alg::AlgebraOp acc = alg::Empty{};
  if (auto translated = translate_stages(query, acc, context); !translated) {
    return std::unexpected(std::move(translated.error()));
  }
  alg::AlgebraStatement statement;
  statement.root = std::move(acc);
  return statement;
}

}  // namespace zinq::algebra_lpg
