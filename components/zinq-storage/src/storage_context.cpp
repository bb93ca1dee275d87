#include "zinq/storage/storage_context.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <zinq/hamt/node_cache.hpp>
#include <zinq/runtime/poison_mutex.hpp>

namespace zinq::storage {

using InferredViewMap = std::unordered_map<std::string, InferredView>;

// Held behind a pointer so that the context stays movable while its mutexes do not move.
struct StorageCaches {
  runtime::PoisonMutex<PageMap> pages{"page cache"};
  runtime::PoisonMutex<GraphStatsMap> graph_stats{"graph stats cache"};
  runtime::PoisonMutex<InferredViewMap> inferred_views{"inferred workspace cache"};
};

namespace {

// Fixed per-entry sizes of the memory estimate: what one entry of each map costs, allocator
// and node overhead included, measured once rather than walked every time.
constexpr std::uint64_t kTermEntryBytes = 180;
constexpr std::uint64_t kTripleTermEntryBytes = 128;
constexpr std::uint64_t kPageTableEntryBytes = 120;
constexpr std::uint64_t kContextBaseBytes = 4096;

std::uint64_t index_bytes(const RhiIndex& index) { return index.memory_bytes(); }

}  // namespace

std::uint64_t cached_page_bytes(const PageQuads& quads) {
  // The map node (next pointer, key, vector), the quads' array and any object text held on
  // the heap (longer than the string's inline buffer).
  std::uint64_t bytes = sizeof(void*) + sizeof(PageKey) + sizeof(PageQuads) +
                        quads.capacity() * sizeof(blockstore::EncodedQuad);
  for (const blockstore::EncodedQuad& quad : quads) {
    if (const auto* text = std::get_if<std::string>(&quad.object.value)) {
      if (text->capacity() > std::string().capacity()) bytes += text->capacity() + 1;
    }
  }
  return bytes;
}

namespace {

}  // namespace

RhiIndex rhi_index_new(const blockstore::BlockStore& custody_client,
                       std::shared_ptr<hamt::NodeCache> cache) {
  return RhiIndex(custody_client, std::move(cache));
}

StorageContext::StorageContext(blockstore::BlockStore custody_client, hamt::Hamt page_table_in,
                               Dictionary dictionary)
    : page_table(std::move(page_table_in)),
      predicate_index(rhi_index_new(custody_client, page_table.cache())),
      object_index(rhi_index_new(custody_client, page_table.cache())),
      graph_manifest(rhi_index_new(custody_client, page_table.cache())),
      po_index(rhi_index_new(custody_client, page_table.cache())),
      custody_client_(std::move(custody_client)),
      dictionary_(std::make_shared<const Dictionary>(std::move(dictionary))),
      caches_(std::make_unique<StorageCaches>()) {}

StorageContext::StorageContext(StorageContext&&) noexcept = default;
StorageContext& StorageContext::operator=(StorageContext&&) noexcept = default;
StorageContext::~StorageContext() = default;

Dictionary& StorageContext::mutable_dictionary() {
  // While a copy of this context shares the dictionary, changes go to a layer over it: the
  // shared entries are neither changed nor copied.
  if (dictionary_.use_count() > 1) {
    dictionary_ = std::make_shared<const Dictionary>(Dictionary::over(dictionary_));
  }
  dictionary_changed_ = true;
  // The context is the sole owner now; the const is only what sharing promised.
  return const_cast<Dictionary&>(*dictionary_);
}

void StorageContext::set_dictionary(Dictionary dictionary) {
  dictionary_ = std::make_shared<const Dictionary>(std::move(dictionary));
  dictionary_changed_ = true;
}

void StorageContext::mark_dictionary_stored(std::optional<blockstore::Cid> root) {
  dictionary_root_ = std::move(root);
  dictionary_changed_ = false;
}

void StorageContext::adopt_state(StorageContext&& other) {
  page_table = std::move(other.page_table);
  predicate_index = std::move(other.predicate_index);
  object_index = std::move(other.object_index);
  graph_manifest = std::move(other.graph_manifest);
  po_index = std::move(other.po_index);
  changed_blocks = std::move(other.changed_blocks);
  head = other.head;
  head_depth = other.head_depth;
  profile = other.profile;
  custody_client_ = other.custody_client_;
  dictionary_ = std::move(other.dictionary_);
  // The fork's layer usually stands over the dictionary just released: when nobody else holds
  // that any more, the layer's few entries are folded into it in place, and so on down while
  // each level below is held alone. A transaction's working state thus stays one layer over
  // the live dictionary however many statements it adopts.
  while (dictionary_ != nullptr && dictionary_.use_count() == 1 &&
         dictionary_->base_held_alone()) {
    const_cast<Dictionary&>(*dictionary_).fold_base();
  }
  // Likewise the indexes' layers, over lists the state just released.
  for (RhiIndex* index : {&predicate_index, &object_index, &graph_manifest, &po_index}) {
    index->fold_layers();
  }
  dictionary_changed_ = other.dictionary_changed_;
  dictionary_root_ = std::move(other.dictionary_root_);
  poisoned_ = other.poisoned_;
  // A poisoned lock costs nothing here: the caches only hold what the blocks give again.
  (void)clear_caches();
}

CacheResult<std::optional<PageQuads>> StorageContext::page_cache_get(const PageKey& key) const {
  auto pages = caches_->pages.lock();
  if (!pages) return std::unexpected(pages.error());
  auto found = (*pages)->find(key);
  if (found == (*pages)->end()) return std::optional<PageQuads>{};
  return std::optional<PageQuads>{found->second};
}

CacheResult<void> StorageContext::page_cache_insert(const PageKey& key, PageQuads quads) const {
  auto pages = caches_->pages.lock();
  if (!pages) return std::unexpected(pages.error());
  (**pages).insert_or_assign(key, std::move(quads));
  return {};
}

CacheResult<void> StorageContext::page_cache_merge(PageMap& pages) const {
  auto cached = caches_->pages.lock();
  if (!cached) return std::unexpected(cached.error());
  // An empty cache (as a fresh fork's is when its first reader hands its pages over) takes
  // the whole map at once instead of node by node.
  if ((*cached)->empty()) {
    (*cached)->swap(pages);
  } else {
    (*cached)->merge(pages);
  }
  return {};
}

CacheResult<std::optional<PageQuads>> StorageContext::page_cache_take(const PageKey& key) const {
  auto pages = caches_->pages.lock();
  if (!pages) return std::unexpected(pages.error());
  auto found = (*pages)->find(key);
  if (found == (*pages)->end()) return std::optional<PageQuads>{};
  std::optional<PageQuads> out(std::move(found->second));
  (*pages)->erase(found);
  return out;
}

CacheResult<void> StorageContext::page_cache_take_many(
    std::span<const PageKey> keys, std::vector<std::optional<PageQuads>>& out) const {
  auto pages = caches_->pages.lock();
  if (!pages) return std::unexpected(pages.error());
  PageMap& map = **pages;
  out.reserve(out.size() + keys.size());
  const auto take = [&](PageMap::iterator at) {
    if (at == map.end()) {
      out.emplace_back();
      return;
    }
    out.emplace_back(std::move(at->second));
    map.erase(at);
  };
  if (std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) != keys.end()) {
    // A key may repeat (and is then taken once): one after another.
    for (const PageKey& key : keys) take(map.find(key));
    return {};
  }
  // Keys in ascending order, each once, are all looked up before any entry is taken, so that
  // the look-ups' waits on memory overlap instead of each waiting behind the erase before it;
  // the entry after each found one, which its erase reads, is asked for meanwhile.
  std::vector<PageMap::iterator> found;
  found.reserve(keys.size());
  for (const PageKey& key : keys) {
    found.push_back(map.find(key));
    if (found.back() == map.end()) continue;
    if (auto next = std::next(found.back()); next != map.end()) __builtin_prefetch(&*next);
  }
  for (const PageMap::iterator& at : found) take(at);
  return {};
}

