// The W3C SPARQL 1.1 update evaluation tests through execute_sparql_update: the store is filled
// from the action's data and graph data, the request runs as a user's update, and every graph
// is compared with the expected one (quads as texts, blank nodes as one anonymous token, as a
// multiset). A test whose request must fail passes when the update fails.
//
// tests/data/w3c_update_passing.txt lists the tests known to pass; the list may only grow.
// tests/data/w3c_update_failures.txt lists the others with the reason; a listed test that passes
// is a failure, so the list shrinks as they are mended. Set ZINQ_W3C_VERBOSE to see each cause.
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>

#include <zinq/blockstore/quad_block.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/statement_pipeline/update.hpp>

#include "../../zinq-executor/tests/w3c_suite.hpp"

namespace zinq::statement_pipeline::w3c_update_test {
namespace {

using namespace executor::w3c;  // NOLINT
using executor::testing::run_sync;
using executor::testing::TestStore;

constexpr std::string_view kUt = "http://www.w3.org/2009/sparql/tests/test-update#";
constexpr std::string_view kRdfsLabel = "http://www.w3.org/2000/01/rdf-schema#label";
const fs::path kRoot = fs::path(ZINQ_SHARED_DIR) / "testsuites" / "w3c" / "sparql" / "sparql11";
const fs::path kPassing = fs::path(ZINQ_TEST_DATA_DIR) / "w3c_update_passing.txt";
const fs::path kFailures = fs::path(ZINQ_TEST_DATA_DIR) / "w3c_update_failures.txt";

// Each entry is the text before the first tab, so "add/x<TAB>reason" gives "add/x"; a line without
// a tab is taken whole, because substr with npos runs to the end. Blank lines and lines starting
// with '#' are skipped.
std::set<std::string> listed_ids(const fs::path& file) {
  std::set<std::string> out;
  std::istringstream lines(read_all(file));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.front() != '#') out.insert(line.substr(0, line.find('\t')));
  }
  return out;
}

struct GraphFile {
  fs::path file;
  std::string name;  // empty for the default graph
};
// One manifest entry, ready to run: the graphs to load first, the request file, and the graphs
// expected afterwards. When must_fail is set, run_test returns before it looks at after.
struct UpdateTestCase {
  std::string id;
  fs::path request;
  std::vector<GraphFile> before;
  std::vector<GraphFile> after;
  bool must_fail = false;
};

// Reads one side of a test, the action or the result, since both describe their graphs with the
// same properties. Default-graph files hang directly off the node; a named graph goes through an
// inner node that holds the file and, as its label, the graph's name. An inner node lacking either
// one is skipped.
std::vector<GraphFile> graph_files(const Graph& manifest, const std::string& node) {
  std::vector<GraphFile> out;
  for (const auto& d : manifest.objects(node, std::string(kUt) + "data")) out.push_back({file_of(d), ""});
  for (const auto& g : manifest.objects(node, std::string(kUt) + "graphData")) {
    const std::string inner = node_key(g);
    const auto files = manifest.objects(inner, std::string(kUt) + "graph");
    const auto labels = manifest.objects(inner, std::string(kRdfsLabel));
    if (files.empty() || labels.empty()) continue;
    const auto* label = std::get_if<rdf_model::Literal>(&labels[0]);
    out.push_back({file_of(files[0]), label ? label->value : ""});
  }
  return out;
}

std::vector<UpdateTestCase> all_tests() {
  std::vector<UpdateTestCase> tests;
  for (const char* dir : {"basic-update", "delete-data", "delete-where", "delete", "add", "copy",
                          "move", "clear", "drop", "update-silent"}) {
    const fs::path manifest_file = kRoot / dir / "manifest.ttl";
    // A missing suite directory is passed over, so a partial checkout still runs what it has; with
    // none present the list is empty and Score skips.
    if (!fs::exists(manifest_file)) continue;
    const Graph manifest = read_graph(manifest_file);
    for (const std::string& entry :
         manifest.subjects_of_type(std::string(kMf) + "UpdateEvaluationTest")) {
      const auto actions = manifest.objects(entry, std::string(kMf) + "action");
      const auto results = manifest.objects(entry, std::string(kMf) + "result");
      if (actions.empty() || results.empty()) continue;
      const std::string action = node_key(actions[0]);
      const std::string result = node_key(results[0]);
      const auto request = manifest.objects(action, std::string(kUt) + "request");
      if (request.empty()) continue;
      UpdateTestCase test;
      // The id is the directory plus whatever follows the last '#' or '/' of the entry, so an
      // entry ending in "#add01" under add becomes "add/add01". The two list files must spell ids
      // this way to match.
      test.id = std::string(dir) + "/" + entry.substr(entry.find_last_of("#/") + 1);
      test.request = file_of(request[0]);
      test.before = graph_files(manifest, action);
      test.after = graph_files(manifest, result);
      for (const auto& r : manifest.objects(result, std::string(kUt) + "result")) {
        // The key is compared with an opening "<" and no closing bracket, the form node_key is
        // expected to return here.
        test.must_fail = node_key(r) == "<" + std::string(kUt) + "failure";
      }
      tests.push_back(std::move(test));
    }
  }
  // Sorting by id keeps the printed order independent of the order within the manifests.
  std::ranges::sort(tests, {}, &UpdateTestCase::id);
  return tests;
}

