// The subject page loader: pages from the page cache, the rest through the page table, every
// needed block fetched once per call, several fetches in flight at a time.
#include <zinq/executor/execute.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <unordered_set>
#include <utility>

#include <asio/this_coro.hpp>

#include <zinq/blockstore/quad_block.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/core/run_parts.hpp>
#include <zinq/runtime/semaphore.hpp>
#include <zinq/runtime/spawn.hpp>

#include "execute/pages_internal.hpp"

namespace zinq::executor {

using blockstore::Cid;
using blockstore::EncodedQuad;

namespace {

using Page = std::vector<EncodedQuad>;
using FetchResult = ExecResult<std::vector<std::pair<TermId, Page>>>;

core::SystemError cache_error(const runtime::RuntimeError& error) {
  return core::StorageError(core::StorageError::Read{error.to_string()});
}

// Pages of one block decoded side by side: parts of at least this many keys, at most
// kDecodeParts of them (a block of fewer keys than two parts is decoded on the calling thread).
constexpr std::size_t kKeysPerDecodePart = 128;
constexpr std::size_t kDecodeParts = 4;

// The pages of `keys` in the block `cid`, in the order of `keys`. A many-keyed block's pages
// are decoded in parts on threads of their own (the parsed block is only read); the failure
// reported is that of the first malformed key in `keys`, as when decoded one after another.
asio::awaitable<FetchResult> fetch_page_block(blockstore::BlockStore store, Cid cid,
                                              std::vector<TermId> keys) {
  auto parsed = co_await fetch_parsed_block(store, cid);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  const std::size_t n = keys.size();
  std::vector<std::pair<TermId, Page>> pages(n);
  std::vector<std::size_t> first_malformed(kDecodeParts, n);
  const std::size_t parts = std::clamp<std::size_t>(n / kKeysPerDecodePart, 1, kDecodeParts);
  core::run_parts(parts, [&](std::size_t t) {
    for (std::size_t i = n * t / parts; i < n * (t + 1) / parts; ++i) {
      pages[i].first = keys[i];
      auto view = blockstore::subject_block_entries(*parsed, keys[i]);
      if (!view) continue;
      auto quads = blockstore::decode_block_quads_checked(*view);
      if (!quads) {
        first_malformed[t] = i;
        return;
      }
      pages[i].second = std::move(*quads);
    }
  });
  const std::size_t malformed = *std::min_element(first_malformed.begin(), first_malformed.end());
  if (malformed < n) {
    co_return std::unexpected(core::SystemError(core::StorageError::Page{
        "block decode error: malformed records of subject " + blockstore::term_id_hex(keys[malformed]) +
        " in block " + blockstore::cid_hex(cid)}));
  }
  co_return pages;
}

struct FetchShared {
  explicit FetchShared(std::size_t permits) : in_flight(permits) {}
  runtime::Semaphore in_flight;
  std::atomic<bool> stop{false};
};

// One fetch task: waits for a permit, then fetches unless the call has already failed.
asio::awaitable<FetchResult> capped_fetch(std::shared_ptr<FetchShared> shared,
                                          blockstore::BlockStore store, Cid cid,
                                          std::vector<TermId> keys) {
  auto permit = co_await shared->in_flight.acquire();
  if (!permit) {
    co_return std::unexpected(
        core::SystemError(core::StorageError::Read{"block fetch: " + permit.error().to_string()}));
  }
  if (shared->stop.load(std::memory_order_acquire)) co_return std::vector<std::pair<TermId, Page>>{};
  auto result = co_await fetch_page_block(std::move(store), cid, std::move(keys));
  if (!result) shared->stop.store(true, std::memory_order_release);
  co_return result;
}

}  // namespace

asio::awaitable<ExecResult<blockstore::ParsedBlock>> fetch_parsed_block(
    const blockstore::BlockStore& store, const Cid& cid) {
  auto fetched = co_await store.get(cid);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (!fetched->has_value()) {
    co_return std::unexpected(
        core::SystemError(core::StorageError::BlockNotFound{blockstore::cid_hex(cid)}));
  }
  auto parsed = blockstore::parse_block(std::move(**fetched));
  if (!parsed) {
    co_return std::unexpected(core::SystemError(
        core::StorageError::Page{"block decode error: " + parsed.error().to_string()}));
  }
  co_return std::move(*parsed);
}

asio::awaitable<ExecResult<CurrentPages>> current_pages(const ExecutionContext& context) {
  if (context.stats != nullptr) ++context.stats->full_scans;
  auto entries = co_await context.storage.page_table.entries();
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  CurrentPages pages;
  pages.page_of.reserve(entries->size());
  std::unordered_set<Cid, blockstore::CidHash> seen;
  for (const auto& [key, cid] : *entries) {
    pages.page_of.emplace(key, cid);
    if (seen.insert(cid).second) pages.blocks.push_back(cid);
  }
  co_return pages;
}

asio::awaitable<ExecResult<std::size_t>> load_subject_pages(const std::vector<TermId>& subjects,
                                                            const storage::StorageContext& storage,
                                                            SubjectQuadMap& pages,
                                                            PageCaching caching) {
  if (subjects.empty()) co_return std::size_t{0};
  pages.reserve(pages.size() + subjects.size());
  std::vector<TermId> missing;
  for (const TermId& key : subjects) {
    auto cached = storage.page_cache_get(key);
    if (!cached) co_return std::unexpected(cache_error(cached.error()));
    if (cached->has_value()) {
      pages.insert_or_assign(key, std::move(**cached));
    } else {
      missing.push_back(key);
    }
  }
  if (missing.empty()) co_return std::size_t{0};

  // Groups in order of first look-up, so fetch order and cache inserts are repeatable.
  std::vector<std::pair<Cid, std::vector<TermId>>> groups;
  std::unordered_map<Cid, std::size_t, blockstore::CidHash> group_of;
  for (const TermId& key : missing) {
    auto found = co_await storage.page_table.get(key);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!found->has_value()) continue;
    auto [at, fresh] = group_of.try_emplace(**found, groups.size());
    if (fresh) groups.emplace_back(**found, std::vector<TermId>{});
    groups[at->second].second.push_back(key);
  }
  if (groups.empty()) co_return std::size_t{0};

