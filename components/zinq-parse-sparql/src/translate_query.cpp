// Translation of the statement, its prefixes and the query forms. A SELECT is stacked, from
// the pattern up: Extend (GROUP BY expressions), Group, Filter (HAVING), Extend (select
// expressions), Order, Project, Distinct or Reduced, Slice. Every aggregate of the select
// expressions, HAVING and ORDER BY is computed by the Group under a variable of its own, and
// ORDER BY sits below the projection so that it may use variables that are not projected.
#include "translation.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include <zinq/parse_sparql/translate.hpp>

namespace zinq::parse_sparql::detail {

namespace {

using algebra::AlgebraOp;
using algebra::Expression;

// What a grouped query's expressions see after the Group: aggregates and GROUP BY
// expressions are replaced by the variables the Group (or the Extend beneath it) binds.
class GroupedScope {
 public:
  explicit GroupedScope(Translator& translator) : translator_(translator) {}

  // select() seeds this list with the plain aggregates of the select items before any substitute()
  // call, and the whole list is moved into the Group afterwards. An aggregate found after that
  // move would be lost.
  std::vector<algebra::AggregateBinding> bindings;
  // Holds only the GROUP BY expressions that got a generated variable, each with that variable. It
  // has to be complete before the first substitute() call, or an expression that repeats a key
  // would be left as it was.
  std::vector<std::pair<Expression, std::string>> key_expressions;

  // Rewrites e in place from the outside in, and stops at the first node it replaces. With GROUP
  // BY (?x + 1), the expression (?x + 1) * 2 is no key itself, but its left operand is, so it
  // becomes the key's variable times 2. An aggregate's arguments are not descended into, because
  // they are evaluated beneath the Group, where the original variables still exist.
  void substitute(Expression& e) {
    // Keys are compared before the node is taken apart: once the children were rewritten, the
    // whole would no longer equal the key.
    for (const auto& [key, variable] : key_expressions) {
      if (e == key) {
        e = algebra::Leaf{algebra::PatternVariable{variable}};
        return;
      }
    }
    if (auto* aggregate = std::get_if<algebra::Aggregate>(&e)) {
      // The pointer aggregate points into e, so the aggregate must be moved out into bind() before
      // e is overwritten. The assignment does this, as its right side is evaluated first.
      e = algebra::Leaf{algebra::PatternVariable{bind(std::move(*aggregate))}};
      return;
    }
    // Nodes are visited by reference so that the children change in place. A node type without a
    // branch here is left untouched, so a new expression type with operands needs its own branch,
    // or aggregates inside it stay unreplaced.
    std::visit(
        [this](auto& node) {
          using T = std::remove_cvref_t<decltype(node)>;
          if constexpr (std::is_same_v<T, algebra::Binary>) {
            substitute(*node.left);
            substitute(*node.right);
          } else if constexpr (std::is_same_v<T, algebra::Unary>) {
            substitute(*node.operand);
          } else if constexpr (std::is_same_v<T, algebra::If>) {
            substitute(*node.condition);
            substitute(*node.then);
            substitute(*node.otherwise);
          } else if constexpr (std::is_same_v<T, algebra::Coalesce> ||
                               std::is_same_v<T, algebra::FunctionCall> ||
                               std::is_same_v<T, algebra::CustomFunction>) {
            for (auto& a : node.arguments) substitute(a);
          } else if constexpr (std::is_same_v<T, algebra::In> ||
                               std::is_same_v<T, algebra::NotIn>) {
            substitute(*node.operand);
            for (auto& a : node.list) substitute(a);
          }
          // EXISTS patterns are evaluated per solution and hold no aggregate of this query.
        },
        static_cast<Expression::variant&>(e));
  }

  // The variable of an equal aggregate bound before, or a fresh one.
  std::string bind(algebra::Aggregate aggregate) {
    // The search also finds aggregates that were bound to a select item's name. With SELECT
    // (COUNT(?x) AS ?n) and HAVING (COUNT(?x) > 1), the condition becomes ?n > 1 and the Group
    // computes the count once.
    for (const auto& b : bindings) {
      if (b.aggregate == aggregate) return b.variable;
    }
    std::string variable = translator_.fresh_variable("agg");
    bindings.push_back(algebra::AggregateBinding{variable, std::move(aggregate)});
    return variable;
  }

