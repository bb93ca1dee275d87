// SPARQL Update operations (INSERT DATA, DELETE DATA, DELETE/INSERT ... WHERE with WITH and
// USING, LOAD, CLEAR, DROP, CREATE, COPY, MOVE, ADD) and the branch statements CREATE BRANCH and
// DROP BRANCH.
//
// Every part that decides what an operation touches is required: a graph operation without its
// target, a GRAPH without its IRI, and a COPY, MOVE or ADD without TO are errors, so that no
// typo falls back to the default graph.
#include "sparql_parser.hpp"

#include <utility>

namespace zinq::parse_sparql::detail {
namespace {

constexpr std::string_view kGraphTargetExpected = "GRAPH, DEFAULT, NAMED or ALL";
constexpr std::string_view kGraphRefExpected = "IRI, GRAPH or DEFAULT";

}  // namespace

bool SparqlParser::at_update_operation() const {
  const std::optional<Tk> kind = peek_kind();
  if (!kind) return false;
  switch (*kind) {
    case Tk::Insert:
    case Tk::Delete:
    case Tk::With:
    case Tk::Load:
    case Tk::Clear:
    case Tk::Drop:
    case Tk::Create:
    case Tk::Copy:
    case Tk::Move:
    case Tk::Add:
      return true;
    default:
      return false;
  }
}

SyntaxNode SparqlParser::parse_update_operation() {
  switch (*peek_kind()) {
    case Tk::Insert:
    case Tk::Delete:
      return parse_insert_delete();
    case Tk::With:
      return parse_with_modify();
    case Tk::Load:
      return parse_load();
    case Tk::Clear:
      return parse_graph_management(K::ClearUpdate);
    case Tk::Drop:
      return parse_graph_management(K::DropUpdate);
    case Tk::Create:
      return parse_graph_management(K::CreateUpdate);
    case Tk::Copy:
      return parse_copy_move_add(K::CopyUpdate);
    case Tk::Move:
      return parse_copy_move_add(K::MoveUpdate);
    default:
      return parse_copy_move_add(K::AddUpdate);
  }
}

bool SparqlParser::at_branch_statement() const {
  const std::optional<Tk> kind = peek_kind();
  if (kind == Tk::Create) return peek_second_kind() == Tk::Branch;
  if (kind != Tk::Drop) return false;
  const std::optional<Tk> second = peek_second_kind();
  if (second == Tk::Branch) return true;
  // DROP SILENT BRANCH: one token further.
  if (second != Tk::Silent) return false;
  const std::size_t silent = next_significant_[next_index() + 1];
  const std::size_t third = next_significant_[silent + 1];
  return third < tokens_.size() && tokens_[third].kind == Tk::Branch;
}

SyntaxNode SparqlParser::parse_insert_delete() {
  Children children;
  const bool insert = at(Tk::Insert);
  take(children);  // INSERT or DELETE
  collect_trivia(children);
  if (at(Tk::Data)) {
    bump_into(children);
    push_child(children, parse_group_graph_pattern());
    return finish_node(insert ? K::InsertData : K::DeleteData, std::move(children));
  }
  if (!insert && at(Tk::Where)) {
    // DELETE WHERE { ... }: the pattern is the delete template as well.
    take(children);
    push_child(children, parse_group_graph_pattern());
    return finish_node(K::Modify, std::move(children));
  }
  push_child(children, parse_group_graph_pattern());
  if (!insert && at(Tk::Insert)) {
    take(children);
    push_child(children, parse_group_graph_pattern());
  }
  parse_modify_tail(children);
  return finish_node(K::Modify, std::move(children));
}

SyntaxNode SparqlParser::parse_with_modify() {
  Children children;
  take(children);  // WITH
  push_required(children, parse_iri(), "IRI");
  bool template_written = false;
  for (const Tk keyword : {Tk::Delete, Tk::Insert}) {
    if (!at(keyword)) continue;
    take(children);
    push_child(children, parse_group_graph_pattern());
    template_written = true;
  }
  if (!template_written) require("'DELETE' or 'INSERT'");
  parse_modify_tail(children);
  return finish_node(K::Modify, std::move(children));
}

void SparqlParser::parse_modify_tail(Children& modify) {
  // USING and USING NAMED: the dataset of the WHERE clause, as dataset clauses.
  while (at(Tk::Using)) {
    Children clause;
    take(clause);  // USING
    if (at(Tk::Named)) take(clause);
    push_required(clause, parse_iri(), "IRI");
    modify.push_back(finish_node(K::DatasetClause, std::move(clause)));
  }
  if (OptNode where = parse_where_clause()) {
    modify.push_back(std::move(*where));
  } else {
    require("'WHERE'");
  }
}

SyntaxNode SparqlParser::parse_load() {
  Children children;
  take(children);  // LOAD
  if (at(Tk::Silent)) take(children);
  push_required(children, parse_iri(), "IRI");
  if (at(Tk::Into)) {
    take(children);
    if (at(Tk::Graph)) take(children);
    push_required(children, parse_iri(), "IRI");
  }
  return finish_node(K::LoadUpdate, std::move(children));
}

SyntaxNode SparqlParser::parse_graph_management(SparqlSyntaxKind kind) {
  Children children;
  take(children);  // CLEAR, DROP or CREATE
  if (at(Tk::Silent)) take(children);
  if (at(Tk::Graph)) {
    take(children);
    push_required(children, parse_iri(), "IRI");
  } else if (at(Tk::Default) || at(Tk::Named) || at(Tk::All)) {
    take(children);
  } else {
    require(kGraphTargetExpected);
  }
  return finish_node(kind, std::move(children));
}

SyntaxNode SparqlParser::parse_copy_move_add(SparqlSyntaxKind kind) {
  Children children;
  take(children);  // COPY, MOVE or ADD
  if (at(Tk::Silent)) take(children);
  parse_graph_or_default(children);
  if (take_required(children, Tk::To)) parse_graph_or_default(children);
  return finish_node(kind, std::move(children));
}

void SparqlParser::parse_graph_or_default(Children& into) {
  if (at(Tk::Default)) {
    take(into);
    return;
  }
  if (at(Tk::Graph)) {
    take(into);
    push_required(into, parse_iri(), "IRI");
    return;
  }
  push_required(into, parse_iri(), kGraphRefExpected);
}

SyntaxNode SparqlParser::parse_branch_statement() {
  Children children;
  const bool create = at(Tk::Create);
  take(children);  // CREATE or DROP
  if (!create && at(Tk::Silent)) take(children);
  take(children);  // BRANCH, already seen
  const auto take_name = [&] {
    const std::optional<Tk> next = peek_kind();
    if (next && is_short_string(*next)) {
      take(children);
    } else {
      require("branch name");
    }
  };
  take_name();
  if (create && at(Tk::From)) {
    take(children);
    take_name();
  }
  return finish_node(create ? K::CreateBranch : K::DropBranch, std::move(children));
}

}  // namespace zinq::parse_sparql::detail
