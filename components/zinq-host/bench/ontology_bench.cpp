// ListOntologies over a stored LUBM(1) graph beside a 200-class ontology graph: the whole
// scan of both graphs' subjects and the classes and properties it finds, in process, custody in
// memory. With ZINQ_ONTOLOGY_BENCH_DIR set, the two documents are also written there (lubm.nt,
// ontology.nt) so that bench/ontology_compare.sh can run roqet's class and property SELECT over
// the same data.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/host/schema_services.hpp>
#include <zinq/test_data/byte_writer.hpp>
#include <zinq/test_data/lubm_generator.hpp>

#include "gsp_test_support.hpp"

namespace zinq::host::ontology_bench {
namespace {

constexpr std::string_view kLubmGraph = "urn:bench:lubm";
constexpr std::string_view kOntologyGraph = "urn:bench:ontology";
constexpr int kClasses = 200;

// 200 classes in a tree (each but the first a subclass of an earlier one), labelled and
// commented, and one object and one datatype property per ten classes, with domain and range.
std::string ontology_document() {
  const std::string base = "<http://bench.example/onto#";
  const std::string rdf = "<http://www.w3.org/1999/02/22-rdf-syntax-ns#";
  const std::string rdfs = "<http://www.w3.org/2000/01/rdf-schema#";
  const std::string owl = "<http://www.w3.org/2002/07/owl#";
  std::string out = "<http://bench.example/onto> " + rdf + "type> " + owl + "Ontology> .\n";
  for (int i = 0; i < kClasses; ++i) {
    const std::string c = base + "C" + std::to_string(i) + ">";
    out += c + " " + rdf + "type> " + owl + "Class> .\n";
    out += c + " " + rdfs + "label> \"Class " + std::to_string(i) + "\"@en .\n";
    out += c + " " + rdfs + "comment> \"the class number " + std::to_string(i) + "\" .\n";
    if (i > 0) out += c + " " + rdfs + "subClassOf> " + base + "C" + std::to_string(i / 2) + "> .\n";
    if (i % 10 == 0) {
      const std::string p = base + "p" + std::to_string(i) + ">";
      const std::string d = base + "d" + std::to_string(i) + ">";
      out += p + " " + rdf + "type> " + owl + "ObjectProperty> .\n";
      out += p + " " + rdfs + "domain> " + c + " .\n";
      out += p + " " + rdfs + "range> " + base + "C" + std::to_string(i + 1) + "> .\n";
      out += d + " " + rdf + "type> " + owl + "DatatypeProperty> .\n";
      out += d + " " + rdfs + "domain> " + c + " .\n";
      out += d + " " + rdfs + "range> <http://www.w3.org/2001/XMLSchema#string> .\n";
    }
  }
  return out;
}

void BM_ListOntologies(benchmark::State& state) {
  std::string lubm;
  test_data::StringWriter writer(lubm);
  (void)test_data::write_lubm_ntriples({0, 1, 0}, writer);
  const std::string ontology = ontology_document();
  if (const char* dir = std::getenv("ZINQ_ONTOLOGY_BENCH_DIR")) {
    std::filesystem::create_directories(dir);
    std::ofstream(std::filesystem::path(dir) / "lubm.nt", std::ios::binary) << lubm;
    std::ofstream(std::filesystem::path(dir) / "ontology.nt", std::ios::binary) << ontology;
  }
  test::GspHarness h{blockstore::BlockStore(std::make_shared<blockstore::MemoryCustodyClient>())};
  using protocol::GraphStoreOperation;
  if (!h.put(h.request(GraphStoreOperation::Put, std::string(kLubmGraph)), lubm).success ||
      !h.put(h.request(GraphStoreOperation::Put, std::string(kOntologyGraph)), ontology).success) {
    state.SkipWithError("the data did not load");
    return;
  }
  const auto workspace = core::parse_workspace_id(h.id()).value();
  std::size_t classes = 0;
  for (auto _ : state) {
    auto listing = ontology_list(*h.state(), workspace, std::nullopt, std::nullopt,
                                 std::string(test::kGspOwnerDid), 1);
    auto response = h.rt().block_on(std::move(listing)).value();
    const auto* ok = std::get_if<protocol::WorkspaceResult::Ok>(&response.result.value);
    const auto* payload =
        ok ? std::get_if<protocol::WorkspacePayload::Ontologies>(&ok->value.value) : nullptr;
    if (payload == nullptr) {
      state.SkipWithError("ListOntologies failed");
      return;
    }
    classes = 0;
    for (const auto& o : payload->value.ontologies) classes += o.classes.size();
  }
  state.counters["classes"] = static_cast<double>(classes);
}
BENCHMARK(BM_ListOntologies)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace zinq::host::ontology_bench
