#include <zinq/storage/graph_writes.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <memory>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <zinq/blockstore/quad_block.hpp>
#include <zinq/core/behind_job.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/core/run_parts.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/load_state.hpp>

#include "page_access.hpp"

namespace zinq::storage {

using blockstore::Cid;
using blockstore::EncodedQuad;
using blockstore::TermId;

namespace {

using QuadSet = std::unordered_set<EncodedQuad, blockstore::EncodedQuadHash>;

asio::awaitable<PageResult<std::optional<Cid>>> page_of(const StorageContext& context,
                                                        const TermId& subject) {
  auto page = co_await context.page_table.get(subject);
  if (!page) co_return std::unexpected("hamt get: " + page.error().to_string());
  co_return *page;
}

// The subject's page is rewritten to `quads`, or dropped when they are none. A cached copy of
// the old page goes with it.
asio::awaitable<PageResult<void>> put_page(StorageContext& context, const TermId& subject,
                                           const std::vector<EncodedQuad>& quads) {
  (void)context.page_cache_take(subject);
  if (quads.empty()) {
    auto removed = co_await context.page_table.remove(subject);
    if (!removed) co_return std::unexpected("hamt delete: " + removed.error().to_string());
    co_return PageResult<void>{};
  }
  co_return co_await detail::store_subject_page(context, subject, quads);
}

using core::BehindJob;

// Pages of a write, stored in batches: each batch's pages are encoded side by side, their
// blocks go to the store in one put and their page-table entries into the table in one pass,
// in the order the pages were given, so that the blocks listed and the table are as storing
// them one by one would leave them. A page that would empty its subject removes the subject's
// entry in turn. The caller has taken each subject's cached page already (take_cached_quads)
// before handing its new page here.
//
// When the custody client may be called from any thread, a full batch is encoded and put on a
// thread of its own while the write makes the next one; its entries go into the table when
// the next batch is handed over, or at the flush. The write reads no page of a subject it has
// queued (each subject's page changes once per write), so the table's lagging behind changes
// nothing it reads.
class PageWrites {
 public:
  explicit PageWrites(StorageContext& context)
      : context_(context),
        behind_(context.custody_client().client() != nullptr &&
                context.custody_client().client()->serves_any_thread()) {}

  // Queues the subject's new page; an error (with the pages before it stored) when a page
  // cannot be encoded, or when storing the pages before it failed.
  asio::awaitable<PageResult<void>> put(const TermId& subject, std::vector<EncodedQuad> quads) {
    if (quads.empty()) {
      auto flushed = co_await flush();
      if (!flushed) co_return flushed;
      auto removed = co_await context_.page_table.remove(subject);
      if (!removed) co_return std::unexpected("hamt delete: " + removed.error().to_string());
      co_return PageResult<void>{};
    }
    queue(subject, std::move(quads));
    if (queued_.subjects.size() >= kBatch) co_return co_await hand_over();
    co_return PageResult<void>{};
  }

  // Whether `put` of the page would only queue it: then `queue` does that without a
  // coroutine.
  [[nodiscard]] bool queues(const std::vector<EncodedQuad>& quads) const noexcept {
    return !quads.empty() && queued_.subjects.size() + 1 < kBatch;
  }

  // The page queued for its flush, which encodes it.
  void queue(const TermId& subject, std::vector<EncodedQuad> quads) {
    queued_.subjects.push_back(subject);
    queued_.contents.push_back(std::move(quads));
  }

  // Stores every queued page and points the subjects' entries at them. The pages before the
  // first that cannot be encoded are stored, and that page's error is reported.
  asio::awaitable<PageResult<void>> flush() {
    auto handed = co_await hand_over(/*last=*/true);
    if (!handed) {
      flight_.clear();
      co_return handed;
    }
    co_return co_await settle();
  }

 private:
  // Pages per batch: enough that encoding and hashing a batch on a few threads outweighs
  // starting them.
  static constexpr std::size_t kBatch = 2048;
  // A batch of fewer pages is encoded on the calling thread alone.
  static constexpr std::size_t kPagesPerThread = 256;
  static constexpr std::size_t kEncodeThreads = 4;

  struct Batch {
    std::vector<TermId> subjects;
    std::vector<std::vector<EncodedQuad>> contents;
    std::vector<std::expected<blockstore::Bytes, blockstore::BlockError>> encoded;
    // The encoded pages before the first that failed, and that failure's text.
    std::size_t stored = 0;
    std::optional<std::string> failure;
    // What the store answered for the first `stored` pages.
    std::optional<blockstore::BlockResult<std::vector<Cid>>> cids;

    void clear() {
      subjects.clear();
      contents.clear();
      encoded.clear();
      stored = 0;
      failure.reset();
      cids.reset();
    }
  };

  // Encodes every page of the batch, in order, and notes where the first failure is.
  static void encode(Batch& batch) {
    const std::size_t n = batch.contents.size();
    batch.encoded.clear();
    batch.encoded.resize(n);
    const std::size_t parts = std::clamp<std::size_t>(n / kPagesPerThread, 1, kEncodeThreads);
    core::for_each_in_parts(n, parts, [&](std::size_t i) {
      batch.encoded[i] = blockstore::encode_block(batch.contents[i]);
    });
    batch.stored = 0;
    while (batch.stored < n && batch.encoded[batch.stored]) ++batch.stored;
    if (batch.stored < n) {
      const core::SystemError error(core::StorageError(core::StorageError::Write{
          "page block: " + batch.encoded[batch.stored].error().to_string()}));
      batch.failure = "page write: " + error.to_string();
    }
  }