CacheResult<void> StorageContext::page_cache_clear() const {
  auto pages = caches_->pages.lock();
  if (!pages) return std::unexpected(pages.error());
  (*pages)->clear();
  return {};
}

CacheResult<GraphStatsMap> StorageContext::graph_stats_get() const {
  auto stats = caches_->graph_stats.lock();
  if (!stats) return std::unexpected(stats.error());
  return **stats;
}

CacheResult<void> StorageContext::graph_stats_cache_clear() const {
  auto stats = caches_->graph_stats.lock();
  if (!stats) return std::unexpected(stats.error());
  (*stats)->clear();
  return {};
}

CacheResult<std::optional<InferredView>> StorageContext::inferred_view_cache_get(
    const std::string& name) const {
  auto views = caches_->inferred_views.lock();
  if (!views) return std::unexpected(views.error());
  auto found = (*views)->find(name);
  if (found == (*views)->end()) return std::optional<InferredView>{};
  return std::optional<InferredView>{found->second};
}

CacheResult<void> StorageContext::inferred_view_cache_insert(InferredView record) const {
  auto views = caches_->inferred_views.lock();
  if (!views) return std::unexpected(views.error());
  std::string name = record.name;
  (**views).insert_or_assign(std::move(name), std::move(record));
  return {};
}

