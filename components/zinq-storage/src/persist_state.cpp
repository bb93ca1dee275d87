#include <array>
#include <chrono>
#include <utility>

#include <zinq/runtime/spawn.hpp>
#include <zinq/storage/context_commit.hpp>

namespace zinq::storage {

namespace {

using IndexPersist = std::pair<RhiIndex, std::expected<IndexPersistOutput, core::SystemError>>;

asio::awaitable<IndexPersist> persist_index_task(RhiIndex index) {
  co_return co_await persist(std::move(index));
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

}  // namespace

asio::awaitable<std::expected<PersistStateOutput, core::SystemError>> persist_state(
    StorageContext& context) {
  const auto start = std::chrono::steady_clock::now();
  PersistStateOutput output;
  if (context.poisoned()) {
    co_return std::unexpected(core::StorageError(core::StorageError::Write{
        std::string(kPoisonedContextText)}));
  }

  struct Slot {
    RhiIndex* index;
    std::optional<blockstore::Cid>* root;
    bool enabled;
  };
  const std::array<Slot, 4> slots{{
      {&context.graph_manifest, &output.graph_manifest, true},
      {&context.predicate_index, &output.predicate_index, context.profile.predicate_index},
      {&context.object_index, &output.object_index, context.profile.object_index},
      {&context.po_index, &output.po_index, context.profile.po_index},
  }};

  // Every task is started before the first is awaited, so the indexes are stored at once.
  const auto executor = co_await asio::this_coro::executor;
  std::array<runtime::JoinHandle<IndexPersist>, 4> tasks;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].enabled) continue;
    RhiIndex taken = std::exchange(*slots[i].index,
                                   rhi_index_new(context.custody_client(),
                                                 slots[i].index->hamt().cache()));
    tasks[i] = runtime::spawn(executor, persist_index_task(std::move(taken)));
  }

  // Every task is collected, even after a failure: each hands its index back as it was, and a
  // context must never be left holding empty indexes in place of stored ones.
  std::optional<core::SystemError> failure;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!tasks[i].valid()) continue;
    auto joined = co_await tasks[i].join();
    if (!joined) {
      // The index went down with its task; the context can no longer commit a whole state.
      if (!failure) {
        failure = core::StorageError(
            core::StorageError::Write{"index persist task failed: " + joined.error().to_string()});
      }
      continue;
    }
    *slots[i].index = std::move(joined->first);
    if (!joined->second) {
      if (!failure) failure = std::move(joined->second.error());
      continue;
    }
    *slots[i].root = joined->second->root;
    for (const auto& cid : joined->second->blocks_written) output.blocks.push_back(cid);
  }
  if (failure) {
    context.poison();
    co_return std::unexpected(std::move(*failure));
  }
  output.elapsed_ms = millis_since(start);
  co_return output;
}

}  // namespace zinq::storage
