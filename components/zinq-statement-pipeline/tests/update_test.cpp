// SPARQL Update over a stored graph: a table of update sequences, each checked against the
// quads it must leave (the whole state dumped from the pages, also after a reload from the
// commit), the commit message, the all-or-nothing rule, system graphs and fresh blank nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <zinq/algebra/plan_text.hpp>
#include <zinq/blockstore/quad_block.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/statement_pipeline/update.hpp>
#include <zinq/storage/commit_record.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/telemetry/capture.hpp>
#include <zinq/executor/values.hpp>

#include "../../zinq-executor/tests/store_fixture.hpp"

namespace zinq::statement_pipeline::update_test {
namespace {

using executor::testing::run_sync;
using executor::testing::TestStore;
using blockstore::TermId;
using Dump = std::set<std::string>;

constexpr std::string_view kPrefix = "PREFIX : <http://x/> ";
constexpr std::string_view kData = R"(
@prefix : <http://x/> .
:a :p :b ; :n 1 .
:b :p :c ; :n 2 .
:c :q "c" .
)";

// Every stored quad as "s p o g" (g "-" for the default graph), blank nodes as "_:".
Dump dump(const storage::StorageContext& context) {
  Dump out;
  auto entries = run_sync(context.page_table.entries());
  EXPECT_TRUE(entries);
  const TermId default_graph = blockstore::iri_id128(blockstore::kDefaultGraphIri);
  for (const auto& [subject, page] : *entries) {
    auto bytes = run_sync(context.custody_client().get(page)).value();
    auto parsed = blockstore::parse_block(**bytes).value();
    for (const auto& quad :
         blockstore::decode_block_quads(*blockstore::subject_block_entries(parsed, subject))) {
      auto render = [](const algebra::TermPattern& t) {
        if (std::holds_alternative<algebra::BlankNodeLabel>(t)) return std::string("_:");
        // Integers as the tables write them.
        if (executor::integer_value_of(t)) return std::get<algebra::PatternLiteral>(t).value;
        return algebra::render_term(t);
      };
      const auto& dictionary = context.dictionary();
      std::string line = render(executor::decode_term_id(quad.subject, dictionary)) + " " +
                         render(executor::decode_term_id(quad.predicate, dictionary)) + " " +
                         render(executor::decode_object_term(quad.object, dictionary).value()) +
                         " " +
                         (quad.graph == default_graph
                              ? std::string("-")
                              : render(executor::decode_term_id(quad.graph, dictionary)));
      out.insert(line);
    }
  }
  return out;
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.add_turtle(kData);
    store_.add_turtle("<http://x/g1s> <http://x/in> <http://x/g1o> .", "http://x/g1");
  }
  UpdateRun update(std::string_view text, UpdateCaller caller = UpdateCaller::User) {
    auto parsed = parse_sparql::parse_sparql(std::string(kPrefix) + std::string(text));
    EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
    if (!parsed) return UpdateRun{};
    UpdateOptions options;
    options.caller = caller;
    return run_sync(execute_sparql_update(*parsed, store_.writer(), cancel_, options));
  }
  std::string head_message() {
    const auto& head = store_.writer().head;
    auto bytes = run_sync(store_.store().get(*head)).value();
    return storage::read_commit_json(**bytes).value().message;
  }

  TestStore store_;
  runtime::CancellationToken cancel_;
};

const Dump kInitial = {
    "<http://x/a> <http://x/p> <http://x/b> -",
    "<http://x/a> <http://x/n> 1 -",
    "<http://x/b> <http://x/p> <http://x/c> -",
    "<http://x/b> <http://x/n> 2 -",
    "<http://x/c> <http://x/q> \"c\" -",
    "<http://x/g1s> <http://x/in> <http://x/g1o> <http://x/g1>",
};

struct Case {
  std::string name;
  std::string update;
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::string message;
};