CacheResult<void> StorageContext::inferred_view_cache_clear() const {
  auto views = caches_->inferred_views.lock();
  if (!views) return std::unexpected(views.error());
  (*views)->clear();
  return {};
}

CacheResult<void> StorageContext::clear_caches() const {
  // One lock at a time; each clear stands on its own.
  auto pages = page_cache_clear();
  if (!pages) return pages;
  auto stats = graph_stats_cache_clear();
  if (!stats) return stats;
  return inferred_view_cache_clear();
}

CacheResult<std::uint64_t> StorageContext::estimated_memory_bytes() const {
  std::uint64_t bytes = kContextBaseBytes;
  bytes += kTermEntryBytes * dictionary_->iri_count();
  bytes += kTripleTermEntryBytes * dictionary_->triple_term_count();
  bytes += kPageTableEntryBytes * page_table.entry_count();
  for (const RhiIndex* index : {&predicate_index, &object_index, &graph_manifest, &po_index}) {
    bytes += index_bytes(*index);
  }
  auto pages = caches_->pages.lock();
  if (!pages) return std::unexpected(pages.error());
  if (!(*pages)->empty()) bytes += (*pages)->bucket_count() * sizeof(void*);
  for (const auto& [key, quads] : **pages) bytes += cached_page_bytes(quads);
  // The decoded HAMT nodes kept for the page table and the indexes.
  if (const auto& cache = page_table.cache()) bytes += cache->stats().bytes;
  return bytes;
}

StorageContext new_storage_context(blockstore::BlockStore custody_client, hamt::Hamt page_table,
                                   Dictionary dictionary) {
  return StorageContext(std::move(custody_client), std::move(page_table), std::move(dictionary));
}

StorageContext empty_storage_context_like(const StorageContext& source) {
  const blockstore::BlockStore& client = source.page_table.store();
  return new_storage_context(client, hamt::Hamt(client, source.page_table.cache()), Dictionary{});
}

StorageContext fork_storage_context(const StorageContext& source) {
  StorageContext fork(source.custody_client_, source.page_table, Dictionary{});
  fork.dictionary_ = source.dictionary_;
  fork.dictionary_changed_ = source.dictionary_changed_;
  fork.dictionary_root_ = source.dictionary_root_;
  fork.predicate_index = source.predicate_index;
  fork.object_index = source.object_index;
  fork.graph_manifest = source.graph_manifest;
  fork.po_index = source.po_index;
  fork.head = source.head;
  fork.head_depth = source.head_depth;
  fork.profile = source.profile;
  // A copy of a context whose commit failed part-way may miss its blocks: it is no better.
  fork.poisoned_ = source.poisoned_;
  return fork;
}

DerivedContext new_derived_context(const StorageContext& source) {
  return DerivedContext{fork_storage_context(source), source.page_table,
                        source.predicate_index,       source.object_index,
                        source.graph_manifest,        source.po_index};
}

}  // namespace zinq::storage
