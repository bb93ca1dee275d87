// The child of the crash test: writes through a workspace handle opened from its directory,
// with its blocks in the custody store's packfiles, and prints "landed <write> <cid>" for each
// write once finalize_write has answered. The parent kills it at a random moment.
//
// Usage: zinq-workspaces-crash-writer <custody dir> <workspace dir> <first write> <writes>
// Write w adds the ten facts ((w * 10 + k) mod 64, "w<w>/<k>"), k = 0..9. Four writers run at
// once, so later writes merge into heads that moved since they began.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <zinq/core/workspace_id.hpp>
#include <zinq/packfile_client/packfile_custody_client.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/workspaces/workspace_handle.hpp>
#include <zinq/zivurerav/custody_store.hpp>

#include "workspace_test_util.hpp"

namespace {

using namespace zinq;

constexpr const char* kWorkspace = "urn:zinq:workspace:7d1e0c5a-2b3f-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kWallet = "did:key:z6MkcrashWriterWallet";
constexpr int kWritersAtOnce = 4;

workspaces::test::Facts facts_of(int w) {
  workspaces::test::Facts facts;
  for (int k = 0; k < 10; ++k) {
    facts.insert({(w * 10 + k) % workspaces::test::kSubjects,
                  "w" + std::to_string(w) + "/" + std::to_string(k)});
  }
  return facts;
}

std::mutex print_mutex;

asio::awaitable<void> writer(std::shared_ptr<workspaces::WorkspaceHandle> handle, int first,
                             int count, int lane) {
  for (int w = first + lane; w < first + count; w += kWritersAtOnce) {
    auto landed = co_await workspaces::test::land_write(*handle, facts_of(w));
    // Writers racing for the first head of an empty workspace: one wins, the others write
    // again on top of it.
    if (!landed && landed.error().to_string().find("main branch already exists") != std::string::npos) {
      landed = co_await workspaces::test::land_write(*handle, facts_of(w));
    }
    std::lock_guard lock(print_mutex);
    if (!landed) {
      std::fprintf(stderr, "write %d failed: %s\n", w, landed.error().to_string().c_str());
      std::exit(2);
    }
    std::printf("landed %d %s\n", w, blockstore::cid_hex(*landed).c_str());
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <custody dir> <workspace dir> <first write> <writes>\n", argv[0]);
    return 64;
  }
  const int first = std::atoi(argv[3]);
  const int count = std::atoi(argv[4]);
  auto store = zivurerav::CustodyStore::open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().to_string().c_str());
    return 1;
  }
  blockstore::BlockStore blocks(
      std::make_shared<packfile_client::PackfileCustodyClient>(*store, kWorkspace, kWallet));
  runtime::Runtime rt(4);
  auto opened = rt.block_on(workspaces::workspace_handle_open_directory(
      rt.executor(), core::new_workspace_id(), blocks, argv[2]));
  if (!opened || !*opened) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }
  std::shared_ptr<workspaces::WorkspaceHandle> handle = std::move(**opened);
  std::vector<runtime::JoinHandle<void>> lanes;
  for (int lane = 0; lane < kWritersAtOnce; ++lane) {
    lanes.push_back(runtime::spawn(rt.executor(), writer(handle, first, count, lane)));
  }
  for (auto& lane : lanes) (void)lane.blocking_join();
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}