TEST_F(UpdateTest, SequencesLeaveExactlyTheExpectedQuads) {
  const std::vector<Case> cases = {
      {"insert data keeps datatypes and tags",
       "INSERT DATA { :d :n 4 ; :l \"x\"@en . GRAPH :g2 { :d :p :a } }",
       {"<http://x/d> <http://x/n> 4 -", "<http://x/d> <http://x/l> \"x\"@en -",
        "<http://x/d> <http://x/p> <http://x/a> <http://x/g2>"},
       {},
       "SPARQL INSERT DATA"},
      {"delete data of a present and an absent quad", "DELETE DATA { :a :n 1 . :a :n 9 }",
       {}, {"<http://x/a> <http://x/n> 1 -"}, "SPARQL DELETE DATA"},
      {"a string literal differs from an IRI", "DELETE DATA { :c :q <http://x/c> }", {}, {},
       "SPARQL DELETE DATA"},
      {"delete insert where with filter",
       "DELETE { ?s :n ?v } INSERT { ?s :m ?v } WHERE { ?s :n ?v FILTER(?v > 1) }",
       {"<http://x/b> <http://x/m> 2 -"}, {"<http://x/b> <http://x/n> 2 -"},
       "SPARQL DELETE/INSERT WHERE"},
      {"optional leaves a template unbound for some rows",
       "INSERT { ?s :seen ?o } WHERE { ?s :n ?v OPTIONAL { ?s :p ?o } }",
       {"<http://x/a> <http://x/seen> <http://x/b> -",
        "<http://x/b> <http://x/seen> <http://x/c> -"},
       {},
       "SPARQL DELETE/INSERT WHERE"},
      {"no solution writes nothing but commits", "DELETE { ?s ?p ?o } WHERE { ?s :none ?o }",
       {}, {}, "SPARQL DELETE/INSERT WHERE"},
      {"a quad both deleted and inserted stays",
       "DELETE { :a :p :b } INSERT { :a :p :b } WHERE { }", {}, {},
       "SPARQL DELETE/INSERT WHERE"},
      {"with scopes templates and where",
       "WITH :g1 DELETE { ?s ?p ?o } INSERT { ?s ?p \"moved\" } WHERE { ?s ?p ?o }",
       {"<http://x/g1s> <http://x/in> \"moved\" <http://x/g1>"},
       {"<http://x/g1s> <http://x/in> <http://x/g1o> <http://x/g1>"},
       "SPARQL DELETE/INSERT WHERE"},
      {"using reads another graph", "INSERT { ?s :copy ?o } USING :g1 WHERE { ?s ?p ?o }",
       {"<http://x/g1s> <http://x/copy> <http://x/g1o> -"}, {}, "SPARQL DELETE/INSERT WHERE"},
      {"graph in the where clause",
       "DELETE { GRAPH ?g { ?s :in ?o } } WHERE { GRAPH ?g { ?s :in ?o } }", {},
       {"<http://x/g1s> <http://x/in> <http://x/g1o> <http://x/g1>"},
       "SPARQL DELETE/INSERT WHERE"},
      {"clear graph", "CLEAR GRAPH :g1", {},
       {"<http://x/g1s> <http://x/in> <http://x/g1o> <http://x/g1>"},
       "SPARQL CLEAR GRAPH <http://x/g1>"},
      {"drop silent of an empty graph", "DROP SILENT GRAPH :nothing", {}, {},
       "SPARQL DROP GRAPH <http://x/nothing>"},
      {"clear default keeps named graphs", "CLEAR DEFAULT", {},
       {"<http://x/a> <http://x/p> <http://x/b> -", "<http://x/a> <http://x/n> 1 -",
        "<http://x/b> <http://x/p> <http://x/c> -", "<http://x/b> <http://x/n> 2 -",
        "<http://x/c> <http://x/q> \"c\" -"},
       "SPARQL CLEAR DEFAULT"},
      {"clear named keeps the default graph", "CLEAR NAMED", {},
       {"<http://x/g1s> <http://x/in> <http://x/g1o> <http://x/g1>"}, "SPARQL CLEAR NAMED"},
      {"drop all", "DROP ALL", {},
       std::vector<std::string>(kInitial.begin(), kInitial.end()), "SPARQL DROP ALL"},
      {"a sequence commits once with joined messages",
       "INSERT DATA { :e :p :a } ; DELETE { :e :p ?x } WHERE { :e :p ?x } ; INSERT DATA { GRAPH :g1 { :e :p :b } }",
       {"<http://x/e> <http://x/p> <http://x/b> <http://x/g1>"}, {},
       "SPARQL INSERT DATA; SPARQL DELETE/INSERT WHERE; SPARQL INSERT DATA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = TestStore();
    SetUp();
    ASSERT_EQ(dump(store_.writer()), kInitial);
    auto done = update(c.update);
    ASSERT_TRUE(done) << done.error().to_string();
    Dump expected = kInitial;
    for (const auto& line : c.removed) expected.erase(line);
    expected.insert(c.added.begin(), c.added.end());
    EXPECT_EQ(dump(store_.writer()), expected);
    EXPECT_EQ(head_message(), c.message);
    EXPECT_TRUE(store_.writer().changed_blocks.empty());
    auto reloaded = run_sync(storage::load_state_root(store_.store(), *store_.writer().head, false));
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(dump(*reloaded), expected);
  }
}

TEST_F(UpdateTest, FailuresChangeNothingAndNameTheirCause) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE GRAPH :g3", "unsupported graph management operation"},
      {"CREATE SILENT GRAPH :g3", "unsupported graph management operation"},
      {"ADD :g1 TO DEFAULT", "unsupported graph management operation"},
      {"COPY DEFAULT TO :g1", "unsupported graph management operation"},
      {"MOVE :g1 TO :g2", "unsupported graph management operation"},
      {"LOAD <http://x/doc>", "unsupported update operation"},
      {"INSERT DATA { _:b :p :a }", "blank nodes are not allowed in INSERT DATA"},
      {"INSERT DATA { :a :p :b . GRAPH <urn:zinq:auth> { :a :p :b } }",
       "system graph is read-only: <urn:zinq:auth>"},
      {"CLEAR GRAPH <urn:zinq:keyring>", "system graph is read-only: <urn:zinq:keyring>"},
      // A template's graph variable bound to a system graph is refused as the IRI is.
      {"DELETE { GRAPH ?g { ?s ?p ?o } } WHERE { BIND(<urn:zinq:auth> AS ?g) ?s ?p ?o }",
       "system graph is read-only: <urn:zinq:auth>"},
      {"INSERT { GRAPH ?g { :a :p :b } } WHERE { BIND(<urn:zinq:keyring> AS ?g) }",
       "system graph is read-only: <urn:zinq:keyring>"},
      {"INSERT { GRAPH <urn:zinq:profile> { ?s :p ?o } } WHERE { ?s :p ?o }",
       "system graph is read-only: <urn:zinq:profile>"},
      // The reserved names that nothing writes are the node's too.
      {"DROP GRAPH <urn:zinq:shacl>", "system graph is read-only: <urn:zinq:shacl>"},
      {"DELETE DATA { GRAPH <urn:zinq:topology> { :a :p :b } }",
       "system graph is read-only: <urn:zinq:topology>"},
      {"INSERT DATA { GRAPH <urn:zinq:default> { :a :p :b } }",
       "system graph is read-only: <urn:zinq:default>"},
      // The first operations succeed; the last fails: none of them stays.
      {"INSERT DATA { :z :p :a } ; CLEAR DEFAULT ; MOVE :g1 TO :g2",
       "unsupported graph management operation"},
  };
  const auto head = store_.writer().head;
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto done = update(text);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), "execution error: " + error);
    EXPECT_EQ(dump(store_.writer()), kInitial);
    EXPECT_EQ(store_.writer().head, head);
    EXPECT_TRUE(store_.writer().changed_blocks.empty());
  }
}

