// Our translation against an outside oracle: tests/data/sparqlalgebrajs_shapes.txt holds, per
// query, the operator shape that the npm package sparqlalgebrajs gives it, as written by
// scripts/sparqlalgebrajs_shapes.js (run by hand; no network here). Our algebra, normalised
// the same way (see that script), must have the same shape.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/parse_sparql/translate.hpp>

namespace zinq::parse_sparql {
namespace {

using namespace algebra;

// Declared ahead because join_shape and shape call each other.
std::string shape(const AlgebraOp& op);

std::string list(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? "," : "") + parts[i];
  return out;
}

// Flattens nested binary joins depth first, left before right, so Join(Join(A,B),C) and
// Join(A,Join(B,C)) both give A, B, C and the way joins nest does not affect the comparison. The
// pointers refer into the caller's tree, which must outlive them.
void join_operands(const AlgebraOp& op, std::vector<const AlgebraOp*>& out) {
  if (const auto* join = std::get_if<Join>(&op)) {
    join_operands(*join->left, out);
    join_operands(*join->right, out);
  } else {
    out.push_back(&op);
  }
}

// Branches may themselves be unions, so they are flattened in order too. Unlike join operands,
// empty branches stay and print as "empty".
void union_operands(const AlgebraOp& op, std::vector<const AlgebraOp*>& out) {
  if (const auto* u = std::get_if<Union>(&op)) {
    for (const auto& branch : u->branches) union_operands(branch, out);
  } else {
    out.push_back(&op);
  }
}

// Runs of neighbouring Bgps are summed into one count, since only the number of patterns matters:
// Join(Bgp of 2, Join(Bgp of 1, Path)) gives "join(bgp3,path)". No operand is itself a Join after
// flattening, so the call back into shape always goes further down the tree.
std::string join_shape(const AlgebraOp& op) {
  std::vector<const AlgebraOp*> operands;
  join_operands(op, operands);
  std::vector<std::string> parts;
  std::size_t patterns = 0;
  for (const AlgebraOp* operand : operands) {
    if (const auto* bgp = std::get_if<Bgp>(operand)) {
      patterns += bgp->patterns.size();
      continue;
    }
    // Skipped before the pending count is written out, so an Empty between two Bgps does not split
    // their run.
    if (std::holds_alternative<Empty>(*operand)) continue;
    // Any other operand ends the run; the count goes out first to keep operand order, and a zero
    // count adds no part.
    if (patterns > 0) parts.push_back("bgp" + std::to_string(patterns));
    patterns = 0;
    parts.push_back(shape(*operand));
  }
  // A run that reaches the last operand has nothing after it to write it out.
  if (patterns > 0) parts.push_back("bgp" + std::to_string(patterns));
  // A join of nothing but Empty and pattern-less Bgps collapses to "empty", and a single remaining
  // part loses its join wrapper.
  if (parts.empty()) return "empty";
  return parts.size() == 1 ? parts[0] : "join(" + list(parts) + ")";
}

std::string variables(const std::vector<std::string>& names) { return list(names); }

std::string shape(const AlgebraOp& op) {
  if (const auto* bgp = std::get_if<Bgp>(&op)) {
    return bgp->patterns.empty() ? "empty" : "bgp" + std::to_string(bgp->patterns.size());
  }
  if (std::holds_alternative<Empty>(op)) return "empty";
  if (std::holds_alternative<Path>(op)) return "path";
  if (std::holds_alternative<Values>(op)) return "values";
  if (std::holds_alternative<Join>(op)) return join_shape(op);
  if (std::holds_alternative<Union>(op)) {
    std::vector<const AlgebraOp*> operands;
    union_operands(op, operands);
    std::vector<std::string> parts;
    for (const AlgebraOp* operand : operands) parts.push_back(shape(*operand));
    return "union(" + list(parts) + ")";
  }
  if (const auto* lj = std::get_if<LeftJoin>(&op)) {
    // The plus sign records only that an expression is present, not what it says.
    return std::string("leftjoin") + (lj->expression ? "+" : "") + "(" + shape(*lj->left) + "," +
           shape(*lj->right) + ")";
  }
  if (const auto* m = std::get_if<Minus>(&op)) {
    return "minus(" + shape(*m->left) + "," + shape(*m->right) + ")";
  }
  if (const auto* g = std::get_if<Graph>(&op)) return "graph(" + shape(*g->input) + ")";
  if (const auto* f = std::get_if<Filter>(&op)) {
    // Stacked filters count as one, so Filter(Filter(X)) gives "filter(X)".
    const AlgebraOp* inner = &*f->input;
    while (const auto* next = std::get_if<Filter>(inner)) inner = &*next->input;
    return "filter(" + shape(*inner) + ")";
  }
  if (const auto* e = std::get_if<Extend>(&op)) {
    return "extend[" + e->variable + "](" + shape(*e->input) + ")";
  }
  if (const auto* p = std::get_if<Project>(&op)) {
    return "project[" + variables(p->variables) + "](" + shape(*p->input) + ")";
  }
  if (const auto* d = std::get_if<Distinct>(&op)) return "distinct(" + shape(*d->input) + ")";
  if (const auto* r = std::get_if<Reduced>(&op)) return "reduced(" + shape(*r->input) + ")";
  if (const auto* o = std::get_if<Order>(&op)) return "orderby(" + shape(*o->input) + ")";
  if (const auto* a = std::get_if<Ask>(&op)) return "ask(" + shape(*a->input) + ")";
  if (const auto* s = std::get_if<Slice>(&op)) {
    // A missing limit leaves its place blank: offset 5 alone prints as "slice[5,]".
    return "slice[" + std::to_string(s->offset) + "," +
           (s->limit ? std::to_string(*s->limit) : std::string()) + "](" + shape(*s->input) + ")";
  }
  if (const auto* g = std::get_if<Group>(&op)) {
    std::vector<std::string> keys;
    for (const auto& key : g->keys) {
      // A key that is not a plain variable keeps its position as "?".
      const auto* v = std::get_if<PatternVariable>(&key);
      keys.push_back(v != nullptr ? v->name : "?");
    }
    return "group[" + list(keys) + "](" + shape(*g->input) + ")";
  }
  // Operators not handled above print their kind alone, without their inputs.
  return std::string(kind_name(op));
}

TEST(TranslateShapes, MatchSparqlalgebrajs) {
  const std::filesystem::path file =
      std::filesystem::path(ZINQ_TEST_DATA_DIR) / "sparqlalgebrajs_shapes.txt";
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  std::size_t compared = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const std::size_t tab = line.find('\t');
    // A malformed line stops the test here, while a shape mismatch below is recorded and the loop
    // goes on.
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string query = line.substr(0, tab);
    const std::string expected = line.substr(tab + 1);
    auto statement = parse_sparql(query);
    ASSERT_TRUE(statement) << query << ": " << (statement ? "" : statement.error());
    auto translated = translate_sparql_statement(*statement, {});
    ASSERT_TRUE(translated) << query;
    EXPECT_EQ(shape(translated->root), expected) << query;
    ++compared;
  }
  // Without this, a file with no queries would pass.
  EXPECT_GT(compared, 0u);
}

}  // namespace
}  // namespace zinq::parse_sparql
