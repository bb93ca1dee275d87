// Lexing speed in bytes per second: ordinary generated statements (10 MiB each) against
// adversarial texts (1 MiB each) built to hit the re-reading paths: long runs behind a keyword,
// comments and strings that never close, long digit runs, one error per byte. The adversarial
// rates should stay within a small constant factor of the ordinary ones.
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <zinq/tokenizer/tokenizer.hpp>

namespace zinq::tokenizer {
namespace {

constexpr std::size_t kOrdinarySize = 10 << 20;
constexpr std::size_t kAdversarialSize = 1 << 20;

std::string repeat_to(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  return out;
}

// Queries and updates assembled from varied parts, with names that differ from one to the next.
std::string generated_sparql() {
  std::mt19937 rng(42);
  const std::vector<std::string> patterns = {
      "  ?s{n} a ex:Class{n} ;\n    ex:name ?name{n} ;\n    ex:age ?age{n} .\n",
      "  OPTIONAL { ?s{n} <http://example.org/ns#knows> ?o{n} . ?o{n} foaf:mbox ?m{n} }\n",
      "  FILTER(?age{n} >= {n} && langMatches(lang(?name{n}), \"en\") || regex(str(?m{n}), "
      "\"^mailto:\", \"i\"))\n",
      "  BIND(CONCAT(\"item \", STR(?s{n})) AS ?label{n})\n",
      "  VALUES ?v{n} { 1.5 2e10 'plain' \"tagged\"@en-GB \"typed\"^^xsd:integer _:b{n} }\n",
      "  { SELECT ?x{n} (COUNT(*) AS ?c{n}) WHERE { ?x{n} ex:p{n} ?y } GROUP BY ?x{n} }\n",
      "  # a comment about pattern {n}\n  ?s{n} ex:text '''multi\nline {n}''' .\n",
  };
  std::string out;
  out.reserve(kOrdinarySize + 4096);
  std::size_t n = 0;
  while (out.size() < kOrdinarySize) {
    out += "PREFIX ex: <http://example.org/ns#>\nPREFIX foaf: <http://xmlns.com/foaf/0.1/>\n";
    out += "SELECT DISTINCT ?s" + std::to_string(n) + " ?name" + std::to_string(n) + " WHERE {\n";
    for (int i = 0; i < 6; ++i) {
      std::string p = patterns[rng() % patterns.size()];
      const std::string id = std::to_string(n++);
      for (std::size_t at = p.find("{n}"); at != std::string::npos; at = p.find("{n}", at)) {
        p.replace(at, 3, id);
      }
      out += p;
    }
    out += "}\nORDER BY DESC(?age" + std::to_string(n) + ") LIMIT 100 OFFSET 10\n";
  }
  return out;
}

std::string generated_property_graph() {
  std::string out;
  out.reserve(kOrdinarySize + 512);
  for (std::size_t n = 0; out.size() < kOrdinarySize; ++n) {
    const std::string id = std::to_string(n);
    out += "MATCH (p" + id + ":Person {name: 'Ann " + id + "'})-[:KNOWS*1..3]->(f" + id +
           ")\nWHERE p" + id + ".age >= 21 AND f" + id +
           ".score <> 0.5e3 // friends\n"
           "RETURN p" +
           id + ".name AS name, count(f" + id +
           ") AS n /* total */ ORDER BY n DESC LIMIT $limit;\n";
  }
  return out;
}

// The automaton alone: every token lexed, none stored.
template <class Set>
void lex_only(benchmark::State& state, const std::string* text) {
  for (auto _ : state) {
    LexCursor cursor{.text = *text};
    std::size_t count = 0;
    while (Set::next_token(cursor) != Set::end_code) {
      cursor.start = cursor.end;
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
}

// The whole of tokenize: the automaton, the token list and its memory.
template <class Set>
void tokenize_all(benchmark::State& state, const std::string* text) {
  for (auto _ : state) {
    auto result = tokenize<Set>(*text);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
}

template <class Set>
void register_both(const std::string& name, const std::string* text) {
  benchmark::RegisterBenchmark(("lex/" + name).c_str(), lex_only<Set>, text)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("tokenize/" + name).c_str(), tokenize_all<Set>, text)
      ->Unit(benchmark::kMillisecond);
}

void register_all() {
  // Texts live for the whole run.
  static const std::string sparql = generated_sparql();
  static const std::string property_graph = generated_property_graph();
  static const std::string letters(kAdversarialSize, 'a');
  static const std::string dotted = repeat_to("a.", kAdversarialSize);
  static const std::string digits(kAdversarialSize, '7');
  static const std::string tildes(kAdversarialSize, '~');
  static const std::string unclosed = repeat_to("'''x\\\n\"\"\"y\\\n<z", kAdversarialSize);
  static const std::string comments = repeat_to("/* ", kAdversarialSize);

  register_both<SparqlTokenSet>("sparql/queries_10MiB", &sparql);
  register_both<GqlTokenSet>("gql/queries_10MiB", &property_graph);
  register_both<CypherTokenSet>("cypher/queries_10MiB", &property_graph);
  // Each "a" is a keyword whose word runs on to the end of the text.
  register_both<SparqlTokenSet>("sparql/adversarial_aaaa_1MiB", &letters);
  register_both<SparqlTokenSet>("sparql/adversarial_a.a._1MiB", &dotted);
  register_both<SparqlTokenSet>("sparql/adversarial_digits_1MiB", &digits);
  // One error per byte: collected up to the cap, counted after it.
  register_both<SparqlTokenSet>("sparql/adversarial_errors_1MiB", &tildes);
  // Long strings and IRIs that never close fall back to a short token and lex on.
  register_both<SparqlTokenSet>("sparql/adversarial_unclosed_1MiB", &unclosed);
  // Every "/*" opens a comment that never closes.
  register_both<GqlTokenSet>("gql/adversarial_unclosed_comments_1MiB", &comments);
  register_both<CypherTokenSet>("cypher/adversarial_digits_1MiB", &digits);
}

}  // namespace
}  // namespace zinq::tokenizer

int main(int argc, char** argv) {
  zinq::tokenizer::register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
