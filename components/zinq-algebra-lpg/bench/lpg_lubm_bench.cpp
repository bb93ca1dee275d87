// The LUBM queries that Cypher can say without reasoning, over one generated university held in
// memory: each written in Cypher (parsed, translated, optimised with the state's statistics and
// evaluated) beside the same query in SPARQL through execute_query (parsed, translated,
// optimised, evaluated). Before timing, both forms of every query must give the same number of
// rows; a query whose two forms disagree is reported as an error and not timed. Beside them, the
// SPARQL form run by roqet (rasqal) over the same university written to an N-Triples file, each
// run a whole process that reads the file (the outside anchor; its row count checked too;
// skipped when roqet is not installed; a run over LPG_BENCH_ROQET_TIMEOUT seconds, 60 unless set,
// is reported instead of timed: roqet joins without indexes). With LPG_BENCH_PLANS set, both
// forms' optimised plans go to stderr as they run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/algebra/plan_text.hpp>
#include <zinq/algebra_lpg/translate.hpp>
#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/executor/execute.hpp>
#include <zinq/executor/quad_loader.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/parse_cypher/parse_cypher.hpp>
#include <zinq/rdf_model/byte_source.hpp>
#include <zinq/rdf_ntriples/ntriples_reader.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/statement_pipeline/optimizer.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/statement_pipeline/statistics.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/test_data/byte_writer.hpp>
#include <zinq/test_data/lubm_generator.hpp>
#include <zinq/test_data/lubm_vocabulary.hpp>