  static std::vector<std::span<const std::uint8_t>> stored_spans(const Batch& batch) {
    std::vector<std::span<const std::uint8_t>> spans;
    spans.reserve(batch.stored);
    for (std::size_t i = 0; i < batch.stored; ++i) spans.emplace_back(*batch.encoded[i]);
    return spans;
  }

  // Sends the queued batch on its way: stored at once, or encoded and put behind the write
  // beside the batches before it, once fewer than kInFlight of those are still unsettled. An
  // error is the first failure of a batch before. `last`: no batch follows this one.
  asio::awaitable<PageResult<void>> hand_over(bool last = false) {
    if (queued_.subjects.empty()) co_return PageResult<void>{};
    // A small write's only batch is not worth a thread.
    const bool here = last && flight_.empty() && queued_.subjects.size() < kPagesPerThread;
    if (!behind_ || here) {
      encode(queued_);
      if (queued_.stored != 0) {
        queued_.cids = co_await context_.custody_client().put_many(stored_spans(queued_));
      }
      flight_.push_back(std::make_unique<Flight>());
      std::swap(queued_, flight_.back()->batch);
      co_return co_await settle_oldest();
    }
    if (flight_.size() == kInFlight) {
      auto settled = co_await settle_oldest();
      if (!settled) {
        // Nothing after a failure is stored.
        queued_.clear();
        co_return settled;
      }
    }
    flight_.push_back(std::make_unique<Flight>());
    Flight& flight = *flight_.back();
    std::swap(queued_, flight.batch);
    flight.job.start([batch = &flight.batch, store = context_.custody_client()] {
      encode(*batch);
      // The quads and the blocks go here rather than on the write's thread: the blocks to
      // the store, which may keep them as they are, the quads freed.
      batch->contents.clear();
      if (batch->stored == 0) return;
      std::vector<blockstore::Bytes> blocks;
      blocks.reserve(batch->stored);
      for (std::size_t i = 0; i < batch->stored; ++i) blocks.push_back(std::move(*batch->encoded[i]));
      batch->encoded.clear();
      auto put = runtime::Runtime::current_thread()->block_on(store.put_many_owned(std::move(blocks)));
      if (put) {
        batch->cids = std::move(*put);
      } else {
        batch->cids = std::unexpected(core::SystemError(core::StorageError(
            core::StorageError::Write{"page put task failed: " + put.error().to_string()})));
      }
    });
    co_return PageResult<void>{};
  }

  // Settles every batch in flight, oldest first; after a failure the later ones are waited
  // for and dropped.
  asio::awaitable<PageResult<void>> settle() {
    while (!flight_.empty()) {
      auto settled = co_await settle_oldest();
      if (!settled) {
        flight_.clear();
        co_return settled;
      }
    }
    co_return PageResult<void>{};
  }

  // Enters the oldest batch in flight in the page table, once its pages are stored.
  asio::awaitable<PageResult<void>> settle_oldest() {
    std::unique_ptr<Flight> flight = std::move(flight_.front());
    flight_.pop_front();
    std::optional<std::string> thrown;
    try {
      flight->job.wait();
    } catch (const std::exception& e) {
      thrown = std::string("page write task failed: ") + e.what();
    }
    const Batch& batch = flight->batch;
    PageResult<void> result{};
    if (thrown) {
      result = std::unexpected(std::move(*thrown));
    } else if (batch.stored != 0) {
      result = co_await enter(batch);
    }
    if (!result) co_return result;
    if (batch.failure) co_return std::unexpected(*batch.failure);
    co_return PageResult<void>{};
  }

  // Lists the batch's stored pages and points their subjects' entries at them.
  asio::awaitable<PageResult<void>> enter(const Batch& batch) {
    const auto& cids = *batch.cids;
    if (!cids) co_return std::unexpected("page write: " + cids.error().to_string());
    entries_.clear();
    for (std::size_t i = 0; i < batch.stored; ++i) {
      context_.changed_blocks.push_back((*cids)[i]);
      entries_.emplace_back(batch.subjects[i], (*cids)[i]);
    }
    auto inserted = co_await context_.page_table.insert_many(entries_);
    if (!inserted) co_return std::unexpected("hamt insert: " + inserted.error().to_string());
    co_return PageResult<void>{};
  }

  // Batches encoded and put side by side behind the write.
  static constexpr std::size_t kInFlight = 3;

  struct Flight {
    Batch batch;
    // Last: joined before the batch it works on goes.
    BehindJob job;
  };

