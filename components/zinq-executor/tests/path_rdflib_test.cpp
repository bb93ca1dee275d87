// Property paths against python3-rdflib: generated chains, cycles, trees, diamonds and random
// graphs with literal leaves, in the default graph and in named graphs; every path form under
// every way of binding its ends. Both sides must give the same multiset of rows. The state is
// read as written (indexes in memory) and loaded lazily (no index in memory: the scans).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include <zinq/executor/paths.hpp>

#include "python_oracle.hpp"
#include "store_fixture.hpp"

namespace zinq::executor {
namespace {

using namespace testing;  // NOLINT

constexpr std::string_view kPrefix = "PREFIX : <http://example.org/> ";
constexpr std::string_view kBase = "http://example.org/";

// Turtle of one generated graph.
struct Generated {
  std::string name;
  std::string turtle;
};

std::string node(int i) { return ":n" + std::to_string(i); }

std::vector<Generated> graphs() {
  std::vector<Generated> out;
  const std::string prefix = "@prefix : <http://example.org/> .\n";
  {
    std::string t = prefix;
    for (int i = 0; i < 6; ++i) t += node(i) + " :p " + node(i + 1) + " .\n";
    t += node(2) + " :q " + node(5) + " .\n" + node(6) + " :q \"v1\" .\n";
    out.push_back({"chain", t});
  }
  {
    std::string t = prefix;
    for (int i = 0; i < 4; ++i) t += node(i) + " :p " + node((i + 1) % 4) + " .\n";
    t += node(1) + " :q " + node(3) + " .\n" + node(3) + " :q \"v1\" .\n" + node(3) + " :p " +
         node(3) + " .\n";
    out.push_back({"cycle", t});
  }
  {
    std::string t = prefix;
    for (int i = 0; i < 7; ++i) {
      t += node(i) + " :p " + node(2 * i + 1) + " , " + node(2 * i + 2) + " .\n";
    }
    t += node(3) + " :q \"v1\" .\n" + node(4) + " :q \"v2\" .\n";
    out.push_back({"tree", t});
  }
  {
    std::string t = prefix;
    t += ":n0 :p :n1 , :n2 . :n1 :p :n3 . :n2 :p :n3 . :n3 :q :n4 . :n1 :q :n3 .\n";
    t += ":n3 :p \"v1\" . :n4 :q \"v1\" .\n";
    out.push_back({"diamond", t});
  }
  {
    // A fixed pseudo-random graph: the same on every run.
    std::string t = prefix;
    std::uint32_t state = 12345;
    auto next = [&] {
      state = state * 1103515245u + 12345u;
      return (state >> 16) & 0x7fff;
    };
    for (int i = 0; i < 30; ++i) {
      const int s = static_cast<int>(next() % 10);
      const int o = static_cast<int>(next() % 10);
      const char* p = next() % 3 == 0 ? ":q" : ":p";
      t += node(s) + " " + p + " " + node(o) + " .\n";
    }
    for (int i = 0; i < 10; i += 3) t += node(i) + " :p \"v" + std::to_string(i % 2 + 1) + "\" .\n";
    out.push_back({"random", t});
  }
  return out;
}

const std::vector<std::string> kPaths = {
    ":p",     "^:p",      ":p/:q",     ":p|:q",    ":p*",        ":p+",      ":p?",
    "!(:p)",  "!(^:p)",   "!(:q|^:p)", "(:p/:q)*", ":p/:q?",     "(^:p)*",   "^:p/:q",
    ":p/^:q", "(:p|:q)+", ":p/:p",     ":p/:p*",   "(:p|:p)/:q", "(:q?)/:p", ":q*/:p*",
};

// Subject and object of each way of binding the ends.
const std::vector<std::pair<std::string, std::string>> kEnds = {
    {":n0", ":n0"}, {":n0", ":n3"}, {":n0", "?o"},    {"?s", ":n3"},
    {"?s", "?o"},   {"?x", "?x"},   {"?s", "\"v1\""},
};

// A term in the form both sides print.
std::string show(const algebra::TermPattern& term) {
  if (const auto* iri = std::get_if<algebra::IriRef>(&term)) {
    return "<" + std::string(iri->is_full() ? iri->full().text() : "?") + ">";
  }
  if (const auto* literal = std::get_if<algebra::PatternLiteral>(&term)) {
    std::string out = "\"" + literal->value + "\"";
    if (literal->lang) out += "@" + *literal->lang;
    if (literal->datatype && literal->datatype->is_full() &&
        literal->datatype->full().text() != "http://www.w3.org/2001/XMLSchema#string") {
      out += "^^<" + std::string(literal->datatype->full().text()) + ">";
    }
    return out;
  }
  return "(other)";
}

const char* kOracle = R"(
import sys, json
from rdflib import Dataset, Graph, URIRef, Literal
from rdflib.paths import MulPath
# rdflib 6.1.1 gives the start of a `*` path a second time when a cycle returns to it; SPARQL
# gives each end of one `*`, `+` or `?` evaluation once.
_mul_eval = MulPath.eval
def _distinct_mul_eval(self, graph, subj=None, obj=None, first=True):
    seen = set()
    for pair in _mul_eval(self, graph, subj, obj, first):
        if pair not in seen:
            seen.add(pair)
            yield pair
MulPath.eval = _distinct_mul_eval
XSD_STRING = 'http://www.w3.org/2001/XMLSchema#string'
def show(v):
    if isinstance(v, Literal):
        s = '"' + str(v) + '"'
        if v.language: s += '@' + v.language
        elif v.datatype and str(v.datatype) != XSD_STRING: s += '^^<' + str(v.datatype) + '>'
        return s
    return '<' + str(v) + '>'
out = []
for job in json.load(sys.stdin):
    ds = Dataset()
    if job['default']:
        ds.default_context.parse(data=job['default'], format='turtle')
    for name, text in job['named'].items():
        ds.graph(URIRef(name)).parse(data=text, format='turtle')
    answers = []
    for q in job['queries']:
        try:
            rows = []
            for r in ds.query(q['text']):
                cells = []
                for name in q['vars']:
                    v = r[name] if name in r.labels else None
                    if v is not None: cells.append(name + '=' + show(v))
                rows.append(' '.join(cells))
            answers.append(sorted(rows))
        except Exception as e:
            answers.append(['(error) ' + str(e)])
    out.append(answers)
print(json.dumps(out))
)";

struct Query {
  std::string text;
  std::vector<std::string> vars;
};

// The query as rdflib is given it: rdflib 6.1.1 refuses an inverse member of a negated set,
// which SPARQL defines as the inverse of a negated set of its own (!(^p) is ^!(p)).
std::string oracle_text(std::string text) {
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"!(:q|^:p)", "(!(:q)|^(!(:p)))"}, {"!(^:p)", "^(!(:p))"}}) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// The query of one pattern: rows of its variables, or their count when it has none (rdflib
// gives no rows for a solution that binds nothing).
Query query_of(const std::string& pattern, std::vector<std::string> vars) {
  if (vars.empty()) {
    return {std::string(kPrefix) + "SELECT (COUNT(*) AS ?n) { " + pattern + " }", {"n"}};
  }
  return {std::string(kPrefix) + "SELECT * { " + pattern + " }", std::move(vars)};
}

