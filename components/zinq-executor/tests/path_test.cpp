// Property paths and LATERAL over stored states: graph scopes, candidate graphs, the hidden
// keyring, bounded work on a long chain (steps linear in the chain, peak memory logged),
// cancellation inside a closure, the row budget of an unbounded closure, and the edge cases of
// evaluation under an input solution.
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/core/error/query_error_kind.hpp>
#include <zinq/executor/paths.hpp>

#include "builders.hpp"
#include "store_fixture.hpp"

namespace zinq::executor::path_test {
namespace {

using namespace testing;  // NOLINT

// run_query puts this in front of its query text, so those queries can use short names such as :p.
// PathStorageFaults calls translate itself, without the prefix, and therefore has to spell its
// IRIs out in full.
constexpr std::string_view kPrefix = "PREFIX : <http://example.org/> ";

// The id comes from the IRI text alone, with no store involved, so a test can name a graph that no
// store holds, as the scope tests do.
TermId id_of(std::string_view iri) { return blockstore::iri_id128(iri); }

// Turns solutions into text that can be compared whatever order the evaluator produced them in.
// Duplicates stay, so a row given twice is a mismatch. Expected lists must be written in sorted
// order already, since only this side is sorted.
std::vector<std::string> sorted_rows(const SolutionList& solutions,
                                     const std::vector<std::string>& variables) {
  std::vector<std::string> rows;
  for (const Solution& s : solutions) rows.push_back(row_text(s, variables));
  std::ranges::sort(rows);
  return rows;
}

// Translates, evaluates to the end and returns either the rows or the error. run_sync finishes
// before the return, so the local statement and context, and a defaulted cancel token, outlive the
// whole evaluation. Pass stats to count path steps; with the default null pointer nothing is
// handed back.
ExecResult<SolutionList> run_query(const storage::StorageContext& state,
                                   const QueryDataset& dataset, std::string_view sparql,
                                   QueryBudget budget = {}, ExecutionStats* stats = nullptr,
                                   const runtime::CancellationToken& cancel = {}) {
  auto statement = translate(std::string(kPrefix) + std::string(sparql));
  ExecutionContext context{state, dataset, cancel, budget, stats};
  return run_sync(evaluate_operator(statement.root, context));
}

TEST(GraphScope, AdmitsTheGraphsItNames) {
  const TermId g1 = id_of("http://example.org/g1");
  const TermId g2 = id_of("http://example.org/g2");
  const TermId keyring = id_of("urn:zinq:keyring");
  const TermId auth = id_of("urn:zinq:auth");
  // The scope initializers below are positional: allowed graphs, fixed graph, hide system graphs,
  // keyring access. Reordering the fields of GraphScope would change what these cases mean.
  struct Case {
    const char* what;
    GraphScope scope;
    std::vector<std::pair<TermId, bool>> expect;
  };
  // All conditions of a scope must hold together. With allowed {g2} and fixed g1, g1 fails the
  // allowed set and g2 fails the fixed graph, so neither is admitted. An absent allowed set means
  // no limit, while a present but empty one admits nothing; the two must not be merged.
  const std::vector<Case> cases = {
      {"no field admits every graph but the keyring",
       {},
       {{g1, true}, {auth, true}, {keyring, false}}},
      {"a fixed graph alone", {std::nullopt, g1}, {{g1, true}, {g2, false}}},
      {"a fixed graph outside the allowed set", {TermIdSet{g2}, g1}, {{g1, false}, {g2, false}}},
      {"an empty allowed set admits nothing", {TermIdSet{}, std::nullopt}, {{g1, false}}},
      {"an allowed set", {TermIdSet{g1}, std::nullopt}, {{g1, true}, {g2, false}}},
      {"hidden system graphs",
       {std::nullopt, std::nullopt, true, false},
       {{auth, false}, {g1, true}}},
      {"keyring access", {std::nullopt, std::nullopt, false, true}, {{keyring, true}}},
      {"hiding wins over keyring access",
       {std::nullopt, std::nullopt, true, true},
       {{keyring, false}}},
  };
  for (const Case& c : cases) {
    for (const auto& [graph, admitted] : c.expect) {
      EXPECT_EQ(graph_scope_matches(c.scope, graph), admitted) << c.what;
    }
  }
}

TEST(GraphScope, FromTheGraphClauseAndTheDataset) {
  QueryDataset dataset;
  dataset.default_graphs = TermIdSet{id_of("urn:zinq:graph:default")};
  dataset.named_graphs = TermIdSet{id_of("http://example.org/g1")};
  dataset.hide_system_graphs = true;
  // Outside a GRAPH clause a path is limited to the default graphs of the dataset; inside one, to
  // the named graphs. The hiding flag is carried over from the dataset.
  const GraphScope outside = path_graph_scope(std::nullopt, dataset);
  EXPECT_EQ(outside.allowed_graphs, dataset.default_graphs);
  EXPECT_FALSE(outside.fixed_graph);
  EXPECT_TRUE(outside.hide_system_graphs);
  // A graph variable leaves the fixed graph unset, because the path may match in each of the named
  // graphs.
  const GraphScope variable = path_graph_scope(algebra::variable_term("g"), dataset);
  EXPECT_EQ(variable.allowed_graphs, dataset.named_graphs);
  EXPECT_FALSE(variable.fixed_graph);
  const GraphScope named = path_graph_scope(iri_term("http://example.org/g2"), dataset);
  EXPECT_EQ(named.allowed_graphs, dataset.named_graphs);
  EXPECT_EQ(named.fixed_graph, id_of("http://example.org/g2"));
  // Naming a graph does not widen the dataset: g2 is the fixed graph, but the allowed set holds
  // only g1, so even g2 itself is refused.
  EXPECT_FALSE(graph_scope_matches(named, id_of("http://example.org/g2")));
}

TEST(CandidateGraphs, ThoseOfThePathsPredicatesOrEveryGraph) {
  TestStore store;
  store.add_turtle("@prefix : <http://example.org/> . :a :p :b . :a :r :c .",
                   "http://example.org/g1");
  store.add_turtle("@prefix : <http://example.org/> . :a :q :b . :b :q :c .",
                   "http://example.org/g2");
  store.add_turtle("@prefix : <http://example.org/> . :a :r :b .", "http://example.org/g3");
  // The keyring graph holds a :p edge on purpose. It would be a candidate for paths over :p, yet
  // no expected list contains it, so a lookup by predicate that forgot the keyring rule would fail
  // here.
  store.add_turtle("@prefix : <http://example.org/> . :k :p :v .", "urn:zinq:keyring");
  const TermId g1 = id_of("http://example.org/g1");
  const TermId g2 = id_of("http://example.org/g2");
  const TermId g3 = id_of("http://example.org/g3");
  // Gets the path expression out of a translated query. std::get throws if the pattern was not
  // translated to a Path, so the texts must be real path forms. The path is returned by value
  // because the statement it sits in dies with the call.
  auto path_of = [](std::string_view text) {
    auto statement =
        translate(std::string(kPrefix) + "SELECT * { ?s " + std::string(text) + " ?o }");
    const auto& op = strip_projection(statement.root);
    return std::get<algebra::Path>(op).pattern.path;
  };
  struct Case {
    const char* path;
    std::vector<TermId> expect;
  };
  // The candidates are the graphs that hold at least one predicate of the path. For :p|:q that is
  // g1 through :p and g2 through :q; g3 has only :r and drops out. It comes back for :p? and the
  // negated set, which can match without a :p edge.
  const std::vector<Case> cases = {
      {"^:p", {g1}},
      {":p|:q", {g1, g2}},
      {":q/:q", {g2}},
      {"(:p|:p)/:p", {g1}},
      // A zero-length step or a negated set matches in any graph.
      {":p?", {g1, g2, g3}},
      {"!(:p)", {g1, g2, g3}},
  };
  for (const ReadMode mode : {ReadMode::Written, ReadMode::Eager}) {
    const storage::StorageContext& state = store.read(mode);
    QueryDataset dataset;
    runtime::CancellationToken cancel;
    const ExecutionContext context{state, dataset, cancel};
    for (const Case& c : cases) {
      const auto path = path_of(c.path);
      auto graphs = run_sync(path_candidate_graphs(path, context));
      ASSERT_TRUE(graphs) << graphs.error().to_string();
      // The order of the candidates is not part of the contract, so both lists are sorted.
      // Comparing vectors and not sets still catches a graph listed twice.
      std::ranges::sort(*graphs);
      auto expect = c.expect;
      std::ranges::sort(expect);
      EXPECT_EQ(*graphs, expect) << c.path << " (" << read_mode_name(mode) << ")";
    }
    // The named graphs of the dataset limit the candidates.
    QueryDataset only_g2;
    // Without this limit :p|:q gives g1 and g2, as in the cases above; a dataset that names only
    // g2 must remove g1.
    only_g2.named_graphs = TermIdSet{g2};
    const ExecutionContext limited{state, only_g2, cancel};
    auto graphs = run_sync(path_candidate_graphs(path_of(":p|:q"), limited));
    ASSERT_TRUE(graphs);
    EXPECT_EQ(*graphs, std::vector<TermId>{g2});
  }
}

TEST(PathKeyring, HiddenSystemGraphsAreNeverFollowed) {
  TestStore store;
  store.add_turtle("<urn:w> <urn:zinq:masterKey> \"secret\" .", "urn:zinq:keyring");
  store.add_turtle("<urn:w> <urn:zinq:member> <urn:u> .", "urn:zinq:auth");
  const storage::StorageContext& state = store.read(ReadMode::Written);
  struct Case {
    const char* query;
    bool hide;
    bool keyring_access;
    std::size_t rows;
  };
  // The alternation repeats one predicate because each branch gives its own row: the single
  // masterKey quad yields 2 rows when the keyring is readable. The negated set started at urn:w
  // would match both stored quads. With system graphs shown but no keyring access it finds only
  // the member quad in the auth graph, hence 1, and with hiding on it finds none.
  const std::vector<Case> cases = {
      {"SELECT * { ?w (<urn:zinq:masterKey>|<urn:zinq:masterKey>) ?v }", true, false, 0},
      {"SELECT * { GRAPH ?g { ?w (<urn:zinq:masterKey>|<urn:zinq:masterKey>) ?v } }", true, false,
       0},
      {"SELECT * { GRAPH <urn:zinq:keyring> { ?w <urn:zinq:masterKey>+ ?v } }", true, false, 0},
      {"SELECT * { <urn:w> !(<urn:x>) ?v }", true, false, 0},
      // Without keyring access the keyring stays hidden even when system graphs are shown.
      {"SELECT * { ?w (<urn:zinq:masterKey>|<urn:zinq:masterKey>) ?v }", false, false, 0},
      {"SELECT * { <urn:w> !(<urn:x>) ?v }", false, false, 1},
      // A node-internal reader sees it: the case above is not empty for want of data.
      {"SELECT * { ?w (<urn:zinq:masterKey>|<urn:zinq:masterKey>) ?v }", false, true, 2},
  };
  for (const Case& c : cases) {
    QueryDataset dataset;
    dataset.hide_system_graphs = c.hide;
    dataset.keyring_access = c.keyring_access;
    auto rows = run_query(state, dataset, c.query);
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(rows->size(), c.rows) << c.query << " hide=" << c.hide;
  }
}

TEST(PathStorageFaults, AMissingBlockLateInAPathFailsTheQuery) {
  // One commit per quad, so each page sits in a block of its own.
  TestStore store;
  for (const char* quad :
       {"<http://e/a> <http://e/p> <http://e/b> .", "<http://e/b> <http://e/p> <http://e/c> .",
        "<http://e/c> <http://e/p> <http://e/d> ."}) {
    store.add_turtle(quad);
  }
  // The queries reach c in different ways: a forward closure, a backward closure, a closure with
  // both ends free, and a sequence ending in a negated set. For the first, a and b are expanded
  // normally and the edges of c are needed only after that.
  for (const char* query :
       {"SELECT * { <http://e/a> <http://e/p>* ?x }", "SELECT * { ?x <http://e/p>+ <http://e/d> }",
        "SELECT * { ?x <http://e/p>+ ?y }",
        "SELECT * { <http://e/a> <http://e/p>/<http://e/p>/!(<http://e/q>) ?x }"}) {
    const storage::StorageContext& state = store.read(ReadMode::Lazy);
    // The outer dereference unwraps the lookup result and the next one the page identifier in it.
    // The lookup goes through the page table, not the page, so it still works in later rounds,
    // after the page's block was removed from the shared store.
    const blockstore::Cid page = **run_sync(state.page_table.get(id_of("http://e/c")));
    QueryDataset dataset;
    runtime::CancellationToken cancel;
    ExecutionContext context{state, dataset, cancel};
    // The page of c is read only after those of a and b.
    store.client().remove(page);
    auto statement = translate(query);
    auto rows = run_sync(evaluate_operator(statement.root, context));
    // Returning what was found so far would look like a complete answer: the first query could
    // give a, b and c and silently lose d. The query has to fail, and the error has to name the
    // lost block.
    ASSERT_FALSE(rows) << query << " gave " << rows->size() << " rows";
    EXPECT_EQ(rows.error().to_string(), "block not found: " + blockstore::cid_hex(page)) << query;
  }
}

// A large import checkpoints on the way and leaves the term indexes lazy, holding in memory only
// the lists written since the last checkpoint: a list missing there says nothing (not "no
// subject"), and a path over its predicate or into its object still reads every stored edge.
TEST(PathIndexes, ALazyIndexMissingAListStillGivesEveryEdge) {
  TestStore store;
  // The last quad uses :s and :h, which no query below mentions. Its lists are the ones that stay
  // in memory, so the indexes are not empty but lack everything the queries need.
  store.import_checkpointed(R"(
    @prefix : <http://example.org/> .
    :a :p :b . :b :p :c . :c :q :d . :d :q :e . :e :r :f . :f :r :g . :g :s :h .
  )");
  const storage::StorageContext& state = store.read(ReadMode::Written);
  // The last quad's lists are in memory, those of the paths' predicates and objects are not.
  for (const storage::RhiIndex* index : {&state.predicate_index, &state.object_index, &state.po_index}) {
    // These assertions guard the setup. If the indexes were complete, or had no lists at all, the
    // queries below could pass without meeting the partly filled state this test is about.
    ASSERT_TRUE(index->lazy());
    ASSERT_FALSE(index->postings().empty());
  }
  // p, q and r are the predicates of the queries, and c, e and g their fixed objects. A null list
  // is the state in which the evaluator must go to the stored data and not conclude that there are
  // no matches.
  for (const char* name : {"p", "q", "r", "c", "e", "g"}) {
    const TermId id = id_of(std::string("http://example.org/") + name);
    ASSERT_EQ(state.predicate_index.get_posting_list(id), nullptr) << name;
    ASSERT_EQ(state.object_index.get_posting_list(id), nullptr) << name;
  }
  struct Case {
    const char* query;
    std::vector<std::string> rows;
  };
  // Each predicate forms a chain of two edges, so a closure with both ends free gives three pairs:
  // from a to b and b to c come (a,b), (a,c) and (b,c). Losing either edge would lose at least two
  // of them.
  const std::vector<Case> cases = {
      {"SELECT ?s { ?s :p+ :c }", {"s=<http://example.org/a>", "s=<http://example.org/b>"}},
      {"SELECT ?s { ?s :q+ :e }", {"s=<http://example.org/c>", "s=<http://example.org/d>"}},
      {"SELECT ?s { ?s :r+ :g }", {"s=<http://example.org/e>", "s=<http://example.org/f>"}},
      {"SELECT ?s ?o { ?s :p+ ?o }",
       {"s=<http://example.org/a> o=<http://example.org/b>",
        "s=<http://example.org/a> o=<http://example.org/c>",
        "s=<http://example.org/b> o=<http://example.org/c>"}},
      {"SELECT ?s ?o { ?s :q+ ?o }",
       {"s=<http://example.org/c> o=<http://example.org/d>",
        "s=<http://example.org/c> o=<http://example.org/e>",
        "s=<http://example.org/d> o=<http://example.org/e>"}},
      {"SELECT ?s ?o { ?s :r+ ?o }",
       {"s=<http://example.org/e> o=<http://example.org/f>",
        "s=<http://example.org/e> o=<http://example.org/g>",
        "s=<http://example.org/f> o=<http://example.org/g>"}},
  };
  const QueryDataset dataset;
  for (const Case& c : cases) {
    auto rows = run_query(state, dataset, c.query);
    ASSERT_TRUE(rows) << c.query;
    // Both variables are passed for every case; a query that selects only ?s gives rows with no o
    // part, as the expected texts show.
    EXPECT_EQ(sorted_rows(*rows, {"s", "o"}), c.rows) << c.query;
  }
}

// The chain n0 -> n1 -> ... -> n(kChain - 1) over :p, loaded once.
constexpr int kChain = 100'000;

// The static pointer is set on the first call and never freed, so the store behind the returned
// state lives until the process ends.
const storage::StorageContext& chain_state() {
  static TestStore* store = [] {
    auto* s = new TestStore();
    std::vector<blockstore::EncodedQuad> quads;
    quads.reserve(kChain);
    auto& dictionary = s->writer().mutable_dictionary();
    const TermId p = *dictionary.intern_term_id("http://example.org/p");
    const TermId graph = *dictionary.intern_term_id(blockstore::kDefaultGraphIri);
    std::vector<TermId> nodes;
    nodes.reserve(kChain);
    for (int i = 0; i < kChain; ++i) {
      nodes.push_back(*dictionary.intern_term_id("http://example.org/n" + std::to_string(i)));
    }
    // There is one edge fewer than nodes: 99,999 edges, the last from n99998 to n99999. The
    // queries spell out :n99999, so changing kChain means changing those texts too.
    for (int i = 0; i + 1 < kChain; ++i) {
      quads.push_back({nodes[i], p, blockstore::EncodedObject::id(nodes[i + 1]), graph});
    }
    s->add_quads(std::move(quads));
    return s;
  }();
  return store->read(ReadMode::Written);
}

// ru_maxrss is a high-water mark for the whole process, counted in KiB on Linux. It never goes
// down, so a later figure includes whatever earlier queries or tests reached. It is only printed,
// not checked.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One test, so the chain is loaded once.
TEST(PathChain, LinearWorkCancellationAndRowBudgetOnAHundredThousandNodes) {
  const storage::StorageContext& state = chain_state();
  QueryDataset dataset;
  struct Case {
    const char* query;
    std::size_t rows;
  };
  // The star includes the zero-length path, so :n0 itself counts and the result is all 100,000
  // nodes. The plus needs at least one edge, which leaves out :n99999 and gives 99,999. With both
  // ends fixed, the answer is a single row however long the walk.
  const std::vector<Case> cases = {
      {"SELECT * { :n0 :p* ?x }", kChain},
      {"SELECT * { ?x :p+ :n99999 }", kChain - 1},
      {"SELECT * { :n0 :p+ :n99999 }", 1},
  };
  for (const Case& c : cases) {
    // A fresh counter for each query, so the bound of 300,000 steps applies to each one by itself
    // and not to their sum.
    ExecutionStats stats;
    auto rows = run_query(state, dataset, c.query, {}, &stats);
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(rows->size(), c.rows) << c.query;
    // Each node is expanded once: the steps grow with the chain, not with its square.
    EXPECT_LE(stats.path_steps, std::uint64_t{3} * kChain) << c.query;
    std::cout << c.query << ": " << stats.path_steps << " steps, peak RSS " << peak_rss_kib()
              << " KiB\n";
  }

  // A cancelled query stops at the first checkpoint of the closure.
  runtime::CancellationToken cancel;
  // The token is cancelled before evaluation starts, which makes the outcome independent of
  // timing. One query walks forwards and the other backwards, so both directions of the closure
  // have to check the token.
  cancel.cancel();
  for (const char* query : {"SELECT * { :n0 :p* ?x }", "SELECT * { ?x :p+ :n99999 }"}) {
    ExecutionStats stats;
    auto rows = run_query(state, dataset, query, {}, &stats, cancel);
    ASSERT_FALSE(rows) << query;
    EXPECT_EQ(rows.error().to_string(), "query cancelled");
    // The closure may do some work between two looks at the token, but no more than one stride. A
    // check made only at the end of the walk would exceed this.
    EXPECT_LE(stats.path_steps, kCancellationStride) << query;
  }

  // Both ends free: the pairs grow with the square of the chain and meet the row budget.
  QueryBudget budget;
  // The full answer would be 100,000 * 100,001 / 2 = 5,000,050,000 pairs, counting each node with
  // itself. The budget must therefore stop the evaluation while rows are being produced, not after
  // they have been collected.
  budget.max_rows = 300'000;
  auto rows = run_query(state, dataset, "SELECT * { ?x :p* ?y }", budget);
  ASSERT_FALSE(rows);
  // The error must be of the query kind, so that callers can tell a query that asked for too much
  // from a failure of storage.
  EXPECT_TRUE(rows.error().holds<core::QueryErrorKind>()) << rows.error().to_string();
  EXPECT_NE(rows.error().to_string().find("row budget of 300000"), std::string::npos)
      << rows.error().to_string();
  std::cout << "after ?x :p* ?y: peak RSS " << peak_rss_kib() << " KiB\n";
}

// ---------------------------------------------------------------------------------------------
// LATERAL

constexpr std::string_view kPeople = R"(
@prefix : <http://example.org/> .
:ann a :Person ; :knows :bob , :cat , :dan ; :age 30 .
:bob a :Person ; :knows :ann ; :age 40 .
:cat a :Person ; :age 50 .
)";

TEST(Lateral, EvaluatesItsRightSidePerLeftSolution) {
  TestStore store;
  store.add_turtle(kPeople);
  const storage::StorageContext& state = store.read(ReadMode::Written);
  QueryDataset dataset;
  struct Case {
    const char* what;
    const char* query;
    // Only these variables are printed and compared. Others that a query binds, such as ?a in the
    // VALUES cases, do not appear in the expected rows.
    std::vector<std::string> variables;
    std::vector<std::string> rows;
  };
  // Where the counts come from: :cat knows nobody, so she drops out of the LIMIT case, while :ann
  // and :bob keep one row each; a LIMIT applied once overall would leave one row. The group case
  // counts 3 for :ann and 1 for :bob, and only the row agreeing with the input :bob survives. In
  // the path case :bob reaches :ann, and through her :bob again, :cat and :dan.
  const std::vector<Case> cases = {
      {"an empty left side never evaluates the right (which would fail)",
       "SELECT * { ?p :nothing ?q LATERAL { SERVICE <urn:x> { ?a ?b ?c } } }",
       {"p"},
       {}},
      {"an empty right side gives the left solutions",
       "SELECT * { ?p a :Person LATERAL { } }",
       {"p"},
       {"p=<http://example.org/ann>", "p=<http://example.org/bob>", "p=<http://example.org/cat>"}},
      {"a LIMIT inside works per left solution",
       "SELECT ?p ?f { ?p a :Person LATERAL { SELECT ?p ?f { ?p :knows ?f } ORDER BY ?f LIMIT 1 } "
       "}",
       {"p", "f"},
       {"p=<http://example.org/ann> f=<http://example.org/bob>",
        "p=<http://example.org/bob> f=<http://example.org/ann>"}},
      {"an inner projection keeps the left variables it leaves out",
       "SELECT * { ?p :age 30 LATERAL { SELECT ?f { ?p :knows ?f } } }",
       {"p", "f"},
       {"p=<http://example.org/ann> f=<http://example.org/bob>",
        "p=<http://example.org/ann> f=<http://example.org/cat>",
        "p=<http://example.org/ann> f=<http://example.org/dan>"}},
      {"a group ignores the input inside and disagreeing groups are removed",
       "SELECT ?p ?n { ?p :age 40 LATERAL { SELECT ?p (COUNT(?f) AS ?n) { ?p :knows ?f } GROUP BY "
       "?p } }",
       {"p", "n"},
       {"p=<http://example.org/bob> n=\"1\"^^<http://www.w3.org/2001/XMLSchema#integer>"}},
      {"VALUES keeps the rows compatible with the input, extended by it",
       "SELECT * { ?p :age ?a LATERAL { VALUES (?p ?tag) { (:ann \"x\") (:bob \"y\") (UNDEF \"z\") "
       "} } }",
       {"p", "tag"},
       {"p=<http://example.org/ann> tag=\"x\"", "p=<http://example.org/ann> tag=\"z\"",
        "p=<http://example.org/bob> tag=\"y\"", "p=<http://example.org/bob> tag=\"z\"",
        "p=<http://example.org/cat> tag=\"z\""}},
      {"VALUES without rows gives nothing",
       "SELECT * { ?p :age ?a LATERAL { VALUES ?tag { } } }",
       {"p", "tag"},
       {}},
      {"a union extends the input branch by branch",
       "SELECT * { ?p :age 50 LATERAL { { BIND(1 AS ?k) } UNION { ?p :age ?k } } }",
       {"p", "k"},
       {"p=<http://example.org/cat> k=\"1\"^^<http://www.w3.org/2001/XMLSchema#integer>",
        "p=<http://example.org/cat> k=\"50\"^^<http://www.w3.org/2001/XMLSchema#integer>"}},
      {"a filter sees the input's bindings",
       "SELECT * { ?p :age ?a LATERAL { ?p :knows ?f FILTER(?a > 35) } }",
       {"p", "f"},
       {"p=<http://example.org/bob> f=<http://example.org/ann>"}},
      {"a path under the input starts from its binding",
       "SELECT * { ?p :age 40 LATERAL { ?p :knows+ ?f } }",
       {"p", "f"},
       {"p=<http://example.org/bob> f=<http://example.org/ann>",
        "p=<http://example.org/bob> f=<http://example.org/bob>",
        "p=<http://example.org/bob> f=<http://example.org/cat>",
        "p=<http://example.org/bob> f=<http://example.org/dan>"}},
  };
  for (const Case& c : cases) {
    auto rows = run_query(state, dataset, c.query);
    ASSERT_TRUE(rows) << c.what << ": " << rows.error().to_string();
    EXPECT_EQ(sorted_rows(*rows, c.variables), c.rows) << c.what;
  }
}

TEST(Lateral, AnErrorOnTheRightFailsTheQuery) {
  TestStore store;
  store.add_turtle(kPeople);
  const storage::StorageContext& state = store.read(ReadMode::Written);
  QueryDataset dataset;
  // Here the left side has solutions, so the right side does run and meets the SERVICE it cannot
  // evaluate. The same kind of clause is harmless in the first case above, where the left side is
  // empty. The error must not be taken for a right side without matches.
  auto rows = run_query(
      state, dataset,
      "SELECT * { ?p a :Person LATERAL { ?p :knows ?f . SERVICE <urn:x> { ?a ?b ?c } } }");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().to_string().find("SERVICE not supported") == std::string::npos, false)
      << rows.error().to_string();
}

TEST(Lateral, APathUnderABoundGraphVariableReadsOnlyThatGraph) {
  TestStore store;
  store.add_turtle("@prefix : <http://example.org/> . :a :p :b .", "http://example.org/g1");
  store.add_turtle("@prefix : <http://example.org/> . :a :p :c .", "http://example.org/g2");
  const storage::StorageContext& state = store.read(ReadMode::Written);
  QueryDataset dataset;
  const std::vector<std::string> variables = {"g", "o"};
  // Both graphs hold a :p edge from :a. If the path ignored the value of ?g set on the left, the
  // edge to :c in g2 would be followed as well.
  auto rows = run_query(state, dataset,
                        "SELECT * { VALUES ?g { :g1 } LATERAL { GRAPH ?g { :a :p+ ?o } } }");
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(sorted_rows(*rows, variables),
            std::vector<std::string>{"g=<http://example.org/g1> o=<http://example.org/b>"});
  // No quad was stored in :g9. A bound graph that does not exist gives an empty result, not an
  // error and not a search of the other graphs.
  auto none = run_query(state, dataset,
                        "SELECT * { VALUES ?g { :g9 } LATERAL { GRAPH ?g { :a :p+ ?o } } }");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace zinq::executor::path_test
