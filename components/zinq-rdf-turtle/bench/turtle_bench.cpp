// Reader throughput on a generated Turtle document of a little over a million triples (and the
// same graph as N-Triples): MB/s and triples/s. Extra modes for bench/compare.sh:
//   --write-turtle PATH   writes the generated document to PATH and exits;
//   --parse-file PATH     streams PATH through the Turtle reader once and prints
//                         "<seconds> <triples> <bytes>".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <zinq/rdf_model/byte_source.hpp>
#include <zinq/rdf_ntriples/ntriples_reader.hpp>
#include <zinq/rdf_turtle/turtle_reader.hpp>

namespace {

// The twelve are the type, name, label, count and ratio, two for linked, the note, three for part
// (the link and the two inside the brackets) and the full IRI, which makes 1,080,000 in all.
// Change this number together with generate_turtle.
constexpr int kSubjects = 90000;  // 12 triples each

std::string generate_turtle() {
  std::string doc =
      "@prefix ex: <http://example.org/data/> .\n"
      "@prefix voc: <http://example.org/vocab#> .\n\n";
  // A subject with a five-digit number takes under 400 bytes, so the string does not have to grow
  // while it is filled.
  doc.reserve(static_cast<std::size_t>(kSubjects) * 420);
  for (int i = 0; i < kSubjects; ++i) {
    const std::string n = std::to_string(i);
    doc += "ex:item" + n + " a voc:Thing ;\n";
    doc += "    voc:name \"Item number " + n + "\" ;\n";
    doc += "    voc:label \"label " + n + "\"@en ;\n";
    doc += "    voc:count " + n + " ;\n";
    doc += "    voc:ratio " + n + ".5 ;\n";
    doc += "    voc:linked ex:item" + std::to_string(i + 1) + " , ex:item" + std::to_string(i + 7) + " ;\n";
    doc += "    voc:note \"\"\"a note\nover two lines for " + n + "\"\"\" ;\n";
    // The brackets make the reader invent a blank node for each subject, and its "-anon" label is
    // what ntriples_document has to rewrite.
    doc += "    voc:part [ voc:kind voc:Part ; voc:size " + n + " ] ;\n";
    doc += "    <http://example.org/other/full-iri> <http://example.org/x/" + n + "> .\n\n";
  }
  return doc;
}

// Built on the first call and kept for the rest of the run. The benchmarks call this before their
// timed loop, so generating the text is not measured.
const std::string& turtle_document() {
  static const std::string doc = generate_turtle();
  return doc;
}

// Derived by reading the Turtle document and writing each triple as a line, so both benchmarks
// work on the same graph. The first call does all of this, and builds the Turtle text too if
// nothing has asked for it yet.
const std::string& ntriples_document() {
  static const std::string doc = [] {
    std::string out;
    out.reserve(turtle_document().size() * 3);
    zinq::rdf_model::StringSource source(turtle_document());
    auto read = zinq::rdf_turtle::read_turtle(source, [&](const zinq::rdf_model::RdfTriple& t) {
      out += zinq::rdf_model::to_ntriples(t);
      out += '\n';
      return true;
    });
    if (!read) std::abort();
    // Generated labels begin with "-", which N-Triples labels cannot; the generated document
    // writes no labels of its own, so dropping the "-" keeps them apart.
    std::string fixed;
    fixed.reserve(out.size());
    // Each pass copies up to and including "_:" and then skips the "-", so "_:-anon5" becomes
    // "_:anon5". When no match is left, the rest is copied and the loop ends. The search does not
    // tell labels from literals, so the generated text must not contain "_:-" itself.
    for (std::size_t at = 0;;) {
      const std::size_t next = out.find("_:-", at);
      fixed.append(out, at, next == std::string::npos ? std::string::npos : next + 2 - at);
      if (next == std::string::npos) break;
      at = next + 3;
    }
    return fixed;
  }();
  return doc;
}

// Takes the bytes and triples of one read and scales them by the iterations run, so it has to be
// called after the timed loop. The library divides a kIsRate counter by the measured time: 10
// reads of 1,080,000 triples in 5 seconds show as 2.16 million per second.
void set_counters(benchmark::State& state, std::size_t bytes, std::uint64_t triples) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["triples/s"] = benchmark::Counter(
      static_cast<double>(triples) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["triples"] = static_cast<double>(triples);
}

void BM_TurtleRead(benchmark::State& state) {
  const std::string& doc = turtle_document();
  std::uint64_t triples = 0;
  for (auto _ : state) {
    // A read uses its source up, so each iteration needs a new one.
    zinq::rdf_model::StringSource source(doc);
    auto read = zinq::rdf_turtle::read_turtle(source, [](const zinq::rdf_model::RdfTriple& t) {
      benchmark::DoNotOptimize(&t);
      return true;
    });
    if (!read) state.SkipWithError(read.error().to_string().c_str());
    triples = read.value_or(0);
  }
  set_counters(state, doc.size(), triples);
}
BENCHMARK(BM_TurtleRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same read told where every triple ends, as the graph-store ingest reads: each triple's
// line for its error messages.
void BM_TurtleReadTellingTripleEnds(benchmark::State& state) {
  const std::string& doc = turtle_document();
  std::uint64_t triples = 0;
  std::size_t last_line = 0;
  zinq::rdf_turtle::TurtleOptions options;
  // Runs once per triple, just before the sink, so the difference from BM_TurtleRead is the cost
  // of this callback. It writes to a local by reference, and that local has to outlive the reads.
  options.on_triple_end = [&](const zinq::tokenizer::SourcePosition& end) { last_line = end.line; };
  for (auto _ : state) {
    zinq::rdf_model::StringSource source(doc);
    auto read = zinq::rdf_turtle::read_turtle(source, [](const zinq::rdf_model::RdfTriple& t) {
      benchmark::DoNotOptimize(&t);
      return true;
    }, options);
    if (!read) state.SkipWithError(read.error().to_string().c_str());
    triples = read.value_or(0);
    // Keeps the compiler from dropping the stores to last_line as unused.
    benchmark::DoNotOptimize(last_line);
  }
  set_counters(state, doc.size(), triples);
}
BENCHMARK(BM_TurtleReadTellingTripleEnds)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Triples per second compare directly with BM_TurtleRead, as the graph is the same. MB/s do not,
// because the two texts spell it in different numbers of bytes.
void BM_NTriplesRead(benchmark::State& state) {
  const std::string& doc = ntriples_document();
  std::uint64_t triples = 0;
  for (auto _ : state) {
    zinq::rdf_model::StringSource source(doc);
    auto read = zinq::rdf_ntriples::read_ntriples(source, [](const zinq::rdf_model::RdfTriple& t) {
      benchmark::DoNotOptimize(&t);
      return true;
    });
    if (!read) state.SkipWithError(read.error().to_string().c_str());
    triples = read.value_or(0);
  }
  set_counters(state, doc.size(), triples);
}
BENCHMARK(BM_NTriplesRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Only success writes to standard output; errors go to standard error with exit code 1, so a
// script can parse the one line it gets.
int parse_file(const char* path) {
  auto source = zinq::rdf_model::FileSource::open(path);
  if (!source) {
    std::fprintf(stderr, "%s\n", source.error().c_str());
    return 1;
  }
  // The clock starts after the file is opened, but reading it is part of the measured time, since
  // the reader pulls the bytes as it goes.
  const auto start = std::chrono::steady_clock::now();
  auto read = zinq::rdf_turtle::read_turtle(**source, [](const zinq::rdf_model::RdfTriple& t) {
    benchmark::DoNotOptimize(&t);
    return true;
  });
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!read) {
    std::fprintf(stderr, "%s\n", read.error().to_string().c_str());
    return 1;
  }
  // Opened at its end, so that tellg gives the file's size.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  std::printf("%.6f %llu %lld\n", took.count(), static_cast<unsigned long long>(*read),
              static_cast<long long>(file.tellg()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Both extra modes are handled before the benchmark library sees the arguments, as it would
  // report these flags as unrecognized.
  if (argc == 3 && std::strcmp(argv[1], "--write-turtle") == 0) {
    std::ofstream(argv[2], std::ios::binary) << turtle_document();
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--parse-file") == 0) return parse_file(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