std::vector<std::string> ours(const storage::StorageContext& state, const QueryDataset& dataset,
                              const Query& query) {
  auto statement = translate(query.text);
  runtime::CancellationToken cancel;
  ExecutionContext context{state, dataset, cancel};
  auto solutions = run_sync(evaluate_operator(statement.root, context));
  if (!solutions) return {"(error) " + solutions.error().to_string()};
  std::vector<std::string> rows;
  for (const Solution& s : *solutions) {
    std::string row;
    for (const std::string& name : query.vars) {
      if (const auto* value = s.find(name)) {
        if (!row.empty()) row += ' ';
        row += name + "=" + show(*value);
      }
    }
    rows.push_back(row);
  }
  std::ranges::sort(rows);
  return rows;
}

std::vector<std::string> variables_of(const std::string& s, const std::string& o, bool graph) {
  std::vector<std::string> vars;
  for (const std::string* end : {&s, &o}) {
    if (end->front() == '?' && std::ranges::find(vars, end->substr(1)) == vars.end()) {
      vars.push_back(end->substr(1));
    }
  }
  if (graph) vars.push_back("g");
  return vars;
}

// One store and the queries asked of it.
struct Job {
  std::string name;
  std::string default_turtle;
  std::map<std::string, std::string> named;
  std::vector<Query> queries;
};

