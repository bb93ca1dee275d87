// SELECT queries (at the top and as sub-selects) and the solution modifiers.
#include "sparql_parser.hpp"

#include <utility>

namespace zinq::parse_sparql::detail {
namespace {

constexpr std::string_view kProjectionExpected = "variable or '*' after SELECT";

}  // namespace

// Builds a SelectQuery node whose children are the SELECT clause, the dataset clauses, the WHERE
// clause, the modifiers and a trailing VALUES block, in that order. A missing piece is recorded as
// an error and parsing goes on, so a node comes back even for faulty text.
SyntaxNode SparqlParser::parse_select_query() {
  Children query;
  Children clause;
  take(clause);  // SELECT
  collect_trivia(clause);
  if (at(Tk::Distinct) || at(Tk::Reduced)) bump_into(clause);
  collect_trivia(clause);
  if (at(Tk::OpStar)) {
    bump_into(clause);
  } else if (!at(Tk::Variable) && !at(Tk::OpLParen)) {
    record_expected(kProjectionExpected);
  } else {
    // Each round consumes at least the variable or the opening bracket, so the loop makes
    // progress. Trivia in front of an item goes into its SelectVar node.
    while (at(Tk::Variable) || at(Tk::OpLParen)) {
      Children item;
      collect_trivia(item);
      if (at(Tk::Variable)) {
        bump_into(item);
        clause.push_back(finish_node(K::SelectVar, std::move(item)));
        continue;
      }
      bump_into(item);  // (
      push_required(item, parse_expression(0), "expression");
      // A miss needs no early exit, because require stays silent when the last error stands at the
      // same token. In "(?a)" the missing AS is recorded at ")", the missing variable falls on
      // that same ")" and adds nothing, and the bracket is then taken.
      take_required(item, Tk::As);
      if (at(Tk::Variable)) {
        take(item);
      } else {
        require("variable");
      }
      take_required(item, Tk::OpRParen);
      clause.push_back(finish_node(K::SelectVar, std::move(item)));
    }
  }
  query.push_back(finish_node(K::SelectClause, std::move(clause)));

  parse_dataset_clauses(query);
  if (OptNode where = parse_where_clause()) {
    query.push_back(std::move(*where));
  } else if (!has_errors()) {
    // Reached only without an earlier error, since an earlier failure can itself be what hides the
    // WHERE.
    record_expected("WHERE clause or '{'");
  }
  parse_solution_modifiers(query);
  if (at(Tk::Values)) query.push_back(parse_values());
  return finish_node(K::SelectQuery, std::move(query));
}

namespace {

// What may start a condition of each modifier clause. Each condition is then a full expression.
constexpr bool starts_group_condition(Tk kind) {
  return kind == Tk::IriRef || kind == Tk::PrefixedName || kind == Tk::Variable ||
         kind == Tk::OpLParen;
}
constexpr bool starts_having_condition(Tk kind) {
  return kind == Tk::Variable || kind == Tk::OpBang || kind == Tk::OpLParen;
}
constexpr bool starts_order_condition(Tk kind) {
  return kind == Tk::Asc || kind == Tk::Desc || kind == Tk::Variable || kind == Tk::OpLParen;
}

}  // namespace

// Each clause is tested in a fixed order, so one that comes too late, such as HAVING after ORDER
// BY, matches no later test and stays unread for the caller.
void SparqlParser::parse_solution_modifiers(Children& into) {
  // The kind is empty at the end of input and after the nesting limit has stopped the parser, so
  // the condition loops end there too.
  const auto next_starts = [this](bool (*starts)(Tk)) {
    const std::optional<Tk> kind = peek_kind();
    return kind && starts(*kind);
  };
  // A clause keyword without a single condition would group, filter or order by nothing.
  const auto conditions = [&](Children& clause, bool (*starts)(Tk), std::string_view expected) {
    if (!next_starts(starts)) require(expected);
    while (next_starts(starts)) {
      collect_trivia(clause);
      push_child(clause, parse_expression(0));
    }
  };

  if (at(Tk::Group)) {
    Children clause;
    take(clause);
    collect_trivia(clause);
    if (at(Tk::By)) bump_into(clause);
    conditions(clause, starts_group_condition, "GROUP BY condition");
    into.push_back(finish_node(K::GroupClause, std::move(clause)));
  }
  if (at(Tk::Having)) {
    Children clause;
    take(clause);
    conditions(clause, starts_having_condition, "HAVING condition");
    into.push_back(finish_node(K::HavingClause, std::move(clause)));
  }
  if (at(Tk::Order)) {
    Children clause;
    take(clause);
    collect_trivia(clause);
    if (at(Tk::By)) bump_into(clause);
    // ORDER BY has its own loop because each condition is wrapped in an OrderCondition that keeps
    // a direction together with its expression.
    if (!next_starts(starts_order_condition)) require("ORDER BY condition");
    while (next_starts(starts_order_condition)) {
      Children condition;
      collect_trivia(condition);
      if (at(Tk::Asc) || at(Tk::Desc)) {
        bump_into(condition);
        collect_trivia(condition);
        // ASC and DESC take a bracketed expression; without one the direction would be lost.
        if (take_required(condition, Tk::OpLParen)) {
          push_required(condition, parse_expression(0), "expression");
          take_required(condition, Tk::OpRParen);
        }
      } else if (OptNode expression = parse_expression(0)) {
        condition.push_back(std::move(*expression));
      }
      clause.push_back(finish_node(K::OrderCondition, std::move(condition)));
    }
    into.push_back(finish_node(K::OrderClause, std::move(clause)));
  }
  // LIMIT and OFFSET, each at most once, in either order.
  bool limit_seen = false;
  bool offset_seen = false;
  // "LIMIT 5 OFFSET 10" uses both rounds. In "LIMIT 5 LIMIT 3" the second round finds limit_seen
  // set and no OFFSET, so it breaks and leaves the second LIMIT unread.
  for (int round = 0; round < 2; ++round) {
    K kind = K::LimitClause;
    if (!limit_seen && at(Tk::Limit)) {
      limit_seen = true;
    } else if (!offset_seen && at(Tk::Offset)) {
      offset_seen = true;
      kind = K::OffsetClause;
    } else {
      break;
    }
    Children clause;
    take(clause);
    collect_trivia(clause);
    if (at(Tk::Integer)) {
      bump_into(clause);
    } else {
      // A sign is a token of its own, so "LIMIT -1" fails here at the "-"; the clause is still
      // added, without a number.
      require("integer");
    }
    into.push_back(finish_node(kind, std::move(clause)));
  }
}

}  // namespace zinq::parse_sparql::detail
