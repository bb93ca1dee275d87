// SparqlStatement: one parsed statement, the root of the statement model. Plain owned data:
// nothing refers back to the text or the syntax tree.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <zinq/parse_sparql/model/query.hpp>
#include <zinq/parse_sparql/model/term.hpp>
#include <zinq/parse_sparql/model/update.hpp>

namespace zinq::parse_sparql::model {

struct PrefixDeclaration {
  std::string prefix;  // without its colon; "" for the empty prefix
  std::string iri;     // without angle brackets
  TextSpan span;
};

// The pragmas in front of a statement.
struct BranchPragma {
  std::string name;
};
struct CommitPragma {};
struct CommitMessagePragma {
  std::string message;
};
struct CommitAuthorPragma {
  std::string author;
};
struct AsOfPragma {
  std::string point;
};
struct ExplainPragma {};

using PragmaKind = std::variant<BranchPragma, CommitPragma, CommitMessagePragma,
                                CommitAuthorPragma, AsOfPragma, ExplainPragma>;

struct Pragma {
  PragmaKind kind;
  TextSpan span;
};

struct BaseDeclaration {
  std::string iri;  // without angle brackets; not applied to anything in the model
  TextSpan span;
};

using StatementBody = std::variant<SelectQuery, ConstructQuery, DescribeQuery, AskQuery,
                                   UpdateSequence, BranchOperation>;

struct SparqlStatement {
  StatementBody body;
  std::vector<PrefixDeclaration> prefixes;  // in source order, duplicates kept
  std::vector<Pragma> pragmas;              // in source order
  std::optional<BaseDeclaration> base;      // the last BASE
  TextSpan span;
};

}  // namespace zinq::parse_sparql::model