TEST_F(UpdateTest, SystemGraphsAreTheNodesOwn) {
  const std::string auth = "<http://x/u> <http://x/role> \"admin\" <urn:zinq:auth>";
  ASSERT_TRUE(update("INSERT DATA { GRAPH <urn:zinq:auth> { :u :role \"admin\" } }",
                     UpdateCaller::System));
  ASSERT_TRUE(dump(store_.writer()).contains(auth));
  const std::string shapes = "<http://x/s> <http://x/p> <http://x/o> <urn:zinq:shacl>";
  ASSERT_TRUE(update("INSERT DATA { GRAPH <urn:zinq:shacl> { :s :p :o } }", UpdateCaller::System));
  // The store's default graph is no system graph.
  ASSERT_TRUE(update("INSERT DATA { GRAPH <urn:zinq:graph:default> { :d :p :o } }"));
  // A user's WHERE does not see it, and a user's CLEAR NAMED and CLEAR ALL leave it.
  ASSERT_TRUE(update("INSERT { ?s :leak ?o } WHERE { GRAPH ?g { ?s :role ?o } }"));
  ASSERT_TRUE(update("CLEAR NAMED"));
  ASSERT_TRUE(update("CLEAR ALL"));
  EXPECT_EQ(dump(store_.writer()), (Dump{auth, shapes}));
  ASSERT_TRUE(update("CLEAR ALL", UpdateCaller::System));
  EXPECT_TRUE(dump(store_.writer()).empty());
  EXPECT_TRUE(store_.writer().dictionary().iris().empty());
}