 private:
  Translator& translator_;
};

// Flattens the template's triples blocks into one list, in order. The elements bring no position
// that is used here, so an element of another kind is reported at offset, the start of the whole
// template.
Translated<std::vector<algebra::TripleTemplate>> construct_template(
    const Translator& translator, const std::vector<model::PatternElement>& elements,
    std::uint64_t offset) {
  std::vector<algebra::TripleTemplate> out;
  for (const auto& element : elements) {
    const auto* triples = std::get_if<model::TriplesElement>(&element.value);
    if (triples == nullptr) {
      return std::unexpected(
          translation_error(offset, "pattern in a CONSTRUCT template", "triples"));
    }
    // Blank nodes stay blank nodes here. As a variable, _:x would become one named ".b_x" and be
    // looked up in the solution instead of standing for a node to create. No graph is passed, so
    // dropping the graph of each result below loses nothing.
    auto quads = translator.triples(triples->triples, BlankNodes::AsBlankNodes, std::nullopt);
    if (!quads) return std::unexpected(std::move(quads.error()));
    for (auto& q : *quads) {
      out.push_back(
          algebra::TripleTemplate{std::move(q.subject), std::move(q.predicate), std::move(q.object)});
    }
  }
  return out;
}

}  // namespace

// Adds a Slice only if OFFSET or LIMIT is given. LIMIT 10 alone gives a start of 0 and a limit of
// 10; OFFSET 5 alone gives a start of 5 and passes on the absent limit.
AlgebraOp slice(AlgebraOp input, const model::SolutionModifiers& modifiers) {
  if (modifiers.offset) return algebra::Slice{std::move(input), *modifiers.offset, modifiers.limit};
  if (modifiers.limit) return algebra::Slice{std::move(input), 0, modifiers.limit};
  return input;
}

Translated<std::optional<algebra::DatasetGraphs>> Translator::dataset(
    const std::vector<model::DatasetClause>& clauses) const {
  // No clauses gives an absent dataset, which differs from a present one with empty lists: FROM
  // NAMED alone yields a present dataset whose default_graphs is empty.
  if (clauses.empty()) return std::optional<algebra::DatasetGraphs>{};
  algebra::DatasetGraphs out;
  for (const auto& clause : clauses) {
    auto iri = resolve_iri_ref(clause.iri);
    if (!iri) return std::unexpected(std::move(iri.error()));
    (clause.named ? out.named_graphs : out.default_graphs).push_back(std::move(*iri));
  }
  return std::optional<algebra::DatasetGraphs>{std::move(out)};
}

// Shared by construct() and describe(). The Slice goes around the Order, so LIMIT cuts the sorted
// solutions and not an arbitrary part of them.
Translated<AlgebraOp> Translator::modifiers_beneath(AlgebraOp pattern,
                                                    const model::SolutionModifiers& modifiers) {
  if (!modifiers.order_by.empty()) {
    std::vector<algebra::OrderCondition> conditions;
    for (const auto& condition : modifiers.order_by) {
      auto e = expression(condition.expression);
      if (!e) return std::unexpected(std::move(e.error()));
      // The flag is true for ascending, so a condition with no direction written sorts upwards as
      // long as the model does not mark it Descending.
      conditions.push_back(algebra::OrderCondition{
          std::move(*e), condition.direction != model::OrderDirection::Descending});
    }
    pattern = algebra::Order{std::move(pattern), std::move(conditions)};
  }
  return slice(std::move(pattern), modifiers);
}

// Works in two phases. First all expressions are translated and the scope collects keys and
// aggregates; then the operators are stacked. The Group can only be built once HAVING, the select
// items and ORDER BY have been searched, since each of them may add a binding. The first error
// ends the translation.
Translated<AlgebraOp> Translator::select(const model::SelectQuery& query) {
  AlgebraOp op = algebra::Empty{};
  if (query.where_clause) {
    auto where = group(*query.where_clause);
    if (!where) return where;
    op = std::move(*where);
  }
  const auto& modifiers = query.modifiers;
  GroupedScope scope(*this);

  // Select items: each expression translated once; a plain aggregate item is computed by the
  // Group straight into the item's variable.
  struct Item {
    std::string variable;
    std::optional<Expression> expression;  // absent for a plain variable or a bound aggregate
  };
  std::vector<Item> items;
  // Without a projection list items stays empty, and further down no Project is stacked, so the
  // variables pass through unrestricted.
  if (query.select.projection) {
    for (const auto& item : *query.select.projection) {
      if (const auto* v = std::get_if<model::SpannedVariable>(&item)) {
        items.push_back(Item{v->name, std::nullopt});
        continue;
      }
      const auto& with_expression = std::get<model::ExpressionSelectItem>(item);
      auto e = expression(*with_expression.expression);
      if (!e) return std::unexpected(std::move(e.error()));
      // This applies only when the aggregate is the whole expression. (COUNT(?x) + 1 AS ?n) keeps
      // its expression, and substitute() later swaps the inner COUNT for a variable.
      if (auto* aggregate = std::get_if<algebra::Aggregate>(&*e)) {
        // Pushed directly and not through bind(), because the result must carry the item's own
        // name. Two items with equal aggregates therefore get one binding each, and later lookups
        // find the first.
        scope.bindings.push_back(
            algebra::AggregateBinding{with_expression.variable.name, std::move(*aggregate)});
        items.push_back(Item{with_expression.variable.name, std::nullopt});
      } else {
        items.push_back(Item{with_expression.variable.name, std::move(*e)});
      }
    }
  }

  // GROUP BY: a variable groups as it is; any other expression is bound to a variable first.
  // "(expression AS ?v)" binds the key to ?v itself.
  std::vector<algebra::TermPattern> keys;
  for (std::size_t k = 0; k < modifiers.group_by.size(); ++k) {
    const auto& key = modifiers.group_by[k];
    auto e = expression(key);
    if (!e) return std::unexpected(std::move(e.error()));
    // group_by_names runs parallel to group_by but may be shorter, hence the bounds check before
    // the lookup.
    if (k < modifiers.group_by_names.size() && modifiers.group_by_names[k]) {
      // stack_operator() is asked before each Extend is added, and a refusal ends the translation
      // while op is still intact.
      auto stacked = stack_operator(query.span.start);
      if (!stacked) return std::unexpected(std::move(stacked.error()));
      const std::string& variable = *modifiers.group_by_names[k];
      op = algebra::Extend{std::move(op), variable, *e};
      keys.push_back(algebra::PatternVariable{variable});
      continue;
    }
    // A bare variable needs no Extend. A constant is a Leaf too, but falls through and is bound
    // like any other expression.
    if (const auto* leaf = std::get_if<algebra::Leaf>(&*e)) {
      if (std::holds_alternative<algebra::PatternVariable>(leaf->term)) {
        keys.push_back(leaf->term);
        continue;
      }
    }
    auto stacked = stack_operator(query.span.start);
    if (!stacked) return std::unexpected(std::move(stacked.error()));
    // The Group takes terms as keys, so the expression is computed beneath it. GROUP BY (STR(?x))
    // extends each solution with a fresh variable holding STR(?x) and groups by that variable; a
    // later STR(?x) in the select list then reads it.
    std::string variable = fresh_variable("key");
    op = algebra::Extend{std::move(op), variable, *e};
    // The Extend above took a copy of the expression, so it can be moved here. Swapping the two
    // statements would give the Extend a moved-from value.
    scope.key_expressions.emplace_back(std::move(*e), variable);
    keys.push_back(algebra::PatternVariable{std::move(variable)});
  }

  std::vector<Expression> having;
  for (const auto& condition : modifiers.having) {
    auto e = expression(condition);
    if (!e) return std::unexpected(std::move(e.error()));
    scope.substitute(*e);
    having.push_back(std::move(*e));
  }
  // The select items were translated before GROUP BY was read, so their substitution waits until
  // key_expressions is filled.
  for (auto& item : items) {
    if (item.expression) scope.substitute(*item.expression);
  }
  // An aggregate found only here, as in ORDER BY COUNT(?y), gets a generated variable. The
  // projection above the Order removes it again.
  std::vector<algebra::OrderCondition> order;
  for (const auto& condition : modifiers.order_by) {
    auto e = expression(condition.expression);
    if (!e) return std::unexpected(std::move(e.error()));
    scope.substitute(*e);
    order.push_back(algebra::OrderCondition{
        std::move(*e), condition.direction != model::OrderDirection::Descending});
  }

  // One call is made per HAVING condition and per select item, before any of them is stacked.
  // Plain variables count too although they add no Extend, so 2 conditions and 3 items make 5
  // calls.
  for (std::size_t i = 0; i < having.size() + items.size(); ++i) {
    auto stacked = stack_operator(query.span.start);
    if (!stacked) return std::unexpected(std::move(stacked.error()));
  }
  // Aggregates without GROUP BY still need a Group: SELECT (COUNT(?x) AS ?n) gives one with no
  // keys, which takes all solutions as a single group.
  if (!keys.empty() || !scope.bindings.empty()) {
    op = algebra::Group{std::move(op), std::move(keys), std::move(scope.bindings)};
  }
  // Each condition becomes a Filter of its own, so a group must pass all of them.
  for (auto& condition : having) op = algebra::Filter{std::move(op), std::move(condition)};
  // The Extends follow the order of the select list, so a later item can use an earlier name, as
  // in (?a + 1 AS ?b) (?b * 2 AS ?c). The name is copied because the projection below still needs
  // it.
  for (auto& item : items) {
    if (item.expression) op = algebra::Extend{std::move(op), item.variable, std::move(*item.expression)};
  }
  if (!order.empty()) op = algebra::Order{std::move(op), std::move(order)};
  if (query.select.projection) {
    std::vector<std::string> variables;
    variables.reserve(items.size());
    for (auto& item : items) variables.push_back(std::move(item.variable));
    op = algebra::Project{std::move(op), std::move(variables)};
  }
  // Being above the Project, this compares only the projected variables. The Slice comes last, so
  // LIMIT counts the rows that remain after duplicates are removed.
  if (query.select.modifier == model::SelectModifier::Distinct) {
    op = algebra::Distinct{std::move(op)};
  } else if (query.select.modifier == model::SelectModifier::Reduced) {
    op = algebra::Reduced{std::move(op)};
  }
  return slice(std::move(op), modifiers);
}

// The template is translated before the pattern, so if both have errors, the template's is
// reported.
Translated<AlgebraOp> Translator::construct(const model::ConstructQuery& query) {
  auto templates = construct_template(*this, query.construct_template, query.template_span.start);
  if (!templates) return std::unexpected(std::move(templates.error()));
  AlgebraOp op = algebra::Empty{};
  if (query.where_clause) {
    auto where = group(*query.where_clause);
    if (!where) return where;
    op = std::move(*where);
  }
  // The query pipeline reads the templates at the root: ORDER BY and LIMIT go beneath.
  auto modified = modifiers_beneath(std::move(op), query.modifiers);
  if (!modified) return modified;
  return algebra::Construct{std::move(*modified), std::move(*templates)};
}

Translated<AlgebraOp> Translator::describe(const model::DescribeQuery& query) {
  std::vector<algebra::TermPattern> targets;
  // With no target list, targets stays empty and Describe has only the pattern beneath it to go
  // by.
  if (query.targets) {
    for (const auto& target : *query.targets) {
      auto t = term(target, BlankNodes::AsVariables);
      if (!t) return std::unexpected(std::move(t.error()));
      targets.push_back(std::move(*t));
    }
  }
  AlgebraOp op = algebra::Empty{};
  if (query.where_clause) {
    auto where = group(*query.where_clause);
    if (!where) return where;
    op = std::move(*where);
  }
  auto modified = modifiers_beneath(std::move(op), query.modifiers);
  if (!modified) return modified;
  return algebra::Describe{std::move(*modified), std::move(targets)};
}

Translated<AlgebraOp> Translator::ask(const model::AskQuery& query) {
  AlgebraOp op = algebra::Empty{};
  if (query.where_clause) {
    auto where = group(*query.where_clause);
    if (!where) return where;
    op = std::move(*where);
  }
  return algebra::Ask{std::move(op)};
}

}  // namespace zinq::parse_sparql::detail