  StorageContext& context_;
  const bool behind_;
  Batch queued_;
  // Oldest first; each in its own allocation, as its job holds its address.
  std::deque<std::unique_ptr<Flight>> flight_;
  std::vector<hamt::HamtPair> entries_;
};

// A write's failure: the pages queued before it are stored first, as storing each page at once
// would have left them (a failure to store them is reported instead).
asio::awaitable<PageResult<void>> failed(PageWrites& pages, PageResult<void> failure) {
  auto flushed = co_await pages.flush();
  if (!flushed) co_return flushed;
  co_return failure;
}

// The last page block read: subjects come in ascending order and pages are packed in that
// order, so neighbours usually share a block, fetched and parsed once for all of them.
class LastPage {
 public:
  asio::awaitable<PageResult<const blockstore::ParsedBlock*>> get(const StorageContext& context,
                                                                  const Cid& page) {
    if (!cid_ || *cid_ != page) {
      cid_.reset();
      auto parsed = co_await detail::fetch_page(context, page);
      if (!parsed) co_return std::unexpected(std::move(parsed.error()));
      block_ = std::move(*parsed);
      cid_ = page;
    }
    co_return &block_;
  }

 private:
  std::optional<Cid> cid_;
  blockstore::ParsedBlock block_;
};

// The subject's quads as the page cache holds them, taken out of it (the page is about to
// change); nothing when the cache has no such entry or an empty one, which is not trusted.
std::optional<std::vector<EncodedQuad>> take_cached_quads(StorageContext& context,
                                                          const TermId& subject) {
  if (auto taken = context.page_cache_take(subject); taken && *taken && !(*taken)->empty()) {
    return std::move(**taken);
  }
  return std::nullopt;
}

// take_cached_quads for a write's subjects in the order they come, a run of subjects at a time
// under one lock of the cache rather than one lock per subject; each run is taken when its
// first subject is asked for, just before the pages of the run change.
class CachedPageRuns {
 public:
  explicit CachedPageRuns(StorageContext& context) : context_(context) {}

  // The subject's quads as the page cache held them. `next_subjects(out)`, called when the run
  // taken last is used up, appends the subjects to take next, in order, this one first.
  template <class NextSubjects>
  std::optional<std::vector<EncodedQuad>> take(const TermId& subject,
                                               NextSubjects&& next_subjects) {
    if (at_ == subjects_.size()) {
      subjects_.clear();
      pages_.clear();
      at_ = 0;
      next_subjects(subjects_);
      if (!context_.page_cache_take_many(subjects_, pages_)) {
        pages_.assign(subjects_.size(), std::nullopt);
      }
    }
    if (at_ == subjects_.size() || subjects_[at_] != subject) {
      // Asked out of the order given: taken alone, the run left as it is.
      return take_cached_quads(context_, subject);
    }
    std::optional<PageQuads>& page = pages_[at_++];
    if (page && !page->empty()) return std::move(*page);
    return std::nullopt;
  }

 private:
  StorageContext& context_;
  std::vector<TermId> subjects_;
  std::vector<std::optional<PageQuads>> pages_;
  std::size_t at_ = 0;
};

// Subjects whose cached pages are taken at once.
constexpr std::size_t kCachedPageRun = 256;

// The subject's quads as its stored page holds them, none when it has no page. Callers ask
// take_cached_quads first: a reader (the WHERE that chose the changes, usually) may have just
// decoded them into the page cache, and taking them from there spares both the decoding and a
// coroutine per subject.
asio::awaitable<PageResult<std::optional<std::vector<EncodedQuad>>>> stored_quads(
    StorageContext& context, const TermId& subject, LastPage& last) {
  using Out = std::optional<std::vector<EncodedQuad>>;
  auto page = co_await page_of(context, subject);
  if (!page) co_return std::unexpected(std::move(page.error()));
  if (!page->has_value()) co_return Out();
  auto parsed = co_await last.get(context, **page);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  co_return Out(detail::subject_quads(**parsed, subject));
}

// Up to this many quads are compared one by one rather than hashed into a set: a subject's
// change usually touches a few quads of a page of a few more.
constexpr std::size_t kFewQuads = 16;

// Whether a quad is one of the given ones.
class QuadLookup {
 public:
  explicit QuadLookup(const std::vector<const EncodedQuad*>& quads) : quads_(quads) {
    if (quads.size() > kFewQuads) {
      for (const EncodedQuad* quad : quads) set_.insert(*quad);
    }
  }
  [[nodiscard]] bool contains(const EncodedQuad& quad) const {
    if (quads_.size() > kFewQuads) return set_.contains(quad);
    return std::any_of(quads_.begin(), quads_.end(),
                       [&](const EncodedQuad* candidate) { return *candidate == quad; });
  }