// GRAPH ?g ranges over the named graphs: a WHERE and a template of GRAPH ?g leave the default
// graph's triples alone.
TEST_F(UpdateTest, GraphVariablesRangeOverTheNamedGraphsOnly) {
  ASSERT_TRUE(update("INSERT { ?g :seen ?s } WHERE { GRAPH ?g { ?s ?p ?o } }"));
  Dump want = kInitial;
  want.insert("<http://x/g1> <http://x/seen> <http://x/g1s> -");
  EXPECT_EQ(dump(store_.writer()), want);
  ASSERT_TRUE(update("DELETE { GRAPH ?g { ?s ?p ?o } } WHERE { GRAPH ?g { ?s ?p ?o } }"));
  want.erase("<http://x/g1s> <http://x/in> <http://x/g1o> <http://x/g1>");
  EXPECT_EQ(dump(store_.writer()), want);
}

TEST_F(UpdateTest, TemplateBlankNodesAreNewForEverySolutionAndStatement) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(update("INSERT { ?s :tag _:t . _:t :of ?s } WHERE { ?s :n ?v }"));
  }
  // Two solutions, two statements: four nodes, each a subject of its own. Stored blank nodes
  // bound by a later WHERE are reused, not renewed.
  ASSERT_TRUE(update("INSERT { ?t :again ?s } WHERE { ?t :of ?s }"));
  std::set<TermId> subjects;
  const auto entries = run_sync(store_.writer().page_table.entries()).value();
  for (const auto& [subject, page] : entries) {
    subjects.insert(subject);
  }
  // a, b, c, g1s and the four nodes.
  EXPECT_EQ(subjects.size(), 8u);
}

// A stored blank node bound by the WHERE is that node in every position a template puts it,
// the object included: a copy names the same node, and a delete finds the quads it names.
TEST_F(UpdateTest, StoredBlankNodesBoundAsObjectsStayTheSameNode) {
  ASSERT_TRUE(update("INSERT { ?s :tag _:t } WHERE { ?s :n ?v }"));
  ASSERT_TRUE(update("INSERT { ?s :copy ?o . ?o :back ?s } WHERE { ?s :tag ?o }"));
  EXPECT_EQ(dump(store_.writer()).size(), kInitial.size() + 6);
  // Only quads naming the very node each :tag names are deleted here.
  ASSERT_TRUE(update("DELETE { ?s :tag ?o . ?s :copy ?o . ?o :back ?s } WHERE { ?s :tag ?o }"));
  EXPECT_EQ(dump(store_.writer()), kInitial);
}

