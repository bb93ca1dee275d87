// The query forms: SELECT (also for sub-selects), CONSTRUCT, DESCRIBE and ASK, with the select
// clause, dataset clauses, WHERE clause, solution modifiers and VALUES blocks.
#include "lowering.hpp"

#include <algorithm>
#include <utility>

namespace zinq::parse_sparql::detail {
namespace {

// LIMIT and OFFSET: decimal digits after an optional "+"; anything else, or an overflow, leaves
// no value (the parser admits only integer tokens here).
std::optional<std::uint64_t> slice_value(const SyntaxNode& clause) {
  // A clause without an integer child gives no value, which the caller stores as an unset limit or
  // offset.
  const SyntaxNode* integer = first_child_of(clause, K::IntegerLiteral);
  if (integer == nullptr) return std::nullopt;
  std::string_view text = node_text(*integer);
  if (text.starts_with('+')) text.remove_prefix(1);
  // A lone "+" would otherwise skip the loop below and come back as 0, which for LIMIT means no
  // rows at all instead of no limit.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = std::uint64_t(c - '0');
    // The test runs before the multiplication because unsigned arithmetic would wrap silently.
    // With value 1844674407370955161, digit 5 passes and gives exactly UINT64_MAX, while digit 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// There are three outcomes: an error when the group fails to lower, a group when it succeeds, and
// a successful empty optional when the node holds no group. Callers must therefore test the inner
// optional as well as the Lowered result.
Lowered<std::optional<model::GroupPattern>> Lowering::lower_where_clause(const SyntaxNode& node) {
  const SyntaxNode* group = first_child_of(node, K::GroupGraphPattern);
  if (group == nullptr) return std::optional<model::GroupPattern>();
  auto lowered = lower_group_pattern(*group);
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  return std::optional<model::GroupPattern>(std::move(*lowered));
}

// The clause starts with an empty IRI that spans the whole node, so a node without an IRI child
// still yields a usable value and position. NAMED is looked up among the direct children and
// decides the flag.
Lowered<model::DatasetClause> Lowering::lower_dataset_clause(const SyntaxNode& node) {
  model::DatasetClause clause{model::FullIri{"", span_of(node)}, has_keyword(node, "NAMED"),
                              span_of(node)};
  for (const SyntaxNode* child : significant_children(node)) {
    if (!is_iri_kind(child->kind)) continue;
    auto iri = lower_iri(*child);
    if (!iri) return std::unexpected(std::move(iri.error()));
    clause.iri = std::move(*iri);
    // The first IRI settles the clause; later children are not looked at.
    break;
  }
  return clause;
}

// Collects the expressions that are direct children, in source order, and skips keywords and
// punctuation. HAVING uses it, so two conditions such as HAVING (?a > 1) (?b < 2) become two
// entries, not one joined expression. The first one that fails to lower ends the whole list.
Lowered<std::vector<model::SparqlExpression>> Lowering::lower_expression_list(
    const SyntaxNode& node) {
  std::vector<model::SparqlExpression> out;
  for (const SyntaxNode* child : significant_children(node)) {
    if (!is_expression_kind(child->kind)) continue;
    auto expression = lower_expression(*child);
    if (!expression) return std::unexpected(std::move(expression.error()));
    out.push_back(std::move(*expression));
  }
  return out;
}

// Makes one entry per OrderCondition, in source order, which is the order of sort priority. The
// direction stays unset when neither ASC nor DESC is written, so "ORDER BY ?x" and "ORDER BY
// ASC(?x)" remain distinguishable in the model.
Lowered<std::vector<model::OrderCondition>> Lowering::lower_order_clause(const SyntaxNode& node) {
  std::vector<model::OrderCondition> out;
  for (const SyntaxNode* condition : significant_children(node)) {
    if (condition->kind != K::OrderCondition) continue;
    std::optional<model::SparqlExpression> expression;
    std::optional<model::OrderDirection> direction;
    for (const SyntaxNode* child : significant_children(*condition)) {
      if (child->kind == K::Punctuation) continue;
      if (child->kind == K::Keyword) {
        if (keyword_is(*child, "DESC")) direction = model::OrderDirection::Descending;
        if (keyword_is(*child, "ASC")) direction = model::OrderDirection::Ascending;
        // Keywords must not reach lower_expression below, which is called for whatever is left
        // after punctuation and keywords.
        continue;
      }
      auto lowered = lower_expression(*child);
      if (!lowered) return std::unexpected(std::move(lowered.error()));
      expression = std::move(*lowered);
    }
    // A condition without an expression keeps its place as a variable with an empty name, spanning
    // the condition, so the list still has one entry per condition.
    if (!expression) expression = model::SpannedVariable{"", span_of(*condition)};
    out.push_back({std::move(*expression), direction, span_of(*condition)});
  }
  return out;
}

// Walks the query node's children again, independently of the caller's own loop, and picks out
// just the modifier clauses. Clauses that are absent leave their fields at the defaults. The
// having argument decides whether a HAVING clause is lowered; lower_select_query passes true.
Lowered<model::SolutionModifiers> Lowering::lower_modifiers(const SyntaxNode& node, bool having) {
  model::SolutionModifiers modifiers;
  for (const SyntaxNode* child : significant_children(node)) {
    switch (child->kind) {
      case K::GroupClause: {
        // group_by and group_by_names are parallel: entry i of one belongs to entry i of the
        // other. Both pushes come after every continue and error return, so a skipped key adds to
        // neither.
        for (const SyntaxNode* key : significant_children(*child)) {
          std::optional<std::string> name;
          const SyntaxNode* expression_node = key;
          if (key->kind == K::SelectVar) {
            // "(expression AS ?v)"
            expression_node = nullptr;
            for (const SyntaxNode* part : significant_children(*key)) {
              // A Variable also counts as an expression kind, so order decides the roles. In "(?x
              // AS ?v)" the first part, ?x, becomes the expression, and ?v then falls to the
              // second branch and becomes the name.
              if (expression_node == nullptr && is_expression_kind(part->kind)) {
                expression_node = part;
              } else if (part->kind == K::Variable) {
                name = lower_variable(*part).name;
              }
            }
            if (expression_node == nullptr) continue;
          } else if (!is_expression_kind(key->kind)) {
            continue;
          }
          auto expression = lower_expression(*expression_node);
          if (!expression) return std::unexpected(std::move(expression.error()));
          modifiers.group_by.push_back(std::move(*expression));
          modifiers.group_by_names.push_back(std::move(name));
        }
        // Names are kept only if at least one key has one. "GROUP BY ?a (?b + 1 AS ?c)" keeps two
        // entries, the first unset, while "GROUP BY ?a ?b" ends with an empty name list. Readers
        // must check for the empty list before indexing it by key.
        if (std::none_of(modifiers.group_by_names.begin(), modifiers.group_by_names.end(),
                         [](const auto& name) { return name.has_value(); })) {
          modifiers.group_by_names.clear();
        }
        break;
      }
      case K::HavingClause: {
        if (!having) break;
        auto list = lower_expression_list(*child);
        if (!list) return std::unexpected(std::move(list.error()));
        modifiers.having = std::move(*list);
        break;
      }
      case K::OrderClause: {
        auto order = lower_order_clause(*child);
        if (!order) return std::unexpected(std::move(order.error()));
        modifiers.order_by = std::move(*order);
        break;
      }
      case K::LimitClause:
        modifiers.limit = slice_value(*child);
        break;
      case K::OffsetClause:
        modifiers.offset = slice_value(*child);
        break;
      default:
        break;
    }
  }
  return modifiers;
}

// Builds the projection and the DISTINCT or REDUCED modifier in one pass. An unset projection
// stands for "*", which is different from a projection that is set but holds no items.
Lowered<model::SelectClause> Lowering::lower_select_clause(const SyntaxNode& node) {
  model::SelectClause clause{std::nullopt, std::nullopt, span_of(node)};
  bool star = false;
  std::vector<model::SelectItem> items;
  for (const SyntaxNode* child : significant_children(node)) {
    if (child->kind == K::Operator && node_text(*child) == "*") star = true;
    if (keyword_is(*child, "DISTINCT")) clause.modifier = model::SelectModifier::Distinct;
    if (keyword_is(*child, "REDUCED")) clause.modifier = model::SelectModifier::Reduced;
    if (child->kind != K::SelectVar) continue;
    const std::vector<const SyntaxNode*> parts = significant_children(*child);
    // The opening bracket tells "(expression AS ?v)" apart from a plain variable; both arrive as
    // SelectVar nodes.
    const bool bracketed = std::any_of(parts.begin(), parts.end(), [](const SyntaxNode* part) {
      return part->kind == K::Punctuation && node_text(*part) == "(";
    });
    if (!bracketed) {
      // An item with no parts still yields a variable with an empty name, so the number and order
      // of the items match the source.
      items.push_back(parts.empty() ? model::SpannedVariable{"", span_of(*child)}
                                    : lower_variable(*parts.front()));
      continue;
    }
    const SyntaxNode* expression_node = nullptr;
    const SyntaxNode* variable_node = nullptr;
    bool after_as = false;
    for (const SyntaxNode* part : parts) {
      if (keyword_is(*part, "AS")) after_as = true;
      // AS splits the item in two: the first expression before it is the value, the first variable
      // after it is the result name. Without after_as, "(?x AS ?y)" could not be told apart by
      // kind, since both sides are variables.
      if (expression_node == nullptr && !after_as && is_expression_kind(part->kind)) {
        expression_node = part;
      } else if (after_as && variable_node == nullptr && part->kind == K::Variable) {
        variable_node = part;
      }
    }
    // Without an expression there is nothing to compute, so the item turns into the same nameless
    // placeholder used for an empty SelectVar.
    if (expression_node == nullptr) {
      items.push_back(model::SpannedVariable{"", span_of(*child)});
      continue;
    }
    auto expression = lower_expression(*expression_node);
    if (!expression) return std::unexpected(std::move(expression.error()));
    // A missing result variable does not discard the expression; it gets an empty name and the
    // span of the whole item.
    model::SpannedVariable variable = variable_node != nullptr
                                          ? lower_variable(*variable_node)
                                          : model::SpannedVariable{"", span_of(*child)};
    items.push_back(
        model::ExpressionSelectItem{std::move(*expression), std::move(variable), span_of(*child)});
  }
  // With "*" present, collected items are dropped and the projection stays unset.
  if (!star) clause.projection = std::move(items);
  return clause;
}

// The step shared by SELECT, CONSTRUCT, DESCRIBE and ASK. Dataset clauses are appended to the
// caller's vector, and a WHERE clause is assigned to the caller's optional. Any other kind
// succeeds without effect, so callers can hand over children they do not handle themselves, such
// as keywords and modifier clauses.
Lowered<void> Lowering::lower_query_part(const SyntaxNode& child,
                                         std::vector<model::DatasetClause>& dataset,
                                         std::optional<model::GroupPattern>& where_clause) {
  if (child.kind == K::DatasetClause) {
    auto clause = lower_dataset_clause(child);
    if (!clause) return std::unexpected(std::move(clause.error()));
    dataset.push_back(std::move(*clause));
  } else if (child.kind == K::WhereClause) {
    auto where = lower_where_clause(child);
    if (!where) return std::unexpected(std::move(where.error()));
    where_clause = std::move(*where);
  }
  return {};
}

// One loop handles the select clause, dataset, WHERE and VALUES, and lower_modifiers then makes
// its own pass over the same node. As a result, an error in a VALUES block is reported ahead of
// one in ORDER BY, whatever their order in the text.
Lowered<model::SelectQuery> Lowering::lower_select_query(const SyntaxNode& node) {
  model::SelectQuery query;
  query.span = span_of(node);
  // Gives the select clause a position even if the node has no SelectClause child; a real clause
  // replaces the whole object, span included.
  query.select.span = span_of(node);
  std::optional<model::ValuesBlock> values;
  for (const SyntaxNode* child : significant_children(node)) {
    switch (child->kind) {
      case K::SelectClause: {
        auto clause = lower_select_clause(*child);
        if (!clause) return std::unexpected(std::move(clause.error()));
        query.select = std::move(*clause);
        break;
      }
      case K::ValuesPattern: {
        auto block = lower_values_block(*child);
        if (!block) return std::unexpected(std::move(block.error()));
        // The block is held back until the loop ends, because a WHERE clause met later would
        // overwrite where_clause and lose anything already added to it.
        values = std::move(*block);
        break;
      }
      default: {
        auto part = lower_query_part(*child, query.dataset, query.where_clause);
        if (!part) return std::unexpected(std::move(part.error()));
        break;
      }
    }
  }
  auto modifiers = lower_modifiers(node, true);
  if (!modifiers) return std::unexpected(std::move(modifiers.error()));
  query.modifiers = std::move(*modifiers);
  if (values) {
    // VALUES needs a group to live in, so a query without a WHERE clause gets an empty one. The
    // block goes in last, after the elements of the pattern itself.
    if (!query.where_clause) query.where_clause = model::GroupPattern{{}, span_of(node)};
    query.where_clause->elements.push_back({std::move(*values)});
  }
  return query;
}

Lowered<model::ConstructQuery> Lowering::lower_construct_query(const SyntaxNode& node) {
  model::ConstructQuery query;
  query.span = span_of(node);
  query.template_span = span_of(node);
  bool where_seen = false;
  bool template_seen = false;
  for (const SyntaxNode* child : significant_children(node)) {
    // The template is a GroupGraphPattern directly under the query node, while the query pattern
    // is wrapped in a WhereClause. A bare group counts as the template only until that WhereClause
    // has been seen.
    if (child->kind == K::GroupGraphPattern && !where_seen) {
      auto group = lower_group_pattern(*child);
      if (!group) return std::unexpected(std::move(group.error()));
      // The group parser accepts more than a template may contain, so the check has to pass before
      // the elements are taken. It also has to come before the move on the next step, which
      // empties them.
      auto checked = check_template(
          *group, {.graphs = false, .expected = "triples in a CONSTRUCT template"});
      if (!checked) return std::unexpected(std::move(checked.error()));
      query.construct_template = std::move(group->elements);
      query.template_span = group->span;
      template_seen = true;
    } else {
      where_seen = where_seen || child->kind == K::WhereClause;
      auto part = lower_query_part(*child, query.dataset, query.where_clause);
      if (!part) return std::unexpected(std::move(part.error()));
    }
  }
  if (!template_seen && query.where_clause) {
    // CONSTRUCT WHERE: the pattern, triples only, is also the template.
    auto checked = check_template(
        *query.where_clause,
        {.graphs = false, .expected = "triples in the pattern of CONSTRUCT WHERE"});
    if (!checked) return std::unexpected(std::move(checked.error()));
    // This is a copy, not a move, because where_clause still needs its elements to produce the
    // solutions that fill the template.
    query.construct_template = query.where_clause->elements;
    query.template_span = query.where_clause->span;
  }
  auto modifiers = lower_modifiers(node, false);
  if (!modifiers) return std::unexpected(std::move(modifiers.error()));
  query.modifiers = std::move(*modifiers);
  return query;
}

Lowered<model::DescribeQuery> Lowering::lower_describe_query(const SyntaxNode& node) {
  model::DescribeQuery query;
  query.span = span_of(node);
  std::vector<model::SparqlTerm> targets;
  for (const SyntaxNode* child : significant_children(node)) {
    // IRIs and variables are the targets of DESCRIBE; the remaining children go to
    // lower_query_part.
    if (child->kind == K::IriRef || child->kind == K::PrefixedName ||
        child->kind == K::Variable) {
      auto term = lower_term(*child);
      if (!term) return std::unexpected(std::move(term.error()));
      targets.push_back(std::move(*term));
    } else {
      auto part = lower_query_part(*child, query.dataset, query.where_clause);
      if (!part) return std::unexpected(std::move(part.error()));
    }
  }
  // The targets are set only when some were named, so "DESCRIBE *" leaves the field at its default
  // instead of storing an empty list.
  if (!targets.empty()) query.targets = std::move(targets);
  auto modifiers = lower_modifiers(node, false);
  if (!modifiers) return std::unexpected(std::move(modifiers.error()));
  query.modifiers = std::move(*modifiers);
  // Grouping keys are not part of the lowered DESCRIBE. They were lowered together with the other
  // modifiers, so an invalid key still fails the query. Both vectors are cleared together to keep
  // them parallel.
  query.modifiers.group_by.clear();
  query.modifiers.group_by_names.clear();
  return query;
}

// Takes just the dataset and WHERE clauses, through lower_query_part; other children leave the
// result unchanged.
Lowered<model::AskQuery> Lowering::lower_ask_query(const SyntaxNode& node) {
  model::AskQuery query;
  query.span = span_of(node);
  for (const SyntaxNode* child : significant_children(node)) {
    auto part = lower_query_part(*child, query.dataset, query.where_clause);
    if (!part) return std::unexpected(std::move(part.error()));
  }
  return query;
}

// Reads the variables as the column heads and each ValuesDataRow as one row, both in source order.
// For "VALUES (?a ?b) { (1 UNDEF) }" the result has two variables and one row holding 1 and an
// unset cell.
Lowered<model::ValuesBlock> Lowering::lower_values_block(const SyntaxNode& node) {
  model::ValuesBlock block;
  block.span = span_of(node);
  for (const SyntaxNode* child : significant_children(node)) {
    if (child->kind == K::Variable) {
      block.variables.push_back(lower_variable(*child));
      continue;
    }
    if (child->kind != K::ValuesDataRow) continue;
    std::vector<std::optional<model::SparqlTerm>> row;
    for (const SyntaxNode* value : significant_children(*child)) {
      if (keyword_is(*value, "UNDEF")) {
        // UNDEF has to take up a cell of its own; skipping it would shift the later values of the
        // row under the wrong variables.
        row.emplace_back();
      } else if (is_term_kind(value->kind)) {
        auto term = lower_term(*value);
        if (!term) return std::unexpected(std::move(term.error()));
        row.emplace_back(std::move(*term));
      }
    }
    block.rows.push_back(std::move(row));
  }
  return block;
}

}  // namespace zinq::parse_sparql::detail
