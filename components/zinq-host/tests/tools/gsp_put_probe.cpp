// PUTs documents into the default graph of one workspace through the graph-store executor, as a
// client would, and reports each outcome for a checking script: reads "path<TAB>content type"
// lines on standard input, writes one JSON line per document ({"path", "success", "quad_count",
// "error", "untouched"}) and, for a success, the graph's TriG text into <out dir>/<n>.trig.
// "untouched" says a failed PUT left main's head and the branches as they were.
//
//   zinq-host-gsp-put-probe memory|packfile <out dir> [--no-dump|--reads]
//
// With --no-dump the graphs are not read back (to time the PUTs alone). With --reads the graph
// is also read back through the executor's GET: the default graph as N-Triples ("nt"), and
// every graph as N-Quads ("nq") and TriG ("get_trig"), each the path of a file.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/packfile_client/packfile_custody_client.hpp>
#include <zinq/zivurerav/custody_store.hpp>

#include "gsp_test_support.hpp"

int main(int argc, char** argv) {
  using namespace zinq;
  const std::string option = argc == 4 ? argv[3] : "";
  if (argc != 3 && !(argc == 4 && (option == "--no-dump" || option == "--reads"))) {
    std::cerr << "usage: zinq-host-gsp-put-probe memory|packfile <out dir> [--no-dump|--reads]\n";
    return 2;
  }
  const std::string kind = argv[1];
  const std::filesystem::path out_dir = argv[2];
  const bool dump = option != "--no-dump";
  const bool reads = option == "--reads";
  std::filesystem::create_directories(out_dir);
  std::optional<zivurerav::CustodyStore> store;
  std::shared_ptr<blockstore::CustodyClient> client;
  if (kind == "packfile") {
    auto opened = zivurerav::CustodyStore::open(out_dir / "custody");
    if (!opened) {
      std::cerr << "cannot open the custody store: " << opened.error().to_string() << "\n";
      return 1;
    }
    store.emplace(std::move(*opened));
    client = std::make_shared<packfile_client::PackfileCustodyClient>(*store, "urn:zinq:workspace:probe",
                                                                      "did:key:probe");
  } else {
    client = std::make_shared<blockstore::MemoryCustodyClient>();
  }
  host::test::GspHarness h{blockstore::BlockStore(client)};
  std::string line;
  int n = 0;
  while (std::getline(std::cin, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string path = line.substr(0, tab);
    const std::string content_type = line.substr(tab + 1);
    std::ifstream in(path, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto head = h.main_head();
    auto r = h.request(protocol::GraphStoreOperation::Put, std::nullopt, content_type);
    r.source = "w3c";
    // Small pieces put a piece end inside tokens, as a slow network would.
    const auto started = std::chrono::steady_clock::now();
    const auto out = h.put(r, body, 4'096 + static_cast<std::size_t>(n % 7));
    const auto done_at = std::chrono::steady_clock::now();
    nlohmann::json j;
    j["path"] = path;
    j["success"] = out.success;
    j["quad_count"] = out.quad_count.value_or(0);
    j["error"] = out.error.value_or("");
    j["untouched"] = h.main_head() == head && h.branch_names() == std::vector<std::string>{"main"};
    j["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(done_at - started).count();
    if (out.success && dump) {
      std::string trig;
      (void)h.quads(std::nullopt, &trig);
      std::ofstream(out_dir / (std::to_string(n) + ".trig")) << trig;
      j["trig"] = (out_dir / (std::to_string(n) + ".trig")).string();
    }
    if (out.success && reads) {
      struct Read {
        const char* key;
        std::optional<std::string> graph;
        const char* media;
      };
      for (const Read& read : {Read{"nt", std::string(blockstore::kDefaultGraphIri),
                                    "application/n-triples"},
                               Read{"nq", std::nullopt, "application/n-triples"},
                               Read{"get_trig", std::nullopt, "application/trig"}}) {
        auto got = h.get(h.request(protocol::GraphStoreOperation::Get, read.graph, read.media));
        const auto file = out_dir / (std::to_string(n) + "." + read.key);
        std::ofstream(file, std::ios::binary) << got.body;
        j[read.key] = file.string();
        j[std::string(read.key) + "_type"] = got.content_type;
        j[std::string(read.key) + "_error"] = got.error;
        j[std::string(read.key) + "_found"] = got.response.success;
      }
    }
    std::cout << j.dump() << "\n" << std::flush;
    ++n;
  }
  return 0;
}
