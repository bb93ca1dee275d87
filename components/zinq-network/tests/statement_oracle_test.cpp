// One generated LUBM university and the rdf:type statements its class hierarchy entails (the
// benchmark's closure script), loaded through the SPARQL service by INSERT DATA texts streamed
// after their requests; then the fourteen LUBM queries asked through the service as SPARQL XML
// documents and asked of rdflib over the same file (rows equal as multisets), and an ASK
// against roqet's answer. roqet takes close to a minute per query on this file (and far
// longer on the triangle joins), so the fourteen go to rdflib. Skipped without roqet or rdflib.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "statement_handler_support.hpp"
#include "zinq/test_data/byte_writer.hpp"
#include "zinq/test_data/lubm_generator.hpp"

namespace zinq::network {
namespace {

using namespace testing;  // NOLINT
namespace fs = std::filesystem;

constexpr const char* kLubmPrefixes =
    "PREFIX rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#>\n"
    "PREFIX ub: <http://swat.cse.lehigh.edu/onto/univ-bench.owl#>\n";

struct LubmCase {
  const char* name;
  const char* where;
};

// The benchmark's queries without their reasoning directive, university 0's IRIs filled in.
const LubmCase kLubm[] = {
    {"Q1", "?X rdf:type ub:GraduateStudent . "
           "?X ub:takesCourse <http://www.University0.edu/Department0/GraduateCourse0>"},
    {"Q2", "?X rdf:type ub:GraduateStudent . ?Y rdf:type ub:University . ?Z rdf:type ub:Department . "
           "?X ub:memberOf ?Z . ?Z ub:subOrganizationOf ?Y . ?X ub:undergraduateDegreeFrom ?Y"},
    {"Q3", "?X rdf:type ub:Publication . "
           "?X ub:publicationAuthor <http://www.University0.edu/Department0/AssistantProfessor0>"},
    {"Q4", "?X rdf:type ub:Professor . ?X ub:worksFor <http://www.University0.edu/Department0> . "
           "?X ub:name ?Y1 . ?X ub:emailAddress ?Y2 . ?X ub:telephone ?Y3"},
    {"Q5", "?X rdf:type ub:Person . ?X ub:memberOf <http://www.University0.edu/Department0>"},
    {"Q6", "?X rdf:type ub:Student"},
    {"Q7", "?X rdf:type ub:Student . ?Y rdf:type ub:Course . ?X ub:takesCourse ?Y . "
           "<http://www.University0.edu/Department0/AssociateProfessor0> ub:teacherOf ?Y"},
    {"Q8", "?X rdf:type ub:Student . ?Y rdf:type ub:Department . ?X ub:memberOf ?Y . "
           "?Y ub:subOrganizationOf <http://www.University0.edu> . ?X ub:emailAddress ?Z"},
    {"Q9", "?X rdf:type ub:Student . ?Y rdf:type ub:Faculty . ?Z rdf:type ub:Course . "
           "?X ub:advisor ?Y . ?Y ub:teacherOf ?Z . ?X ub:takesCourse ?Z"},
    {"Q10", "?X rdf:type ub:Student . "
            "?X ub:takesCourse <http://www.University0.edu/Department0/GraduateCourse0>"},
    {"Q11", "?X rdf:type ub:ResearchGroup . ?X ub:subOrganizationOf <http://www.University0.edu>"},
    {"Q12", "?X rdf:type ub:Chair . ?Y rdf:type ub:Department . ?X ub:worksFor ?Y . "
            "?Y ub:subOrganizationOf <http://www.University0.edu>"},
    {"Q13", "?X rdf:type ub:Person . <http://www.University0.edu> ub:hasAlumnus ?X"},
    {"Q14", "?X rdf:type ub:UndergraduateStudent"},
};

std::optional<std::string> shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// rdflib loads the data once, answers each query (with a minute each at most) and compares its
// rows with ours as multisets; one line per query: "<name> same|differ|timeout <ours> <theirs>".
constexpr const char* kSameRows = R"(
import sys, collections, signal, rdflib
from rdflib.query import Result
def rows(result):
    return collections.Counter(tuple(sorted((str(v), str(row[v])) for v in result.vars if row[v] is not None)) for row in result)
class Late(Exception):
    pass
def late(*_):
    raise Late()
signal.signal(signal.SIGALRM, late)
graph = rdflib.Graph()
graph.parse(sys.argv[1], format="nt")
for name in sys.argv[2:]:
    ours = rows(Result.parse(open(name + ".srx", "rb"), format="xml"))
    signal.alarm(60)
    try:
        theirs = rows(graph.query(open(name + ".rq").read()))
        signal.alarm(0)
    except Late:
        print(name.rsplit("/", 1)[-1], "timeout", sum(ours.values()), 0)
        continue
    print(name.rsplit("/", 1)[-1], "same" if ours == theirs else "differ", sum(ours.values()), sum(theirs.values()))
)";

TEST(StatementOracle, LubmThroughTheServiceEqualsRoqet) {
  if (std::system("roqet -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "roqet is not installed";
  if (!python_has("rdflib")) GTEST_SKIP() << "python3-rdflib is not installed";
  const fs::path dir = fs::temp_directory_path() / ("zinq-network-lubm-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string generated;
  test_data::StringWriter writer(generated);
  ASSERT_TRUE(test_data::write_lubm_ntriples({0, 1, 0}, writer));
  const fs::path data = dir / "data.nt";
  std::ofstream(data) << generated;
  auto entailed = shell("awk -f '" ZINQ_LUBM_BENCH_DIR "/rdfs_closure.awk' '" + data.string() + "' '" +
                        data.string() + "'");
  ASSERT_TRUE(entailed) << "awk could not run the closure script";
  generated += *entailed;
  std::ofstream(data) << generated;
  std::ofstream(dir / "same_rows.py") << kSameRows;

  runtime::Runtime rt{4};
  LoopbackPair net{rt};
  auto node = std::make_shared<MemoryNode>();
  node->add(kStatementWorkspace);
  net.server.register_handler(std::string(SPARQL_ALPN),
                              std::make_shared<SparqlHandler>(SparqlServices{node, node, nullptr, std::nullopt},
                                                              sparql_statement_body()));
  auto conn = rt.block_on(net.dial(std::string(SPARQL_ALPN))).value();

  // INSERT DATA in batches of 10,000 lines, each text streamed after its request.
  std::istringstream lines(generated);
  std::string batch;
  std::size_t in_batch = 0;
  std::size_t batches = 0;
  auto flush = [&] {
    if (in_batch == 0) return;
    auto bytes = request_frame(sparql(""));
    const std::string text = "INSERT DATA {\n" + batch + "}";
    bytes.insert(bytes.end(), text.begin(), text.end());
    Answer answer = rt.block_on(exchange_bytes(conn, std::move(bytes))).value();
    ASSERT_FALSE(answer.error()) << answer.error()->message;
    batch.clear();
    in_batch = 0;
    ++batches;
  };
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    batch += line + "\n";
    if (++in_batch == 10'000) flush();
  }
  flush();
  ASSERT_GE(batches, 10U);

  std::string names;
  for (const LubmCase& q : kLubm) {
    const std::string text = std::string(kLubmPrefixes) + "SELECT * WHERE { " + q.where + " }";
    auto request = sparql(text);
    request.format = protocol::ResultFormat::Xml;
    Answer answer = rt.block_on(exchange_bytes(conn, request_frame(request))).value();
    ASSERT_FALSE(answer.error()) << q.name << ": " << answer.error()->message;
    const fs::path stem = dir / q.name;
    std::ofstream(stem.string() + ".srx") << answer.document();
    std::ofstream(stem.string() + ".rq") << text;
    names += " '" + stem.string() + "'";
  }
  auto verdicts = shell("/usr/bin/python3 '" + (dir / "same_rows.py").string() + "' '" + data.string() + "'" + names);
  ASSERT_TRUE(verdicts);
  std::istringstream verdict_lines(*verdicts);
  std::size_t compared = 0;
  for (std::string line; std::getline(verdict_lines, line);) {
    std::cout << line << "\n";
    if (line.find(" timeout ") != std::string::npos) continue;
    EXPECT_NE(line.find(" same "), std::string::npos) << line;
    ++compared;
  }
  // rdflib runs the triangle join of Q9 past its minute.
  EXPECT_GE(compared, 12U);

  // An ASK, against roqet's answer (its packaged version writes no JSON results: SPARQL XML).
  const std::string ask = std::string(kLubmPrefixes) +
                          "ASK { <http://www.University0.edu/Department0/GraduateStudent1> ub:takesCourse ?c }";
  Answer answer = rt.block_on(exchange_bytes(conn, request_frame(sparql(ask)))).value();
  ASSERT_EQ(answer.batches().size(), 1U);
  std::ofstream(dir / "ask.rq") << ask;
  auto theirs = shell("roqet -q -i sparql -r xml -D '" + data.string() + "' '" + (dir / "ask.rq").string() +
                      "' 2>/dev/null; true");
  ASSERT_TRUE(theirs);
  ASSERT_NE(theirs->find("<boolean>"), std::string::npos) << *theirs;
  const bool their_value = theirs->find("<boolean>true</boolean>") != std::string::npos;
  EXPECT_EQ(answer.batches()[0].rows[0][0], std::string(their_value ? "true" : "false"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zinq::network
