// The child of the bulk-load crash test: writes generated quads into a packfile store, through
// the page writer with small limits so that checkpoints come often, or ("bulk") through one
// bulk load after another, each of 1,505 quads (so that a subject's quads straddle two loads)
// committed as a chain of small records ("bulk-behind": the same, the client writing behind the
// loader). After every acknowledged commit it prints
// "landed <quads> <commit hex>": the commit holds quads 0 .. quads-1 and was durable before the
// line was printed. Prints "done" at the end. The test kills it at a random moment.
//
// Usage: bulk_writer DATA_DIR QUADS [bulk|bulk-behind]
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/packfile_client/packfile_custody_client.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/bulk_loader.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/page_writer.hpp>
#include <zinq/zivurerav/custody_store.hpp>

#include "bulk_quads.hpp"

namespace bs = zinq::blockstore;
namespace st = zinq::storage;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const std::uint64_t quads = std::strtoull(argv[2], nullptr, 10);
  const std::string mode = argc == 4 ? argv[3] : "";
  const bool bulk = mode == "bulk" || mode == "bulk-behind";
  auto store = zinq::zivurerav::CustodyStore::open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().to_string().c_str());
    return 1;
  }
  auto client = std::make_shared<zinq::packfile_client::PackfileCustodyClient>(
      *store, "urn:zinq:workspace:7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d", "did:key:z6MkbulkWriter");
  if (mode == "bulk-behind") client->start_write_behind();
  bs::BlockStore blocks(client);
  auto runtime = zinq::runtime::Runtime::current_thread();
  const std::string failure = runtime->block_on([&]() -> asio::awaitable<std::string> {
    st::StorageContext context = st::new_storage_context(blocks, zinq::hamt::Hamt(blocks), st::Dictionary{});
    if (bulk) {
      constexpr std::uint64_t kRound = 1505;
      st::BulkLoadLimits limits;
      limits.buffer_quads = 700;
      limits.run_entries = 2000;
      limits.blocks_per_commit = 600;
      for (std::uint64_t first = 0; first < quads; first += kRound) {
        const std::uint64_t end = std::min(quads, first + kRound);
        st::BulkLoader loader(context, limits);
        for (std::uint64_t n = first; n < end; ++n) {
          auto done = co_await loader.write_quad(zinq::packfile_client::test::bulk_quad(n));
          if (!done) co_return done.error();
        }
        auto head = co_await std::move(loader).commit(context, "load");
        if (!head) co_return head.error().to_string();
        std::printf("landed %llu %s\n", static_cast<unsigned long long>(end), bs::cid_hex(*head).c_str());
        std::fflush(stdout);
      }
      std::printf("done\n");
      std::fflush(stdout);
      co_return std::string();
    }
    st::PageWriter writer(st::PageWriterLimits{st::kPageMaxQuads, 700, 1500});
    for (std::uint64_t n = 0; n < quads; ++n) {
      const auto head = context.head;
      auto done = co_await writer.write_quad(context, zinq::packfile_client::test::bulk_quad(n));
      if (!done) co_return done.error();
      if (context.head != head) {
        std::printf("landed %llu %s\n", static_cast<unsigned long long>(n + 1),
                    bs::cid_hex(*context.head).c_str());
        std::fflush(stdout);
      }
    }
    auto finished = co_await std::move(writer).finish(context);
    if (!finished) co_return finished.error();
    auto head = co_await st::context_commit(context, "load");
    if (!head) co_return head.error().to_string();
    std::printf("landed %llu %s\ndone\n", static_cast<unsigned long long>(quads),
                bs::cid_hex(*head).c_str());
    std::fflush(stdout);
    co_return std::string();
  }()).value_or("load task failed");
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  return 0;
}