 private:
  const std::vector<const EncodedQuad*>& quads_;
  QuadSet set_;
};

// Indexes one subject's quads (index_quad for each), skipping a graph, predicate or object
// key the quad before gave too: adding a subject to a list that has it changes nothing.
void index_subject_quads(StorageContext& context, std::span<const EncodedQuad* const> run,
                         QuadKeyMemo& keys) {
  const bool by_object = context.profile.object_index || context.profile.po_index;
  const EncodedQuad* previous = nullptr;
  TermId previous_object{};
  for (const EncodedQuad* quad : run) {
    const TermId& subject = quad->subject;
    if (previous == nullptr || previous->graph != quad->graph) {
      context.graph_manifest.add_posting(quad->graph, subject);
    }
    const bool same_predicate = previous != nullptr && previous->predicate == quad->predicate;
    if (context.profile.predicate_index && !same_predicate) {
      context.predicate_index.add_posting(quad->predicate, subject);
    }
    if (by_object) {
      const auto [object, pair] = keys.keys(quad->predicate, quad->object);
      const bool same_object = previous != nullptr && previous_object == object;
      if (context.profile.object_index && !same_object) {
        context.object_index.add_posting(object, subject);
      }
      if (context.profile.po_index && !(same_object && same_predicate)) {
        context.po_index.add_posting(pair, subject);
      }
      previous_object = object;
    }
    previous = quad;
  }
}

// Removals need every key's whole list in memory.
asio::awaitable<PageResult<void>> complete_indexes(StorageContext& context) {
  const bool lazy = context.predicate_index.lazy() || context.object_index.lazy() ||
                    context.graph_manifest.lazy() || context.po_index.lazy() ||
                    context.predicate_index.any_awaits_merge() ||
                    context.object_index.any_awaits_merge() ||
                    context.graph_manifest.any_awaits_merge() ||
                    context.po_index.any_awaits_merge();
  if (!lazy) co_return PageResult<void>{};
  auto loaded = co_await ensure_indexes_loaded(context);
  if (!loaded) co_return std::unexpected("index load: " + loaded.error().to_string());
  co_return PageResult<void>{};
}

// The bytes a text or inline object's key is the hash of; none for other objects.
std::optional<std::span<const std::uint8_t>> hashed_bytes(const blockstore::EncodedObject& object) {
  if (const std::string* text = object.as_text()) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()),
                                         text->size());
  }
  if (const blockstore::InlineBytes* bytes = object.as_inline()) return bytes->bytes();
  return std::nullopt;
}

// The object keys of a page's quads, each computed only when asked for. Two text or inline
// objects have the same key exactly when their bytes are equal (keys are taken to identify
// what they hash, as everywhere), so those are compared without hashing either.
class ObjectKeys {
 public:
  explicit ObjectKeys(const std::vector<EncodedQuad>& quads) : quads_(quads) {}

  // Whether the object of quad i has the key of an object, which is `key`; `bytes` are that
  // object's hashed_bytes.
  bool same_key(std::size_t i, const std::optional<std::span<const std::uint8_t>>& bytes,
                const TermId& key) {
    const blockstore::EncodedObject& mine = quads_[i].object;
    if (bytes) {
      if (const auto own = hashed_bytes(mine)) return std::ranges::equal(*bytes, *own);
    }
    if (const TermId* id = mine.as_id()) return *id == key;
    if (keys_.empty()) keys_.resize(quads_.size());
    if (!keys_[i]) keys_[i] = blockstore::term_id128(mine);
    return *keys_[i] == key;
  }

 private:
  const std::vector<EncodedQuad>& quads_;
  // Made on the first key hashed: most pages are compared without hashing any.
  std::vector<std::optional<TermId>> keys_;
};

// Up to this many (removed, remaining) quad pairs are compared one by one; beyond, the
// remaining quads' keys are sorted and searched.
constexpr std::size_t kFewPairs = 1024;

// Removals from the term indexes gathered over many subjects and made a few thousand at a
// time per index, in the order they were asked, so that the index can overlap their look-ups
// (see RhiIndex::remove_postings). Each index takes its removals on a thread of its own while
// the write goes on, one run after another: nothing the write does before the flush reads the
// indexes (its additions were all made before its first removal), and the indexes share
// nothing that a removal changes.
class PendingRemovals {
 public:
  explicit PendingRemovals(StorageContext& context)
      : slots_{{Slot{&context.predicate_index},
                Slot{&context.object_index},
                Slot{&context.graph_manifest},
                Slot{&context.po_index}}} {}
  PendingRemovals(const PendingRemovals&) = delete;
  PendingRemovals& operator=(const PendingRemovals&) = delete;

  void operator()(RhiIndex& index, const IndexKey& key, const TermId& member) {
    for (Slot& slot : slots_) {
      if (slot.index != &index) continue;
      slot.gathering.emplace_back(key, member);
      if (slot.gathering.size() >= kRun) hand_over(slot);
      return;
    }
    unstage_page_change(index, key, member);
  }

  // Makes every gathered removal; due before the indexes are read or the write returns. Every
  // index's last run goes to its thread before any is waited for, so that they run side by
  // side; a short one (all of a small write's) is not worth a thread and is made here, after
  // its index's runs before it. A failed index takes no further removals.
  void flush() {
    std::array<std::exception_ptr, 4> failed{};
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].gathering.size() < kRunOnAThread) continue;
      try {
        hand_over(slots_[i]);
      } catch (...) {
        failed[i] = std::current_exception();
      }
    }
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (failed[i]) continue;
      Slot& slot = slots_[i];
      try {
        slot.job.wait();
        if (!slot.gathering.empty()) {
          slot.index->remove_postings(slot.gathering);
          slot.gathering.clear();
        }
      } catch (...) {
        failed[i] = std::current_exception();
      }
    }
    for (const std::exception_ptr& error : failed) {
      if (error) std::rethrow_exception(error);
    }
  }

 private:
  static constexpr std::size_t kRun = 4096;
  static constexpr std::size_t kRunOnAThread = 1024;

  struct Slot {
    explicit Slot(RhiIndex* held) : index(held) {}
    RhiIndex* index;
    std::vector<std::pair<IndexKey, TermId>> gathering;
    std::vector<std::pair<IndexKey, TermId>> removing;
    BehindJob job;
  };

  // The slot's gathered removals go to its thread once the run before them is made.
  static void hand_over(Slot& slot) {
    slot.job.wait();
    slot.removing.clear();
    std::swap(slot.gathering, slot.removing);
    slot.job.start([&slot] { slot.index->remove_postings(slot.removing); });
  }

  std::array<Slot, 4> slots_;
};

