// Reader throughput on a generated RDF/XML document of about 100 MB: MB/s and triples/s. Extra
// modes for bench/compare.sh:
//   --write-rdfxml PATH   writes the generated document to PATH and exits;
//   --parse-file PATH     streams PATH through the reader once and prints
//                         "<seconds> <triples> <bytes>".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <zinq/rdf_model/byte_source.hpp>
#include <zinq/rdf_xml/rdf_xml_reader.hpp>

namespace {

// A floor rather than an exact size: the generator tests it before each item and then adds the
// closing tag, so the document ends slightly above it.
constexpr std::size_t kTargetBytes = 100'000'000;

// Striped RDF/XML of the usual shapes: typed nodes, property attributes, literals with language
// tags and datatypes, references by rdf:resource, a nested node, parseType="Resource" and rdf:li.
std::string generate_rdfxml() {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"\n"
      "         xmlns:voc=\"http://example.org/vocab#\"\n"
      "         xml:base=\"http://example.org/data/\">\n";
  // The extra 4096 bytes leave room for the item that crosses the target and for the closing tag,
  // so the string need not grow again.
  doc.reserve(kTargetBytes + 4096);
  for (int i = 0; doc.size() < kTargetBytes; ++i) {
    const std::string n = std::to_string(i);
    // Each pass adds one voc:Thing that yields 16 triples: type and code, five plain properties,
    // two for the part, three for the maker and its agent, and four for the tags and their bag.
    doc += "  <voc:Thing rdf:about=\"item" + n + "\" voc:code=\"c" + n + "\">\n";
    doc += "    <voc:name>Item number " + n + "</voc:name>\n";
    doc += "    <voc:label xml:lang=\"en\">label " + n + "</voc:label>\n";
    doc += "    <voc:count rdf:datatype=\"http://www.w3.org/2001/XMLSchema#integer\">" + n + "</voc:count>\n";
    doc += "    <voc:linked rdf:resource=\"item" + std::to_string(i + 1) + "\"/>\n";
    doc += "    <voc:note>a note &amp; more\nover two lines for " + n + "</voc:note>\n";
    doc += "    <voc:part rdf:parseType=\"Resource\"><voc:size>" + n + "</voc:size></voc:part>\n";
    // Agents repeat after 1000 items, so item 1000 names agent0 again, as item 0 did, and repeats
    // that agent's own triples.
    doc += "    <voc:maker><voc:Agent rdf:about=\"agent" + std::to_string(i % 1000) +
           "\" voc:nick=\"a\"/></voc:maker>\n";
    doc += "    <voc:tags><rdf:Bag><rdf:li>x</rdf:li><rdf:li>y</rdf:li></rdf:Bag></voc:tags>\n";
    doc += "  </voc:Thing>\n";
  }
  doc += "</rdf:RDF>\n";
  return doc;
}

// Built on the first call and kept, so --parse-file never pays for generating it.
const std::string& document() {
  static const std::string doc = generate_rdfxml();
  return doc;
}

void BM_RdfXmlRead(benchmark::State& state) {
  // Fetched before the loop, which keeps the generation out of the measured time.
  const std::string& doc = document();
  std::uint64_t triples = 0;
  for (auto _ : state) {
    // Reading uses a source up, so each iteration needs a new one over the same text.
    zinq::rdf_model::StringSource source(doc);
    auto read = zinq::rdf_xml::read_rdf_xml(source, [](const zinq::rdf_model::RdfTriple& t) {
      benchmark::DoNotOptimize(&t);
      return true;
    });
    if (!read) state.SkipWithError(read.error().detail.c_str());
    triples = read.value_or(0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(doc.size()) * state.iterations());
  // The count comes from the last iteration. As all of them read the same document, multiplying by
  // the iterations gives the total that kIsRate divides by the time.
  state.counters["triples/s"] = benchmark::Counter(
      static_cast<double>(triples) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["triples"] = static_cast<double>(triples);
}
BENCHMARK(BM_RdfXmlRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int parse_file(const char* path) {
  auto source = zinq::rdf_model::FileSource::open(path);
  if (!source) {
    std::fprintf(stderr, "%s\n", source.error().c_str());
    return 1;
  }
  // The clock starts once the file is open, so the figure covers reading and parsing but not the
  // opening.
  const auto start = std::chrono::steady_clock::now();
  auto read = zinq::rdf_xml::read_rdf_xml(**source, [](const zinq::rdf_model::RdfTriple& t) {
    benchmark::DoNotOptimize(&t);
    return true;
  });
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!read) {
    std::fprintf(stderr, "%s\n", read.error().detail.c_str());
    return 1;
  }
  // Opened at its end, so tellg gives the size in bytes.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  std::printf("%.6f %llu %lld\n", took.count(), static_cast<unsigned long long>(*read),
              static_cast<long long>(file.tellg()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Both extra modes are handled before the benchmark library sees the arguments, since it would
  // report them as unrecognized.
  if (argc == 3 && std::strcmp(argv[1], "--write-rdfxml") == 0) {
    std::ofstream(argv[2], std::ios::binary) << document();
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--parse-file") == 0) return parse_file(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
