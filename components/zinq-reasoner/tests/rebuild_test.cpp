// The inferred-workspace rebuilds over stored data: what the rdfs and owl-rl workspaces hold and
// what their summaries say, against an rdflib script computing the same closures apart from the
// node; currency (a rebuild with nothing new reads no block); deletions reaching the
// inferences, also for a subject moved out of a shared block; the custom summary; and failure
// injection at every block write and read, which must leave the source as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <python_oracle.hpp>
#include <store_fixture.hpp>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/quad_block.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/reasoner/rebuild.hpp>
#include <zinq/statement_pipeline/inferred_rebuild.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/telemetry/capture.hpp>
#include <zinq/test_data/lubm_generator.hpp>

namespace zinq::reasoner::rebuild_test {
namespace {

using executor::testing::run_sync;
using executor::testing::TestStore;
using Json = nlohmann::json;
// subject, predicate, object, graph.
using Quad = std::array<std::string, 4>;

// A std::string copy, since the elements of a Quad are strings.
const std::string kDefaultGraph(blockstore::kDefaultGraphIri);

// Reads a file of the test data directory whole. A file that cannot be opened gives an empty
// string and no error here.
std::string read_data_file(const std::string& name) {
  std::ifstream file(std::string(ZINQ_TEST_DATA_DIR) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Sub-class and sub-property chains, a domain and a range, an equivalence, an inverse, a
// symmetric and a transitive property, and a literal that takes no part.
constexpr const char* kFixture = R"(
<http://example.org/Faculty> <http://www.w3.org/2000/01/rdf-schema#subClassOf> <http://example.org/Person> .
<http://example.org/Professor> <http://www.w3.org/2000/01/rdf-schema#subClassOf> <http://example.org/Faculty> .
<http://example.org/Student> <http://www.w3.org/2000/01/rdf-schema#subClassOf> <http://example.org/Person> .
<http://example.org/worksFor> <http://www.w3.org/2000/01/rdf-schema#subPropertyOf> <http://example.org/memberOf> .
<http://example.org/headOf> <http://www.w3.org/2000/01/rdf-schema#subPropertyOf> <http://example.org/worksFor> .
<http://example.org/memberOf> <http://www.w3.org/2000/01/rdf-schema#domain> <http://example.org/Person> .
<http://example.org/teaches> <http://www.w3.org/2000/01/rdf-schema#domain> <http://example.org/Professor> .
<http://example.org/teaches> <http://www.w3.org/2000/01/rdf-schema#range> <http://example.org/Course> .
<http://example.org/Human> <http://www.w3.org/2002/07/owl#equivalentClass> <http://example.org/Person> .
<http://example.org/teaches> <http://www.w3.org/2002/07/owl#inverseOf> <http://example.org/taughtBy> .
<http://example.org/knows> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://www.w3.org/2002/07/owl#SymmetricProperty> .
<http://example.org/partOf> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://www.w3.org/2002/07/owl#TransitiveProperty> .
<http://example.org/ann> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://example.org/Student> .
<http://example.org/bob> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://example.org/Professor> .
<http://example.org/bob> <http://example.org/teaches> <http://example.org/c1> .
<http://example.org/cat> <http://example.org/teaches> <http://example.org/c2> .
<http://example.org/bob> <http://example.org/headOf> <http://example.org/dept> .
<http://example.org/cat> <http://example.org/worksFor> <http://example.org/dept> .
<http://example.org/ann> <http://example.org/memberOf> <http://example.org/dept> .
<http://example.org/ann> <http://example.org/knows> <http://example.org/bob> .
<http://example.org/dept> <http://example.org/partOf> <http://example.org/school> .
<http://example.org/school> <http://example.org/partOf> <http://example.org/univ> .
<http://example.org/lab> <http://example.org/partOf> <http://example.org/dept> .
<http://example.org/ann> <http://example.org/name> "Ann" .
)";

// A literal object as N-Triples writes it (no escapes: the fixtures' texts need none).
std::string literal_text(const blockstore::EncodedObject& object) {
  // A literal that does not decode is reported as a test failure and gives an empty text, so the
  // caller can go on reading.
  const auto literal = blockstore::decode_literal(object);
  EXPECT_TRUE(literal);
  if (!literal) return {};
  std::string out = '"' + literal->lexical_form + '"';
  // The language is tested first because a tagged literal is written without its datatype, as in
  // "Cat"@en. A plain string leaves out xsd:string, while the integer 7 comes out with ^^ and its
  // datatype IRI.
  if (!literal->language.empty()) return out + "@" + literal->language;
  if (literal->datatype != blockstore::kXsdString) out += "^^<" + literal->datatype + ">";
  return out;
}

// Every quad of the state with an IRI or literal object (a literal in its N-Triples form),
// read the way a reader reads pages: a block's quads of the subjects whose entry names it.
std::set<Quad> stored_quads(const storage::StorageContext& context) {
  std::set<Quad> out;
  auto entries = run_sync(context.page_table.entries());
  EXPECT_TRUE(entries);
  const auto& dictionary = context.dictionary();
  // The page table decides which block holds the current statements of a subject, and several
  // subjects can point to the same block. The block is read again for each of them.
  for (const auto& [subject, page] : *entries) {
    auto bytes = run_sync(context.custody_client().get(page)).value();
    auto parsed = blockstore::parse_block(**bytes).value();
    // The entries are limited to this subject for a reason. A shared block can still hold old
    // statements of a subject that has since moved to another block, and reading the whole block
    // would bring deleted quads back.
    for (const auto& quad :
         blockstore::decode_block_quads(*blockstore::subject_block_entries(parsed, subject))) {
      // An object without a dictionary id gives no IRI here and is then tried as a literal. What
      // is neither of the two is left out of the result.
      const auto* object = quad.object.as_id() ? dictionary.get_iri(*quad.object.as_id()) : nullptr;
      std::string object_text;
      if (object != nullptr) {
        object_text = object->text();
      } else if (blockstore::is_literal_object(quad.object)) {
        object_text = literal_text(quad.object);
      } else {
        continue;
      }
      out.insert({std::string(dictionary.get_iri(quad.subject)->text()),
                  std::string(dictionary.get_iri(quad.predicate)->text()), std::move(object_text),
                  std::string(dictionary.get_iri(quad.graph)->text())});
    }
  }
  return out;
}

// Looks up the cached view of a profile. An empty result means that the profile has no view at the
// moment, for example after a commit.
std::optional<storage::InferredView> view(const storage::StorageContext& context,
                                                const std::string& name) {
  return context.inferred_view_cache_get(name).value();
}

// Loads a commit as a state of its own, apart from the writer, and reads its quads. A load failure
// is reported and gives an empty set.
std::set<Quad> workspace_quads(TestStore& store, const blockstore::Cid& commit) {
  auto loaded = run_sync(storage::load_state_root(store.store(), commit, false));
  EXPECT_TRUE(loaded) << loaded.error().to_string();
  return loaded ? stored_quads(*loaded) : std::set<Quad>{};
}

// The quads a workspace holds beyond the source's; every source quad must be kept.
std::set<Quad> added_quads(TestStore& store, const std::string& profile) {
  // The view gives the head commit of the workspace, which is then loaded separately. Without a
  // view or a head the test is marked as failed and the set is empty, so a caller that expects no
  // additions is still told.
  const auto v = view(store.writer(), profile);
  EXPECT_TRUE(v && v->workspace_head) << profile;
  if (!v || !v->workspace_head) return {};
  // The source is read at the time of the call. The difference has its meaning only while the view
  // belongs to the writer's current state, so callers rebuild after a change before they ask.
  const auto source = stored_quads(store.writer());
  const auto workspace = workspace_quads(store, *v->workspace_head);
  std::set<Quad> added;
  for (const auto& q : workspace) {
    if (!source.contains(q)) added.insert(q);
  }
  for (const auto& q : source) EXPECT_TRUE(workspace.contains(q)) << q[0] << " " << q[1] << " " << q[2];
  return added;
}

// Returns the raw bytes of a block as text. The outer result tells whether the read worked and the
// inner one whether the block exists, and both have to hold.
std::string block_text(TestStore& store, const blockstore::Cid& cid) {
  auto bytes = run_sync(store.store().get(cid));
  EXPECT_TRUE(bytes && *bytes);
  if (!bytes || !*bytes) return {};
  return std::string(reinterpret_cast<const char*>((**bytes)->data()), (**bytes)->size());
}

// The view's revision is the id of the stored summary block, so the JSON comes from the store and
// not from the cache. This read goes through the store, so callers that count gets take their
// count afterwards.
Json summary_of(TestStore& store, const std::string& profile) {
  const auto v = view(store.writer(), profile);
  EXPECT_TRUE(v) << profile;
  if (!v) return Json();
  Json summary = Json::parse(block_text(store, v->revision));
  // The cached view carries the summary's two counts (the custom summary has none).
  if (summary.contains("total_triples")) {
    EXPECT_EQ(v->total_triples, summary["total_triples"].get<std::uint64_t>()) << profile;
    EXPECT_EQ(v->inferred_triples, summary["inferred_triples"].get<std::uint64_t>()) << profile;
  }
  return summary;
}

// Runs the complete rebuild chain on the writer and waits for it. Without a rule set the custom
// step has nothing to build.
RebuildResult rebuild_all(TestStore& store, std::optional<CustomRuleSet> rules = std::nullopt,
                          RebuildSettings settings = {}) {
  return run_sync(rebuild_inferred_workspaces(store.writer(), std::move(rules), settings));
}

// Success gives an empty string, so tests can compare the outcome with "". For an execution error
// the bare detail is returned, which lets them compare messages without the prefix of the error
// kind.
std::string error_text(const RebuildResult& result) {
  if (result) return "";
  const auto* execution = result.error().get_if<core::QueryErrorKind::Execution>();
  return execution ? execution->detail : result.error().to_string();
}

// Member order and compact bytes as python3's json module sees them.
constexpr const char* kJsonCheck = R"(
import json, sys
text = sys.stdin.read()
pairs = json.loads(text, object_pairs_hook=lambda p: p)
record_keys = []
for k, v in pairs:
    if k == "provenance" and v:
        record_keys = [rk for rk, _ in v[0]]
compact = json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False) == text
print(json.dumps({"keys": [k for k, _ in pairs], "record_keys": record_keys, "compact": compact}))
)";

// The oracle works on plain triples, so its results are placed in the default graph to be
// comparable with stored quads.
std::set<Quad> in_default_graph(const Json& triples) {
  std::set<Quad> out;
  for (const auto& t : triples) out.insert({t[0], t[1], t[2], kDefaultGraph});
  return out;
}

// Gives the same statements to the rdflib script and to a fresh store, then compares the added
// quads, the counts, the provenance and the layout of both summaries.
void check_against_oracle(const std::string& python, const std::string& iri_lines,
                          const std::string& other_lines) {
  const auto oracle_text = executor::testing::run_python(
      python, read_data_file("inferred_oracle.py"), iri_lines + other_lines);
  ASSERT_TRUE(oracle_text.has_value()) << "the rdflib script failed";
  const Json oracle = Json::parse(*oracle_text);

  TestStore store;
  store.add_turtle(iri_lines + other_lines);
  // The limits are raised so far that no record is left out. The default bounds could shorten the
  // list, and the comparison with the oracle's full provenance would then fail.
  const RebuildSettings settings{.max_provenance_records = 1'000'000, .max_provenance_bytes = 1u << 30};
  ASSERT_EQ(error_text(rebuild_all(store, std::nullopt, settings)), "");

  const Json& rdfs = oracle["rdfs"];
  EXPECT_EQ(added_quads(store, "rdfs"), in_default_graph(rdfs["inferred"]));
  const Json rdfs_summary = summary_of(store, "rdfs");
  for (const char* member : {"asserted_triples", "total_triples", "inferred_triples", "iterations"}) {
    EXPECT_EQ(rdfs_summary[member], rdfs[member]) << member;
  }
  // The records are reduced to rule and triple and compared as an array, so their order has to
  // match the oracle as well.
  Json provenance = Json::array();
  for (const auto& record : rdfs_summary["provenance"]) {
    EXPECT_EQ(record["premise_count"], 1);
    provenance.push_back({record["rule"], record["inferred_subject"], record["inferred_predicate"],
                          record["inferred_object"]});
  }
  EXPECT_EQ(provenance, rdfs["provenance"]);

  const Json& owl = oracle["owl"];
  // The owl-rl workspace is built on top of the rdfs one. Against the source it therefore shows
  // the additions of both closures, while the script lists them separately.
  std::set<Quad> both = in_default_graph(rdfs["inferred"]);
  for (const auto& q : in_default_graph(owl["inferred"])) both.insert(q);
  EXPECT_EQ(added_quads(store, "owl-rl"), both);
  const Json owl_summary = summary_of(store, "owl-rl");
  EXPECT_EQ(owl_summary["asserted_triples"], rdfs["asserted_triples"]);
  for (const char* member : {"rdfs_base_triples", "total_triples", "inferred_triples", "iterations"}) {
    EXPECT_EQ(owl_summary[member], owl[member]) << member;
  }
  // The owl-rl summary is tied to the rdfs summary it was built from and to the source head, so a
  // reader can tell which state it describes.
  EXPECT_EQ(owl_summary["rdfs_revision"], blockstore::cid_hex(view(store.writer(), "rdfs")->revision));
  EXPECT_EQ(owl_summary["source_head"], blockstore::cid_hex(*store.writer().head));

  // nlohmann::json sorts the members of an object, so their stored order is lost once the text is
  // parsed here. The Python check reads the pairs in the order of the text, and also requires the
  // bytes to equal a compact dump without spaces. The owl-rl summary has no provenance member,
  // hence its empty record_keys.
  const std::vector<std::pair<std::string, Json>> layouts = {
      {"rdfs", Json::parse(R"({"keys": ["profile", "source_head", "workspace_head",
          "asserted_triples", "total_triples", "inferred_triples", "iterations", "provenance"],
          "record_keys": ["rule", "inferred_subject", "inferred_predicate", "inferred_object",
          "premise_count"], "compact": true})")},
      {"owl-rl", Json::parse(R"({"keys": ["profile", "source_head", "workspace_head",
          "rdfs_revision", "asserted_triples", "rdfs_base_triples", "total_triples",
          "inferred_triples", "iterations"], "record_keys": [], "compact": true})")},
  };
  for (const auto& [profile, layout] : layouts) {
    const auto checked = executor::testing::run_python(
        python, kJsonCheck, block_text(store, view(store.writer(), profile)->revision));
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(Json::parse(*checked), layout) << profile;
  }
}