// Every quad as "s p o g"; blank nodes all "_:".
std::multiset<std::string> quads_of(const storage::StorageContext& context) {
  // A multiset, because anonymous blank nodes can make different quads read alike: "_:a p o" and
  // "_:b p o" both become "_: p o" and must still count as two.
  std::multiset<std::string> out;
  const auto entries = run_sync(context.page_table.entries()).value();
  auto render = [](const algebra::TermPattern& t) {
    if (std::holds_alternative<algebra::BlankNodeLabel>(t)) return std::string("_:");
    return actual_value(t).text;
  };
  // The page table pairs a subject with a page, and only that subject's entries are decoded from
  // the block. Ids are turned back into text with this context's own dictionary, so two stores are
  // compared by terms and not by their ids.
  for (const auto& [subject, page] : entries) {
    auto bytes = run_sync(context.custody_client().get(page)).value();
    auto parsed = blockstore::parse_block(**bytes).value();
    const auto& dictionary = context.dictionary();
    for (const auto& quad :
         blockstore::decode_block_quads(*blockstore::subject_block_entries(parsed, subject))) {
      out.insert(render(executor::decode_term_id(quad.subject, dictionary)) + " " +
                 render(executor::decode_term_id(quad.predicate, dictionary)) + " " +
                 render(executor::decode_object_term(quad.object, dictionary).value()) + " " +
                 render(executor::decode_term_id(quad.graph, dictionary)));
    }
  }
  return out;
}

// Returns an empty string on success, or the reason at the first file that can't be read; files
// before it stay loaded. The counter runs over default and named graphs alike, giving scopes f0,
// f1 and so on, so that a blank node label used in two files is not added under the same scope.
std::string load(TestStore& store, const std::vector<GraphFile>& files) {
  int n = 0;
  for (const GraphFile& f : files) {
    auto triples = read_triples(f.file);
    if (!triples) return "cannot read " + f.file.string() + ": " + triples.error();
    const std::string scope = "f" + std::to_string(n++);
    if (f.name.empty()) {
      store.add_triples(*triples, std::nullopt, scope);
    } else {
      store.add_triples(*triples, std::string_view(f.name), scope);
    }
  }
  return {};
}

// Empty when the test passes, else why not.
std::string run_test(const UpdateTestCase& test) {
  TestStore store;
  // Checked before must_fail is considered, so unreadable test data never counts as the expected
  // failure.
  if (auto failed = load(store, test.before); !failed.empty()) return failed;
  auto parsed = parse_sparql::parse_sparql(read_all(test.request));
  // A request that doesn't parse counts as a failed update, which is what a must_fail test wants.
  if (!parsed) return test.must_fail ? "" : "parse: " + parsed.error();
  runtime::CancellationToken cancel;
  auto done = run_sync(execute_sparql_update(*parsed, store.writer(), cancel));
  if (test.must_fail) return done ? "succeeded but must fail" : "";
  if (!done) return done.error().to_string();
  // The expected graphs go through the same loading and reading path as the actual ones, so both
  // sides are rendered alike.
  TestStore expected;
  if (auto failed = load(expected, test.after); !failed.empty()) return failed;
  if (quads_of(store.writer()) != quads_of(expected.writer())) return "different quads";
  return {};
}

TEST(W3cUpdate, Score) {
  const auto tests = all_tests();
  if (tests.empty()) GTEST_SKIP() << "no W3C update suites under " << kRoot;
  const std::set<std::string> listed = listed_ids(kPassing);
  const std::set<std::string> failures = listed_ids(kFailures);
  // Only the variable's presence matters; setting it to an empty value also turns the output on.
  const bool verbose = std::getenv("ZINQ_W3C_VERBOSE") != nullptr;
  int passed = 0;
  for (const UpdateTestCase& test : tests) {
    const std::string failure = run_test(test);
    // An id in both lists can't succeed: a pass is reported here, a failure by the check against
    // the passing list below.
    if (failure.empty() && failures.contains(test.id)) {
      ADD_FAILURE() << test.id << " is listed as failing but passes";
    }
    // A failure in neither list is only printed, so a newly added test doesn't break the run until
    // someone lists it.
    if (!failure.empty() && !listed.contains(test.id) && !failures.contains(test.id)) {
      std::cout << "fails, not yet listed: " << test.id << ": " << failure.substr(0, 300) << "\n";
    }
    if (failure.empty()) {
      ++passed;
      if (!listed.contains(test.id)) std::cout << "passes, not yet listed: " << test.id << "\n";
    } else if (listed.contains(test.id)) {
      ADD_FAILURE() << test.id << " is listed as passing but fails: " << failure;
    } else if (verbose) {
      std::cout << "fails: " << test.id << ": " << failure.substr(0, 300) << "\n";
    }
  }
  // The total is informative; the test's outcome depends on the two lists, not on this number.
  std::cout << "total: " << passed << " of " << tests.size() << "\n";
}

}  // namespace
}  // namespace zinq::statement_pipeline::w3c_update_test