namespace {

namespace bs = zinq::blockstore;
namespace st = zinq::storage;
namespace td = zinq::test_data;
namespace sp = zinq::statement_pipeline;

struct LubmPair {
  const char* name;
  const char* cypher;
  const char* sparql;  // the body after the prefixes
};

// "{U0}" stands for university 0's base IRI.
constexpr LubmPair kQueries[] = {
    {"Q1",
     "MATCH (x:GraduateStudent)-[:takesCourse]->(c) WHERE id(c) = '{U0}/Department0/GraduateCourse0' "
     "RETURN x",
     "SELECT ?X WHERE { ?X rdf:type ub:GraduateStudent . "
     "?X ub:takesCourse <{U0}/Department0/GraduateCourse0> }"},
    {"Q2",
     "MATCH (x:GraduateStudent)-[:memberOf]->(z:Department)-[:subOrganizationOf]->(y:University), "
     "(x)-[:undergraduateDegreeFrom]->(y) RETURN x, y, z",
     "SELECT ?X ?Y ?Z WHERE { ?X rdf:type ub:GraduateStudent . ?Y rdf:type ub:University . "
     "?Z rdf:type ub:Department . ?X ub:memberOf ?Z . ?Z ub:subOrganizationOf ?Y . "
     "?X ub:undergraduateDegreeFrom ?Y }"},
    {"Q3",
     "MATCH (x:Publication)-[:publicationAuthor]->(a) "
     "WHERE id(a) = '{U0}/Department0/AssistantProfessor0' RETURN x",
     "SELECT ?X WHERE { ?X rdf:type ub:Publication . "
     "?X ub:publicationAuthor <{U0}/Department0/AssistantProfessor0> }"},
    {"Q4",
     "MATCH (x:FullProfessor)-[:worksFor]->(d) WHERE id(d) = '{U0}/Department0' "
     "AND x.name IS NOT NULL AND x.emailAddress IS NOT NULL AND x.telephone IS NOT NULL "
     "RETURN x, x.name, x.emailAddress, x.telephone",
     "SELECT ?X ?Y1 ?Y2 ?Y3 WHERE { ?X rdf:type ub:FullProfessor . "
     "?X ub:worksFor <{U0}/Department0> . ?X ub:name ?Y1 . ?X ub:emailAddress ?Y2 . "
     "?X ub:telephone ?Y3 }"},
    {"Q7",
     "MATCH (x:UndergraduateStudent)-[:takesCourse]->(y:Course), (t)-[:teacherOf]->(y) "
     "WHERE id(t) = '{U0}/Department0/AssociateProfessor0' RETURN x, y",
     "SELECT ?X ?Y WHERE { ?X rdf:type ub:UndergraduateStudent . ?Y rdf:type ub:Course . "
     "?X ub:takesCourse ?Y . <{U0}/Department0/AssociateProfessor0> ub:teacherOf ?Y }"},
    {"Q9",
     "MATCH (x:GraduateStudent)-[:advisor]->(y:FullProfessor)-[:teacherOf]->(z:GraduateCourse), "
     "(x)-[:takesCourse]->(z) RETURN x, y, z",
     "SELECT ?X ?Y ?Z WHERE { ?X rdf:type ub:GraduateStudent . ?Y rdf:type ub:FullProfessor . "
     "?Z rdf:type ub:GraduateCourse . ?X ub:advisor ?Y . ?Y ub:teacherOf ?Z . "
     "?X ub:takesCourse ?Z }"},
    {"Q11",
     "MATCH (x:ResearchGroup)-[:subOrganizationOf]->(u) WHERE id(u) = '{U0}/Department0' RETURN x",
     "SELECT ?X WHERE { ?X rdf:type ub:ResearchGroup . ?X ub:subOrganizationOf <{U0}/Department0> }"},
    {"Q14", "MATCH (x:UndergraduateStudent) RETURN x",
     "SELECT ?X WHERE { ?X rdf:type ub:UndergraduateStudent }"},
    {"Q14count", "MATCH (x:UndergraduateStudent) RETURN count(x)",
     "SELECT (COUNT(?X) AS ?c) WHERE { ?X rdf:type ub:UndergraduateStudent }"},
};

std::string fill(std::string text) {
  const std::string base = td::university_base_iri(0);
  for (std::size_t at = text.find("{U0}"); at != std::string::npos; at = text.find("{U0}", at)) {
    text.replace(at, 4, base);
  }
  return text;
}

struct State {
  std::shared_ptr<bs::MemoryCustodyClient> client = std::make_shared<bs::MemoryCustodyClient>();
  bs::BlockStore blocks{client};
  st::StorageContext context = st::new_storage_context(blocks, zinq::hamt::Hamt(blocks), st::Dictionary{});
  std::shared_ptr<zinq::runtime::Runtime> runtime = zinq::runtime::Runtime::current_thread();
  zinq::algebra_lpg::LpgVocabulary vocabulary;
  std::string ntriples;  // the generated university, for roqet
};

State& state() {
  static State* loaded = [] {
    auto* s = new State;
    td::StringWriter writer(s->ntriples);
    if (!td::write_lubm_ntriples({0, 1, 0}, writer)) std::abort();
    zinq::rdf_model::StringSource source(s->ntriples);
    std::vector<zinq::rdf_model::RdfTriple> triples;
    if (!zinq::rdf_ntriples::read_ntriples(source, [&](const zinq::rdf_model::RdfTriple& t) {
          triples.push_back(t);
          return true;
        })) {
      std::abort();
    }
    auto quads = zinq::executor::encode_triples(triples, s->context.mutable_dictionary(), "lubm");
    if (!quads) std::abort();
    auto imported = s->runtime->block_on(zinq::executor::import_quads(s->context, std::move(*quads), "lubm"));
    if (!imported || !*imported) std::abort();
    const std::string ub(td::kUnivBenchNamespace);
    for (const char* label : {"GraduateStudent", "University", "Department", "Publication", "FullProfessor",
                              "UndergraduateStudent", "Course", "GraduateCourse", "ResearchGroup"}) {
      s->vocabulary.labels.emplace(label, zinq::iri::Iri::known(ub + label));
    }
    for (const char* type : {"takesCourse", "memberOf", "subOrganizationOf", "undergraduateDegreeFrom",
                             "publicationAuthor", "worksFor", "teacherOf", "advisor"}) {
      s->vocabulary.relationship_types.emplace(type, zinq::iri::Iri::known(ub + type));
    }
    for (const char* key : {"name", "emailAddress", "telephone"}) {
      s->vocabulary.property_keys.emplace(key, zinq::iri::Iri::known(ub + key));
    }
    return s;
  }();
  return *loaded;
}

std::string sparql_text(const LubmPair& q) {
  return fill("PREFIX rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#>\nPREFIX ub: <" +
              std::string(td::kUnivBenchNamespace) + ">\n" + q.sparql);
}

// Rows of the SPARQL form, or -1 on a failure.
long run_sparql(State& s, const std::string& text) {
  const zinq::runtime::CancellationToken cancel;
  if (std::getenv("LPG_BENCH_PLANS")) {
    auto explained = s.runtime->block_on(sp::execute_query(s.context, "EXPLAIN " + text, {}, cancel));
    if (explained && *explained) {
      if (const auto* e = std::get_if<sp::ExplainResult>(&(**explained).result)) {
        std::fprintf(stderr, "%s\n%s\n", text.c_str(), e->final_plan.c_str());
      }
    }
  }
  auto run = s.runtime->block_on(sp::execute_query(s.context, text, {}, cancel));
  if (!run || !*run) return -1;
  const auto* solutions = std::get_if<sp::SolutionsResult>(&(**run).result);
  return solutions ? static_cast<long>(solutions->rows.size()) : -1;
}

// Rows of the Cypher form, or -1 on a failure: parsed, translated, optimised with the state's
// statistics and evaluated, as the statement pipeline does for a property-graph query.
long run_cypher(State& s, const std::string& text) {
  auto query = zinq::parse_cypher::parse_cypher(text);
  if (!query) return -1;
  auto statement = zinq::algebra_lpg::translate_lpg_query(*query, s.vocabulary);
  if (!statement) return -1;
  const sp::QueryStatistics statistics = sp::collect_query_statistics(s.context);
  zinq::algebra::AlgebraOp plan = sp::optimize_algebra(std::move(statement->root), statistics);
  if (std::getenv("LPG_BENCH_PLANS")) std::fprintf(stderr, "%s\n%s\n", text.c_str(), zinq::algebra::render_plan(plan).c_str());
  const zinq::runtime::CancellationToken cancel;
  zinq::executor::QueryDataset dataset;
  dataset.hide_system_graphs = true;
  zinq::executor::ExecutionContext context{s.context, dataset, cancel};
  auto rows = s.runtime->block_on(zinq::executor::evaluate_algebra(plan, context));
  if (!rows || !*rows) return -1;
  return static_cast<long>((**rows).size());
}

void BM_Sparql(benchmark::State& bench, const LubmPair* q) {
  State& s = state();
  const std::string text = sparql_text(*q);
  const long expected = run_sparql(s, text);
  if (expected < 0 || expected != run_cypher(s, fill(q->cypher))) {
    bench.SkipWithError("the two forms disagree or fail");
    return;
  }
  for (auto _ : bench) benchmark::DoNotOptimize(run_sparql(s, text));
  bench.counters["rows"] = static_cast<double>(expected);
}

void BM_Cypher(benchmark::State& bench, const LubmPair* q) {
  State& s = state();
  const std::string text = fill(q->cypher);
  const long rows = run_cypher(s, text);
  if (rows < 0 || rows != run_sparql(s, sparql_text(*q))) {
    bench.SkipWithError("the two forms disagree or fail");
    return;
  }
  for (auto _ : bench) benchmark::DoNotOptimize(run_cypher(s, text));
  bench.counters["rows"] = static_cast<double>(rows);
}

// The generated university and the query texts as files for roqet, made once and removed at exit.
struct RoqetFiles {
  std::string dir;
  std::string data;
};

const RoqetFiles* roqet_files() {
  static const RoqetFiles* files = []() -> const RoqetFiles* {
    if (std::system("command -v roqet >/dev/null 2>&1") != 0) return nullptr;
    char pattern[] = "/tmp/zinq-lpg-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return nullptr;
    auto* made = new RoqetFiles{pattern, std::string(pattern) + "/lubm.nt"};
    std::ofstream(made->data, std::ios::binary) << state().ntriples;
    std::atexit([] {
      if (const RoqetFiles* f = roqet_files()) std::filesystem::remove_all(f->dir);
    });
    return made;
  }();
  return files;
}

// Rows of roqet's answer to the SPARQL form (one process reading the file), or -1 on a failure
// or a run past the time limit.
long run_roqet(const RoqetFiles& files, const LubmPair& q) {
  const std::string query_path = files.dir + "/" + q.name + ".rq";
  std::ofstream(query_path, std::ios::binary) << sparql_text(q);
  const char* limit = std::getenv("LPG_BENCH_ROQET_TIMEOUT");
  const std::string seconds = std::to_string(limit != nullptr ? std::max(1, std::atoi(limit)) : 60);
  const std::string command =
      "timeout " + seconds + " roqet -q -i sparql -r tsv -D '" + files.data + "' '" + query_path + "'";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  long lines = 0;
  char buffer[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, out)) > 0) {
    for (std::size_t i = 0; i < got; ++i) lines += buffer[i] == '\n' ? 1 : 0;
  }
  if (pclose(out) != 0) return -1;
  return lines - 1;  // the header line
}

void BM_Roqet(benchmark::State& bench, const LubmPair* q) {
  const RoqetFiles* files = roqet_files();
  if (files == nullptr) {
    bench.SkipWithError("roqet is not installed");
    return;
  }
  const long expected = run_sparql(state(), sparql_text(*q));
  const long rows = run_roqet(*files, *q);
  if (rows < 0 || rows != expected) {
    const std::string why = rows < 0 ? std::string("roqet failed or ran past its time limit")
                                     : "roqet answered " + std::to_string(rows) + " rows, we " + std::to_string(expected);
    bench.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : bench) benchmark::DoNotOptimize(run_roqet(*files, *q));
  bench.counters["rows"] = static_cast<double>(rows);
}

const bool kRegistered = [] {
  for (const LubmPair& q : kQueries) {
    benchmark::RegisterBenchmark((std::string("BM_Sparql/") + q.name).c_str(), BM_Sparql, &q)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_Cypher/") + q.name).c_str(), BM_Cypher, &q)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_Roqet/") + q.name).c_str(), BM_Roqet, &q)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