TEST(Rebuild, WorkspacesAndSummariesEqualTheRdflibClosure) {
  const auto python = executor::testing::find_python();
  if (!python) GTEST_SKIP() << "python3 is not installed";
  // The interpreter can be present without the library, so the import is tried separately and the
  // test is skipped instead of failing.
  if (std::system((*python + " -c 'import rdflib' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "python3-rdflib is not installed";
  }
  {
    SCOPED_TRACE("ontology fixture");
    std::string iri_lines;
    std::string other_lines;
    // Literal objects through a sub-property, a domain and a range (which gives nothing).
    std::istringstream lines(std::string(kFixture) + R"(
<http://example.org/nick> <http://www.w3.org/2000/01/rdf-schema#subPropertyOf> <http://example.org/name> .
<http://example.org/name> <http://www.w3.org/2000/01/rdf-schema#domain> <http://example.org/Named> .
<http://example.org/name> <http://www.w3.org/2000/01/rdf-schema#range> <http://example.org/Text> .
<http://example.org/Named> <http://www.w3.org/2000/01/rdf-schema#subClassOf> <http://example.org/Thing> .
<http://example.org/cat> <http://example.org/nick> "Cat"@en .
<http://example.org/dan> <http://example.org/nick> "7"^^<http://www.w3.org/2001/XMLSchema#integer> .
)");
    for (std::string line; std::getline(lines, line);) {
      // The conditional picks one of two strings and the line is appended to that one. A double
      // quote in a line marks a literal object, which sends the line to other_lines.
      if (!line.empty()) (line.find('"') == std::string::npos ? iri_lines : other_lines) += line + "\n";
    }
    check_against_oracle(*python, iri_lines, other_lines);
  }
  {
    SCOPED_TRACE("one university with the univ-bench axioms");
    std::string generated;
    test_data::StringWriter writer(generated);
    ASSERT_TRUE(test_data::write_lubm_ntriples({0, 1, 0}, writer));
    std::string iri_lines;
    std::string other_lines;
    std::istringstream axioms(read_data_file("univ-bench-axioms.nt"));
    for (std::string line; std::getline(axioms, line);) {
      // The axiom file may hold comment lines starting with '#', and these are dropped together
      // with empty lines. What is left goes to the IRI lines.
      if (!line.empty() && line[0] != '#') iri_lines += line + "\n";
    }
    std::istringstream lines(generated);
    std::size_t read = 0;
    // Its first departments and all its alumni statements keep the script quick.
    for (std::string line; std::getline(lines, line); ++read) {
      if (read >= 5000 && line.find("#hasAlumnus>") == std::string::npos) continue;
      (line.find('"') == std::string::npos ? iri_lines : other_lines) += line + "\n";
    }
    check_against_oracle(*python, iri_lines, other_lines);
  }
}

TEST(Rebuild, GatheringCountsQuadsKeepsGraphsAndLiteralsAndSkipsSystemGraphs) {
  TestStore store;
  const std::string domain =
      "<http://example.org/p> <http://www.w3.org/2000/01/rdf-schema#domain> <http://example.org/D> .\n";
  store.add_turtle(domain + "<http://example.org/x> <http://example.org/p> <http://example.org/y> .\n"
                            "<http://example.org/z> <http://example.org/p> \"lit\" .\n"
                            "<http://example.org/z> <http://example.org/q> \"other\" .\n");
  // The same triple is loaded into a second graph. The domain statement stays in the default graph
  // and must still apply there, so the schema is shared between graphs while the conclusions are
  // not.
  store.add_turtle("<http://example.org/x> <http://example.org/p> <http://example.org/y> .",
                   "http://example.org/g");
  const std::string system_graph(executor::system_graph_iris().front());
  store.add_turtle("<http://example.org/w> <http://example.org/p> <http://example.org/y> .", system_graph);
  ASSERT_EQ(error_text(rebuild_all(store)), "");
  // The triple of two graphs is two statements, each entailing in its own graph; the literal's
  // subject gets the domain; the literal of a property outside the schema is only counted; the
  // system graph's triple gives nothing.
  const Json summary = summary_of(store, "rdfs");
  // The five are the domain, three statements about x and z in the default graph, and the copy in
  // graph g. Three inferred types bring the total to eight. The w statement in the system graph is
  // in neither count.
  EXPECT_EQ(summary["asserted_triples"], 5);
  EXPECT_EQ(summary["total_triples"], 8);
  EXPECT_EQ(summary["inferred_triples"], 3);
  EXPECT_EQ(summary["iterations"], 1);
  EXPECT_EQ(added_quads(store, "rdfs"),
            (std::set<Quad>{{"http://example.org/x", std::string(kRdfType), "http://example.org/D", kDefaultGraph},
                            {"http://example.org/x", std::string(kRdfType), "http://example.org/D", "http://example.org/g"},
                            {"http://example.org/z", std::string(kRdfType), "http://example.org/D", kDefaultGraph}}));
  // Nothing for OWL: a commit with no new quad still makes the workspace and its summary.
  const Json owl = summary_of(store, "owl-rl");
  EXPECT_EQ(owl["inferred_triples"], 0);
  EXPECT_EQ(owl["iterations"], 0);
  // With no property axiom the OWL step adds nothing, so its total has to stay at the size of the
  // RDFS base.
  EXPECT_EQ(owl["total_triples"], owl["rdfs_base_triples"]);
  EXPECT_TRUE(added_quads(store, "owl-rl") == added_quads(store, "rdfs"));
}

TEST(Rebuild, OwlAxiomsComeFromTheStoredTriplesOnly) {
  // p is transitive only through the RDFS closure (its class is a sub-class of
  // owl:TransitiveProperty); q is stated transitive.
  TestStore store;
  // Both properties have the same two-step path from a over b to c, so the only difference between
  // them is how they became transitive.
  store.add_turtle(R"(
@prefix ex: <http://example.org/> .
@prefix owl: <http://www.w3.org/2002/07/owl#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
ex:Chain rdfs:subClassOf owl:TransitiveProperty .
ex:p a ex:Chain .
ex:q a owl:TransitiveProperty .
ex:a ex:p ex:b . ex:b ex:p ex:c .
ex:a ex:q ex:b . ex:b ex:q ex:c .
)");
  ASSERT_EQ(error_text(rebuild_all(store)), "");
  const auto rdfs = added_quads(store, "rdfs");
  const auto owl = added_quads(store, "owl-rl");
  // Shows that the RDFS closure really does hold p as a transitive property. If it did not, the
  // missing a-p-c below would prove nothing about where the axioms are read.
  EXPECT_TRUE(rdfs.contains({"http://example.org/p", std::string(kRdfType),
                             std::string(kTransitiveProperty), kDefaultGraph}));
  // The rdfs additions are taken away to leave what the property rules gave. One triple is
  // expected, a-q-c, and a-p-c must be absent.
  std::set<Quad> owl_only;
  for (const auto& q : owl) {
    if (!rdfs.contains(q)) owl_only.insert(q);
  }
  EXPECT_EQ(owl_only, (std::set<Quad>{{"http://example.org/a", "http://example.org/q",
                                       "http://example.org/c", kDefaultGraph}}));
  // Its summary names the source head, not the rdfs workspace.
  EXPECT_EQ(summary_of(store, "owl-rl")["source_head"], blockstore::cid_hex(*store.writer().head));
}

// A parsed update run with the inferred-workspace hook.
statement_pipeline::UpdateRun update(TestStore& store, const std::string& text,
                                     RebuildSettings settings = {}) {
  auto parsed = parse_sparql::parse_sparql(text);
  EXPECT_TRUE(parsed);
  const runtime::CancellationToken cancel;
  statement_pipeline::UpdateOptions options;
  // The hook makes the update itself run the rebuild once its change is in, with these settings. A
  // test that calls this helper can look at the views straight away and needs no rebuild_all.
  options.rebuild = statement_pipeline::inferred_workspace_rebuild(settings);
  return run_sync(statement_pipeline::execute_sparql_update(*parsed, store.writer(), cancel, options));
}

TEST(Rebuild, CurrentArtifactsReadNothingAndUpdatesReachTheInferences) {
  TestStore store;
  store.add_turtle(kFixture);
  ASSERT_EQ(error_text(rebuild_all(store)), "");
  // These values are the yardstick for the rest of the test: the same views while nothing changes,
  // the same inferences after an empty commit, and fewer inferences after the deletion.
  const auto rdfs_before = view(store.writer(), "rdfs");
  const auto owl_before = view(store.writer(), "owl-rl");
  const auto rdfs_added = added_quads(store, "rdfs");
  const auto owl_added = added_quads(store, "owl-rl");
  const Json counts = summary_of(store, "rdfs");

  // The counter is read after the helpers above, because they fetch blocks themselves. From here
  // to the comparison the rebuild is the only thing that may cause a get.
  const std::size_t gets = store.client().get_calls();
  ASSERT_EQ(error_text(rebuild_all(store)), "");
  EXPECT_EQ(store.client().get_calls(), gets);
  // Equal views mean that the rebuild kept the artifacts it found and did not write new ones with
  // the same content.
  EXPECT_EQ(view(store.writer(), "rdfs"), rdfs_before);
  EXPECT_EQ(view(store.writer(), "owl-rl"), owl_before);

  // A commit empties the cache; the rebuild after it gives the same inferences.
  ASSERT_TRUE(run_sync(storage::context_commit(store.writer(), "nothing")));
  EXPECT_FALSE(view(store.writer(), "rdfs"));
  ASSERT_EQ(error_text(rebuild_all(store)), "");
  EXPECT_EQ(added_quads(store, "rdfs"), rdfs_added);
  EXPECT_EQ(added_quads(store, "owl-rl"), owl_added);
  Json again = summary_of(store, "rdfs");
  // The empty commit makes a new head and the summary has to name it. The counts and the
  // provenance depend on the quads alone and must not move.
  EXPECT_NE(again["source_head"], counts["source_head"]);
  for (const char* member : {"asserted_triples", "total_triples", "inferred_triples", "iterations", "provenance"}) {
    EXPECT_EQ(again[member], counts[member]) << member;
  }

  // bob shares the import's block with the other subjects; deleting one of his statements moves
  // him to a block of his own, and the shared block keeps the deleted statement.
  const auto bob = blockstore::iri_id128("http://example.org/bob");
  const auto cat = blockstore::iri_id128("http://example.org/cat");
  // The test depends on bob and cat sharing a block, so this is asserted first. Without a shared
  // block the deletion would not exercise the case of a subject that moves away.
  const auto shared = run_sync(store.writer().page_table.get(bob)).value();
  ASSERT_EQ(shared, run_sync(store.writer().page_table.get(cat)).value());
  const Quad c1_course{"http://example.org/c1", std::string(kRdfType), "http://example.org/Course", kDefaultGraph};
  const Quad c1_taught{"http://example.org/c1", "http://example.org/taughtBy", "http://example.org/bob", kDefaultGraph};
  ASSERT_TRUE(rdfs_added.contains(c1_course));
  ASSERT_TRUE(owl_added.contains(c1_taught));
  ASSERT_TRUE(update(store, "DELETE DATA { <http://example.org/bob> <http://example.org/teaches> "
                            "<http://example.org/c1> }"));
  // After the deletion the page table has to point bob to another block.
  ASSERT_NE(run_sync(store.writer().page_table.get(bob)).value(), shared);
  // The old block is read directly, past the page table. It still lists three statements for bob:
  // his type, the deleted teaches statement and headOf. A rebuild that read whole blocks would
  // pick the deleted one up again.
  const auto still = blockstore::parse_block(**run_sync(store.store().get(*shared)).value()).value();
  ASSERT_EQ(blockstore::decode_block_quads(*blockstore::subject_block_entries(still, bob)).size(), 3U);

  // c1 was a Course through the range of teaches and had taughtBy through the inverse. Both rested
  // on the deleted statement alone, so both have to go.
  EXPECT_FALSE(added_quads(store, "rdfs").contains(c1_course));
  EXPECT_FALSE(added_quads(store, "owl-rl").contains(c1_taught));
  // One inference less, not two: the deleted statement also entails that bob is a Professor, but
  // that type is asserted and was never counted as inferred.
  EXPECT_EQ(summary_of(store, "rdfs")["inferred_triples"], counts["inferred_triples"].get<int>() - 1);
  EXPECT_EQ(summary_of(store, "rdfs")["source_head"], blockstore::cid_hex(*store.writer().head));
}

// The owl-rl rebuild continues from the rdfs rebuild's closure when it runs in the same chain,
// and computes it itself when the rdfs artifact was already current: both give the same.
TEST(Rebuild, OwlRlAfterACurrentRdfsArtifactEqualsTheWholeChain) {
  TestStore chain;
  chain.add_turtle(kFixture);
  ASSERT_EQ(error_text(rebuild_all(chain)), "");
  TestStore split;
  split.add_turtle(kFixture);
  // Only the rdfs step runs here. The second call then finds a current rdfs artifact and has no
  // closure handed over from a step before it.
  ASSERT_EQ(error_text(run_sync(rebuild_rdfs_inferred_workspace(split.writer()))), "");
  ASSERT_FALSE(view(split.writer(), "owl-rl"));
  ASSERT_EQ(error_text(run_sync(rebuild_owl_rl_inferred_workspace(split.writer()))), "");
  EXPECT_EQ(added_quads(split, "owl-rl"), added_quads(chain, "owl-rl"));
  const Json got = summary_of(split, "owl-rl");
  const Json want = summary_of(chain, "owl-rl");
  for (const char* member :
       {"asserted_triples", "rdfs_base_triples", "total_triples", "inferred_triples", "iterations"}) {
    EXPECT_EQ(got[member], want[member]) << member;
  }
  // Guards against two empty results that would agree without testing anything.
  EXPECT_GT(want["inferred_triples"].get<int>(), 0);
}

// The rows of a query as sorted texts, with the strategy that served them.
std::pair<std::vector<std::string>, std::string> answer(const storage::StorageContext& state,
                                                        const std::string& text) {
  const runtime::CancellationToken cancel;
  auto run = run_sync(statement_pipeline::execute_query(state, text, {}, cancel));
  EXPECT_TRUE(run) << (run ? "" : run.error().to_string());
  if (!run) return {};
  // std::get throws if the query gave another kind of result, so this helper is for SELECT
  // queries.
  const auto& solutions = std::get<statement_pipeline::SolutionsResult>(run->result);
  std::vector<std::string> rows;
  for (const auto& row : solutions.rows) rows.push_back(executor::testing::row_text(row, solutions.variables));
  // The rows have no fixed order without ORDER BY, and the two strategies may return them
  // differently, so they are sorted before they are compared.
  std::sort(rows.begin(), rows.end());
  return {rows, run->reasoning_read_strategy.debug_text()};
}

TEST(Rebuild, QueriesReadTheWorkspacesAnUpdateRebuilt) {
  TestStore store;
  store.add_turtle(kFixture);
  // The workspaces come from the update's hook and not from a direct rebuild. The new statement
  // has inferences of its own: headOf leads over worksFor to memberOf, so dan becomes a member of
  // lab and a Person.
  ASSERT_TRUE(update(store, "INSERT DATA { <http://example.org/dan> <http://example.org/headOf> <http://example.org/lab> }"));
  const std::string prefix = "PREFIX ex: <http://example.org/>\n";
  // The answers depend on reasoning. taughtBy has no stored statement, bob knows ann only by
  // symmetry, and partOf reaches univ from dept and lab through school.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rdfs", "SELECT ?x WHERE { ?x a ex:Person }"},
      {"rdfs", "SELECT ?x ?y WHERE { ?x ex:memberOf ?y }"},
      {"owl-rl", "SELECT ?c ?p WHERE { ?c ex:taughtBy ?p }"},
      {"owl-rl", "SELECT ?x WHERE { ?x ex:partOf ex:univ }"},
      {"owl-rl", "SELECT ?x WHERE { ex:bob ex:knows ?x }"},
  };
  std::map<std::string, std::vector<std::string>> from_workspaces;
  for (const auto& [profile, query] : cases) {
    SCOPED_TRACE(query);
    // The comment on the first line of the query chooses the profile. The strategy text shows
    // which way the query was really served, which the rows alone could not tell.
    const auto [rows, strategy] = answer(store.writer(), "# zinq-reasoner: " + profile + "\n" + prefix + query);
    EXPECT_EQ(strategy, profile == "rdfs" ? "InferredWorkspace(Rdfs)" : "InferredWorkspace(OwlRl)");
    // Without this check, two strategies that both return nothing would count as equal further
    // down.
    EXPECT_FALSE(rows.empty());
    from_workspaces[profile + query] = rows;
  }
  // Without the views the same queries are rewritten and give the same rows.
  ASSERT_TRUE(store.writer().inferred_view_cache_clear());
  for (const auto& [profile, query] : cases) {
    SCOPED_TRACE(query);
    const auto [rows, strategy] = answer(store.writer(), "# zinq-reasoner: " + profile + "\n" + prefix + query);
    EXPECT_EQ(strategy, "QueryRewrite");
    EXPECT_EQ(rows, from_workspaces[profile + query]);
  }
}

TEST(Rebuild, CustomSummaries) {
  TestStore store;
  store.add_turtle(kFixture);
  // Without a rule set nothing runs, not even the rdfs rebuild.
  ASSERT_EQ(error_text(run_sync(rebuild_custom_inferred_workspace(store.writer(), std::nullopt))), "");
  EXPECT_FALSE(view(store.writer(), "rdfs"));

  ASSERT_EQ(error_text(rebuild_all(store, CustomRuleSet{"set-1", {}})), "");
  const auto owl = view(store.writer(), "owl-rl").value();
  const auto custom = view(store.writer(), "custom").value();
  // The custom artifact is tied to the owl-rl summary and points to the same workspace commit, so
  // it adds no quads of its own.
  EXPECT_EQ(custom.source, owl.revision);
  EXPECT_EQ(custom.workspace_head, owl.workspace_head);
  auto decoded = decode_custom_summary(block_text(store, custom.revision));
  ASSERT_TRUE(decoded) << decoded.error();
  // The set has an id but no rules, so the expected fingerprint is that of the empty program, and
  // both counts are zero.
  EXPECT_EQ(*decoded, (CustomArtifactSummary{"set-1", custom_program_fingerprint({}),
                                             blockstore::cid_hex(*store.writer().head),
                                             blockstore::cid_hex(*owl.workspace_head),
                                             blockstore::cid_hex(owl.revision), 0, 0, "scheduled"}));

  // The same set again reads its stored summary and nothing else; another id replaces it.
  std::size_t gets = store.client().get_calls();
  ASSERT_EQ(error_text(rebuild_all(store, CustomRuleSet{"set-1", {}})), "");
  EXPECT_EQ(store.client().get_calls(), gets + 1);
  EXPECT_EQ(view(store.writer(), "custom"), custom);
  ASSERT_EQ(error_text(rebuild_all(store, CustomRuleSet{"set-2", {}})), "");
  const auto second = view(store.writer(), "custom").value();
  EXPECT_NE(second.revision, custom.revision);
  EXPECT_EQ(decode_custom_summary(block_text(store, second.revision))->rule_set_id, "set-2");

  // New rules are checked before anything is stored.
  const CustomRule unsafe{{"p", {{0, "x"}}}, {}};
  // The rule has a variable in its head and an empty body, so it is unsafe. The id is the same as
  // before, which shows that a known id does not let changed rules pass unchecked.
  EXPECT_EQ(error_text(rebuild_all(store, CustomRuleSet{"set-2", {unsafe}})),
            "custom rule validation: rule at index 0 is unsafe; missing head variables in body: x");
  EXPECT_EQ(view(store.writer(), "custom"), second);

  // The cached view still names the removed block. The rebuild has to report the loss, and the
  // view has to stay as it was instead of being replaced without notice.
  store.client().remove(second.revision);
  EXPECT_EQ(error_text(rebuild_all(store, CustomRuleSet{"set-2", {}})),
            "missing custom artifact block: " + blockstore::cid_hex(second.revision));
  EXPECT_EQ(view(store.writer(), "custom"), second);

  // Through an update, with the id read from the environment at that update.
  ::setenv(kCustomRuleSetVariable, "  padded id \n", 1);
  ASSERT_TRUE(update(store, "INSERT DATA { <http://example.org/x> <http://example.org/y> <http://example.org/z> }"));
  ::unsetenv(kCustomRuleSetVariable);
  const auto from_env = view(store.writer(), "custom");
  ASSERT_TRUE(from_env);
  EXPECT_EQ(decode_custom_summary(block_text(store, from_env->revision))->rule_set_id, "padded id");
  EXPECT_EQ(from_env->source, view(store.writer(), "owl-rl")->revision);
}

TEST(Rebuild, BoundsFailTheRebuildNotTheUpdate) {
  TestStore store;
  store.add_turtle(kFixture);
  // The capture is opened before the update and also covers the rebuild further down. Its messages
  // are looked up by their text, so the two checks do not disturb each other.
  telemetry::LogCapture capture;
  // The fixture has 24 statements and the update adds one, so the stored data alone stays below 30
  // and the inferences carry the closure over the limit. The update still has to succeed.
  ASSERT_TRUE(update(store, "INSERT DATA { <http://example.org/x> <http://example.org/y> <http://example.org/z> }",
                     {.max_triples = 30}));
  // The failure shows up as a single warning in the log, since the result of the update does not
  // carry it.
  const auto warnings = capture.with_message("inferred workspace rebuild failed after an update");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0].text("error"),
            "execution error: rdfs closure: the closure would hold more than 30 triples");
  EXPECT_FALSE(view(store.writer(), "rdfs"));
  // The inserted quad has to be in the source even though the rebuild after it failed.
  EXPECT_TRUE(stored_quads(store.writer()).contains(
      {"http://example.org/x", "http://example.org/y", "http://example.org/z", kDefaultGraph}));

  // The provenance list keeps its first records and counts the rest.
  ASSERT_EQ(error_text(rebuild_all(store, std::nullopt, {.max_provenance_records = 2})), "");
  const Json summary = summary_of(store, "rdfs");
  ASSERT_EQ(summary["provenance"].size(), 2U);
  const auto bounded = capture.with_message("rdfs summary provenance bounded");
  ASSERT_EQ(bounded.size(), 1U);
  EXPECT_EQ(bounded[0].field("left_out") != nullptr, true);
  // There is one record for an inferred triple, so the two kept records and the number left out
  // add up to the count in the summary. The count itself is not cut by the bound.
  EXPECT_EQ(summary["inferred_triples"].get<std::size_t>(), 2 + std::get<std::uint64_t>(*bounded[0].field("left_out")));
}

