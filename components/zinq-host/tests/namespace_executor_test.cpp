// The namespace operations of the workspace executor over a real node: declared prefixes and
// their source, the scan's numbering, the statistics' kinds, and, against rdflib reading the
// same N-Triples file, the per-namespace term, subject, predicate and object counts on a fresh
// workspace and on one reopened from its head file.

#include <zinq/host/workspace_executor.hpp>

#include <cstdio>
#include <fstream>
#include <array>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/host/statement_context.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>

#include "executor_test_support.hpp"

namespace zinq::host {
namespace namespace_executor_test {

using protocol::WorkspaceOperation;
using protocol::WorkspacePayload;
using Op = WorkspaceOperation;
using test::error_of;

// A small OWL ontology, a SHACL shape and some data over it.
constexpr std::string_view kFixture = R"(<http://onto.example/lab#Sample> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://www.w3.org/2002/07/owl#Class> .
<http://onto.example/lab#Instrument> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://www.w3.org/2002/07/owl#Class> .
<http://onto.example/lab#measuredBy> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://www.w3.org/2002/07/owl#ObjectProperty> .
<http://onto.example/lab#label> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://www.w3.org/2002/07/owl#DatatypeProperty> .
<http://onto.example/lab#measuredBy> <http://www.w3.org/2000/01/rdf-schema#domain> <http://onto.example/lab#Sample> .
<http://onto.example/lab#measuredBy> <http://www.w3.org/2000/01/rdf-schema#range> <http://onto.example/lab#Instrument> .
<http://shapes.example/s/SampleShape> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://www.w3.org/ns/shacl#NodeShape> .
<http://shapes.example/s/SampleShape> <http://www.w3.org/ns/shacl#targetClass> <http://onto.example/lab#Sample> .
<http://shapes.example/s/SampleShape> <http://www.w3.org/ns/shacl#property> <http://shapes.example/s/labelShape> .
<http://shapes.example/s/labelShape> <http://www.w3.org/ns/shacl#path> <http://onto.example/lab#label> .
<http://shapes.example/s/labelShape> <http://www.w3.org/ns/shacl#datatype> <http://www.w3.org/2001/XMLSchema#string> .
<http://data.example/item/s1> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://onto.example/lab#Sample> .
<http://data.example/item/s1> <http://onto.example/lab#measuredBy> <http://data.example/item/i1> .
<http://data.example/item/s1> <http://onto.example/lab#label> "first" .
<http://data.example/item/s2> <http://onto.example/lab#measuredBy> <http://data.example/item/i1> .
<http://data.example/item/s2> <http://free.example/terms/seenBy> <http://data.example/people/ann> .
<http://data.example/item/i1> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://onto.example/lab#Instrument> .
<http://data.example/item/i1> <http://free.example/terms/note> "calibrated" .
)";

// Per namespace of the file: IRIs, distinct subjects, predicates and IRI objects, as rdflib
// reads them.
constexpr std::string_view kOracle = R"(
import sys, rdflib
g = rdflib.Graph(); g.parse(sys.argv[1], format="nt")
def ns(t):
    t = str(t)
    if "#" in t: return t[:t.index("#") + 1]
    if "/" in t: return t[:t.rindex("/") + 1]
    return None
rows = {}
def bump(t, i):
    if not isinstance(t, rdflib.URIRef): return
    n = ns(t)
    if n is None: return
    rows.setdefault(n, [set(), set(), set(), set()])[i].add(t)
for s, p, o in g:
    for t in (s, p, o): bump(t, 0)
    bump(s, 1); bump(p, 2); bump(o, 3)
for n in sorted(rows):
    print(n, *[len(x) for x in rows[n]])
)";

