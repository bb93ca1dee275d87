// Random documents in random pieces through the graph-store ingest: the first byte picks the
// syntax, the second the piece size, the rest is the document. The ingest must never crash,
// and the outcome (its failure text, or the figures of what it staged) must not depend on
// where the pieces end: the same document in one piece gives the same outcome.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/runtime/channel.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/bulk_loader.hpp>
#include <zinq/storage/storage_context.hpp>

#include "executor/gsp/ingest.hpp"

namespace {

using namespace zinq;

zinq::network::GraphStorePayload pieces_of(std::string_view text, std::size_t step) {
  auto [tx, rx] = runtime::make_channel<network::GraphStorePayloadPiece>(text.size() / step + 2);
  for (std::size_t at = 0; at < text.size(); at += step) {
    (void)tx.try_send(network::GraphStorePayloadPiece(std::string(text.substr(at, step))));
  }
  return std::move(rx);
}

std::string outcome(runtime::Runtime& rt, std::string_view type, std::string_view text, std::size_t step) {
  blockstore::BlockStore store(std::make_shared<blockstore::MemoryCustodyClient>());
  storage::StorageContext context = storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{});
  storage::BulkLoader loader(context);
  host::gsp::IngestInput input{"fuzz", std::string(type), "http://e/g", blockstore::iri_id128("http://e/g"),
                               1u << 20, 4096};
  auto done = rt.block_on(host::gsp::ingest_rdf(input, pieces_of(text, step), loader));
  if (!done) __builtin_trap();
  if (!*done) {
    // The RDF/XML reader places its faults by what its XML layer had consumed, which depends
    // on the pieces: the fault itself must not.
    std::string why = done->error();
    if (const auto at = why.find(" (at byte "); at != std::string::npos) why.resize(at);
    return "error " + why;
  }
  return "staged " + std::to_string((*done)->triples) + " " + std::to_string((*done)->distinct_subjects) + " " +
         std::to_string((*done)->distinct_objects) + " " + std::to_string((*done)->properties);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto rt = std::make_unique<runtime::Runtime>(2);
  if (size < 2 || size > 8192) return 0;
  static constexpr std::string_view kTypes[] = {host::gsp::kNTriplesMediaType, host::gsp::kTurtleMediaType,
                                                host::gsp::kRdfXmlMediaType};
  const std::string_view type = kTypes[data[0] % 3];
  const std::size_t step = 1 + data[1] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string pieces = outcome(*rt, type, text, step);
  const std::string whole = outcome(*rt, type, text, text.size() + 1);
  if (pieces != whole) {
    std::fprintf(stderr, "%.*s in pieces of %zu: %s\nwhole: %s\n", static_cast<int>(type.size()), type.data(), step,
                 pieces.c_str(), whole.c_str());
    __builtin_trap();
  }
  return 0;
}