// A bound term is written under the id of its text, even when the stored id it was read from is
// another one (as a dictionary written elsewhere may hold): the quad read is not the quad the
// template names, so it stays, and the template's quads go under the text's own id.
TEST_F(UpdateTest, BoundTermsAreWrittenUnderTheIdOfTheirText) {
  const TermId alias = blockstore::iri_id128("urn:not-the-text-of-this-id");
  const TermId named = blockstore::iri_id128("http://x/alias");
  store_.writer().mutable_dictionary().insert(alias, iri::Iri::parse("http://x/alias").value());
  store_.add_quads({blockstore::EncodedQuad{
      alias, blockstore::iri_id128("http://x/p"),
      blockstore::EncodedObject::id(blockstore::iri_id128("http://x/c")),
      blockstore::iri_id128(blockstore::kDefaultGraphIri)}});
  ASSERT_TRUE(update("DELETE { ?s :p :c } INSERT { ?s :moved :c } WHERE { ?s :p :c }"));
  Dump expected = kInitial;
  expected.erase("<http://x/b> <http://x/p> <http://x/c> -");
  expected.insert("<http://x/b> <http://x/moved> <http://x/c> -");
  expected.insert("<http://x/alias> <http://x/p> <http://x/c> -");
  expected.insert("<http://x/alias> <http://x/moved> <http://x/c> -");
  EXPECT_EQ(dump(store_.writer()), expected);
  std::set<TermId> subjects;
  // Held by name: a range over a member of a temporary would outlive the temporary.
  const auto entries = run_sync(store_.writer().page_table.entries()).value();
  for (const auto& [subject, page] : entries) subjects.insert(subject);
  EXPECT_TRUE(subjects.contains(alias));
  EXPECT_TRUE(subjects.contains(named));
}

// The same with many subjects, so that the WHERE matches its candidates on worker threads, which
// check the stored ids they bind for the grounding: a stored id whose text hashes elsewhere is
// still written under its text's id, and a stored blank node is still the same node.
TEST(UpdateStoredIds, ManyRowsGroundAsFewDo) {
  for (const int filler : {0, 1100}) {
    TestStore store;
    std::string turtle = "@prefix : <http://x/> .\n_:n :p :c .\n";
    for (int i = 0; i < filler; ++i) turtle += ":f" + std::to_string(i) + " :p :c .\n";
    store.add_turtle(turtle);
    const TermId alias = blockstore::iri_id128("urn:not-the-text-of-this-id");
    store.writer().mutable_dictionary().insert(alias, iri::Iri::parse("http://x/alias").value());
    store.add_quads({blockstore::EncodedQuad{
        alias, blockstore::iri_id128("http://x/p"),
        blockstore::EncodedObject::id(blockstore::iri_id128("http://x/c")),
        blockstore::iri_id128(blockstore::kDefaultGraphIri)}});
    auto subjects = [&] {
      std::set<TermId> out;
      const auto entries = run_sync(store.writer().page_table.entries()).value();
      for (const auto& [subject, page] : entries) out.insert(subject);
      return out;
    };
    const std::set<TermId> before = subjects();

    auto parsed = parse_sparql::parse_sparql(std::string(kPrefix) +
                                             "DELETE { ?s :p :c } INSERT { ?s :moved :c } WHERE { ?s :p :c }");
    ASSERT_TRUE(parsed);
    runtime::CancellationToken cancel;
    ASSERT_TRUE(run_sync(execute_sparql_update(*parsed, store.writer(), cancel)));

    Dump expected = {"_: <http://x/moved> <http://x/c> -", "<http://x/alias> <http://x/p> <http://x/c> -",
                     "<http://x/alias> <http://x/moved> <http://x/c> -"};
    for (int i = 0; i < filler; ++i) {
      expected.insert("<http://x/f" + std::to_string(i) + "> <http://x/moved> <http://x/c> -");
    }
    EXPECT_EQ(dump(store.writer()), expected) << filler;
    // One subject more: the alias's text's own id; the blank node's quads stay on its page.
    std::set<TermId> after = subjects();
    EXPECT_TRUE(after.contains(blockstore::iri_id128("http://x/alias"))) << filler;
    after.erase(blockstore::iri_id128("http://x/alias"));
    EXPECT_EQ(after, before) << filler;
  }
}

