// Decode throughput of the two largest protocol records: a block push of 64 blocks of 64 KiB
// and a shape schema of 10,000 shapes. With ZINQ_RECORDS_BENCH_DUMP set to a folder, each
// benchmark also writes its payload there (block_push.cbor, schema.cbor), so that
// bench/compare.sh can time cbor2.loads on the very same bytes.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "zinq/core/blake3.hpp"
#include "zinq/protocol/records/replication.hpp"
#include "zinq/protocol/records/shacl.hpp"

namespace {

using namespace zinq::protocol;

// The fixed seed gives the same 4 MiB of block data on every run, so dumped files and timings can
// be compared between runs.
std::vector<std::uint8_t> block_push_bytes() {
  std::mt19937_64 random(11);
  BlockPush push;
  for (int i = 0; i < 64; ++i) {
    BlockEntry entry;
    entry.data.resize(64 * 1024);
    for (auto& b : entry.data) b = static_cast<std::uint8_t>(random());
    // The hash must be taken after the data is filled and before the entry is moved into the list;
    // otherwise the cid would not belong to the block's bytes.
    entry.cid = zinq::core::blake3(std::span<const std::uint8_t>(entry.data));
    push.blocks.push_back(std::move(entry));
  }
  return encode(push);
}

// Shortens the schema code below. Each text passed in has to be a valid IRI, because the parse
// result is unwrapped without a check.
zinq::iri::Iri iri(const std::string& text) { return zinq::iri::Iri::parse(text).value(); }

// Half node shapes, half property shapes, each with the components a real shapes graph has.
std::vector<std::uint8_t> schema_bytes() {
  Schema schema;
  const std::string base = "https://data.example.org/shapes/";
  for (int i = 0; i < 5'000; ++i) {
    NodeShape node;
    node.id = iri(base + "Node" + std::to_string(i));
    // The remainder limits the targets to 97 distinct classes, so many shapes share a class, as
    // the property paths below share 31 predicates.
    node.targets = {Target{Target::Class{iri("https://schema.org/Class" + std::to_string(i % 97))}}};
    node.components = {Component{Component::Closed{true, {iri("http://www.w3.org/1999/02/22-rdf-syntax-ns#type")}}}};
    // Names the property shape built later in the same pass. Both places must form the IRI the
    // same way, or the node shape would refer to a shape that the schema does not hold.
    node.property_shapes = {iri(base + "Prop" + std::to_string(i))};
    node.messages = {"every instance needs its properties"};
    schema.node_shapes.push_back(std::move(node));

    PropertyShape prop;
    prop.id = iri(base + "Prop" + std::to_string(i));
    prop.path = ShaclPath{ShaclPath::Predicate{iri("https://schema.org/name" + std::to_string(i % 31))}};
    // Four different kinds of component, with and without text, make the decoder switch between
    // variant alternatives inside each shape.
    prop.components = {
        Component{Component::MinCount{1}},
        Component{Component::MaxCount{1}},
        Component{Component::Datatype{iri("http://www.w3.org/2001/XMLSchema#string")}},
        Component{Component::Pattern{"^[A-Z][a-z]+$", std::nullopt}},
    };
    prop.name = "name " + std::to_string(i);
    prop.order = static_cast<double>(i);
    prop.severity = Severity::Warning;
    schema.property_shapes.push_back(std::move(prop));
  }
  return encode(schema);
}

// Writes nothing unless the variable is set. Binary mode matters, since text mode on some
// platforms would alter newline bytes and the file would no longer equal the timed payload.
void dump(const char* name, const std::vector<std::uint8_t>& bytes) {
  const char* folder = std::getenv("ZINQ_RECORDS_BENCH_DUMP");
  if (!folder) return;
  std::ofstream(std::filesystem::path(folder) / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <class T>
void decode_payload(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  // Each iteration builds and destroys a complete record, so allocation and release count towards
  // the time.
  for (auto _ : state) {
    auto decoded = decode<T>(bytes);
    if (!decoded) state.SkipWithError(decoded.error().to_string().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["payload_bytes"] = static_cast<double>(bytes.size());
}

void BM_DecodeBlockPush64x64KiB(benchmark::State& state) {
  // Built on the first call and kept, so repeated calls by the library neither draw the random
  // data nor hash the blocks again.
  static const auto bytes = block_push_bytes();
  dump("block_push.cbor", bytes);
  decode_payload<BlockPush>(state, bytes);
}

void BM_DecodeSchema10000Shapes(benchmark::State& state) {
  static const auto bytes = schema_bytes();
  dump("schema.cbor", bytes);
  decode_payload<Schema>(state, bytes);
}

BENCHMARK(BM_DecodeBlockPush64x64KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeSchema10000Shapes)->Unit(benchmark::kMillisecond);

}  // namespace
