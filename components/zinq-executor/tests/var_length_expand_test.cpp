// Variable-length walks against a plain breadth-first search over the same small graphs, held
// in memory by the test: random graphs with cycles, self loops, properties and labels (which a
// walk never follows), every direction, type lists and bounds, bound and unbound ends.
#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builders.hpp"
#include "store_fixture.hpp"

namespace zinq::executor {
namespace {

using algebra::AlgebraOp;
using algebra::ExpandDirection;
using algebra::VarLengthExpand;
using testing::iri_term;
using testing::ReadMode;
using testing::run_sync;
using testing::TestStore;

// As an upper bound this keeps `depth <= max` true at every depth, so an unbounded search in the
// model ends by running out of new nodes.
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();
// Indexed by `Edge::predicate` and by the numbers in the type lists. Literal properties are
// written with `:p` too, so a walk over type `p` has to tell them from relationships.
const char* const kPredicates[] = {"p", "q", "r"};

std::string node_iri(int n) { return "http://e/n" + std::to_string(n); }

struct Edge {
  int from;
  int to;
  int predicate;
};

// One graph in two forms: `turtle` goes into the store, while `edges` and `nodes` feed the model.
// A change to what one form holds has to be made in the other, or the comparison means nothing.
struct Graph {
  std::vector<Edge> edges;
  std::set<int> nodes;  // every node that is a subject or a relationship's end
  std::string turtle;
};

Graph random_graph(std::mt19937& rng) {
  Graph g;
  // Gives 3 to 8 nodes and, below, 0 to twice that many edge draws: with 3 nodes, 0 to 6.
  const int nodes = 3 + static_cast<int>(rng() % 6);
  const int edges = static_cast<int>(rng() % (2 * nodes + 1));
  g.turtle = "@prefix : <http://e/> .\n";
  std::set<std::tuple<int, int, int>> seen;
  for (int i = 0; i < edges; ++i) {
    // Both ends are drawn independently, so self loops and cycles occur. Braced initialisers are
    // evaluated left to right, which keeps the order of the draws, and so the graph, fixed for a
    // given seed.
    Edge e{static_cast<int>(rng() % nodes), static_cast<int>(rng() % nodes),
           static_cast<int>(rng() % 3)};
    // A repeated triple is dropped, since an RDF graph holds it once. Two nodes may still be
    // joined by several predicates.
    if (!seen.insert({e.from, e.to, e.predicate}).second) continue;
    g.edges.push_back(e);
    g.nodes.insert(e.from);
    g.nodes.insert(e.to);
    g.turtle += "<" + node_iri(e.from) + "> :" + kPredicates[e.predicate] + " <" +
                node_iri(e.to) + "> .\n";
  }
  // Properties and labels: not relationships, but their subjects are nodes.
  for (int n = 0; n < nodes; ++n) {
    // Node 0 gets a property whatever is drawn, so even a graph without edges has a triple and a
    // start. A node with no edge, property or label stays out of `nodes`, and an unbound start
    // must not yield it.
    if (n == 0 || rng() % 2 == 0) {
      g.turtle += "<" + node_iri(n) + "> :p \"" + std::to_string(n) + "\" .\n";
      g.nodes.insert(n);
    }
    if (rng() % 3 == 0) {
      // The class `:C` is not added to `nodes`, because it is neither a subject nor a
      // relationship's end.
      g.turtle += "<" + node_iri(n) + "> a :C .\n";
      g.nodes.insert(n);
    }
  }
  return g;
}

// The ends the search reaches from `start`: a node at its shortest positive distance, the start
// at 0 when `min` is 0, kept within the bounds.
std::vector<int> model_reach(const Graph& g, int start, ExpandDirection direction,
                             const std::set<int>& types, std::uint64_t min, std::uint64_t max) {
  // An empty type list admits every predicate. In direction Both an edge is tried from each end,
  // so a self loop lists its node twice; `visited` absorbs the repeat.
  auto neighbours = [&](int n) {
    std::vector<int> out;
    for (const Edge& e : g.edges) {
      if (!types.empty() && !types.contains(e.predicate)) continue;
      if (direction != ExpandDirection::In && e.from == n) out.push_back(e.to);
      if (direction != ExpandDirection::Out && e.to == n) out.push_back(e.from);
    }
    return out;
  };
  std::vector<int> reached;
  std::set<int> visited;
  // Crossed bounds such as 3..1 give no ends, not an error, and the operator is held to the same.
  if (min > max) return reached;
  // Marking the start here keeps a cycle from reporting it a second time. When `min` is 1 or more
  // it stays unmarked, so a cycle can reach it: with a->b->a and 1..2, the ends are b at 1 and a
  // at 2.
  if (min == 0) {
    visited.insert(start);
    reached.push_back(start);
  }
  std::set<int> level{start};
  for (std::uint64_t depth = 1; depth <= max && !level.empty(); ++depth) {
    std::set<int> next;
    for (int n : level) {
      for (int m : neighbours(n)) {
        // A node is marked even below `min`, so a longer walk to it later does not count. With
        // a->b->c, a->c and bounds 2..2, c is met at depth 1 and nothing is reported.
        if (visited.insert(m).second) {
          next.insert(m);
          if (depth >= min) reached.push_back(m);
        }
      }
    }
    level = std::move(next);
  }
  return reached;
}

// Runs one operator to completion with a fresh token, dataset and budget, so repeated calls on one
// store share no query state.
ExecResult<SolutionList> expand(const storage::StorageContext& state, const VarLengthExpand& op,
                                QueryBudget budget = {}) {
  runtime::CancellationToken cancel;
  QueryDataset dataset;
  ExecutionContext context{state, dataset, cancel, budget};
  return run_sync(evaluate_operator(AlgebraOp(op), context));
}

std::string text_of(const Solution& s, const char* name) {
  const algebra::TermPattern* t = s.find(name);
  return t == nullptr ? "-" : algebra::render_term(*t);
}

// Sorting makes the comparison ignore row order but keep duplicates, so a row returned once too
// often fails the test.
std::vector<std::string> pairs(const SolutionList& rows) {
  std::vector<std::string> out;
  for (const Solution& s : rows) {
    out.push_back(text_of(s, "a") + " " + text_of(s, "b") + " " + text_of(s, "e"));
  }
  std::ranges::sort(out);
  return out;
}

// Must match the text built by `pairs`. The closing "-" asserts that the relationship variable `e`
// is left unbound in each row.
std::string pair_text(int a, int b) { return "<" + node_iri(a) + "> <" + node_iri(b) + "> -"; }

TEST(VarLengthExpand, AgreesWithBreadthFirstSearchOverRandomGraphs) {
  // One seeded generator supplies both the graphs and the input rows, so adding or removing a draw
  // changes every later case.
  std::mt19937 rng(20261219);
  const ExpandDirection directions[] = {ExpandDirection::Out, ExpandDirection::In,
                                        ExpandDirection::Both};
  const std::set<int> type_lists[] = {{}, {0}, {1, 2}};
  // With 12 graphs, 3 directions and 3 type lists, these 8 bounds make 864 combinations, each
  // checked with unbound and with bound starts.
  const std::pair<std::uint64_t, std::uint64_t> bounds[] = {
      {0, 0}, {0, 1}, {1, 1}, {1, 3}, {2, 2}, {1, kUnbounded}, {0, kUnbounded}, {3, 1}};
  for (int graph_no = 0; graph_no < 12; ++graph_no) {
    const Graph g = random_graph(rng);
    TestStore store;
    store.add_turtle(g.turtle);
    const storage::StorageContext& state =
        store.read(graph_no % 2 == 0 ? ReadMode::Written : ReadMode::Lazy);
    for (ExpandDirection direction : directions) {
      for (const std::set<int>& types : type_lists) {
        for (const auto& [min, max] : bounds) {
          std::vector<algebra::TermPattern> type_terms;
          for (int t : types) type_terms.push_back(iri_term(std::string("http://e/") + kPredicates[t]));
          // Carries the whole graph, so a failure can be replayed by hand. The type lists have
          // sizes 0, 1 and 2, so the size alone identifies the list.
          const std::string what = g.turtle + "direction " +
                                   std::to_string(static_cast<int>(direction)) + " types " +
                                   std::to_string(types.size()) + " bounds " +
                                   std::to_string(min) + ".." + std::to_string(max);
          // An unbound start ranges over every node.
          {
            VarLengthExpand op{AlgebraOp(algebra::Empty{}), "a", "e", "b", direction, min, max,
                               type_terms};
            auto got = expand(state, op);
            ASSERT_TRUE(got) << what << ": " << got.error().to_string();
            std::vector<std::string> want;
            for (int start : g.nodes) {
              for (int end : model_reach(g, start, direction, types, min, max)) {
                want.push_back(pair_text(start, end));
              }
            }
            std::ranges::sort(want);
            EXPECT_EQ(pairs(*got), want) << what << "\nunbound start";
          }
          // Bound starts from the input rows (one of them twice, one a node with no quads), and
          // bound ends that keep only the walks ending there.
          {
            algebra::Values values{{"a", "b"}, {}};
            std::vector<std::pair<int, std::optional<int>>> rows;
            // Draws 0 to 8 while the highest possible node is 7, so a start may be absent from the
            // store. The model still returns such a start at distance 0 when `min` is 0.
            for (int n = 0; n < 3; ++n) rows.push_back({static_cast<int>(rng() % 9), std::nullopt});
            // The repeated row must produce its ends again: removing duplicates across input rows
            // would lose them.
            rows.push_back(rows.front());
            rows.push_back({static_cast<int>(rng() % 9), static_cast<int>(rng() % 9)});
            for (const auto& [a, b] : rows) {
              values.rows.push_back({iri_term(node_iri(a)),
                                     b ? std::optional(iri_term(node_iri(*b))) : std::nullopt});
            }
            VarLengthExpand op{AlgebraOp(values), "a", "e", "b", direction, min, max, type_terms};
            auto got = expand(state, op);
            ASSERT_TRUE(got) << what << ": " << got.error().to_string();
            std::vector<std::string> want;
            for (const auto& [a, b] : rows) {
              for (int end : model_reach(g, a, direction, types, min, max)) {
                // A bound end filters what the search found; it does not change the distances.
                if (!b || *b == end) want.push_back(pair_text(a, end));
              }
            }
            std::ranges::sort(want);
            EXPECT_EQ(pairs(*got), want) << what << "\nbound start";
          }
        }
      }
    }
  }
}

TEST(VarLengthExpand, CyclesEndAndTheStartReturnsOnce) {
  TestStore store;
  store.add_turtle(R"(@prefix : <http://e/> .
:a :p :b . :b :p :c . :c :p :a . :c :p :c . :a :name "a" . :b a :Person .)");
  const auto& state = store.read(ReadMode::Written);
  // The ends are left unsorted, unlike in `pairs`, so these cases also check the order of the
  // walk.
  auto from_a = [&](std::uint64_t min, std::uint64_t max, std::string to = "b") {
    algebra::Values start{{"a"}, {{iri_term("http://e/a")}}};
    auto got = expand(state, VarLengthExpand{AlgebraOp(start), "a", "e", to,
                                             ExpandDirection::Out, min, max, {}});
    EXPECT_TRUE(got) << got.error().to_string();
    std::vector<std::string> ends;
    for (const Solution& s : *got) ends.push_back(text_of(s, to.c_str()));
    return ends;
  };
  struct Case {
    std::uint64_t min;
    std::uint64_t max;
    std::vector<std::string> ends;  // in the order the walk reaches them
  };
  // From a, the shortest distances are b 1, c 2 and a 3. The loop on c allows a walk of length 3
  // ending there, yet 3..10 gives a alone because c was already reached at 2. From 4 on nothing is
  // new.
  const Case cases[] = {
      {1, kUnbounded, {"<http://e/b>", "<http://e/c>", "<http://e/a>"}},
      {0, kUnbounded, {"<http://e/a>", "<http://e/b>", "<http://e/c>"}},
      {2, 2, {"<http://e/c>"}},
      {3, 10, {"<http://e/a>"}},
      {4, kUnbounded, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_a(c.min, c.max), c.ends) << c.min << ".." << c.max;
  }
  // The same variable at both ends: the walks that come back.
  auto back = expand(state, VarLengthExpand{AlgebraOp(algebra::Empty{}), "a", "e", "a",
                                            ExpandDirection::Out, 1, kUnbounded, {}});
  ASSERT_TRUE(back) << back.error().to_string();
  std::vector<std::string> starts;
  for (const Solution& s : *back) starts.push_back(text_of(s, "a"));
  std::ranges::sort(starts);
  // a and b come back after three steps and c after one through its loop. c also lies on the
  // longer cycle but appears once.
  EXPECT_EQ(starts, (std::vector<std::string>{"<http://e/a>", "<http://e/b>", "<http://e/c>"}));
}

TEST(VarLengthExpand, ALongWalkFailsWithTheRowBudget) {
  // A ring of 60 nodes: every start reaches every node, 3600 ends in all.
  std::string turtle = "@prefix : <http://e/> .\n";
  for (int n = 0; n < 60; ++n) {
    // The modulo closes the ring by linking node 59 to node 0.
    turtle += "<" + node_iri(n) + "> :p <" + node_iri((n + 1) % 60) + "> .\n";
  }
  TestStore store;
  store.add_turtle(turtle);
  const auto& state = store.read(ReadMode::Written);
  const VarLengthExpand all{AlgebraOp(algebra::Empty{}), "a", "e", "b", ExpandDirection::Both, 1,
                            kUnbounded, {}};
  auto whole = expand(state, all);
  ASSERT_TRUE(whole) << whole.error().to_string();
  // In direction Both a start reaches the 59 others and also itself, at depth 2 by going back over
  // the same edge: 60 ends for each of 60 starts.
  EXPECT_EQ(whole->size(), 3600U);
  // 3599 is one short of the full result, which pins the limit to the exact row; 100 is passed
  // during the second start.
  for (std::uint64_t rows : {std::uint64_t{100}, std::uint64_t{3599}}) {
    QueryBudget budget;
    budget.max_rows = rows;
    auto over = expand(state, all, budget);
    ASSERT_FALSE(over) << rows;
    EXPECT_NE(over.error().to_string().find("row budget of " + std::to_string(rows)),
              std::string::npos)
        << over.error().to_string();
  }
  // Far walks that keep nothing still count what they reach.
  QueryBudget budget;
  // At exactly 59 steps each start keeps one end, so the result would be 60 rows, far below 1000.
  // The starts reach 60 * 59 = 3540 nodes on the way, and it is this count that must exceed the
  // budget.
  budget.max_rows = 1000;
  auto far = expand(state, VarLengthExpand{AlgebraOp(algebra::Empty{}), "a", "e", "b",
                                           ExpandDirection::Out, 59, 59, {}},
                    budget);
  ASSERT_FALSE(far);
  EXPECT_NE(far.error().to_string().find("row budget"), std::string::npos);
}

}  // namespace
}  // namespace zinq::executor