// The rows of the WHERE clause read the dictionary as it was before the statement: an IRI that
// a template writes for an earlier row does not rename a stored id, unknown to the dictionary,
// that a later row binds.
TEST_F(UpdateTest, RowsReadTheDictionaryAsItWasBeforeTheStatement) {
  const TermId late = blockstore::iri_id128("http://x/late");
  const TermId seen = blockstore::iri_id128("http://x/seen");
  auto& dictionary = store_.writer().mutable_dictionary();
  dictionary.insert(seen, iri::Iri::parse("http://x/seen").value());
  for (const char* subject : {"http://x/s1", "http://x/s2"}) {
    dictionary.insert(blockstore::iri_id128(subject), iri::Iri::parse(subject).value());
    store_.add_quads({blockstore::EncodedQuad{blockstore::iri_id128(subject), seen,
                                              blockstore::EncodedObject::id(late),
                                              blockstore::iri_id128(blockstore::kDefaultGraphIri)}});
  }
  ASSERT_TRUE(update("INSERT { <http://x/late> :r :c . ?s :saw ?o } WHERE { ?s :seen ?o }"));
  const std::string unnamed = "<urn:zinq:rhi:" + blockstore::term_id_hex(late) + ">";
  Dump expected = kInitial;
  for (const char* subject : {"<http://x/s1>", "<http://x/s2>"}) {
    // The stored id has a name now.
    expected.insert(std::string(subject) + " <http://x/seen> <http://x/late> -");
    expected.insert(std::string(subject) + " <http://x/saw> " + unnamed + " -");
  }
  expected.insert("<http://x/late> <http://x/r> <http://x/c> -");
  EXPECT_EQ(dump(store_.writer()), expected);
}

}  // namespace
}  // namespace zinq::statement_pipeline::update_test