struct Counts {
  std::uint64_t terms = 0, subjects = 0, predicates = 0, objects = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class NamespaceExecutorTest : public ::testing::Test {
 protected:
  core::WorkspaceId create(const std::string& name) {
    auto created = node.ask(Op{Op::Create{name, protocol::WorkspaceKind::Workspace, std::nullopt}}, alice.did);
    return test::payload_of<WorkspacePayload::Created>(created).workspace_id;
  }
  void insert(const core::WorkspaceId& ws, std::string_view triples) {
    auto context = std::make_shared<HostStatementContext>(node.state);
    const auto statement = parse_sparql::parse_sparql("INSERT DATA { " + std::string(triples) + " }").value();
    auto done = node.run(context->execute_update(ws.urn(), std::nullopt, statement, "SPARQL UPDATE",
                                                 network::StatementCaller{alice.did}));
    ASSERT_TRUE(done) << done.error().to_string();
  }
  std::vector<protocol::NamespaceScanSuggestion> scan(const core::WorkspaceId& ws) {
    return test::payload_of<WorkspacePayload::NamespaceSuggestions>(node.ask(Op{Op::ScanNamespaces{ws, {}}}, alice.did));
  }
  std::vector<protocol::NamespaceStatsEntry> stats(const core::WorkspaceId& ws) {
    return test::payload_of<WorkspacePayload::NamespaceStatsResult>(node.ask(Op{Op::NamespaceStats{ws, {}}}, alice.did));
  }

  runtime::Runtime rt_{4};
  test::ExecutorNode node{rt_};
  test::ExecutorNode::Wallet alice = node.new_wallet("alice");
};

TEST_F(NamespaceExecutorTest, DeclaredPrefixesAndAccess) {
  const auto ws = create("prefixes");
  const auto bob = node.new_wallet("bob");
  const auto unknown = core::new_workspace_id();
  EXPECT_EQ(error_of(node.ask(Op{Op::ListNamespaces{unknown, {}}}, alice.did)).first, "NOT_FOUND");
  EXPECT_EQ(error_of(node.ask(Op{Op::ListNamespaces{ws, {}}}, bob.did)).first, "UNAUTHORIZED");
  EXPECT_EQ(error_of(node.ask(Op{Op::SetNamespace{ws, {}, {"ex", "http://ex.example/", std::nullopt}}}, bob.did)).first,
            "UNAUTHORIZED");
  const std::string owl = "http://www.w3.org/2002/07/owl#";
  ASSERT_EQ(error_of(node.ask(Op{Op::SetNamespace{ws, {}, {"owl", owl, std::nullopt}}}, alice.did)).first, "");
  ASSERT_EQ(error_of(node.ask(Op{Op::ApplyNamespaces{ws, {}, {{"myowl", owl, std::nullopt}, {"ex", "http://ex.example/",
                                                                                             std::nullopt}}}},
                              alice.did))
                .first,
            "");
  auto listed = test::payload_of<WorkspacePayload::Namespaces>(node.ask(Op{Op::ListNamespaces{ws, {}}}, alice.did));
  std::map<std::string, protocol::NamespaceEntry> by_prefix;
  for (const auto& e : listed) by_prefix[e.prefix] = e;
  ASSERT_EQ(by_prefix.size(), 3u);
  EXPECT_EQ(by_prefix["owl"].source, protocol::NamespaceSource::WellKnown);
  EXPECT_EQ(by_prefix["myowl"].source, std::nullopt);
  EXPECT_EQ(by_prefix["ex"].namespace_iri, "http://ex.example/");
  ASSERT_EQ(error_of(node.ask(Op{Op::DeleteNamespace{ws, {}, "ex"}}, alice.did)).first, "");
  EXPECT_EQ(test::payload_of<WorkspacePayload::Namespaces>(node.ask(Op{Op::ListNamespaces{ws, {}}}, alice.did)).size(), 2u);
}

// Two namespaces without a well-known prefix, 9 and 5 IRIs: "ns1" and "ns2" by count. The OWL
// namespace tied at 3 IRIs with another: ordered by text, and only the other takes a number.
TEST_F(NamespaceExecutorTest, ScanNumbering) {
  const auto ws = create("scan");
  std::string triples;
  for (int i = 0; i < 9; ++i) triples += "<http://a.example/ns#t" + std::to_string(i) + "> <http://b.example/p0> \"x\" . ";
  for (int i = 1; i < 5; ++i) triples += "<http://b.example/t" + std::to_string(i) + "> <http://b.example/p0> \"x\" . ";
  insert(ws, triples);
  std::map<std::string, protocol::NamespaceScanSuggestion> found;
  std::vector<std::string> numbered;
  for (const auto& s : scan(ws)) {
    found[s.namespace_iri] = s;
    if (!s.well_known) numbered.push_back(s.namespace_iri);
  }
  EXPECT_EQ(numbered, (std::vector<std::string>{"http://a.example/ns#", "http://b.example/"}));
  EXPECT_EQ(found["http://a.example/ns#"].suggested_prefix, "ns1");
  EXPECT_EQ(found["http://a.example/ns#"].iri_count, 9u);
  EXPECT_EQ(found["http://b.example/"].suggested_prefix, "ns2");
  EXPECT_EQ(found["http://b.example/"].iri_count, 5u);

  const auto tie = create("tie");
  insert(tie,
         "<http://www.w3.org/2002/07/owl#A> <http://www.w3.org/2002/07/owl#B> <http://www.w3.org/2002/07/owl#C> . "
         "<http://zz.example/a> <http://zz.example/b> <http://zz.example/c> .");
  const auto tied = scan(tie);
  auto owl = std::find_if(tied.begin(), tied.end(), [](const auto& s) { return s.namespace_iri == "http://www.w3.org/2002/07/owl#"; });
  auto zz = std::find_if(tied.begin(), tied.end(), [](const auto& s) { return s.namespace_iri == "http://zz.example/"; });
  ASSERT_NE(owl, tied.end());
  ASSERT_NE(zz, tied.end());
  EXPECT_LT(owl, zz);
  EXPECT_EQ(owl->suggested_prefix, "owl");
  EXPECT_TRUE(owl->well_known);
  EXPECT_EQ(zz->suggested_prefix, "ns1");
  EXPECT_EQ(owl->iri_count, 3u);
  EXPECT_EQ(zz->iri_count, 3u);
}

// Counts and kinds against rdflib over the same file, on a fresh workspace and on one reopened
// lazily from its head file.
TEST_F(NamespaceExecutorTest, CountsAgainstRdflib) {
  if (run("/usr/bin/python3 -c 'import rdflib' 2>&1; echo $?").find('0') != 0) GTEST_SKIP() << "no rdflib";
  const std::string file = (node.data_dir / "fixture.nt").string();
  std::filesystem::create_directories(node.data_dir);
  std::ofstream(file) << kFixture;
  const std::string script = (node.data_dir / "oracle.py").string();
  std::ofstream(script) << kOracle;
  std::map<std::string, Counts> expected;
  std::istringstream lines(run("/usr/bin/python3 " + script + " " + file));
  for (std::string ns; lines >> ns;) {
    Counts c;
    lines >> c.terms >> c.subjects >> c.predicates >> c.objects;
    expected[ns] = c;
  }
  ASSERT_EQ(expected.size(), 10u);

  const auto ws = create("oracle");
  insert(ws, kFixture);
  auto ours = [&]() {
    std::map<std::string, Counts> out;
    for (const auto& s : scan(ws)) {
      if (expected.contains(s.namespace_iri)) out[s.namespace_iri].terms = s.iri_count;
    }
    for (const auto& e : stats(ws)) {
      if (!expected.contains(e.namespace_iri)) continue;
      auto& c = out[e.namespace_iri];
      c.subjects = e.subject_count;
      c.predicates = e.predicate_count;
      c.objects = e.object_count;
    }
    return out;
  };
  EXPECT_EQ(ours(), expected);

  std::map<std::string, std::pair<protocol::NamespaceKind, std::optional<bool>>> kinds;
  for (const auto& e : stats(ws)) kinds[e.namespace_iri] = {e.kind, e.loaded};
  using K = protocol::NamespaceKind;
  EXPECT_EQ(kinds["http://onto.example/lab#"], std::make_pair(K::Ontology, std::optional<bool>(true)));
  EXPECT_EQ(kinds["http://free.example/terms/"], std::make_pair(K::Ontology, std::optional<bool>(false)));
  EXPECT_EQ(kinds["http://data.example/item/"], std::make_pair(K::Resource, std::optional<bool>()));
  EXPECT_EQ(kinds["http://shapes.example/s/"], std::make_pair(K::Shape, std::optional<bool>(true)));
  EXPECT_EQ(kinds["http://www.w3.org/ns/shacl#"], std::make_pair(K::Shape, std::optional<bool>(false)));
  EXPECT_EQ(kinds["http://www.w3.org/2001/XMLSchema#"], std::make_pair(K::Datatype, std::optional<bool>(true)));

  node.restart();
  ASSERT_FALSE(node.run(node.state->registry_get(ws)).has_value());
  EXPECT_EQ(ours(), expected);
}

// Quads where counting from stored ids could go wrong, with rdflib reading the same N-Quads as
// the oracle: one namespace as subject and object, the same triple in two graphs and a subject
// only in a named graph, blank nodes in both positions, a literal whose text is an IRI the store
// holds only as a subject and one whose datatype is an IRI (neither names an IRI object), IRIs
// without '#' or '/' (no namespace), a '#' before a '/', and changes after the first write (two
// subjects given more quads; a quad deleted, the only one naming its object's namespace).
constexpr std::string_view kEdgeUpdates[] = {
    R"(INSERT DATA {
<http://same.example/a> <http://pred.example/v#link> <http://same.example/b> .
<http://same.example/b> <http://pred.example/v#link> <http://same.example/a> .
<http://same.example/a> <http://pred.example/v#name> "http://named.example/only" .
<http://same.example/a> <http://pred.example/v#size> "5"^^<http://dt.example/types#int> .
<http://same.example/a> <http://pred.example/v#tag> "x"@en .
<urn:isbn:0451450523> <http://pred.example/v#link> <urn:isbn:0451450524> .
<http://two.example/x#y/z> <http://pred.example/v#link> <http://only-object.example/o> .
<http://two.example/x#y/w> <http://pred.example/v#link> <http://same.example/b> .
GRAPH <http://graphs.example/g1> {
  <http://same.example/a> <http://pred.example/v#link> <http://same.example/b> .
  <http://named.example/only> <http://pred.example/g#in> <http://same.example/c> .
}
GRAPH <http://graphs.example/g2> {
  <http://same.example/a> <http://pred.example/v#link> <http://same.example/b> .
} })",
    R"(INSERT { _:b1 <http://pred.example/v#link> <http://same.example/a> .
