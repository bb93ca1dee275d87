#include <array>
#include <chrono>
#include <string>
#include <utility>

#include <zinq/runtime/blocking.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/storage/context_commit.hpp>

namespace zinq::storage {

namespace {

using IndexPersist = std::pair<RhiIndex, std::expected<IndexPersistOutput, core::SystemError>>;

// An index with at least this many keys to write is persisted on a thread of its own, when the
// custody client may be called from any thread: what each index stores depends on no other, so
// the large ones (a rewrite's object and po indexes take about as long each) run side by side
// instead of one after the other on the commit's executor. Fewer keys are not worth the hand-off.
constexpr std::size_t kKeysForAThread = 4096;

asio::awaitable<IndexPersist> persist_index_task(RhiIndex index, bool own_thread) {
  if (!own_thread) co_return co_await persist(std::move(index));
  // The job is a named local: g++ 12 destroys a non-trivial temporary of a co_await
  // expression twice. It runs the persist to its end in a loop of its own on the pool thread.
  auto job = [&index] {
    return runtime::Runtime::current_thread()->block_on(persist(std::move(index)));
  };
  auto done = co_await runtime::spawn_blocking(runtime::default_blocking_pool(), std::move(job));
  if (done && *done) co_return std::move(**done);
  // Thrown, abandoned or never started: the index is given back only when it was not taken,
  // and the failure poisons the context either way.
  const std::string why = !done ? done.error().to_string() : done->error().to_string();
  co_return IndexPersist{std::move(index),
                         std::unexpected(core::StorageError(core::StorageError::Write{
                             "index persist task failed: " + why}))};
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
  const bool any_thread = context.custody_client().client()->serves_any_thread();
  std::array<runtime::JoinHandle<IndexPersist>, 4> tasks;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].enabled) continue;
    const bool own_thread = any_thread && slots[i].index->noted_dirty_keys() >= kKeysForAThread;
    RhiIndex taken = std::exchange(*slots[i].index,
                                   rhi_index_new(context.custody_client(),
                                                 slots[i].index->hamt().cache()));
    tasks[i] = runtime::spawn(executor, persist_index_task(std::move(taken), own_thread));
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
