// The subject page loader: pages from the page cache, the rest through the page table, every
// needed block fetched once per call, several fetches in flight at a time.
#include <zinq/executor/execute.hpp>

#include <algorithm>
#include <memory>
#include <span>
#include <unordered_set>
#include <utility>

#include <asio/this_coro.hpp>

#include <zinq/blockstore/quad_block.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/core/run_parts.hpp>
#include <zinq/runtime/spawn.hpp>

#include "execute/pages_internal.hpp"

namespace zinq::executor {

using blockstore::Cid;
using blockstore::EncodedQuad;

namespace {

using Page = std::vector<EncodedQuad>;

core::SystemError cache_error(const runtime::RuntimeError& error) {
  return core::StorageError(core::StorageError::Read{error.to_string()});
}

// The pages of a call are read in waves of at most kMaxBlockFetchesInFlight blocks: a wave's
// blocks are fetched beside each other, then parsed and their pages decoded side by side, in
// parts of at least kKeysPerDecodePart keys and at most kDecodeParts at once (fewer keys than
// two parts are decoded on the calling thread). A wave holds its blocks until its pages are
// decoded, so no more blocks are held at once than fetches were in flight before.
constexpr std::size_t kKeysPerDecodePart = 128;
constexpr std::size_t kDecodeParts = 4;

using Fetched = blockstore::BlockResult<std::optional<blockstore::SharedBytes>>;

asio::awaitable<Fetched> fetch_block(blockstore::BlockStore store, Cid cid) {
  co_return co_await store.get(cid);
}

// What fetch_parsed_block gives for the fetched block.
ExecResult<blockstore::ParsedBlock> parse_fetched(Fetched fetched, const Cid& cid) {
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  if (!fetched->has_value()) {
    return std::unexpected(core::SystemError(core::StorageError::BlockNotFound{blockstore::cid_hex(cid)}));
  }
  auto parsed = blockstore::parse_block(std::move(**fetched));
  if (!parsed) {
    return std::unexpected(core::SystemError(
        core::StorageError::Page{"block decode error: " + parsed.error().to_string()}));
  }
  return std::move(*parsed);
}

core::SystemError malformed_page(const TermId& key, const Cid& cid) {
  return core::SystemError(core::StorageError::Page{
      "block decode error: malformed records of subject " + blockstore::term_id_hex(key) +
      " in block " + blockstore::cid_hex(cid)});
}

// One wave's blocks and the keys read from each, in the order of first look-up.
using Group = std::pair<Cid, std::vector<TermId>>;

// The pages of the wave's keys, block by block and key by key in order; the first failure in
// that order (a block not fetched or parsed, or a key's malformed records) when there is one.
asio::awaitable<ExecResult<std::vector<std::vector<Page>>>> read_wave(
    const blockstore::BlockStore& store, std::span<const Group> wave) {
  std::vector<ExecResult<blockstore::ParsedBlock>> blocks(wave.size());
  if (wave.size() == 1) {
    blocks[0] = parse_fetched(co_await store.get(wave[0].first), wave[0].first);
  } else {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<runtime::JoinHandle<Fetched>> tasks;
    tasks.reserve(wave.size());
    for (const auto& [cid, keys] : wave) tasks.push_back(runtime::spawn(executor, fetch_block(store, cid)));
    std::vector<Fetched> fetched;
    fetched.reserve(wave.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      auto joined = co_await tasks[i].join();
      if (!joined) {
        fetched.emplace_back(std::unexpected(core::StorageError(
            core::StorageError::Read{"block fetch task: " + joined.error().to_string()})));
      } else {
        fetched.push_back(std::move(*joined));
      }
    }
    core::for_each_in_parts(wave.size(), std::min(wave.size(), kDecodeParts), [&](std::size_t i) {
      blocks[i] = parse_fetched(std::move(fetched[i]), wave[i].first);
    });
  }
  // Only the blocks before the first that failed are decoded: a failure there comes first.
  std::size_t usable = 0;
  while (usable < blocks.size() && blocks[usable]) ++usable;
  std::vector<std::pair<std::size_t, std::size_t>> at;  // (block, key) in order
  std::vector<std::vector<Page>> pages(usable);
  for (std::size_t b = 0; b < usable; ++b) {
    pages[b].resize(wave[b].second.size());
    for (std::size_t k = 0; k < wave[b].second.size(); ++k) at.emplace_back(b, k);
  }
  const std::size_t n = at.size();
  const std::size_t parts = std::clamp<std::size_t>(n / kKeysPerDecodePart, 1, kDecodeParts);
  std::vector<std::size_t> first_malformed(parts, n);
  core::run_parts(parts, [&](std::size_t t) {
    for (std::size_t i = n * t / parts; i < n * (t + 1) / parts; ++i) {
      const auto [b, k] = at[i];
      auto view = blockstore::subject_block_entries(*blocks[b], wave[b].second[k]);
      if (!view) continue;
      auto quads = blockstore::decode_block_quads_checked(*view);
      if (!quads) {
        first_malformed[t] = i;
        return;
      }
      pages[b][k] = std::move(*quads);
    }
  });
  const std::size_t malformed = *std::min_element(first_malformed.begin(), first_malformed.end());
  if (malformed < n) {
    const auto [b, k] = at[malformed];
    co_return std::unexpected(malformed_page(wave[b].second[k], wave[b].first));
  }
  if (usable < blocks.size()) co_return std::unexpected(std::move(blocks[usable].error()));
  co_return pages;
}

}  // namespace

asio::awaitable<ExecResult<blockstore::ParsedBlock>> fetch_parsed_block(
    const blockstore::BlockStore& store, const Cid& cid) {
  co_return parse_fetched(co_await store.get(cid), cid);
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
  // Room grows by at least half each time: a join calls this once per group of rows, and room
  // for just a few more pages each time would rehash the whole map that often.
  if (const std::size_t wanted = pages.size() + subjects.size();
      static_cast<float>(wanted) > static_cast<float>(pages.bucket_count()) * pages.max_load_factor()) {
    pages.reserve(std::max(wanted, pages.size() + pages.size() / 2));
  }
  std::vector<TermId> missing;
  if (caching == PageCaching::Later) {
    // The caller hands its pages back to the cache when it is done: the cached ones are moved
    // out meanwhile rather than copied (a page is a few hundred bytes per quad, and a join
    // may read tens of thousands). A reader beside it that misses one reads its block.
    std::vector<std::optional<storage::PageQuads>> taken;
    if (auto took = storage.page_cache_take_many(subjects, taken); !took) {
      co_return std::unexpected(cache_error(took.error()));
    }
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      if (taken[i]) {
        pages.insert_or_assign(subjects[i], std::move(*taken[i]));
      } else if (!pages.contains(subjects[i])) {
        missing.push_back(subjects[i]);
      }
    }
  } else {
    for (const TermId& key : subjects) {
      auto cached = storage.page_cache_get(key);
      if (!cached) co_return std::unexpected(cache_error(cached.error()));
      if (cached->has_value()) {
        pages.insert_or_assign(key, std::move(**cached));
      } else {
        missing.push_back(key);
      }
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

  // The first failure stops the waves not yet started, and nothing read is kept.
  const blockstore::BlockStore store = storage.custody_client();
  std::vector<std::vector<Page>> read(groups.size());
  for (std::size_t first = 0; first < groups.size(); first += kMaxBlockFetchesInFlight) {
    const std::size_t size = std::min(kMaxBlockFetchesInFlight, groups.size() - first);
    auto wave = co_await read_wave(store, std::span<const Group>(groups).subspan(first, size));
    if (!wave) co_return std::unexpected(std::move(wave.error()));
    std::move(wave->begin(), wave->end(), read.begin() + static_cast<std::ptrdiff_t>(first));
  }
  for (std::size_t b = 0; b < groups.size(); ++b) {
    for (std::size_t k = 0; k < groups[b].second.size(); ++k) {
      const TermId& key = groups[b].second[k];
      Page& page = read[b][k];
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