// The object and predicate-object keys of the quads a write removes, hashed before its loop,
// on a few threads when there are many: hashing two keys per removed quad one after another
// would cost the write's thread as much as all the rest it does per subject. A quad outside
// the span given (or with none given) has its keys hashed when asked for.
class RemovedKeys {
 public:
  RemovedKeys() = default;
  explicit RemovedKeys(std::span<const EncodedQuad> quads) : quads_(quads) {
    if (quads.size() < kHashedAhead) {
      quads_ = {};
      return;
    }
    keys_.resize(quads.size());
    const std::size_t parts = std::clamp<std::size_t>(quads.size() / kHashedAhead, 1, kThreads);
    core::for_each_in_parts(quads.size(), parts, [&](std::size_t i) {
      const TermId object = blockstore::term_id128(quads[i].object);
      keys_[i] = {object, blockstore::pair_id128(quads[i].predicate, object)};
    });
  }

  struct Keys {
    TermId object;
    TermId pair;
  };
  [[nodiscard]] Keys of(const EncodedQuad* quad) const {
    if (!quads_.empty() && quad >= quads_.data() && quad < quads_.data() + quads_.size()) {
      return keys_[static_cast<std::size_t>(quad - quads_.data())];
    }
    const TermId object = blockstore::term_id128(quad->object);
    return {object, blockstore::pair_id128(quad->predicate, object)};
  }

 private:
  static constexpr std::size_t kHashedAhead = 4096;
  static constexpr std::size_t kThreads = 4;
  std::span<const EncodedQuad> quads_;
  std::vector<Keys> keys_;
};

// Unstages the subject from every key of `removed` that no quad of `remaining` uses, through
// `unstage(index, key, subject)`.
template <class Unstage>
void unstage_unused(StorageContext& context, const TermId& subject,
                    const std::vector<const EncodedQuad*>& removed,
                    const std::vector<EncodedQuad>& remaining, Unstage&& unstage,
                    const RemovedKeys& removed_keys = RemovedKeys()) {
  if (removed.size() * remaining.size() <= kFewPairs) {
    // A usual change: a few quads off a short page, whose objects are mostly not hashed.
    ObjectKeys keys(remaining);
    for (const EncodedQuad* quad : removed) {
      const RemovedKeys::Keys removed_key = removed_keys.of(quad);
      const TermId& object = removed_key.object;
      const auto object_bytes = hashed_bytes(quad->object);
      bool predicate_used = false, object_used = false, graph_used = false, pair_used = false;
      for (std::size_t i = 0; i < remaining.size(); ++i) {
        const EncodedQuad& other = remaining[i];
        const bool same_predicate = other.predicate == quad->predicate;
        predicate_used = predicate_used || same_predicate;
        graph_used = graph_used || other.graph == quad->graph;
        if (!object_used || (same_predicate && !pair_used)) {
          if (keys.same_key(i, object_bytes, object)) {
            object_used = true;
            pair_used = pair_used || same_predicate;
          }
        }
      }
      if (!predicate_used) unstage(context.predicate_index, quad->predicate, subject);
      if (!object_used) unstage(context.object_index, object, subject);
      if (!graph_used) unstage(context.graph_manifest, quad->graph, subject);
      if (!pair_used) unstage(context.po_index, removed_key.pair, subject);
    }
    return;
  }
  // Sorted arrays beat hash sets here. A pair key is a function of its predicate and object
  // key, so the (predicate, object key) pairs stand for the pair keys without computing them.
  std::vector<TermId> predicates, objects, graphs;
  std::vector<std::pair<TermId, TermId>> pairs;
  for (auto* keys : {&predicates, &objects, &graphs}) keys->reserve(remaining.size());
  pairs.reserve(remaining.size());
  for (const EncodedQuad& quad : remaining) {
    const TermId object = blockstore::term_id128(quad.object);
    predicates.push_back(quad.predicate);
    objects.push_back(object);
    graphs.push_back(quad.graph);
    pairs.emplace_back(quad.predicate, object);
  }
  for (auto* keys : {&predicates, &objects, &graphs}) std::sort(keys->begin(), keys->end());
  std::sort(pairs.begin(), pairs.end());
  auto used = [](const auto& keys, const auto& key) {
    return std::binary_search(keys.begin(), keys.end(), key);
  };
  for (const EncodedQuad* quad : removed) {
    const RemovedKeys::Keys removed_key = removed_keys.of(quad);
    const TermId& object = removed_key.object;
    if (!used(predicates, quad->predicate)) {
      unstage(context.predicate_index, quad->predicate, subject);
    }
    if (!used(objects, object)) unstage(context.object_index, object, subject);
    if (!used(graphs, quad->graph)) unstage(context.graph_manifest, quad->graph, subject);
    if (!used(pairs, std::pair(quad->predicate, object))) {
      unstage(context.po_index, removed_key.pair, subject);
    }
  }
}

