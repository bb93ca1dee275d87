// The streaming reader over a large SELECT answer held in memory, beside nlohmann/json parsing
// the whole document: the answer of SELECT ?s ?p ?o {?s ?p ?o} over LUBM-1, fed in pieces of
// 64 KiB and of 1 KiB (the object scan keeps its place between pieces, so the small pieces
// should cost little more). bench/compare.sh hands in roqet's answer (ZINQ_BENCH_SPARQL_JSON);
// without it the same document is written here from the generated triples.
//
// `--write-lubm PATH` writes the LUBM-1 N-Triples file and exits.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "zinq/client_http/sparql_json.hpp"
#include "zinq/test_data/byte_writer.hpp"
#include "zinq/test_data/lubm_generator.hpp"

namespace {

using namespace zinq::client_http;

// Aborts when the generator reports failure, so neither the benchmarks nor the written file can go
// on with a partial set of triples.
std::string lubm_ntriples() {
  std::string text;
  zinq::test_data::StringWriter writer(text);
  if (!zinq::test_data::write_lubm_ntriples({0, 1, 0}, writer)) std::abort();
  return text;
}

// Turns one N-Triples term into a SPARQL JSON term object. A term starting with "<" becomes a uri
// without its angle brackets; any other term is handled as a quoted literal.
void append_json_term(std::string& out, std::string_view term) {
  // Using the JSON library's own dump gives the surrounding quotes and the escapes; the replace
  // handler substitutes invalid UTF-8 where the default would throw.
  auto quoted = [](std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace);
  };
  if (term.starts_with("<")) {
    out += R"({"type": "uri", "value": )" + quoted(term.substr(1, term.size() - 2)) + "}";
    return;
  }
  // The last quote closes the literal, since neither a language tag nor a datatype IRI holds one.
  // For "5"^^<T>, close is 2, the value is 5, rest is ^^<T> (5 characters), and substr(3, 1)
  // yields T.
  const std::size_t close = term.rfind('"');
  out += R"({"type": "literal", "value": )" + quoted(term.substr(1, close - 1));
  const std::string_view rest = term.substr(close + 1);
  if (rest.starts_with("@")) out += R"(, "xml:lang": )" + quoted(rest.substr(1));
  if (rest.starts_with("^^<")) out += R"(, "datatype": )" + quoted(rest.substr(3, rest.size() - 4));
  out += "}";
}

// The answer in the shape a SPARQL JSON writer gives it, one binding a line.
std::string answer_from_triples(const std::string& triples) {
  std::string out = "{\n  \"head\": {\n    \"vars\": [\"s\", \"p\", \"o\"]\n  },\n";
  out += "  \"results\": {\n    \"bindings\": [\n";
  std::istringstream lines(triples);
  bool first = true;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    // Subject and predicate hold no spaces, so the first two spaces delimit them; the object takes
    // the remainder, because a literal may contain spaces itself.
    const std::size_t s_end = line.find(' ');
    const std::size_t p_end = line.find(' ', s_end + 1);
    std::string_view object(line);
    object = object.substr(p_end + 1);
    while (object.ends_with(' ') || object.ends_with('.')) object.remove_suffix(1);
    // The comma goes before every row but the first, which leaves no trailing comma in the array.
    out += first ? "      " : ",\n      ";
    first = false;
    out += R"({"s": )";
    append_json_term(out, std::string_view(line).substr(0, s_end));
    out += R"(, "p": )";
    append_json_term(out, std::string_view(line).substr(s_end + 1, p_end - s_end - 1));
    out += R"(, "o": )";
    append_json_term(out, object);
    out += "}";
  }
  out += "\n    ]\n  }\n}\n";
  return out;
}

// Built once on the first call and shared by both benchmarks, which fetch it before their timed
// loops.
const std::string& answer() {
  static const std::string doc = [] {
    if (const char* path = std::getenv("ZINQ_BENCH_SPARQL_JSON")) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    }
    return answer_from_triples(lubm_ntriples());
  }();
  return doc;
}

// Each pass grows a buffer until the head is found, then hands what is left of it to the row
// reader and feeds the rest piece by piece.
void BM_BindingReader(benchmark::State& state) {
  const std::string& doc = answer();
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  std::size_t rows = 0;
  for (auto _ : state) {
    std::string head_buffer(doc.substr(0, piece));
    std::size_t fed = head_buffer.size();
    ResponseHeadScanner scanner;
    auto head = scanner.scan(head_buffer, false);
    while (head && !*head && fed < doc.size()) {
      head_buffer.append(doc, fed, piece);
      // Clamped to the document size, so the scan is told the body is complete exactly when the
      // last piece has been appended.
      fed = std::min(doc.size(), fed + piece);
      head = scanner.scan(head_buffer, fed >= doc.size());
    }
    if (!head || !*head) state.SkipWithError("no head");
    // A successful bindings scan has cut the buffer down to the bytes after the opening bracket,
    // which is what the reader expects as pending.
    BindingReader reader(std::move(head_buffer));
    rows = 0;
    for (;;) {
      auto item = reader.next();
      if (std::holds_alternative<ResultRow>(item)) {
        ++rows;
      } else if (std::holds_alternative<BindingReader::NeedMore>(item)) {
        // This test must come before the substr, because fed is not clamped here and may pass the
        // end: with 100000 bytes and 65536 pieces it goes from 65536 to 131072.
        if (fed >= doc.size()) break;
        reader.feed(std::string_view(doc).substr(fed, piece));
        fed += piece;
      } else if (std::holds_alternative<HttpClientError>(item)) {
        state.SkipWithError(std::get<HttpClientError>(item).to_string().c_str());
        break;
      } else {
        break;
      }
    }
    benchmark::DoNotOptimize(rows);
  }
  // Every pass reads the same document, so the last pass's row count times the iterations is the
  // total.
  state.SetItemsProcessed(static_cast<std::int64_t>(rows * state.iterations()));
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_BindingReader)->Arg(65536)->Arg(1024)->Unit(benchmark::kMillisecond);

// Times building and destroying the whole document tree; rows are only counted, not converted to
// ResultRow as the streaming reader does.
void BM_NlohmannWholeDocument(benchmark::State& state) {
  const std::string& doc = answer();
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto parsed = nlohmann::json::parse(doc);
    rows = parsed["results"]["bindings"].size();
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(rows * state.iterations()));
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_NlohmannWholeDocument)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Checked before the benchmark library sees the arguments, so writing the file runs no
  // benchmark.
  if (argc == 3 && std::strcmp(argv[1], "--write-lubm") == 0) {
    std::ofstream(argv[2], std::ios::binary) << lubm_ntriples();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
