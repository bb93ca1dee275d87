// Update operations and branch statements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <zinq/parse_sparql/model/group_pattern.hpp>
#include <zinq/parse_sparql/model/query.hpp>
#include <zinq/parse_sparql/model/term.hpp>

namespace zinq::parse_sparql::model {

// INSERT DATA { ... } and DELETE DATA { ... }: the braced block lowered as a group pattern.
struct InsertDataOperation {
  GroupPattern data;
  TextSpan span;
};
struct DeleteDataOperation {
  GroupPattern data;
  TextSpan span;
};

// [WITH iri] DELETE { ... } INSERT { ... } [USING [NAMED] iri]* WHERE { ... } and its shorter
// forms. WITH names the graph that the templates and the WHERE clause default to; USING clauses
// give the WHERE clause its dataset.
struct ModifyOperation {
  std::optional<SpannedIri> with;
  std::optional<GroupPattern> delete_template;
  std::optional<GroupPattern> insert_template;
  std::vector<DatasetClause> using_clauses;
  std::optional<GroupPattern> where_clause;
  TextSpan span;
};

struct LoadOperation {
  SpannedIri source;
  std::optional<SpannedIri> into;
  bool silent = false;
  TextSpan span;
};

enum class GraphOperationKind : std::uint8_t { Clear, Drop, Create, Copy, Move, Add };

struct DefaultGraph {};
struct NamedGraphs {};
struct AllGraphs {};
using GraphTarget = std::variant<SpannedIri, DefaultGraph, NamedGraphs, AllGraphs>;

// CLEAR, DROP, CREATE: `graph` is the graph operated on. COPY, MOVE, ADD: `source` is the graph
// before TO and `graph` the one after it; `source` is present exactly for these three.
struct GraphManagementOperation {
  GraphOperationKind kind = GraphOperationKind::Clear;
  GraphTarget graph;
  std::optional<GraphTarget> source;
  bool silent = false;
  TextSpan span;
};

using UpdateOperation = std::variant<InsertDataOperation, DeleteDataOperation, ModifyOperation,
                                     LoadOperation, GraphManagementOperation>;

// The operations of one update text, joined by ";", in the order they run.
struct UpdateSequence {
  std::vector<UpdateOperation> operations;
  TextSpan span;
};

// Branch names are the strings as written, quotes removed and escapes decoded.
struct CreateBranchOperation {
  std::string name;
  std::optional<std::string> from;
  TextSpan span;
};
struct DropBranchOperation {
  std::string name;
  bool silent = false;
  TextSpan span;
};

using BranchOperation = std::variant<CreateBranchOperation, DropBranchOperation>;

}  // namespace zinq::parse_sparql::model