// One subject's change in a write: the quads it removes and adds, in the order given.
struct Change {
  std::vector<const EncodedQuad*> removed;
  std::vector<const EncodedQuad*> added;
};

// The subject's new page: its current quads (none when it has no page) less the removed ones,
// then each added one not there yet. `unstage(index, key, subject)` is called for every key
// that the removed quads leave without a quad of the new page.
template <class Unstage>
std::vector<EncodedQuad> changed_page(StorageContext& context, const TermId& subject,
                                      std::optional<std::vector<EncodedQuad>> current,
                                      const Change& change, Unstage&& unstage,
                                      const RemovedKeys& removed_keys) {
  const bool had_page = current.has_value();
  std::vector<EncodedQuad> content;
  if (had_page) {
    const QuadLookup doomed(change.removed);
    content = std::move(*current);
    std::erase_if(content, [&](const EncodedQuad& quad) { return doomed.contains(quad); });
  }
  // A quad given twice, or already there, is stored once.
  QuadSet present;
  const bool few =
      (content.size() + change.added.size()) * change.added.size() <= kFewQuads * kFewQuads;
  if (!few) present.insert(content.begin(), content.end());
  for (const EncodedQuad* quad : change.added) {
    if (few) {
      if (std::find(content.begin(), content.end(), *quad) == content.end()) {
        content.push_back(*quad);
      }
    } else if (present.insert(*quad).second) {
      content.push_back(*quad);
    }
  }
  if (had_page && !change.removed.empty()) {
    unstage_unused(context, subject, change.removed, content, unstage, removed_keys);
  }
  return content;
}

// The new pages of a large write's subjects whose cached pages it took are worked out a run
// at a time, in parts side by side: what a subject's change does to its page and which keys it
// leaves unused depends on nothing else. The run is then gone through in order, as one
// subject after another would be: the keys unstaged and the pages queued.
constexpr std::size_t kPreparedRun = 2048;
constexpr std::size_t kSubjectsPerPart = 256;
constexpr std::size_t kPrepareParts = 4;

// A key that a subject's change leaves unused, and its index.
struct Unstaged {
  RhiIndex* index;
  IndexKey key;
};

}  // namespace

void stage_page_change(RhiIndex& index, const IndexKey& key, const TermId& member) {
  index.add_posting(key, member);
}

bool unstage_page_change(RhiIndex& index, const IndexKey& key, const TermId& member) {
  return index.remove_posting(key, member);
}

asio::awaitable<PageResult<void>> insert_quads(StorageContext& context,
                                               std::span<const EncodedQuad> quads) {
  // The quads by subject, ascending, each subject's in the order given: one sort, where a tree
  // would cost a node and a list per subject.
  std::vector<const EncodedQuad*> order;
  order.reserve(quads.size());
  for (const EncodedQuad& quad : quads) order.push_back(&quad);
  std::stable_sort(order.begin(), order.end(), [](const EncodedQuad* a, const EncodedQuad* b) {
    return a->subject < b->subject;
  });
  const auto run_end = [&](std::size_t start) {
    std::size_t end = start + 1;
    while (end < order.size() && order[end]->subject == order[start]->subject) ++end;
    return end;
  };
  // Every quad is indexed before any page is written. In subject order each list grows at its
  // end; a key the subject's previous quad gave lists the subject already.
  QuadKeyMemo keys;
  for (std::size_t start = 0; start < order.size();) {
    const std::size_t end = run_end(start);
    index_subject_quads(context, std::span(order).subspan(start, end - start), keys);
    start = end;
  }
  LastPage last;
  PageWrites pages(context);
  std::vector<EncodedQuad> content;
  for (std::size_t start = 0; start < order.size();) {
    const std::size_t end = run_end(start);
    const TermId& subject = order[start]->subject;
    PageResult<std::optional<std::vector<EncodedQuad>>> current = take_cached_quads(context, subject);
    if (!current->has_value()) current = co_await stored_quads(context, subject, last);
    if (!current) co_return co_await failed(pages, std::unexpected(std::move(current.error())));
    content.clear();
    if (current->has_value()) content = std::move(**current);
    // A quad given twice, or already on the page, is stored once: a page never holds the same
    // quad twice.
    const std::span<const EncodedQuad* const> group = std::span(order).subspan(start, end - start);
    if (content.size() + group.size() <= kFewQuads) {
      for (const EncodedQuad* quad : group) {
        if (std::find(content.begin(), content.end(), *quad) == content.end()) {
          content.push_back(*quad);
        }
      }
    } else {
      QuadSet present(content.begin(), content.end());
      for (const EncodedQuad* quad : group) {
        if (present.insert(*quad).second) content.push_back(*quad);
      }
    }
    PageResult<void> put;
    if (pages.queues(content)) {
      pages.queue(subject, std::move(content));
    } else {
      put = co_await pages.put(subject, std::move(content));
    }
    if (!put) co_return co_await failed(pages, std::move(put));
    start = end;
  }
  co_return co_await pages.flush();
}

