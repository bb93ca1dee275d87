// The W3C SPARQL 1.0 and 1.1 query evaluation tests through the query pipeline: each query
// text runs through `execute_query` (or, when the test names graph files, through the pipeline
// with those files as the named graphs and the data file as the default graph), and the
// result is compared with the expected one as a multiset with blank nodes up to renaming, in
// order when the query orders its solutions.
//
// Beside the score, one property is checked for every query that evaluates: optimisation
// changes no answer. The same statement runs with and without `skip_optimization`, and both
// results must be the same multiset (the same list under ORDER BY).
//
// Expected results come as SPARQL XML, SPARQL JSON, result-set graphs, CSV and TSV; data and
// result-set graphs in RDF/XML are turned into Turtle by rapper first. A CSV or
// TSV expectation is met by our own CSV or TSV text: TSV read back as a result set, CSV by its
// lossy rules (every value a text).
//
// Graph results (CONSTRUCT) are written as Turtle, read back by rapper into N-Triples and
// compared with the expected graph up to blank-node renaming. Every SELECT result is also
// written in the four result formats and read back by outside readers in one batch: jq (JSON,
// the row count), xmllint (XML, well-formed) and python3's csv module (CSV and TSV, one record
// per row after the header). Each tool that is missing is skipped with a message.
//
// tests/data/w3c_pipeline_passing.txt lists the tests known to pass; the list may only grow.
// tests/data/w3c_pipeline_differences.txt lists, with the reason, the tests whose expected
// answer the system deliberately does not give; a listed test that passes is a failure.
// Registered only when ZINQ_SHARED_DIR holds the suites.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <nlohmann/json.hpp>

#include <zinq/rdf_model/graph_isomorphism.hpp>

#include <zinq/statement_pipeline/pipeline.hpp>

#include "../../zinq-executor/tests/w3c_suite.hpp"