<http://same.example/a> <http://pred.example/v#link> _:b2 . } WHERE {})",
    R"(INSERT DATA { <http://same.example/b> <http://pred.example/v#more> <http://later.example/x> .
<http://same.example/a> <http://pred.example/v#more> <http://later.example/y> . })",
    R"(DELETE DATA { <http://two.example/x#y/z> <http://pred.example/v#link> <http://only-object.example/o> . })",
};
// The same quads, as they stand after the updates.
constexpr std::string_view kEdgeFile = R"(<http://same.example/a> <http://pred.example/v#link> <http://same.example/b> .
<http://same.example/b> <http://pred.example/v#link> <http://same.example/a> .
<http://same.example/a> <http://pred.example/v#name> "http://named.example/only" .
<http://same.example/a> <http://pred.example/v#size> "5"^^<http://dt.example/types#int> .
<http://same.example/a> <http://pred.example/v#tag> "x"@en .
_:b1 <http://pred.example/v#link> <http://same.example/a> .
<http://same.example/a> <http://pred.example/v#link> _:b2 .
<urn:isbn:0451450523> <http://pred.example/v#link> <urn:isbn:0451450524> .
<http://two.example/x#y/w> <http://pred.example/v#link> <http://same.example/b> .
<http://same.example/a> <http://pred.example/v#link> <http://same.example/b> <http://graphs.example/g1> .
<http://named.example/only> <http://pred.example/g#in> <http://same.example/c> <http://graphs.example/g1> .
<http://same.example/a> <http://pred.example/v#link> <http://same.example/b> <http://graphs.example/g2> .
<http://same.example/b> <http://pred.example/v#more> <http://later.example/x> .
<http://same.example/a> <http://pred.example/v#more> <http://later.example/y> .
)";