// Runs every query on both sides (rdflib in one process for all jobs); a disagreement names
// the query and both answers.
void compare(const std::vector<Job>& jobs) {
  const auto python = find_python();
  ASSERT_TRUE(python.has_value());
  nlohmann::json request = nlohmann::json::array();
  for (const Job& job : jobs) {
    nlohmann::json one;
    one["default"] = job.default_turtle;
    one["named"] = nlohmann::json::object();
    for (const auto& [name, text] : job.named) one["named"][name] = text;
    one["queries"] = nlohmann::json::array();
    for (const Query& q : job.queries) {
      one["queries"].push_back({{"text", oracle_text(q.text)}, {"vars", q.vars}});
    }
    request.push_back(std::move(one));
  }
  const auto answer = run_python(*python, kOracle, request.dump());
  ASSERT_TRUE(answer.has_value()) << "the rdflib oracle failed";
  const auto expected_jobs = nlohmann::json::parse(*answer);
  ASSERT_EQ(expected_jobs.size(), jobs.size());

  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const Job& job = jobs[j];
    SCOPED_TRACE(job.name);
    const auto& expected = expected_jobs[j];
    ASSERT_EQ(expected.size(), job.queries.size());
    TestStore store;
    if (!job.default_turtle.empty()) store.add_turtle(job.default_turtle);
    QueryDataset dataset;
    dataset.default_graphs.emplace();
    dataset.default_graphs->insert(blockstore::graph_id_or_default(std::nullopt));
    dataset.named_graphs.emplace();
    for (const auto& [name, text] : job.named) {
      store.add_turtle(text, name);
      dataset.named_graphs->insert(blockstore::iri_id128(name));
    }
    for (const ReadMode mode : {ReadMode::Written, ReadMode::Lazy}) {
      const storage::StorageContext& state = store.read(mode);
      for (std::size_t i = 0; i < job.queries.size(); ++i) {
        const Query& query = job.queries[i];
        const auto want = expected[i].get<std::vector<std::string>>();
        if (!want.empty() && want.front().starts_with("(error)")) {
          ADD_FAILURE() << query.text << ": rdflib fails: " << want.front();
          continue;
        }
        EXPECT_EQ(ours(state, dataset, query), want)
            << query.text << " (" << read_mode_name(mode) << ")";
      }
    }
  }
}

bool rdflib_missing() {
  const auto python = find_python();
  return !python || std::system((*python + " -c 'import rdflib' >/dev/null 2>&1").c_str()) != 0;
}

// The jobs: each generated graph in the default graph with every path form under every
// binding; then named graphs (the random graph in the default graph, the diamond and the cycle
// as two named graphs) under GRAPH ?g, GRAPH <g1> and outside any graph clause.
std::vector<Job> jobs() {
  const auto all = graphs();
  std::vector<Job> out;
  for (const Generated& graph : all) {
    Job job{graph.name, graph.turtle, {}, {}};
    for (const std::string& path : kPaths) {
      for (const auto& [s, o] : kEnds) {
        job.queries.push_back(query_of(s + " " + path + " " + o, variables_of(s, o, false)));
      }
      // A literal start (the parser takes no literal subject; a join binds it).
      job.queries.push_back(query_of("VALUES ?s { \"v1\" } ?s " + path + " ?o", {"s", "o"}));
    }
    out.push_back(std::move(job));
  }
  Job named{
      "named",
      all[4].turtle,
      {{std::string(kBase) + "g1", all[3].turtle}, {std::string(kBase) + "g2", all[1].turtle}},
      {}};
  for (const std::string& path : {":p", "^:p", ":p/:q", ":p|:q", ":p*", ":p+", ":p?", "!(:p)",
                                  "(^:p)*", ":p/:q?", "(:p/:q)*"}) {
    for (const auto& [s, o] : kEnds) {
      const std::string triple = s + " " + path + " " + o;
      named.queries.push_back(query_of("GRAPH ?g { " + triple + " }", variables_of(s, o, true)));
      named.queries.push_back(query_of("GRAPH :g1 { " + triple + " }", variables_of(s, o, false)));
      named.queries.push_back(query_of(triple, variables_of(s, o, false)));
    }
  }
  out.push_back(std::move(named));
  return out;
}

class PathOracle : public ::testing::TestWithParam<std::string> {};

TEST_P(PathOracle, AgreesWithRdflib) {
  if (rdflib_missing()) GTEST_SKIP() << "python3-rdflib not installed";
  for (Job& job : jobs()) {
    if (job.name == GetParam()) compare({std::move(job)});
  }
}

INSTANTIATE_TEST_SUITE_P(Graphs, PathOracle,
                         ::testing::Values("chain", "cycle", "tree", "diamond", "random", "named"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zinq::executor
