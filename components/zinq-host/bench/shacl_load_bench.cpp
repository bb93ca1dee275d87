// The shape loader's road from a file: BM_ReadAndLoadShapes/10000 reads a Turtle document of
// 10,000 shapes (half node shapes with a class target, a property reference and a closed list;
// half property shapes with a blank-node inverse path, counts, a datatype, a pattern and an
// sh:in list) with the Turtle reader, encodes its triples into quads as an upload does, reads
// the quads into a ShapeGraph as the shapes service does and builds the Schema with
// parse_shapes_graph. Shapes per second. BM_LoadShapes/10000 is the loader alone over a graph
// read beforehand: since the graph holds each term once, making it (the terms' interning) is
// no longer in that loop, so its figures are not comparable with those from before that
// change; BM_LoadShapesFromTriples/10000 is the loader from the triples, as it was timed then
// (the triples copied in, made into a graph and loaded). The goal figure is
// BM_ReadAndLoadShapes.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include <zinq/host/shacl_loader.hpp>

#include "shacl_stored_triples.hpp"

namespace zinq::host::shacl_load_bench {
namespace {

std::string shapes_document(std::size_t shapes) {
  std::string text =
      "@prefix sh: <http://www.w3.org/ns/shacl#> .\n"
      "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n"
      "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
      "@prefix ex: <http://bench.example/s/> .\n";
  for (std::size_t i = 0; i < shapes; i += 2) {
    const std::string n = std::to_string(i);
    const std::string p = std::to_string(i + 1);
    text += "ex:N" + n + " a sh:NodeShape ; sh:targetClass ex:C" + n + " ; sh:property ex:P" + p +
            " ; sh:closed true ; sh:ignoredProperties ( rdf:type ) .\n";
    text += "ex:P" + p + " a sh:PropertyShape ; sh:path [ sh:inversePath ex:p" + p +
            " ] ; sh:minCount 1 ; sh:maxCount 5 ; sh:datatype xsd:string ; sh:pattern \"^v" + p +
            "\" ; sh:in ( \"a\" \"b\"@en 3 ) ; sh:name \"p" + p + "\" .\n";
  }
  return text;
}

void BM_ReadAndLoadShapes(benchmark::State& state) {
  const auto shapes = static_cast<std::size_t>(state.range(0));
  const std::string text = shapes_document(shapes);
  for (auto _ : state) {
    auto stored = test::stored_shape_graph(text);
    if (!stored) {
      state.SkipWithError(("the document was not read: " + stored.error()).c_str());
      return;
    }
    auto schema = parse_shapes_graph(stored->graph);
    if (!schema || schema->node_shapes.size() + schema->property_shapes.size() != shapes) {
      state.SkipWithError("the document did not load");
      return;
    }
    benchmark::DoNotOptimize(schema);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(shapes));
}
BENCHMARK(BM_ReadAndLoadShapes)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_LoadShapes(benchmark::State& state) {
  const auto shapes = static_cast<std::size_t>(state.range(0));
  const auto read = test::stored_shape_graph(shapes_document(shapes));
  if (!read) {
    state.SkipWithError(("the document was not read: " + read.error()).c_str());
    return;
  }
  for (auto _ : state) {
    auto schema = parse_shapes_graph(read->graph);
    benchmark::DoNotOptimize(schema);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(shapes));
}
BENCHMARK(BM_LoadShapes)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_LoadShapesFromTriples(benchmark::State& state) {
  const auto shapes = static_cast<std::size_t>(state.range(0));
  const auto read = test::stored_shape_triples(shapes_document(shapes));
  if (!read) {
    state.SkipWithError(("the document was not read: " + read.error()).c_str());
    return;
  }
  const std::vector<Triple>& triples = *read;
  for (auto _ : state) {
    auto schema = parse_shapes_graph(triples);
    benchmark::DoNotOptimize(schema);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(shapes));
}
BENCHMARK(BM_LoadShapesFromTriples)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zinq::host::shacl_load_bench