namespace zinq::statement_pipeline::w3c_pipeline_test {
namespace {

using namespace executor::w3c;  // NOLINT
using executor::testing::ReadMode;
using executor::testing::run_sync;
using executor::testing::TestStore;

const fs::path kSparqlRoot = fs::path(ZINQ_SHARED_DIR) / "testsuites" / "w3c" / "sparql";
const fs::path kPassing = fs::path(ZINQ_TEST_DATA_DIR) / "w3c_pipeline_passing.txt";
const fs::path kDifferences = fs::path(ZINQ_TEST_DATA_DIR) / "w3c_pipeline_differences.txt";

std::vector<EvalTest> all_tests() { return all_evaluation_tests(kSparqlRoot); }

std::optional<std::string> load_file(TestStore& store, const fs::path& file,
                                     std::optional<std::string> graph) {
  rdf_turtle::TurtleOptions options;
  options.base = "file://" + file.string();
  auto triples = rdf_turtle::parse_turtle(read_all(file), options);
  if (!triples) return triples.error().to_string();
  const std::string scope = file.stem().string() + (graph ? "g" : "");
  store.add_triples(*triples, graph ? std::optional<std::string_view>(*graph) : std::nullopt,
                    scope);
  return std::nullopt;
}

// One line per solution (its bindings in name order) or per triple; sorted unless ordered.
std::vector<std::string> result_lines(const QueryResult& result, bool ordered) {
  std::vector<std::string> lines;
  if (const auto* solutions = std::get_if<SolutionsResult>(&result)) {
    for (const auto& row : solutions->rows) {
      std::map<std::string, std::string> sorted;
      for (const auto& [name, value] : row) sorted[name] = algebra::render_term(value);
      std::string line;
      for (const auto& [name, value] : sorted) line += name + "=" + value + " ";
      lines.push_back(std::move(line));
    }
  } else if (const auto* graph = std::get_if<GraphResult>(&result)) {
    for (const auto& t : graph->triples) {
      lines.push_back(algebra::render_term(t.subject) + " " + algebra::render_term(t.predicate) +
                      " " + algebra::render_term(t.object));
    }
  } else if (const auto* boolean = std::get_if<BooleanResult>(&result)) {
    lines.push_back(boolean->value ? "true" : "false");
  }
  if (!ordered) std::ranges::sort(lines);
  return lines;
}

std::optional<bool> read_srj_boolean(const std::string& text) {
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.contains("boolean")) return std::nullopt;
  return document["boolean"].get<bool>();
}

// CSV by its lossy rules: every value is a text (a blank node a label that only needs to be
// told apart), so rows compare as maps from the header's names to texts.
std::vector<Row> csv_rows(std::string_view text) {
  const auto records = executor::w3c::csv_records(text);
  std::vector<Row> rows;
  if (records.empty()) return rows;
  for (std::size_t r = 1; r < records.size(); ++r) {
    Row row;
    for (std::size_t i = 0; i < records[r].size() && i < records[0].size(); ++i) {
      const std::string& cell = records[r][i];
      if (cell.empty()) continue;
      row[records[0][i]] = cell.starts_with("_:") ? Value{cell.substr(2), true} : Value{cell, false};
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// One TSV cell read as an RDF term: <iri>, "text" with @tag or ^^<type>, _:label, or the bare
// numbers and booleans of Turtle.
Value tsv_value(std::string_view cell) {
  constexpr std::string_view kXsd = "http://www.w3.org/2001/XMLSchema#";
  if (cell.starts_with("<")) return {std::string(cell), false};
  if (cell.starts_with("_:")) return {std::string(cell.substr(2)), true};
  if (cell.starts_with("\"")) {
    const std::size_t close = cell.rfind('"');
    std::string lexical;
    for (std::size_t i = 1; i < close; ++i) {
      if (cell[i] == '\\' && i + 1 < close) {
        const char e = cell[++i];
        lexical += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
      } else {
        lexical += cell[i];
      }
    }
    const std::string_view rest = cell.substr(close + 1);
    if (rest.starts_with("@")) return {literal_text(lexical, std::string(rest.substr(1)), ""), false};
    if (rest.starts_with("^^<")) {
      return {literal_text(lexical, "", std::string(rest.substr(3, rest.size() - 4))), false};
    }
    return {literal_text(lexical, "", ""), false};
  }
  if (cell == "true" || cell == "false") {
    return {literal_text(std::string(cell), "", std::string(kXsd) + "boolean"), false};
  }
  const bool exponent = cell.find_first_of("eE") != std::string_view::npos;
  const bool point = cell.find('.') != std::string_view::npos;
  const char* type = exponent ? "double" : point ? "decimal" : "integer";
  return {literal_text(std::string(cell), "", std::string(kXsd) + type), false};
}

// A TSV text as a result set: the header's variables and one row per line.
std::pair<std::vector<std::string>, std::vector<Row>> tsv_rows(std::string_view text) {
  std::vector<std::string> lines;
  std::string copy(text);
  std::erase(copy, '\r');
  std::istringstream in(copy);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const auto split = [](const std::string& line) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (std::size_t tab = line.find('\t'); ; tab = line.find('\t', start)) {
      cells.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    return cells;
  };
  std::vector<std::string> variables;
  std::vector<Row> rows;
  if (lines.empty()) return {variables, rows};
  for (auto& name : split(lines[0])) variables.push_back(name.substr(name.starts_with("?") ? 1 : 0));
  for (std::size_t l = 1; l < lines.size(); ++l) {
    const auto cells = split(lines[l]);
    Row row;
    for (std::size_t i = 0; i < cells.size() && i < variables.size(); ++i) {
      if (!cells[i].empty()) row[variables[i]] = tsv_value(cells[i]);
    }
    rows.push_back(std::move(row));
  }
  return {variables, rows};
}

bool tool_present(const std::string& probe) {
  return std::system((probe + " >/dev/null 2>&1").c_str()) == 0;
}

// The command's standard output and whether it exited with 0.
std::pair<std::string, bool> run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", false};
  std::string out;
  std::array<char, 4096> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    out.append(buffer.data(), n);
  }
  return {out, ::pclose(pipe) == 0};
}

// Where the written results go, for the outside readers.
struct Written {
  fs::path dir;
  bool rapper = false;
  // One entry per SELECT result written: file stem and row count.
  std::vector<std::pair<std::string, std::size_t>> select_files;
};

// The graph result against the expected Turtle graph, read back through rapper; empty when
// they are isomorphic.
std::string compare_graph(const GraphResult& graph, const EvalTest& test, Written& written) {
  if (!written.rapper) return "rapper is not installed";
  std::vector<executor::GraphTriple> triples = graph.triples;
  auto turtle = executor::write_graph_turtle(triples);
  if (!turtle) return "graph not written: " + turtle.error().to_string();
  const fs::path file = written.dir / "graph.ttl";
  std::ofstream(file, std::ios::binary) << *turtle;
  auto [ntriples, ok] = run_command("rapper -q -i turtle -o ntriples '" + file.string() +
                                    "' http://example.invalid/ 2>/dev/null");
  if (!ok) return "rapper refuses the written Turtle";
  auto ours = rdf_turtle::parse_turtle(ntriples);
  rdf_turtle::TurtleOptions options;
  options.base = "file://" + test.result.string();
  auto expected = rdf_turtle::parse_turtle(read_all(test.result), options);
  if (!ours || !expected) return "graph not read back";
  if (!rdf_model::isomorphic(*expected, *ours)) return "graph differs";
  return {};
}

void write_select_files(const SolutionsResult& solutions, Written& written) {
  const std::string stem = std::to_string(written.select_files.size());
  for (const auto& [format, extension] :
       {std::pair{executor::ResultFormat::Json, ".json"}, std::pair{executor::ResultFormat::Xml, ".srx"},
        std::pair{executor::ResultFormat::Csv, ".csv"}, std::pair{executor::ResultFormat::Tsv, ".tsv"}}) {
    auto text = executor::write_select_results(solutions.variables, solutions.rows, format);
    // A refusal (a character XML cannot hold, say) is the writers' own tested behaviour.
    if (!text) return;
    std::ofstream(written.dir / (stem + extension), std::ios::binary) << *text;
  }
  written.select_files.emplace_back(stem, solutions.rows.size());
}

// The outside readers over every written SELECT result.
void read_back_select_files(const Written& written) {
  std::string json_files, xml_files, table_files;
  for (const auto& [stem, rows] : written.select_files) {
    if (!fs::exists(written.dir / (stem + ".json"))) continue;
    json_files += " '" + (written.dir / (stem + ".json")).string() + "'";
    xml_files += " '" + (written.dir / (stem + ".srx")).string() + "'";
    table_files += " " + stem;
  }
  if (json_files.empty()) return;
  if (tool_present("jq --version")) {
    auto [counts, ok] = run_command("jq '.results.bindings | length'" + json_files);
    EXPECT_TRUE(ok) << "jq refuses a written JSON result";
    std::istringstream lines(counts);
    for (const auto& [stem, rows] : written.select_files) {
      if (!fs::exists(written.dir / (stem + ".json"))) continue;
      std::size_t count = 0;
      lines >> count;
      EXPECT_EQ(count, rows) << "JSON result " << stem;
    }
  } else {
    std::cout << "jq is not installed: JSON results not read back\n";
  }
  if (tool_present("xmllint --version")) {
    EXPECT_TRUE(run_command("xmllint --noout" + xml_files + " 2>&1").second)
        << "xmllint refuses a written XML result";
  } else {
    std::cout << "xmllint is not installed: XML results not read back\n";
  }
  if (tool_present("python3 --version")) {
    // Prints the stems whose record count is not the row count plus the header.
    const std::string script =
        "import csv,sys\n"
        "d=sys.argv[1]\n"
        "for pair in sys.argv[2:]:\n"
        "  stem,rows=pair.split(':')\n"
        "  for ext,kw in (('.csv',{}),('.tsv',{'delimiter':'\\t','quoting':csv.QUOTE_NONE})):\n"
        "    with open(d+'/'+stem+ext,newline='',encoding='utf-8') as f:\n"
        "      n=len(list(csv.reader(f,**kw)))\n"
        "    if n!=int(rows)+1: print(stem+ext,n)\n";
    std::ofstream(written.dir / "tables.py") << script;
    std::string arguments;
    for (const auto& [stem, rows] : written.select_files) {
      if (fs::exists(written.dir / (stem + ".csv"))) arguments += " " + stem + ":" + std::to_string(rows);
    }
    auto [mismatches, ok] = run_command("python3 '" + (written.dir / "tables.py").string() + "' '" +
                                        written.dir.string() + "'" + arguments);
    EXPECT_TRUE(ok) << "python3 csv cannot read a written table";
    EXPECT_EQ(mismatches, "") << "CSV/TSV results with another record count";
  }
}

struct Outcome {
  std::string failure;          // empty when the test passes
  bool optimisation_differs = false;
};

// An RDF/XML file as Turtle, converted by rapper with the file's own address as base; the
// Turtle file keeps the stem. None when rapper is missing or refuses the file.
std::optional<fs::path> rdf_xml_as_turtle(const fs::path& file, const Written& written) {
  if (file.extension() != ".rdf") return file;
  if (!written.rapper) return std::nullopt;
  const fs::path& dir = written.dir;
  const fs::path out = dir / (file.stem().string() + ".ttl");
  auto [turtle, ok] = run_command("rapper -q -i rdfxml -o turtle '" + file.string() + "' 'file://" +
                                  file.string() + "' 2>/dev/null");
  if (!ok) return std::nullopt;
  std::ofstream(out, std::ios::binary) << turtle;
  return out;
}

Outcome run_test(const EvalTest& original, Written& written) {
  // Data and expected results in RDF/XML are read through rapper's Turtle.
  EvalTest test = original;
  for (auto* files : {&test.data, &test.graph_data}) {
    for (fs::path& file : *files) {
      if (file.extension() != ".rdf") continue;
      auto converted = rdf_xml_as_turtle(file, written);
      if (!converted) return {"RDF/XML not converted"};
      file = *converted;
    }
  }
  if (test.result.extension() == ".rdf") {
    auto converted = rdf_xml_as_turtle(test.result, written);
    if (!converted) return {"RDF/XML not converted"};
    test.result = *converted;
  }
  const std::string extension = test.result.extension().string();
  const std::string text = read_all(test.query);
  auto parsed = parse_sparql::parse_sparql(text);
  if (!parsed) return {"query does not parse: " + parsed.error()};
  auto translated = parse_sparql::translate_sparql_statement(*parsed, {});
  if (!translated) return {"query does not translate: " + translated.error().to_string()};
  TestStore store;
  for (const fs::path& data : test.data) {
    if (data.extension() != ".ttl" && data.extension() != ".nt") return {"data format not read"};
    if (auto error = load_file(store, data, std::nullopt)) return {"data does not parse: " + *error};
  }
  QueryDataset dataset;
  if (!test.graph_data.empty()) {
    dataset.default_graphs.emplace();
    dataset.default_graphs->insert(blockstore::graph_id_or_default(std::nullopt));
    dataset.named_graphs.emplace();
  }
  for (std::size_t i = 0; i < test.graph_data.size(); ++i) {
    const fs::path& data = test.graph_data[i];
    if (data.extension() != ".ttl" && data.extension() != ".nt") return {"data format not read"};
    const std::string name = "file://" + original.graph_data[i].string();
    if (auto error = load_file(store, data, name)) return {"data does not parse: " + *error};
    dataset.named_graphs->insert(blockstore::iri_id128(name));
  }
  if (test.data.empty() && test.graph_data.empty()) store.add_turtle("");
  const storage::StorageContext& state = store.read(ReadMode::Written);
  runtime::CancellationToken cancel;

  // The text's own entry when no named graphs are set up; the pipeline with them otherwise.
  auto optimised = test.graph_data.empty()
                       ? run_sync(execute_query(state, text, {}, cancel))
                       : run_sync(run_query_pipeline(*parsed, state, {}, {}, dataset, cancel));
  auto plain = run_sync(run_query_pipeline(*parsed, state, {}, {{}, true}, dataset, cancel));
  Outcome outcome;
  const bool ordered = orders_solutions(translated->root);
  if (optimised.has_value() != plain.has_value()) {
    outcome.optimisation_differs = true;
  } else if (optimised && result_lines(optimised->result, ordered) !=
                              result_lines(plain->result, ordered)) {
    outcome.optimisation_differs = true;
  }
  if (!optimised) return {"evaluation failed: " + optimised.error().to_string(),
                          outcome.optimisation_differs};
  if (extension == ".csv" || extension == ".tsv") {
    // Both read back as result sets; the columns of SELECT * come in name order here, so the
    // variables are compared as sets.
    const auto* solutions = std::get_if<SolutionsResult>(&optimised->result);
    if (solutions == nullptr) {
      outcome.failure = "no solutions for a table result";
      return outcome;
    }
    const bool csv = extension == ".csv";
    auto table = executor::write_select_results(
        solutions->variables, solutions->rows,
        csv ? executor::ResultFormat::Csv : executor::ResultFormat::Tsv);
    if (!table) {
      outcome.failure = "table not written: " + table.error().to_string();
      return outcome;
    }
    const std::string want = read_all(test.result);
    const auto ours = csv ? csv_rows(*table) : tsv_rows(*table).second;
    const auto expected = csv ? csv_rows(want) : tsv_rows(want).second;
    if (!isomorphic(expected, ours)) {
      outcome.failure = "expected\n" + rows_text(expected) + "got\n" + rows_text(ours);
    }
    return outcome;
  }
  if (extension != ".srx" && extension != ".ttl" && extension != ".srj") {
    outcome.failure = "result format " + extension + " not read yet";
    return outcome;
  }
  if (const auto* boolean = std::get_if<BooleanResult>(&optimised->result)) {
    const auto answer = extension == ".srj" ? read_srj_boolean(read_all(test.result))
                                            : read_boolean_result(test.result);
    if (!answer) outcome.failure = "ASK result not read";
    else if (*answer != boolean->value) outcome.failure = "ASK answered wrong";
    return outcome;
  }
  if (const auto* graph = std::get_if<GraphResult>(&optimised->result)) {
    outcome.failure = extension == ".ttl" ? compare_graph(*graph, test, written)
                                          : "graph results in RDF/XML are not read";
    return outcome;
  }
  const auto* solutions = std::get_if<SolutionsResult>(&optimised->result);
  if (solutions == nullptr || std::holds_alternative<algebra::Describe>(translated->root)) {
    outcome.failure = "DESCRIBE results are not compared";
    return outcome;
  }
  write_select_files(*solutions, written);
  auto [variables, expected] = extension == ".srx"   ? read_srx(read_all(test.result))
                               : extension == ".srj" ? read_srj(read_all(test.result))
                                                     : read_result_graph(test.result);
  std::vector<Row> actual;
  for (const auto& s : solutions->rows) {
    Row row;
    for (const std::string& name : variables) {
      if (const auto* value = s.find(name)) row[name] = actual_value(*value);
    }
    actual.push_back(std::move(row));
  }
  if (!isomorphic(expected, actual)) {
    outcome.failure = "expected\n" + rows_text(expected) + "got\n" + rows_text(actual);
  } else if (ordered && !same_order(expected, actual)) {
    outcome.failure = "rows in another order";
  }
  return outcome;
}

TEST(W3cPipeline, ScoreAndOptimisationChangesNoAnswer) {
  const auto tests = all_tests();
  if (tests.empty()) GTEST_SKIP() << "no W3C suites under " << kSparqlRoot;
  std::set<std::string> listed;
  {
    std::istringstream lines(read_all(kPassing));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.front() != '#') listed.insert(line);
    }
  }
  std::set<std::string> differences;
  {
    std::istringstream lines(read_all(kDifferences));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.front() != '#') differences.insert(line.substr(0, line.find('\t')));
    }
  }
  const bool verbose = std::getenv("ZINQ_W3C_VERBOSE") != nullptr;
  Written written;
  written.dir = fs::temp_directory_path() / ("zinq-w3c-pipeline-" + std::to_string(::getpid()));
  fs::create_directories(written.dir);
  written.rapper = tool_present("rapper --version");
  if (!written.rapper) std::cout << "rapper is not installed: graph results not compared\n";
  int passed = 0;
  for (const EvalTest& test : tests) {
    const Outcome outcome = run_test(test, written);
    EXPECT_FALSE(outcome.optimisation_differs) << test.id << ": optimisation changes the answer";
    if (outcome.failure.empty() && differences.contains(test.id)) {
      ADD_FAILURE() << test.id << " is listed as a deliberate difference but passes";
    }
    if (outcome.failure.empty()) {
      ++passed;
      if (!listed.contains(test.id)) std::cout << "passes, not yet listed: " << test.id << "\n";
    } else if (listed.contains(test.id)) {
      ADD_FAILURE() << test.id << " is listed as passing but fails: " << outcome.failure;
    } else if (verbose) {
      std::cout << "fails: " << test.id << ": " << outcome.failure.substr(0, 300) << "\n";
    }
  }
  std::cout << "total: " << passed << " of " << tests.size() << "\n";
  read_back_select_files(written);
  fs::remove_all(written.dir);
}

}  // namespace
}  // namespace zinq::statement_pipeline::w3c_pipeline_test