namespace zinq::statement_pipeline::update_test {
namespace {

// What a failed statement must leave exactly as it was.
struct Snapshot {
  Dump quads;
  std::optional<blockstore::Cid> head;
  std::vector<blockstore::Cid> changed_blocks;
  std::vector<std::map<TermId, std::set<TermId>>> pending;
  std::size_t iris = 0;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot snapshot(const storage::StorageContext& context) {
  Snapshot out{dump(context), context.head, context.changed_blocks, {},
               context.dictionary().iris().size()};
  for (const storage::RhiIndex* index : {&context.predicate_index, &context.object_index,
                                         &context.graph_manifest, &context.po_index}) {
    std::map<TermId, std::set<TermId>> lists;
    for (const auto& [key, list] : index->postings()) {
      lists[key] = std::set<TermId>(list.ids.begin(), list.ids.end());
    }
    for (const auto& key : index->dirty()) lists[key];
    out.pending.push_back(std::move(lists));
  }
  return out;
}

TEST_F(UpdateTest, AFailingStoreLeavesTheContextAsItWasAndTheRetrySucceeds) {
  const std::string sequence =
      "INSERT DATA { :d :p :a . GRAPH :g2 { :d :p :b } } ; "
      "DELETE { ?s :n ?v } INSERT { ?s :m ?v } WHERE { ?s :n ?v } ; CLEAR GRAPH :g1";
  const Dump expected = [&] {
    TestStore reference;
    std::swap(reference, store_);
    SetUp();
    EXPECT_TRUE(update(sequence));
    Dump out = dump(store_.writer());
    std::swap(reference, store_);
    return out;
  }();
  for (const bool commit : {true, false}) {
    for (std::size_t k = 0;; ++k) {
      SCOPED_TRACE((commit ? "execute, puts before failure " : "apply, puts before failure ") +
                   std::to_string(k));
      store_ = TestStore();
      SetUp();
      // An earlier uncommitted change of the context must survive a failed statement too.
      if (!commit) {
        auto parsed = parse_sparql::parse_sparql("INSERT DATA { <http://x/w> <http://x/p> 1 }");
        ASSERT_TRUE(run_sync(apply_update_operations(*parsed, store_.writer(), cancel_)));
      }
      const Snapshot before = snapshot(store_.writer());
      store_.client().fail_puts_after(k);
      auto parsed = parse_sparql::parse_sparql(std::string(kPrefix) + sequence);
      auto done = commit ? run_sync(execute_sparql_update(*parsed, store_.writer(), cancel_))
                         : run_sync(apply_update_operations(*parsed, store_.writer(), cancel_));
      store_.client().clear_faults();
      if (done) {
        // Every k below the statement's puts failed; the first k that suffices ends the walk.
        EXPECT_GT(k, 0u);
        break;
      }
      EXPECT_EQ(snapshot(store_.writer()), before);
      auto retried = commit ? run_sync(execute_sparql_update(*parsed, store_.writer(), cancel_))
                            : run_sync(apply_update_operations(*parsed, store_.writer(), cancel_));
      ASSERT_TRUE(retried) << retried.error().to_string();
      Dump got = dump(store_.writer());
      if (!commit) got.erase("<http://x/w> <http://x/p> 1 -");
      EXPECT_EQ(got, expected);
    }
  }
  // A store that cannot be read fails the statement before anything moves.
  const Snapshot before = snapshot(store_.writer());
  store_.client().fail_gets();
  auto parsed = parse_sparql::parse_sparql(std::string(kPrefix) + sequence);
  EXPECT_FALSE(run_sync(execute_sparql_update(*parsed, store_.writer(), cancel_)));
  store_.client().clear_faults();
  EXPECT_EQ(snapshot(store_.writer()), before);
}

}  // namespace
}  // namespace zinq::statement_pipeline::update_test

namespace zinq::statement_pipeline::update_test {
namespace {

TEST_F(UpdateTest, ARebuildFailingAfterTheCommitIsAWarningNotAFailure) {
  telemetry::LogCapture capture;
  int rebuilds = 0;
  UpdateOptions options;
  options.rebuild = [&](storage::StorageContext& context) -> asio::awaitable<UpdateRun> {
    ++rebuilds;
    // The hook sees the committed state.
    EXPECT_TRUE(context.changed_blocks.empty());
    co_return std::unexpected(core::QueryErrorKind::Execution{"rule set missing"});
  };
  // An empty DATA block still commits and rebuilds.
  auto parsed = parse_sparql::parse_sparql("INSERT DATA { }");
  ASSERT_TRUE(parsed);
  const auto head = store_.writer().head;
  ASSERT_TRUE(run_sync(execute_sparql_update(*parsed, store_.writer(), cancel_, options)));
  EXPECT_NE(store_.writer().head, head);
  EXPECT_EQ(head_message(), "SPARQL INSERT DATA");
  EXPECT_EQ(rebuilds, 1);
  auto warnings = capture.with_message("inferred workspace rebuild failed after an update");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings.front().level, telemetry::LogLevel::Warn);
  // A failed statement runs no rebuild.
  auto refused = parse_sparql::parse_sparql("LOAD <http://x/doc>");
  EXPECT_FALSE(run_sync(execute_sparql_update(*refused, store_.writer(), cancel_, options)));
  EXPECT_EQ(rebuilds, 1);
}

}  // namespace
}  // namespace zinq::statement_pipeline::update_test