// Per namespace over every graph of an N-Quads file: distinct subject, predicate and object
// IRIs.
constexpr std::string_view kQuadOracle = R"(
import sys, rdflib
d = rdflib.Dataset(); d.parse(sys.argv[1], format="nquads")
def ns(t):
    t = str(t)
    if "#" in t: return t[:t.index("#") + 1]
    if "/" in t: return t[:t.rindex("/") + 1]
    return None
rows = {}
def bump(t, i):
    if not isinstance(t, rdflib.URIRef): return
    n = ns(t)
    if n is None: return
    rows.setdefault(n, [set(), set(), set()])[i].add(t)
for s, p, o, g in d.quads((None, None, None, None)):
    bump(s, 0); bump(p, 1); bump(o, 2)
for n in sorted(rows):
    print(n, *[len(x) for x in rows[n]])
)";

TEST_F(NamespaceExecutorTest, StatisticsOverGraphsBlankNodesLiteralsAndRewritesAgainstRdflib) {
  if (run("/usr/bin/python3 -c 'import rdflib' 2>&1; echo $?").find('0') != 0) GTEST_SKIP() << "no rdflib";
  std::filesystem::create_directories(node.data_dir);
  const std::string file = (node.data_dir / "edges.nq").string();
  std::ofstream(file) << kEdgeFile;
  const std::string script = (node.data_dir / "quad_oracle.py").string();
  std::ofstream(script) << kQuadOracle;
  using Triple = std::array<std::uint64_t, 3>;  // subjects, predicates, objects
  std::map<std::string, Triple> expected;
  std::istringstream lines(run("/usr/bin/python3 " + script + " " + file));
  for (std::string ns; lines >> ns;) lines >> expected[ns][0] >> expected[ns][1] >> expected[ns][2];
  ASSERT_EQ(expected.size(), 6u);
  ASSERT_FALSE(expected.contains("http://dt.example/types#"));
  ASSERT_FALSE(expected.contains("http://only-object.example/"));

  // What a workspace holds before any data (its own system graphs) is left aside.
  std::set<std::string> system;
  for (const auto& e : stats(create("baseline"))) system.insert(e.namespace_iri);
  auto ours = [&](const core::WorkspaceId& ws) {
    std::map<std::string, Triple> out;
    for (const auto& e : stats(ws)) {
      if (system.contains(e.namespace_iri) && !expected.contains(e.namespace_iri)) continue;
      out[e.namespace_iri] = {e.subject_count, e.predicate_count, e.object_count};
    }
    return out;
  };

  const auto ws = create("edges");
  for (const auto& text : kEdgeUpdates) {
    auto context = std::make_shared<HostStatementContext>(node.state);
    const auto statement = parse_sparql::parse_sparql(text);
    ASSERT_TRUE(statement) << text;
    auto done = node.run(context->execute_update(ws.urn(), std::nullopt, *statement, "SPARQL UPDATE",
                                                 network::StatementCaller{alice.did}));
    ASSERT_TRUE(done) << done.error().to_string();
  }
  EXPECT_EQ(ours(ws), expected);
  node.restart();
  EXPECT_EQ(ours(ws), expected);
}