// What the source context shows to the outside: head, quads, uncommitted blocks and views.
struct Snapshot {
  std::optional<blockstore::Cid> head;
  std::set<Quad> quads;
  std::vector<blockstore::Cid> changed;
  std::vector<std::optional<storage::InferredView>> views;
  // Compares member by member, so a difference in the head, the quads, the uncommitted blocks or a
  // view makes two snapshots unequal.
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
// Taking a snapshot reads blocks through the custody client. It therefore has to happen before
// faults are set or after they are cleared.
Snapshot snapshot(const storage::StorageContext& context) {
  return {context.head, stored_quads(context), context.changed_blocks,
          {view(context, "rdfs"), view(context, "owl-rl"), view(context, "custom")}};
}

TEST(Rebuild, FailuresLeaveTheSourceAsItWas) {
  // A chain without faults gives the expected additions. They are compared later with what a store
  // holds once it has recovered from a failure.
  TestStore clean;
  clean.add_turtle(kFixture);
  ASSERT_EQ(error_text(rebuild_all(clean, CustomRuleSet{"set", {}})), "");
  const auto want_rdfs = added_quads(clean, "rdfs");
  const auto want_owl = added_quads(clean, "owl-rl");

  // A put failing after k successful ones, for every k until the chain goes through.
  std::set<std::string> seen;
  // With k = 0 the first write fails, with k = 1 the second, and so on. Each round uses a fresh
  // store, so no round profits from blocks written before. The loop ends at the first k that
  // covers the whole chain.
  for (std::size_t k = 0;; ++k) {
    SCOPED_TRACE(k);
    TestStore store;
    store.add_turtle(kFixture);
    const Snapshot before = snapshot(store.writer());
    // Set after the import and the snapshot, because the import writes blocks as well and would
    // use up the count. It is cleared again before anything else is read or written.
    store.client().fail_puts_after(k);
    const auto result = rebuild_all(store, CustomRuleSet{"set", {}});
    store.client().clear_faults();
    if (result) {
      // The chain needs more than ten writes. An early success would mean that the faults do not
      // reach the rebuild, and the loop would then have tested next to nothing.
      EXPECT_GT(k, 10U);
      break;
    }
    const std::string message = error_text(result);
    // The text before the first colon names the step that failed. It is collected so that the end
    // of the test can show that each kind of step was hit.
    const std::string step = message.substr(0, message.find(':'));
    seen.insert(step);
    ASSERT_TRUE(step == "write inferred workspace pages" || step == "commit inferred workspace" ||
                step == "persist inferred artifact")
        << message;
    // Views of the rebuilds that finished before the failure stay; nothing else changed.
    Snapshot after = snapshot(store.writer());
    EXPECT_EQ(after.head, before.head);
    EXPECT_EQ(after.quads, before.quads);
    EXPECT_EQ(after.changed, before.changed);
    // The custom artifact is built last, so a chain that failed cannot have one. In the same way
    // an owl-rl view without an rdfs view would mean that the steps ran or were recorded out of
    // order.
    EXPECT_FALSE(after.views[2]);
    if (!after.views[0]) {
      EXPECT_FALSE(after.views[1]);
    }
    // A second run on the same store has to finish the work and give the results of the clean run.
    // Blocks left over from the failed attempt must not get in the way.
    ASSERT_EQ(error_text(rebuild_all(store, CustomRuleSet{"set", {}})), "");
    EXPECT_EQ(added_quads(store, "rdfs"), want_rdfs);
    EXPECT_EQ(added_quads(store, "owl-rl"), want_owl);
  }
  // All three kinds of write failed at least once: the pages, the commit and the summary.
  EXPECT_EQ(seen.size(), 3U);

  // Reads: a failing custody client, a page block gone, the rdfs workspace gone.
  {
    TestStore store;
    store.add_turtle(kFixture);
    const Snapshot before = snapshot(store.writer());
    // Here the read itself fails, while the next case has a client that works but lacks the block.
    // The two have different messages, so a maintainer can tell an unreachable store from lost
    // data.
    store.client().fail_gets();
    const std::string message = error_text(rebuild_all(store));
    store.client().clear_faults();
    // rfind with position 0 tests for a prefix. The rest of the message comes from the client and
    // is not fixed here.
    EXPECT_EQ(message.rfind("read page block: ", 0), 0U) << message;
    EXPECT_EQ(snapshot(store.writer()), before);
  }
  {
    TestStore store;
    store.add_turtle(kFixture);
    const Snapshot before = snapshot(store.writer());
    const auto page = run_sync(store.writer().page_table.get(blockstore::iri_id128("http://example.org/bob"))).value();
    // The bytes are kept so that the block can be restored. Without it the snapshot at the end
    // could not read the source's quads.
    const auto bytes = run_sync(store.store().get(*page)).value().value();
    store.client().remove(*page);
    EXPECT_EQ(error_text(rebuild_all(store)), "missing page block: " + blockstore::cid_hex(*page));
    // Put back to read the source's quads.
    ASSERT_EQ(run_sync(store.store().put(*bytes)).value(), *page);
    EXPECT_EQ(snapshot(store.writer()), before);
  }
  {
    TestStore store;
    store.add_turtle(kFixture);
    ASSERT_EQ(error_text(run_sync(rebuild_rdfs_inferred_workspace(store.writer()))), "");
    const auto rdfs = view(store.writer(), "rdfs").value();
    // The rdfs view stays in the cache but its commit can no longer be loaded. The rdfs step takes
    // the view as current and reads nothing, so the loss is first noticed when the owl-rl step
    // loads that workspace.
    store.client().remove(*rdfs.workspace_head);
    const std::string message = error_text(rebuild_all(store));
    EXPECT_EQ(message.rfind("load rdfs inferred workspace for owl-rl rebuild: ", 0), 0U) << message;
    // The rdfs view is kept although its workspace is gone, and no owl-rl view is made from a step
    // that did not finish.
    EXPECT_EQ(view(store.writer(), "rdfs"), rdfs);
    EXPECT_FALSE(view(store.writer(), "owl-rl"));
  }
}

}  // namespace
}  // namespace zinq::reasoner::rebuild_test