asio::awaitable<PageResult<void>> delete_quads(StorageContext& context,
                                               std::span<const EncodedQuad> quads) {
  if (quads.empty()) co_return PageResult<void>{};
  auto complete = co_await complete_indexes(context);
  if (!complete) co_return complete;
  std::map<TermId, std::vector<const EncodedQuad*>> groups;
  for (const EncodedQuad& quad : quads) groups[quad.subject].push_back(&quad);
  const RemovedKeys removed_keys(quads);
  LastPage last;
  PendingRemovals pending(context);
  PageWrites pages(context);
  for (const auto& [subject, group] : groups) {
    PageResult<std::optional<std::vector<EncodedQuad>>> current = take_cached_quads(context, subject);
    if (!current->has_value()) current = co_await stored_quads(context, subject, last);
    if (!current) {
      pending.flush();
      co_return co_await failed(pages, std::unexpected(std::move(current.error())));
    }
    if (!current->has_value()) continue;
    const QuadLookup doomed(group);
    std::vector<EncodedQuad> remaining;
    for (EncodedQuad& quad : **current) {
      if (!doomed.contains(quad)) remaining.push_back(std::move(quad));
    }
    // The page goes to the batch, which keeps it until stored: its keys are settled first.
    unstage_unused(context, subject, group, remaining, pending, removed_keys);
    PageResult<void> put;
    if (pages.queues(remaining)) {
      pages.queue(subject, std::move(remaining));
    } else {
      put = co_await pages.put(subject, std::move(remaining));
    }
    if (!put) {
      pending.flush();
      co_return co_await failed(pages, std::move(put));
    }
  }
  pending.flush();
  co_return co_await pages.flush();
}

asio::awaitable<PageResult<void>> modify_quads(StorageContext& context,
                                               std::span<const EncodedQuad> deletions,
                                               std::span<const EncodedQuad> insertions) {
  if (deletions.empty()) co_return co_await insert_quads(context, insertions);
  if (insertions.empty()) co_return co_await delete_quads(context, deletions);
  auto complete = co_await complete_indexes(context);
  if (!complete) co_return complete;
  // The changes in ascending subject order, each subject's removals and additions in the
  // order given: one sort, where a tree would cost a node and two lists per subject.
  struct Step {
    TermId subject;
    const EncodedQuad* quad;
    bool added;
  };
  std::vector<Step> steps;
  steps.reserve(deletions.size() + insertions.size());
  for (const EncodedQuad& quad : deletions) steps.push_back({quad.subject, &quad, false});
  // Indexed before any removal: a key that the subject's new page still uses is never
  // unstaged below, so it is not taken out of its list only to be put back.
  QuadKeyMemo keys;
  for (const EncodedQuad& quad : insertions) {
    index_quad(context, quad, keys);
    steps.push_back({quad.subject, &quad, true});
  }
  // The removals and the additions each come in subject order as often as not (an update's
  // WHERE yields its rows by subject): two such runs need one merge, not a sort.
  const auto by_subject = [](const Step& a, const Step& b) { return a.subject < b.subject; };
  const auto additions = steps.begin() + static_cast<std::ptrdiff_t>(deletions.size());
  if (std::is_sorted(steps.begin(), additions, by_subject) &&
      std::is_sorted(additions, steps.end(), by_subject)) {
    std::inplace_merge(steps.begin(), additions, steps.end(), by_subject);
  } else {
    std::stable_sort(steps.begin(), steps.end(), by_subject);
  }
  const RemovedKeys removed_keys(deletions);
  LastPage last;
  PendingRemovals pending(context);
  PageWrites pages(context);
  CachedPageRuns cached(context);
  // One subject of the run: its steps, its page as the cache held it, and, once prepared, its
  // new page and the keys it unstages.
  struct Subject {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::optional<std::vector<EncodedQuad>> current;
    bool prepared = false;
    std::vector<EncodedQuad> content;
    std::vector<Unstaged> unstaged;
  };
  std::vector<Subject> run;
  Change change;
  const auto change_of = [&](const Subject& subject, Change& out) {
    out.removed.clear();
    out.added.clear();
    for (std::size_t i = subject.begin; i < subject.end; ++i) {
      (steps[i].added ? out.added : out.removed).push_back(steps[i].quad);
    }
  };
  for (std::size_t next = 0; next < steps.size();) {
    // The next run of subjects, each with its cached page.
    run.clear();
    while (next < steps.size() && run.size() < kPreparedRun) {
      Subject& subject = run.emplace_back();
      const TermId& id = steps[next].subject;
      const auto next_subjects = [&, first = next](std::vector<TermId>& out) {
        for (std::size_t i = first; i < steps.size() && out.size() < kCachedPageRun; ++i) {
          if (out.empty() || out.back() != steps[i].subject) out.push_back(steps[i].subject);
        }
      };
      subject.current = cached.take(id, next_subjects);
      subject.begin = next;
      while (next < steps.size() && steps[next].subject == id) ++next;
      subject.end = next;
    }
    if (run.size() >= 2 * kSubjectsPerPart) {
      const std::size_t parts = std::min(kPrepareParts, run.size() / kSubjectsPerPart);
      core::run_parts(parts, [&](std::size_t t) {
        Change own;
        for (std::size_t i = run.size() * t / parts; i < run.size() * (t + 1) / parts; ++i) {
          Subject& subject = run[i];
          if (!subject.current) continue;
          change_of(subject, own);
          subject.content = changed_page(
              context, steps[subject.begin].subject, std::move(subject.current), own,
              [&](RhiIndex& index, const IndexKey& key, const TermId&) {
                subject.unstaged.push_back({&index, key});
              },
              removed_keys);
          subject.prepared = true;
        }
      });
    }
    for (Subject& subject : run) {
      const TermId subject_id = steps[subject.begin].subject;
      std::vector<EncodedQuad> content;
      if (subject.prepared) {
        for (const Unstaged& unstaged : subject.unstaged) {
          pending(*unstaged.index, unstaged.key, subject_id);
        }
        content = std::move(subject.content);
      } else {
        PageResult<std::optional<std::vector<EncodedQuad>>> current = std::move(subject.current);
        if (!current->has_value()) current = co_await stored_quads(context, subject_id, last);
        if (!current) {
          pending.flush();
          co_return co_await failed(pages, std::unexpected(std::move(current.error())));
        }
        change_of(subject, change);
        if (!current->has_value() && change.added.empty()) continue;
        // The page goes to the batch, which keeps it until stored: its keys are settled first.
        content = changed_page(context, subject_id, std::move(*current), change, pending,
                               removed_keys);
      }
      PageResult<void> put;
      if (pages.queues(content)) {
        pages.queue(subject_id, std::move(content));
      } else {
        put = co_await pages.put(subject_id, std::move(content));
      }
      if (!put) {
        pending.flush();
        co_return co_await failed(pages, std::move(put));
      }
    }
  }
  pending.flush();
  co_return co_await pages.flush();
}

