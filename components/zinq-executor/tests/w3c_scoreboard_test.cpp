// The W3C SPARQL 1.0 and 1.1 query evaluation tests, run end to end: the query parsed and
// translated with its own file as base, the test's data stored through the triple loader (the
// query's FROM and FROM NAMED files when it names any, else qt:data in the default graph and
// each qt:graphData in the named graph of its file IRI), the whole plan evaluated, and the rows
// compared with the expected results (.srx, .srj, .tsv, .csv or a result-set graph) as multisets
// with blank nodes up to renaming, and in order when the query orders its solutions. CONSTRUCT
// graphs are built here from the solutions, fresh blank nodes per solution, and compared by graph
// isomorphism. It prints the pass count of every directory. Every query that evaluates is also
// evaluated with the fast paths off (nested-loop joins, full scans and full sorts under LIMIT),
// and both results must be the same list.
//
// tests/data/w3c_passing.txt lists the tests known to pass; the list may only grow: a listed test
// that fails fails this test. Registered only when ZINQ_SHARED_DIR holds the suites.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <zinq/blockstore/term_id.hpp>
#include <zinq/rdf_model/graph_isomorphism.hpp>
#include <zinq/executor/operators.hpp>
#include <zinq/executor/values.hpp>

#include "store_fixture.hpp"
#include "w3c_suite.hpp"