namespace zinq::parse_sparql {

// The order of the steps matters: the base is needed to resolve the prefixes, and both are needed
// before the Translator can translate the body. The first error is returned and no partial
// statement comes out.
std::expected<algebra::AlgebraStatement, tokenizer::ParseError> translate_sparql_statement(
    const model::SparqlStatement& statement,
    const std::vector<algebra::PrefixMapping>& caller_prefixes) {
  using detail::Translator;
  std::optional<iri::Iri> base;
  if (statement.base) {
    // There is no earlier base to resolve against, so this IRI must parse by itself.
    auto resolved = Translator::resolve_iri_text(statement.base->iri);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    base = std::move(*resolved);
  }
  std::vector<algebra::PrefixMapping> prefixes;
  prefixes.reserve(statement.prefixes.size() + caller_prefixes.size());
  for (const auto& declaration : statement.prefixes) {
    // A relative namespace is resolved here, once, so prefixed names can later be expanded by
    // plain concatenation.
    auto resolved = Translator::resolve_against(base, declaration.iri);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    prefixes.push_back(algebra::PrefixMapping{declaration.prefix, std::move(*resolved)});
  }
  for (const auto& mapping : caller_prefixes) {
    // The statement's own declarations win: if it declares ex:, the caller's ex: is skipped. Among
    // the caller's mappings, the first of a repeated prefix is kept.
    const bool known = std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& m) {
      return m.prefix == mapping.prefix;
    });
    if (!known) prefixes.push_back(mapping);
  }

  // The prefixes are moved in and taken back at the end, while base is copied because the result
  // needs it too.
  Translator translator(std::move(prefixes), base);
  std::optional<algebra::DatasetGraphs> dataset;
  std::vector<algebra::AlgebraOp> operations;
  const auto query_dataset = [&](const std::vector<model::DatasetClause>& clauses)
      -> detail::Translated<void> {
    auto graphs = translator.dataset(clauses);
    if (!graphs) return std::unexpected(std::move(graphs.error()));
    dataset = std::move(*graphs);
    return {};
  };
  const auto& body = statement.body;
  // Starts as success, so the update and branch bodies, which have no dataset clauses to translate
  // here, pass the check after the chain.
  detail::Translated<void> done;
  if (const auto* q = std::get_if<model::SelectQuery>(&body)) {
    done = query_dataset(q->dataset);
    if (done) {
      auto root = translator.select(*q);
      if (!root) return std::unexpected(std::move(root.error()));
      operations.push_back(std::move(*root));
    }
  } else if (const auto* c = std::get_if<model::ConstructQuery>(&body)) {
    done = query_dataset(c->dataset);
    if (done) {
      auto root = translator.construct(*c);
      if (!root) return std::unexpected(std::move(root.error()));
      operations.push_back(std::move(*root));
    }
  } else if (const auto* d = std::get_if<model::DescribeQuery>(&body)) {
    done = query_dataset(d->dataset);
    if (done) {
      auto root = translator.describe(*d);
      if (!root) return std::unexpected(std::move(root.error()));
      operations.push_back(std::move(*root));
    }
  } else if (const auto* a = std::get_if<model::AskQuery>(&body)) {
    done = query_dataset(a->dataset);
    if (done) {
      auto root = translator.ask(*a);
      if (!root) return std::unexpected(std::move(root.error()));
      operations.push_back(std::move(*root));
    }
  } else if (const auto* u = std::get_if<model::UpdateSequence>(&body)) {
    // The operations share one Translator, and an error in any of them rejects the whole sequence.
    for (const auto& operation : u->operations) {
      auto root = translator.update(operation);
      if (!root) return std::unexpected(std::move(root.error()));
      operations.push_back(std::move(*root));
    }
    // An update of no operations changes nothing.
    if (operations.empty()) operations.emplace_back(algebra::InsertData{});
  } else {
    // The last alternative is taken with std::get, so a new kind of body without a branch above
    // would throw std::bad_variant_access here.
    operations.push_back(Translator::branch(std::get<model::BranchOperation>(body)));
  }
  // This check must come before operations.front(): when the dataset fails, nothing has been
  // pushed. On every other path the list holds at least one operation.
  if (!done) return std::unexpected(std::move(done.error()));

  algebra::AlgebraStatement out{std::move(translator).take_prefixes(), std::move(base),
                                std::move(dataset), std::move(operations.front()), {}};
  // The first operation is the statement's root and the rest keep their order: of three updates,
  // numbers 1 and 2 land here.
  for (std::size_t i = 1; i < operations.size(); ++i) {
    out.following_operations.push_back(std::move(operations[i]));
  }
  return out;
}

}  // namespace zinq::parse_sparql
