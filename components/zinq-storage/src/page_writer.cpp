#include <zinq/storage/page_writer.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <zinq/core/error/storage_error.hpp>
#include <zinq/core/joining_thread.hpp>
#include <zinq/storage/commit_record.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/rhi_index.hpp>

namespace zinq::storage {

using blockstore::Cid;
using blockstore::EncodedQuad;

namespace {

// The context is half-written after any failed write: it must never be committed.
PageResult<void> failed(StorageContext& context, std::string text) {
  context.poison();
  return std::unexpected(std::move(text));
}

// The reopened index keeps the workspace's node cache that the old one used, so that the
// nodes the next persist fetches again are served from memory when the cache holds them.
asio::awaitable<std::expected<RhiIndex, core::SystemError>> reopen(
    const StorageContext& context, const RhiIndex& old, const std::optional<Cid>& root,
    bool eager) {
  const std::shared_ptr<hamt::NodeCache>& cache = old.hamt().cache();
  if (!root) co_return rhi_index_new(context.custody_client(), cache);
  if (eager) co_return co_await load_index_postings(*root, context.custody_client(), cache);
  co_return co_await load_index_hamt(*root, context.custody_client(), cache);
}

// Spreads TermIds that are not hashes (small test ids) over the table's low bits too.
std::size_t slot_hash(const blockstore::TermId& id) {
  const std::uint64_t h = blockstore::TermIdHash{}(id);
  return static_cast<std::size_t>((h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ULL >> 16);
}

}  // namespace

class PageWriter::ChunkMaker {
 public:
  // Chunks kept ready: enough to cover a stall of the maker, little memory once the buffer
  // has all its chunks and takes no more.
  static constexpr std::size_t kAhead = 16;

  ChunkMaker() : thread_([this] { run(); }) {}
  ~ChunkMaker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
  }
  ChunkMaker(const ChunkMaker&) = delete;
  ChunkMaker& operator=(const ChunkMaker&) = delete;

  Chunk take() {
    std::unique_lock lock(mutex_);
    if (ready_.empty()) {
      lock.unlock();
      return make();
    }
    Chunk chunk = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    changed_.notify_all();
    return chunk;
  }

 private:
  static Chunk make() { return std::make_unique<blockstore::EncodedQuad[]>(kChunk); }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || ready_.size() < kAhead; });
      if (stopping_) return;
      lock.unlock();
      Chunk chunk;
      try {
        chunk = make();
      } catch (const std::bad_alloc&) {
        // The writing thread makes its own, and meets the shortage itself.
        return;
      }
      lock.lock();
      ready_.push_back(std::move(chunk));
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> ready_;
  bool stopping_ = false;
  // Last, so that it is joined before the members it uses go.
  core::JoiningThread thread_;
};

PageWriter::Chunk PageWriter::new_chunk(ChunkMaker* maker) {
  if (maker != nullptr) return maker->take();
  return std::make_unique<blockstore::EncodedQuad[]>(kChunk);
}

void PageWriter::make_memory_ahead() {
  if (quads_.maker_ || limits_.buffer_quads <= kChunk * ChunkMaker::kAhead) return;
  try {
    quads_.maker_ = std::make_shared<ChunkMaker>();
  } catch (const std::system_error&) {
  }
}

asio::awaitable<PageResult<void>> PageWriter::write_quad(StorageContext& context,
                                                         EncodedQuad quad) {
  const blockstore::TermId subject = quad.subject;
  if (last_ == kNone || subjects_[last_].id != subject) {
    last_ = find_or_add_subject(subject);
    Subject& s = subjects_[last_];
    const std::size_t run = runs_.size();
    runs_.push_back(Run{quads_.size(), 0, last_, kNone});
    if (s.quads == 0) {
      ++live_subjects_;
      s.first_run = run;
    } else {
      runs_[s.last_run].next = run;
    }
    s.last_run = run;
  }
  quads_.push_back(std::move(quad));
  ++runs_.back().count;
  const std::uint64_t subject_buffered = ++subjects_[last_].quads;
  ++buffered_;
  if (subject_buffered >= limits_.subject_quads) {
    std::vector<EncodedQuad> quads = take_subject(last_);
    last_ = kNone;
    buffered_ -= quads.size();
    compact_if_sparse();
    auto written = co_await write_subject_page(context, subject, std::move(quads), indexer_);
    if (!written) co_return failed(context, std::move(written.error()));
  } else if (buffered_ >= limits_.buffer_quads) {
    auto flushed = co_await flush(context);
    if (!flushed) co_return flushed;
  }
  ++writes_since_checkpoint_;
  if (writes_since_checkpoint_ < limits_.checkpoint_every) co_return PageResult<void>{};
  if (buffered_ > 0) {
    auto flushed = co_await flush(context);
    if (!flushed) co_return flushed;
  }
  auto committed = co_await checkpoint(context, "checkpoint");
  if (!committed) {
    co_return failed(context, "checkpoint failed: " + committed.error().to_string());
  }
  writes_since_checkpoint_ = 0;
  co_return PageResult<void>{};
}

asio::awaitable<PageResult<void>> PageWriter::flush(StorageContext& context) {
  // The buffered subjects in ascending order, each with its quads in write order.
  std::vector<std::size_t> order;
  order.reserve(live_subjects_);
  for (std::size_t i = 0; i < subjects_.size(); ++i) {
    if (subjects_[i].quads > 0) order.push_back(i);
  }
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return subjects_[a].id < subjects_[b].id; });
  // Where each subject's quads go in the flat batch.
  FlatSubjectBatch flat;
  std::vector<std::size_t> next(subjects_.size(), 0);
  flat.subjects.reserve(order.size());
  std::size_t end = 0;
  for (std::size_t i : order) {
    next[i] = end;
    end += subjects_[i].quads;
    flat.subjects.emplace_back(subjects_[i].id, end);
  }
  flat.quads.resize(buffered_);
  for (const Run& run : runs_) {
    std::size_t& to = next[run.subject];
    for (std::size_t q = run.begin; q < run.begin + run.count; ++q) flat.quads[to++] = &quads_[q];
  }
  auto done = co_await update_pages_for_batch(context, flat, indexer_);
  clear_buffer();
  if (!done) co_return failed(context, std::move(done.error()));
  co_return PageResult<void>{};
}

