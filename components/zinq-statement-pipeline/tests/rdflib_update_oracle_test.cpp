// SPARQL Update beside rdflib: each script runs here and in rdflib over the same Turtle data, and
// the default graphs that result must be isomorphic (blank nodes compared by structure). rdflib
// keeps one graph here (its Dataset update loses the default graph), so the scripts write the
// default graph only. Skips when /usr/bin/python3 has no rdflib.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include <zinq/blockstore/quad_block.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/statement_pipeline/update.hpp>

#include "../../zinq-executor/tests/store_fixture.hpp"

namespace zinq::statement_pipeline::rdflib_update_oracle_test {
namespace {

namespace fs = std::filesystem;
using executor::testing::run_sync;
using executor::testing::TestStore;
using blockstore::TermId;

// The ages 31, 25 and 40 lie on both sides of the 30 the scripts filter on: ?a > 30 picks :ann and
// :cy, ?a < 30 picks only :bob. :cy has no :name, which leaves ?n unbound for it in the OPTIONAL
// case.
constexpr std::string_view kData = R"(@prefix : <http://x/> .
:ann :knows :bob , :cy ; :age 31 ; :name "Ann"@en .
:bob :knows :cy ; :age 25 ; :name "Bob" .
:cy :age 40 .
)";

struct Case {
  const char* name;
  // Written without a prologue; the test puts the declaration of the empty prefix in front.
  const char* update;
};

// Each script starts from kData, not from the result of the one before. "delete data" also names a
// triple that is not stored. "template blank nodes" has three solutions, so three separate cards
// must appear. In "delete where chain" the one solution is :ann, :bob, :cy; both its links go and
// :ann :knows :cy stays. In "sequence" the later operations must see what the earlier ones wrote:
// :eve is found as knowing :ann only after the first insert.
constexpr std::array kCases = {
    Case{"insert data", "INSERT DATA { :dee :age 19 ; :name \"Dee\"@de . :dee :knows :ann }"},
    Case{"delete data", "DELETE DATA { :ann :knows :bob . :ann :name \"Ann\"@en . :x :y :z }"},
    Case{"delete insert where",
         "DELETE { ?s :age ?a } INSERT { ?s :older true } WHERE { ?s :age ?a FILTER(?a > 30) }"},
    Case{"optional", "INSERT { ?s :named ?n } WHERE { ?s :age ?a OPTIONAL { ?s :name ?n } }"},
    Case{"template blank nodes",
         "INSERT { ?s :card _:c . _:c :of ?s ; :years ?a } WHERE { ?s :age ?a }"},
    Case{"delete where chain", "DELETE { ?a :knows ?b . ?b :knows ?c } WHERE { ?a :knows ?b . ?b :knows ?c }"},
    Case{"sequence",
         "INSERT DATA { :eve :knows :ann } ; DELETE { ?s :knows :ann } INSERT { :ann :knownBy ?s } "
         "WHERE { ?s :knows :ann } ; DELETE { ?s :age ?a } WHERE { ?s :age ?a FILTER(?a < 30) }"},
    Case{"clear default", "CLEAR DEFAULT ; INSERT DATA { :a :b :c }"},
};

// The default graph in N-Triples; each stored blank node gets one label.
std::string default_graph_ntriples(const storage::StorageContext& context) {
  const TermId default_graph = blockstore::iri_id128(blockstore::kDefaultGraphIri);
  // Stored label to output label, shared by all subjects, so that a blank node met as the object
  // of one subject and as the subject of another is written alike.
  std::map<std::string, std::string> blanks;
  auto render = [&](const algebra::TermPattern& t) {
    if (const auto* b = std::get_if<algebra::BlankNodeLabel>(&t)) {
      // The new label is built before the insertion, so the first one is _:b0. For a label already
      // present try_emplace keeps the old entry.
      auto [it, fresh] = blanks.try_emplace(b->label, "_:b" + std::to_string(blanks.size()));
      return it->second;
    }
    return algebra::render_term(t);
  };
  std::string out;
  const auto entries = run_sync(context.page_table.entries()).value();
  // Walks the store by subject: the page table gives the page, and of the parsed block only the
  // entries of that subject are decoded. A failed read makes value() throw, which ends the test as
  // a failure instead of giving a shorter graph.
  for (const auto& [subject, page] : entries) {
    auto bytes = run_sync(context.custody_client().get(page)).value();
    auto parsed = blockstore::parse_block(**bytes).value();
    for (const auto& quad :
         blockstore::decode_block_quads(*blockstore::subject_block_entries(parsed, subject))) {
      if (quad.graph != default_graph) continue;
      const auto& dictionary = context.dictionary();
      out += render(executor::decode_term_id(quad.subject, dictionary)) + " " +
             render(executor::decode_term_id(quad.predicate, dictionary)) + " " +
             render(executor::decode_object_term(quad.object, dictionary).value()) + " .\n";
    }
  }
  return out;
}

// Prints exactly "same" for isomorphic graphs, otherwise the triples found on one side only. Both
// graphs go through to_isomorphic before the diff so that blank nodes can be matched.
constexpr std::string_view kScript = R"(import sys, rdflib
from rdflib.compare import isomorphic, to_isomorphic, graph_diff
data, update, ours_file = sys.argv[1:4]
theirs = rdflib.Graph()
theirs.parse(data, format="turtle")
theirs.update(open(update).read())
ours = rdflib.Graph()
ours.parse(ours_file, format="nt")
if isomorphic(theirs, ours):
    print("same")
else:
    _, only_theirs, only_ours = graph_diff(to_isomorphic(theirs), to_isomorphic(ours))
    print("only rdflib:", only_theirs.serialize(format="nt"))
    print("only ours:", only_ours.serialize(format="nt"))
)";

// Returns what the command prints. If the pipe can't be opened the result is empty, which the
// caller sees as a verdict other than "same".
std::string run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  std::array<char, 4096> buffer{};
  // fread gives 0 at the end of the output, which ends the loop. A short last chunk is appended by
  // its length, as the buffer has no terminator.
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    out.append(buffer.data(), n);
  }
  ::pclose(pipe);
  return out;
}

TEST(RdflibUpdateOracle, SameGraphAfterEveryScript) {
  if (std::system("/usr/bin/python3 -c 'import rdflib' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-rdflib is not installed";
  }
  // The process id keeps test processes that run at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("zinq-rdflib-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is complete before python
  // reads it.
  std::ofstream(dir / "data.ttl") << kData;
  std::ofstream(dir / "compare.py") << kScript;
  runtime::CancellationToken cancel;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string("PREFIX : <http://x/>\n") + c.update;
    TestStore store;
    store.add_turtle(kData);
    auto parsed = parse_sparql::parse_sparql(text);
    ASSERT_TRUE(parsed) << parsed.error();
    // The update works on the writer's context, and the dump below reads that same context.
    auto done = run_sync(execute_sparql_update(*parsed, store.writer(), cancel));
    ASSERT_TRUE(done) << done.error().to_string();
    { std::ofstream(dir / "update.ru") << text; }
    { std::ofstream(dir / "ours.nt") << default_graph_ntriples(store.writer()); }
    const std::string verdict =
        run_command("/usr/bin/python3 '" + (dir / "compare.py").string() + "' '" +
                    (dir / "data.ttl").string() + "' '" + (dir / "update.ru").string() + "' '" +
                    (dir / "ours.nt").string() + "' 2>&1");
    // The whole output is compared. Since stderr is joined to it, a python traceback also fails
    // the case and shows up in the message.
    EXPECT_EQ(verdict, "same\n");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zinq::statement_pipeline::rdflib_update_oracle_test