namespace zinq::executor::w3c_scoreboard_test {
namespace {

using namespace w3c;  // NOLINT
// The suite's rows and CSV values, not a batch neighbour's of the same names.
using w3c::csv_value;
using w3c::Row;

const fs::path kSparqlRoot = fs::path(ZINQ_SHARED_DIR) / "testsuites" / "w3c" / "sparql";
const fs::path kPassing = fs::path(ZINQ_TEST_DATA_DIR) / "w3c_passing.txt";

std::vector<EvalTest> all_tests() { return all_evaluation_tests(kSparqlRoot); }

std::optional<std::string> load_file(TestStore& store, const fs::path& file,
                                     std::optional<std::string> graph) {
  if (file.extension() != ".ttl" && file.extension() != ".nt" && file.extension() != ".rdf") {
    return "data format " + file.extension().string() + " not read";
  }
  auto triples = read_triples(file);
  if (!triples) return triples.error();
  const std::string scope = file.stem().string() + (graph ? "g" : "");
  store.add_triples(*triples, graph ? std::optional<std::string_view>(*graph) : std::nullopt,
                    scope);
  return std::nullopt;
}

std::optional<TermId> graph_id(const std::string& iri) {
  return pattern_term_id(algebra::iri_term(iri), Solution{});
}

// The test's data stored and its dataset: the query's FROM and FROM NAMED graphs when it names
// any (each file loaded into the graph of its IRI), else the manifest's: qt:data in the default
// graph, each qt:graphData in the graph of its file IRI.
std::optional<std::string> load_dataset(const EvalTest& test,
                                        const std::optional<algebra::DatasetGraphs>& named,
                                        TestStore& store, QueryDataset& dataset) {
  dataset.default_graphs.emplace();
  dataset.named_graphs.emplace();
  if (named) {
    std::set<std::string> loaded;
    const auto load = [&](const iri::Iri& iri, TermIdSet& into) -> std::optional<std::string> {
      const std::string text(iri.text());
      if (!text.starts_with("file://")) return "dataset graph " + text + " is not a file";
      if (loaded.insert(text).second) {
        if (auto error = load_file(store, text.substr(7), text)) return error;
      }
      if (auto id = graph_id(text)) into.insert(*id);
      return std::nullopt;
    };
    for (const auto& iri : named->default_graphs) {
      if (auto error = load(iri, *dataset.default_graphs)) return error;
    }
    for (const auto& iri : named->named_graphs) {
      if (auto error = load(iri, *dataset.named_graphs)) return error;
    }
    if (loaded.empty()) store.add_turtle("");
    return std::nullopt;
  }
  dataset.default_graphs->insert(blockstore::graph_id_or_default(std::nullopt));
  for (const fs::path& data : test.data) {
    if (auto error = load_file(store, data, std::nullopt)) return "data not read: " + *error;
  }
  for (const fs::path& data : test.graph_data) {
    const std::string name = "file://" + data.string();
    if (auto error = load_file(store, data, name)) return "data not read: " + *error;
    if (auto id = graph_id(name)) dataset.named_graphs->insert(*id);
  }
  if (test.data.empty() && test.graph_data.empty()) store.add_turtle("");
  return std::nullopt;
}

// A term of a graph; nothing for a variable, and for a blank node the label it gets in the
// solution's own copy of the template.
std::optional<rdf_model::RdfObject> graph_term(const algebra::TermPattern& term,
                                               const Solution& solution, std::size_t index) {
  const algebra::TermPattern* value = &term;
  if (const auto* variable = std::get_if<algebra::PatternVariable>(&term)) {
    value = solution.find(variable->name);
    if (value == nullptr) return std::nullopt;
    if (const auto* b = std::get_if<algebra::BlankNodeLabel>(value)) {
      return rdf_model::BlankNode{"v" + b->label};
    }
  } else if (const auto* b = std::get_if<algebra::BlankNodeLabel>(&term)) {
    return rdf_model::BlankNode{"t" + std::to_string(index) + "_" + b->label};
  }
  if (const auto* l = std::get_if<algebra::PatternLiteral>(value)) {
    if (l->lang) return rdf_model::LangLiteral{l->value, *l->lang};
    if (l->datatype && l->datatype->is_full() && l->datatype->full().text() != kXsdString) {
      return rdf_model::TypedLiteral{l->value, std::string(l->datatype->full().text())};
    }
    return rdf_model::Literal{l->value};
  }
  if (std::holds_alternative<algebra::RdfType>(*value)) {
    return rdf_model::Iri{"http://www.w3.org/1999/02/22-rdf-syntax-ns#type"};
  }
  const std::string text = algebra::render_term(*value);
  if (text.starts_with("<") && text.ends_with(">")) {
    return rdf_model::Iri{text.substr(1, text.size() - 2)};
  }
  return std::nullopt;
}

// The CONSTRUCT graph: the template instantiated per solution, each solution with fresh blank
// nodes; a triple with an unbound variable or a term its position cannot hold is left out.
std::vector<rdf_model::RdfTriple> construct_graph(const algebra::Construct& construct,
                                                  const SolutionList& solutions) {
  std::vector<rdf_model::RdfTriple> out;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < solutions.size(); ++i) {
    for (const auto& triple : construct.templates) {
      auto s = graph_term(triple.subject, solutions[i], i);
      auto p = graph_term(triple.predicate, solutions[i], i);
      auto o = graph_term(triple.object, solutions[i], i);
      if (!s || !p || !o || !std::holds_alternative<rdf_model::Iri>(*p)) continue;
      rdf_model::RdfSubject subject;
      if (const auto* iri = std::get_if<rdf_model::Iri>(&*s)) subject = *iri;
      else if (const auto* blank = std::get_if<rdf_model::BlankNode>(&*s)) subject = *blank;
      else continue;
      rdf_model::RdfTriple made{std::move(subject), std::get<rdf_model::Iri>(*p).text, std::move(*o)};
      std::string key = node_key(made.subject) + " " + made.predicate + " " + node_key(made.object);
      if (std::holds_alternative<rdf_model::Literal>(made.object)) key += "\"" + std::get<rdf_model::Literal>(made.object).value;
      else if (const auto* t = std::get_if<rdf_model::TypedLiteral>(&made.object)) key += "\"" + t->value + "^^" + t->datatype;
      else if (const auto* g = std::get_if<rdf_model::LangLiteral>(&made.object)) key += "\"" + g->value + "@" + g->lang;
      if (seen.insert(key).second) out.push_back(std::move(made));
    }
  }
  return out;
}

// Plain and xsd:string literals are one term; language tags compare in lower case.
void normalise(std::vector<rdf_model::RdfTriple>& triples) {
  for (auto& triple : triples) {
    if (const auto* t = std::get_if<rdf_model::TypedLiteral>(&triple.object)) {
      if (t->datatype == kXsdString) triple.object = rdf_model::Literal{t->value};
    } else if (auto* g = std::get_if<rdf_model::LangLiteral>(&triple.object)) {
      std::ranges::transform(g->lang, g->lang.begin(),
                             [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
  }
}

std::string graph_text(const std::vector<rdf_model::RdfTriple>& triples) {
  std::string out;
  for (const auto& t : triples) {
    out += node_key(t.subject) + " <" + t.predicate + "> " + node_key(t.object);
    if (const auto* l = std::get_if<rdf_model::Literal>(&t.object)) out += "\"" + l->value + "\"";
    if (const auto* l = std::get_if<rdf_model::TypedLiteral>(&t.object)) out += "\"" + l->value + "\"^^" + l->datatype;
    if (const auto* l = std::get_if<rdf_model::LangLiteral>(&t.object)) out += "\"" + l->value + "\"@" + l->lang;
    out += "\n";
  }
  return out;
}

// An xsd:double literal's text with its value in one canonical form; other texts unchanged.
std::string double_by_value(const std::string& text) {
  const std::string suffix = "\"^^<http://www.w3.org/2001/XMLSchema#double>";
  if (!text.starts_with("\"") || !text.ends_with(suffix)) return text;
  const std::string lexical = text.substr(1, text.size() - 1 - suffix.size());
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", std::strtod(lexical.c_str(), nullptr));
  return "\"" + std::string(buffer) + suffix;
}

// The failure text, or empty when the test passes.
std::string run_test(const EvalTest& test) {
  const std::string extension = test.result.extension().string();
  static const std::set<std::string> kFormats = {".srx", ".srj", ".tsv", ".csv", ".ttl", ".rdf", ".nt"};
  if (!kFormats.contains(extension)) return "result format " + extension + " not read";
  // The query file is the base, so relative IRIs (FROM <data.ttl>) name the files beside it;
  // a BASE of the query's own comes later and wins.
  auto parsed = parse_sparql::parse_sparql("BASE <file://" + test.query.string() + ">\n" +
                                           read_all(test.query));
  if (!parsed) return "query does not parse: " + parsed.error();
  auto translated = parse_sparql::translate_sparql_statement(*parsed, {});
  if (!translated) return "query does not translate: " + translated.error().to_string();
  const algebra::AlgebraOp& root = translated->root;
  if (std::holds_alternative<algebra::Describe>(root)) {
    return "DESCRIBE answers are the implementation's choice";
  }
  TestStore store;
  QueryDataset dataset;
  if (auto error = load_dataset(test, translated->dataset, store, dataset)) return *error;
  const storage::StorageContext& state = store.read(ReadMode::Written);
  runtime::CancellationToken cancel;
  QueryBudget budget;
  budget.max_rows = 200'000;
  ExecutionContext context{state, dataset, cancel, budget};
  auto solutions = run_sync(evaluate_operator(root, context));
  if (!solutions) return "evaluation failed: " + solutions.error().to_string();
  // The fast paths must give exactly what the plain loops and the full sort give.
  ExecutionContext plain_context = context;
  plain_context.fast_paths = false;
  auto plain = run_sync(evaluate_operator(root, plain_context));
  if (!plain) return "evaluation without fast paths failed: " + plain.error().to_string();
  if (plain->size() != solutions->size() ||
      !std::equal(plain->begin(), plain->end(), solutions->begin(), same_solution)) {
    ADD_FAILURE() << test.id << ": the fast paths change the result";
    return "the fast paths change the result";
  }

  if (std::holds_alternative<algebra::Ask>(root)) {
    const auto answer = read_boolean_result(test.result);
    if (!answer) return "ASK result not read";
    const bool want = *answer;
    const auto* got = solutions->empty() ? nullptr : solutions->front().find("__ask_result");
    if (got == nullptr) return "ASK gave no answer";
    const auto* literal = as_literal(*got);
    if (literal == nullptr || (literal->value == "true") != want) return "ASK answered wrong";
    return {};
  }
  if (const auto* construct = std::get_if<algebra::Construct>(&root)) {
    auto expected = read_triples(test.result);
    if (!expected) return "result graph not read: " + expected.error();
    auto actual = construct_graph(*construct, *solutions);
    normalise(*expected);
    normalise(actual);
    if (!rdf_model::isomorphic(*expected, actual)) {
      return "graphs differ: expected\n" + graph_text(*expected) + "got\n" + graph_text(actual);
    }
    return {};
  }
  const std::string text = read_all(test.result);
  std::vector<std::string> variables;
  std::vector<Row> expected;
  if (extension == ".srx") std::tie(variables, expected) = read_srx(text);
  else if (extension == ".srj") std::tie(variables, expected) = read_srj(text);
  else if (extension == ".tsv") std::tie(variables, expected) = read_tsv(text);
  else if (extension == ".csv") std::tie(variables, expected) = read_csv(text);
  else std::tie(variables, expected) = read_result_graph(test.result);
  std::vector<Row> actual;
  for (const Solution& s : *solutions) {
    Row row;
    for (const std::string& name : variables) {
      if (const auto* value = s.find(name)) {
        row[name] = extension == ".csv" ? csv_value(*value) : actual_value(*value);
      }
    }
    actual.push_back(std::move(row));
  }
  if (extension == ".tsv") {
    // TSV writes doubles bare, as any lexical form of the value (the suite writes 1.0E6 of the
    // data as 1.0e6): doubles compare by value there.
    for (auto* rows : {&expected, &actual}) {
      for (Row& row : *rows) {
        for (auto& [name, value] : row) value.text = double_by_value(value.text);
      }
    }
  }
  if (!isomorphic(expected, actual)) {
    return "expected\n" + rows_text(expected) + "got\n" + rows_text(actual);
  }
  if (orders_solutions(root) && !same_order(expected, actual)) {
    return "rows in another order: expected\n" + rows_text(expected) + "got\n" + rows_text(actual);
  }
  return {};
}

TEST(W3cScoreboard, ListedTestsPass) {
  const auto tests = all_tests();
  if (tests.empty()) GTEST_SKIP() << "no W3C suites under " << kSparqlRoot;
  std::set<std::string> listed;
  {
    std::istringstream lines(read_all(kPassing));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.front() != '#') listed.insert(line);
    }
  }
  std::map<std::string, std::pair<int, int>> per_directory;  // passed, run
  int passed = 0;
  // ZINQ_W3C_VERBOSE=1 prints why each unlisted test fails.
  const bool verbose = std::getenv("ZINQ_W3C_VERBOSE") != nullptr;
  for (const EvalTest& test : tests) {
    const std::string failure = run_test(test);
    const std::string directory = test.id.substr(0, test.id.rfind('/'));
    auto& [dir_passed, dir_run] = per_directory[directory];
    ++dir_run;
    if (failure.empty()) {
      ++dir_passed;
      ++passed;
      if (!listed.contains(test.id)) std::cout << "passes, not yet listed: " << test.id << "\n";
    } else if (listed.contains(test.id)) {
      ADD_FAILURE() << test.id << " is listed as passing but fails: " << failure;
    } else if (verbose) {
      std::cout << "fails: " << test.id << ": " << failure.substr(0, 2000) << "\n";
    }
  }
  for (const auto& [directory, counts] : per_directory) {
    std::cout << directory << ": " << counts.first << " of " << counts.second << "\n";
  }
  std::cout << "total: " << passed << " of " << tests.size() << "\n";
}

}  // namespace
}  // namespace zinq::executor::w3c_scoreboard_test
