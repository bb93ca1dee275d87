// A batch of puts shows its progress as each put ends: a writer that watches blocks_answered()
// to tell a working store from a silent one sees the count move while the batch is still out,
// and the blocks are counted once when the batch returns through a BlockStore handle.

#include "zinq/custodian_client/block_client.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "zinq/blockstore/block_store.hpp"
#include "zinq/runtime/channel.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/spawn.hpp"

namespace zinq::custodian_client {
namespace {

// Answers the first `prompt` puts at once; every later one waits for a word on the gate.
class GatedTransport final : public CustodyTransport {
 public:
  explicit GatedTransport(std::size_t prompt) : prompt_(prompt) {
    auto [tx, rx] = runtime::make_channel<int>(16);
    gate_tx_.emplace(std::move(tx));
    gate_rx_.emplace(std::move(rx));
  }

  asio::awaitable<TransportResult<void>> put(CidBytes, std::vector<std::uint8_t>, core::WorkspaceId,
                                             std::string) override {
    if (puts_.fetch_add(1) >= prompt_) (void)co_await gate_rx_->recv();
    co_return TransportResult<void>{};
  }
  asio::awaitable<TransportResult<std::optional<std::vector<std::uint8_t>>>> get(CidBytes,
                                                                                 core::WorkspaceId) override {
    co_return std::nullopt;
  }
  asio::awaitable<TransportResult<bool>> has(CidBytes, core::WorkspaceId) override { co_return false; }
  asio::awaitable<TransportResult<void>> flush() override { co_return TransportResult<void>{}; }
  asio::awaitable<TransportResult<std::uint64_t>> drop_workspace(core::WorkspaceId) override {
    co_return std::uint64_t{0};
  }

  void open_gate() { (void)gate_tx_->try_send(1); }

 private:
  std::size_t prompt_;
  std::atomic<std::size_t> puts_{0};
  std::optional<runtime::Sender<int>> gate_tx_;
  std::optional<runtime::Receiver<int>> gate_rx_;
};

TEST(BatchProgress, EachPutIsCountedAsItEndsAndOnlyOnce) {
  constexpr std::size_t kBlocks = 40;
  auto transport = std::make_shared<GatedTransport>(kBlocks - 1);
  auto client = ZivureravClient::for_workspace(
      security::Secret32::random(), transport,
      core::parse_workspace_id("urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47").value(),
      "did:key:z6MkNode");
  const blockstore::BlockStore store(client);
  std::vector<std::vector<std::uint8_t>> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    const std::string text = "block " + std::to_string(i);
    blocks.emplace_back(text.begin(), text.end());
  }
  const std::vector<std::span<const std::uint8_t>> spans(blocks.begin(), blocks.end());

  auto rt = runtime::Runtime::current_thread();
  auto outcome = rt->block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto batch = runtime::spawn(ex, store.put_many(spans));
    // Give the puts turns until all but the held one have ended (a bound, not a clock).
    for (int turn = 0; turn < 100000 && client->blocks_answered() < kBlocks - 1; ++turn) {
      co_await asio::post(ex, asio::use_awaitable);
    }
    EXPECT_EQ(client->blocks_answered(), kBlocks - 1);
    EXPECT_FALSE(batch.is_finished());
    transport->open_gate();
    auto done = co_await batch.join();
    EXPECT_TRUE(done.has_value() && done->has_value());
    if (done && *done) EXPECT_EQ((*done)->size(), kBlocks);
    EXPECT_EQ(client->blocks_answered(), kBlocks);
  }());
  ASSERT_TRUE(outcome.has_value());
}

// A single put through the handle is counted once, as before.
TEST(BatchProgress, SinglePutsAreCountedOnce) {
  auto transport = std::make_shared<GatedTransport>(100);
  auto client = ZivureravClient::for_workspace(
      security::Secret32::random(), transport,
      core::parse_workspace_id("urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a48").value(),
      "did:key:z6MkNode");
  const blockstore::BlockStore store(client);
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  auto rt = runtime::Runtime::current_thread();
  auto put = rt->block_on(store.put(bytes));
  ASSERT_TRUE(put.has_value() && put->has_value());
  EXPECT_EQ(client->blocks_answered(), 1u);
}

}  // namespace
}  // namespace zinq::custodian_client