  const blockstore::BlockStore store = storage.custody_client();
  std::vector<std::vector<std::pair<TermId, Page>>> results(groups.size());
  if (groups.size() == 1) {
    auto fetched = co_await fetch_page_block(store, groups[0].first, std::move(groups[0].second));
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    results[0] = std::move(*fetched);
  } else {
    // Fetches run beside each other, at most kMaxBlockFetchesInFlight at once; the first
    // failure stops the fetches not yet started, and nothing fetched is kept.
    auto shared = std::make_shared<FetchShared>(kMaxBlockFetchesInFlight);
    const auto executor = co_await asio::this_coro::executor;
    std::vector<runtime::JoinHandle<FetchResult>> tasks;
    tasks.reserve(groups.size());
    for (auto& [cid, keys] : groups) {
      tasks.push_back(runtime::spawn(executor, capped_fetch(shared, store, cid, std::move(keys))));
    }
    std::optional<core::SystemError> failure;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      auto joined = co_await tasks[i].join();
      if (failure) continue;
      if (!joined) {
        failure = core::StorageError(core::StorageError::Read{"block fetch task: " +
                                                              joined.error().to_string()});
      } else if (!*joined) {
        failure = std::move(joined->error());
      } else {
        results[i] = std::move(**joined);
      }
      if (failure) shared->stop.store(true, std::memory_order_release);
    }
    if (failure) co_return std::unexpected(std::move(*failure));
  }

  for (auto& result : results) {
    for (auto& [key, page] : result) {
      if (caching == PageCaching::Copy) {
        auto inserted = storage.page_cache_insert(key, page);
        if (!inserted) co_return std::unexpected(cache_error(inserted.error()));
      }
      pages.insert_or_assign(key, std::move(page));
    }
  }
  co_return groups.size();
}

void hand_pages_to_cache(SubjectQuadMap& pages, const storage::StorageContext& storage) {
  // A page already cached is left as it is: it holds the same quads. A poisoned cache lock
  // loses nothing but the cache's help.
  (void)storage.page_cache_merge(pages);
  pages.clear();
}

}  // namespace zinq::executor