// Statistics whose queries fail answer the failure, never an empty list as success: a workspace
// reopened lazily after a restart, its custody gone before the statistics read its lists.
TEST_F(NamespaceExecutorTest, StatisticsWhoseQueriesFailAnswerTheFailure) {
  const auto ws = create("unreachable");
  insert(ws, "<http://data.example/item/a> <http://onto.example/lab#p> <http://data.example/item/b> .");
  ASSERT_FALSE(stats(ws).empty());
  node.restart();
  ASSERT_FALSE(scan(ws).empty());  // opened again, its dictionary read
  node.transport->fail_gets = true;
  const auto [code, message] = error_of(node.ask(Op{Op::NamespaceStats{ws, {}}}, alice.did));
  node.transport->fail_gets = false;
  EXPECT_EQ(code, "INTERNAL");
  EXPECT_NE(message.find("failed to compute namespace statistics: "), std::string::npos) << message;
}

// A failure in one page reader answers the statistics only once every reader has ended: the
// readers beside it still read the page list, which must not be gone under them. The first
// reader's first block fails as soon as another reader is held inside a get; the answer must
// find no get still held.
TEST_F(NamespaceExecutorTest, OneFailingPageReaderAnswersAfterEveryReaderEnded) {
  const auto ws = create("partly-unreachable");
  std::string triples;
  for (int i = 0; i < 300; ++i) {
    triples += "<http://data.example/item/s" + std::to_string(i) + "> <http://onto.example/lab#p> \"" +
               std::to_string(i) + "\" .\n";
  }
  insert(ws, triples);
  node.restart();
  ASSERT_FALSE(scan(ws).empty());  // opened again, its dictionary read
  std::vector<blockstore::Cid> blocks;
  {
    auto handle = node.run(node.state->registry_get_or_open(ws));
    ASSERT_TRUE(handle.has_value());
    auto read = node.run((*handle)->handle_read_context());
    auto entries = node.run((*read).page_table.entries());
    ASSERT_TRUE(entries.has_value());
    std::set<blockstore::Cid> seen;
    for (const auto& [key, cid] : *entries) {
      if (seen.insert(cid).second) blocks.push_back(cid);
    }
  }
  ASSERT_GE(blocks.size(), 128u) << "too few page blocks for two readers";
  node.transport->failing_block = blocks.front().bytes;
  node.transport->holding_gets = true;
  const auto [code, message] = error_of(node.ask(Op{Op::NamespaceStats{ws, {}}}, alice.did));
  const int held_at_answer = node.transport->held.load();
  node.transport->holding_gets = false;
  EXPECT_EQ(code, "INTERNAL");
  EXPECT_NE(message.find("custody is unreachable"), std::string::npos) << message;
  EXPECT_EQ(held_at_answer, 0);
}

}  // namespace namespace_executor_test
}  // namespace zinq::host