asio::awaitable<PageResult<void>> PageWriter::finish(StorageContext& context) && {
  auto flushed = co_await flush(context);
  // The writer is spent: its chunks go now, not when its owner drops it after building indexes.
  quads_ = QuadLog{};
  co_return flushed;
}

std::size_t PageWriter::find_or_add_subject(const blockstore::TermId& id) {
  if ((subjects_.size() + 1) * 2 > subject_slots_.size()) {
    // Twice as many slots, every subject placed again.
    std::vector<std::uint32_t> slots(std::max<std::size_t>(64, subject_slots_.size() * 2), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = 0; i < subjects_.size(); ++i) {
      std::size_t at = slot_hash(subjects_[i].id) & mask;
      while (slots[at] != 0) at = (at + 1) & mask;
      slots[at] = static_cast<std::uint32_t>(i + 1);
    }
    subject_slots_ = std::move(slots);
  }
  const std::size_t mask = subject_slots_.size() - 1;
  std::size_t at = slot_hash(id) & mask;
  for (; subject_slots_[at] != 0; at = (at + 1) & mask) {
    const std::size_t i = subject_slots_[at] - 1;
    if (subjects_[i].id == id) return i;
  }
  if (subjects_.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("page writer: too many buffered subjects");
  }
  subjects_.push_back(Subject{id, 0, kNone, kNone});
  subject_slots_[at] = static_cast<std::uint32_t>(subjects_.size());
  return subjects_.size() - 1;
}

std::vector<EncodedQuad> PageWriter::take_subject(std::size_t subject) {
  Subject& s = subjects_[subject];
  std::vector<EncodedQuad> out;
  out.reserve(s.quads);
  for (std::size_t r = s.first_run; r != kNone; r = runs_[r].next) {
    Run& run = runs_[r];
    for (std::size_t i = run.begin; i < run.begin + run.count; ++i) {
      out.push_back(std::move(quads_[i]));
    }
    written_out_ += run.count;
    run.count = 0;
  }
  s.quads = 0;
  s.first_run = s.last_run = kNone;
  --live_subjects_;
  // Written-out runs at the end leave the buffer at once (a subject written alone mostly is
  // the last run).
  while (!runs_.empty() && runs_.back().count == 0) {
    const std::size_t begin = runs_.back().begin;
    written_out_ -= quads_.size() - begin;
    quads_.truncate(begin);
    runs_.pop_back();
  }
  return out;
}

void PageWriter::compact_if_sparse() {
  constexpr std::uint64_t kMinCompaction = 4096;
  if (written_out_ < kMinCompaction || written_out_ < buffered_) return;
  QuadLog quads;
  quads.maker_ = quads_.maker_;
  std::vector<Run> runs;
  for (Subject& s : subjects_) s.first_run = s.last_run = kNone;
  for (const Run& run : runs_) {
    if (run.count == 0) continue;
    const std::size_t at = runs.size();
    runs.push_back(Run{quads.size(), run.count, run.subject, kNone});
    for (std::size_t i = run.begin; i < run.begin + run.count; ++i) {
      quads.push_back(std::move(quads_[i]));
    }
    Subject& s = subjects_[run.subject];
    if (s.first_run == kNone) {
      s.first_run = at;
    } else {
      runs[s.last_run].next = at;
    }
    s.last_run = at;
  }
  quads_ = std::move(quads);
  runs_ = std::move(runs);
  written_out_ = 0;
  // The last run may have been dropped: the next write looks its subject up again.
  last_ = kNone;
}

void PageWriter::clear_buffer() {
  // The log's chunks are kept for the next batch.
  quads_.truncate(0);
  runs_.clear();
  subjects_.clear();
  std::fill(subject_slots_.begin(), subject_slots_.end(), 0);
  last_ = kNone;
  live_subjects_ = 0;
  written_out_ = 0;
  buffered_ = 0;
}

asio::awaitable<std::expected<Cid, core::SystemError>> checkpoint(StorageContext& context,
                                                                  std::string_view message) {
  // The roots come from the commit just written, not from reading its record back.
  StateRoot root;
  auto committed = co_await context_commit(context, message, root);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  const Cid cid = *committed;
  auto predicate = co_await reopen(context, context.predicate_index, root.predicate_index, false);
  if (!predicate) co_return std::unexpected(std::move(predicate.error()));
  context.predicate_index = std::move(*predicate);
  auto object = co_await reopen(context, context.object_index, root.object_index, false);
  if (!object) co_return std::unexpected(std::move(object.error()));
  context.object_index = std::move(*object);
  // A complete manifest was just persisted whole: it already holds every list the stored one
  // names, so reading them all back would give it again. A lazy one is completed by reading.
  if (context.graph_manifest.lazy()) {
    auto manifest = co_await reopen(context, context.graph_manifest, root.graph_manifest, true);
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    context.graph_manifest = std::move(*manifest);
  }
  auto po = co_await reopen(context, context.po_index, root.po_index, false);
  if (!po) co_return std::unexpected(std::move(po.error()));
  context.po_index = std::move(*po);
  co_return cid;
}

}  // namespace zinq::storage