asio::awaitable<PageResult<void>> clear_graph(StorageContext& context, TermId graph) {
  auto complete = co_await complete_indexes(context);
  if (!complete) co_return complete;
  const PostingList* members = context.graph_manifest.get_posting_list(graph);
  if (members == nullptr || members->ids.empty()) co_return PageResult<void>{};
  const std::vector<TermId> subjects(members->ids.begin(), members->ids.end());

  // Subjects sharing one block are served by one fetch; every block is read before any write.
  std::unordered_map<Cid, std::vector<TermId>, blockstore::CidHash> by_block;
  std::vector<Cid> block_order;
  for (const TermId& subject : subjects) {
    auto page = co_await page_of(context, subject);
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (!page->has_value()) continue;
    auto [it, fresh] = by_block.try_emplace(**page);
    if (fresh) block_order.push_back(**page);
    it->second.push_back(subject);
  }
  struct Record {
    TermId subject;
    std::vector<EncodedQuad> removed;
    std::vector<EncodedQuad> remaining;
  };
  std::vector<Record> records;
  for (const Cid& block : block_order) {
    auto parsed = co_await detail::fetch_page(context, block);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    for (const TermId& subject : by_block[block]) {
      Record record{subject, {}, {}};
      for (EncodedQuad& quad : detail::subject_quads(*parsed, subject)) {
        (quad.graph == graph ? record.removed : record.remaining).push_back(std::move(quad));
      }
      if (record.removed.empty()) continue;
      records.push_back(std::move(record));
    }
  }
  for (const Record& record : records) {
    auto put = co_await put_page(context, record.subject, record.remaining);
    if (!put) co_return put;
    std::vector<const EncodedQuad*> removed;
    removed.reserve(record.removed.size());
    for (const EncodedQuad& quad : record.removed) removed.push_back(&quad);
    unstage_unused(context, record.subject, removed, record.remaining, unstage_page_change);
  }
  co_return PageResult<void>{};
}

asio::awaitable<PageResult<void>> clear_graphs_where(
    StorageContext& context, std::function<bool(const TermId& graph)> keep_graph) {
  auto complete = co_await complete_indexes(context);
  if (!complete) co_return complete;
  auto entries = co_await context.page_table.entries();
  if (!entries) co_return std::unexpected("hamt collect: " + entries.error().to_string());
  for (const auto& [subject, page] : *entries) {
    auto parsed = co_await detail::fetch_page(context, page);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    std::vector<EncodedQuad> all = detail::subject_quads(*parsed, subject);
    std::vector<EncodedQuad> remaining;
    std::vector<const EncodedQuad*> removed;
    for (const EncodedQuad& quad : all) {
      if (keep_graph(quad.graph)) {
        remaining.push_back(quad);
      } else {
        removed.push_back(&quad);
      }
    }
    if (removed.empty()) continue;
    auto put = co_await put_page(context, subject, remaining);
    if (!put) co_return put;
    unstage_unused(context, subject, removed, remaining, unstage_page_change);
  }
  co_return PageResult<void>{};
}

}  // namespace zinq::storage
