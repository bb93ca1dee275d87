#include <zinq/storage/bulk_loader.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <zinq/core/error/network_error.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/core/joining_thread.hpp>
#include <zinq/core/run_parts.hpp>
#include <zinq/runtime/channel.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/dictionary_blocks.hpp>
#include <zinq/storage/page_writer.hpp>
#include <zinq/storage/rhi_index.hpp>

#include "batch_indexer.hpp"

namespace zinq::storage {

using blockstore::Cid;
using blockstore::EncodedQuad;
using blockstore::TermId;

namespace {

// One entry of a term index: the key and one id of its list.
struct IndexEntry {
  TermId key;
  TermId id;
  friend auto operator<=>(const IndexEntry&, const IndexEntry&) = default;
};
static_assert(sizeof(IndexEntry) == 32);

// Entries read or written per file call.
constexpr std::size_t kIoEntries = 32 * 1024;

core::SystemError spill_error(const std::string& what) {
  return core::StorageError(core::StorageError::Write{"bulk load run file: " + what});
}

std::string errno_text(const char* call) {
  return std::string(call) + ": " + std::strerror(errno);
}

// An unnamed file holding one sorted run, removed when closed.
class RunFile {
 public:
  static std::expected<RunFile, core::SystemError> create(const std::filesystem::path& dir) {
    const std::string path = dir.string();
    int fd = ::open(path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
      // A file system without unnamed files: a private name, removed at once.
      std::string name = (dir / "zinq-bulk-run-XXXXXX").string();
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) return std::unexpected(spill_error(errno_text("open") + " in " + path));
    return RunFile(fd);
  }

  RunFile(RunFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  RunFile& operator=(RunFile&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
      size_ = other.size_;
    }
    return *this;
  }
  ~RunFile() { close(); }

  std::expected<void, core::SystemError> write(std::span<const IndexEntry> entries) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(entries.data());
    std::size_t left = entries.size_bytes();
    while (left > 0) {
      const ssize_t n = ::pwrite(fd_, bytes, left, static_cast<off_t>(size_ * sizeof(IndexEntry) +
                                                                       entries.size_bytes() - left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(spill_error(errno_text("write")));
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
    size_ += entries.size();
    return {};
  }

  // Reads up to out.size() entries from entry `at`; returns how many.
  std::expected<std::size_t, core::SystemError> read(std::uint64_t at,
                                                     std::span<IndexEntry> out) const {
    const std::uint64_t count = std::min<std::uint64_t>(out.size(), size_ - at);
    auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
    std::size_t left = count * sizeof(IndexEntry);
    off_t offset = static_cast<off_t>(at * sizeof(IndexEntry));
    while (left > 0) {
      const ssize_t n = ::pread(fd_, bytes, left, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(spill_error(errno_text("read")));
      if (n == 0) return std::unexpected(spill_error("file shorter than written"));
      bytes += n;
      offset += n;
      left -= static_cast<std::size_t>(n);
    }
    return count;
  }

  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

 private:
  explicit RunFile(int fd) : fd_(fd) {}
  void close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// A sorted run being read: from a file through a buffer, or straight from memory.
class RunCursor {
 public:
  explicit RunCursor(const RunFile* file) : file_(file) {}
  explicit RunCursor(std::span<const IndexEntry> memory) : memory_(memory) {}

  // The entry at the cursor, none at the end.
  std::expected<const IndexEntry*, core::SystemError> current() {
    if (file_ == nullptr) return pos_ < memory_.size() ? &memory_[pos_] : nullptr;
    if (pos_ == buffer_.size()) {
      if (read_ == file_->size()) return nullptr;
      buffer_.resize(kIoEntries);
      auto n = file_->read(read_, buffer_);
      if (!n) return std::unexpected(n.error());
      buffer_.resize(*n);
      read_ += *n;
      pos_ = 0;
    }
    return &buffer_[pos_];
  }
  void advance() noexcept { ++pos_; }

 private:
  const RunFile* file_ = nullptr;
  std::span<const IndexEntry> memory_;
  std::vector<IndexEntry> buffer_;
  std::uint64_t read_ = 0;
  std::size_t pos_ = 0;
};

// The entries of one index: the unsorted tail in memory and the runs spilled before it.
struct IndexRuns {
  std::vector<IndexEntry> held;
  std::vector<RunFile> runs;

  // Whether `held` is sorted and free of repeats.
  bool sorted = true;

  void add(const TermId& key, const TermId& id) {
    // A subject's quads arrive together: the same entry twice in a row is common (a graph's
    // manifest entry for every quad of the subject) and costs nothing to drop here.
    if (!held.empty() && held.back().key == key && held.back().id == id) return;
    held.push_back({key, id});
    sorted = false;
  }

  void sort_held() {
    if (sorted) return;
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    sorted = true;
  }

  std::expected<void, core::SystemError> spill(const std::filesystem::path& dir) {
    if (held.empty()) return {};
    sort_held();
    auto file = RunFile::create(dir);
    if (!file) return std::unexpected(file.error());
    for (std::size_t at = 0; at < held.size(); at += kIoEntries) {
      const std::size_t n = std::min(kIoEntries, held.size() - at);
      auto written = file->write(std::span<const IndexEntry>(held).subspan(at, n));
      if (!written) return written;
    }
    runs.push_back(std::move(*file));
    held.clear();
    sorted = true;
    return {};
  }
};

// Sorts the held entries of every index, each on a thread of its own: the sorts touch
// disjoint memory and give what one thread would. Without a thread, a sort runs here.
template <std::size_t N>
void sort_all_held(std::array<IndexRuns, N>& all) {
  core::run_parts(N, [&](std::size_t i) { all[i].sort_held(); });
}

// Merges the runs of one index into each key's ascending ids.
class MergedRuns final : public KeyIdsSource {
 public:
  explicit MergedRuns(IndexRuns& runs) {
    runs.sort_held();
    cursors_.reserve(runs.runs.size() + 1);
    for (const RunFile& file : runs.runs) cursors_.emplace_back(&file);
    cursors_.emplace_back(std::span<const IndexEntry>(runs.held));
  }

  std::expected<std::optional<KeyIds>, core::SystemError> next() override {
    if (!started_) {
      started_ = true;
      for (std::size_t i = 0; i < cursors_.size(); ++i) {
        auto pushed = push(i);
        if (!pushed) return std::unexpected(pushed.error());
      }
    }
    if (heap_.empty()) return std::optional<KeyIds>{};
    KeyIds out{heap_.top().entry.key, {}};
    while (!heap_.empty() && heap_.top().entry.key == out.key) {
      const Head head = heap_.top();
      heap_.pop();
      // Runs may repeat an id that another run holds: ids leave the heap in order.
      if (out.ids.empty() || out.ids.back() != head.entry.id) out.ids.push_back(head.entry.id);
      cursors_[head.run].advance();
      auto pushed = push(head.run);
      if (!pushed) return std::unexpected(pushed.error());
    }
    return std::optional<KeyIds>{std::move(out)};
  }

 private:
  struct Head {
    IndexEntry entry;
    std::size_t run;
    bool operator>(const Head& other) const { return entry > other.entry; }
  };

  std::expected<void, core::SystemError> push(std::size_t run) {
    auto entry = cursors_[run].current();
    if (!entry) return std::unexpected(entry.error());
    if (*entry != nullptr) heap_.push(Head{**entry, run});
    return {};
  }

  std::vector<RunCursor> cursors_;
  std::priority_queue<Head, std::vector<Head>, std::greater<>> heap_;
  bool started_ = false;
};

// The merged runs of one index, merged on a thread of its own a few blocks of keys ahead of
// the reader, which gets what the merge gives in the same order (an error after the keys
// before it). Without a thread, the merge runs as it is read.
class PrefetchedRuns final : public KeyIdsSource {
 public:
  explicit PrefetchedRuns(IndexRuns& runs) : merged_(runs) {
    try {
      thread_ = core::JoiningThread([this] { produce(); });
    } catch (const std::system_error&) {
    }
  }
  ~PrefetchedRuns() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  PrefetchedRuns(const PrefetchedRuns&) = delete;
  PrefetchedRuns& operator=(const PrefetchedRuns&) = delete;

  std::expected<std::optional<KeyIds>, core::SystemError> next() override {
    if (!thread_.joinable() && !started_) return merged_.next();
    started_ = true;
    while (at_ == held_.items.size()) {
      if (held_.error) return std::unexpected(std::move(*held_.error));
      if (held_.last) return std::optional<KeyIds>{};
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !ready_.empty(); });
      held_ = std::move(ready_.front());
      ready_.pop_front();
      at_ = 0;
      lock.unlock();
      changed_.notify_all();
    }
    return std::optional<KeyIds>{std::move(held_.items[at_++])};
  }

 private:
  static constexpr std::size_t kBlockKeys = 4096;
  static constexpr std::size_t kBlocksAhead = 2;

  struct Block {
    std::vector<KeyIds> items;
    std::optional<core::SystemError> error;  // after the items
    bool last = false;
  };

  void produce() {
    for (;;) {
      Block block;
      block.items.reserve(kBlockKeys);
      while (block.items.size() < kBlockKeys) {
        auto next = merged_.next();
        if (!next) {
          block.error = std::move(next.error());
          break;
        }
        if (!*next) {
          block.last = true;
          break;
        }
        block.items.push_back(std::move(**next));
      }
      const bool done = block.error || block.last;
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || ready_.size() < kBlocksAhead; });
      if (stopping_) return;
      ready_.push_back(std::move(block));
      lock.unlock();
      changed_.notify_all();
      if (done) return;
    }
  }

  MergedRuns merged_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> ready_;
  bool stopping_ = false;
  Block held_;
  std::size_t at_ = 0;
  bool started_ = false;
  // Last, so that it is joined before the members it uses go.
  core::JoiningThread thread_;
};

enum Slot : std::size_t { kManifest, kPredicate, kObject, kPo, kSlots };

// With ZINQ_BULK_TRACE set, the commit prints to stderr the wall time of each of its steps.
class StepTrace {
 public:
  StepTrace() : on_(std::getenv("ZINQ_BULK_TRACE") != nullptr), last_(Clock::now()) {}
  void step(const char* what) {
    if (!on_) return;
    const auto now = Clock::now();
    std::fprintf(stderr, "bulk load: %-28s %8.3f s\n", what,
                 std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }
  // Another thread's step, timed from `since` and printed without touching this trace's clock.
  void done(const char* what, std::chrono::steady_clock::time_point since) const {
    if (!on_) return;
    std::fprintf(stderr, "bulk load:   %-26s %8.3f s\n", what,
                 std::chrono::duration<double>(Clock::now() - since).count());
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool on_;
  Clock::time_point last_;
};

// Quads of one batch from which the index entries are made on threads, and how many.
constexpr std::size_t kThreadedIndexQuads = 16 * 1024;
constexpr std::size_t kIndexParts = 4;

}  // namespace

struct BulkLoader::State final : BatchQuadIndexer {
  State(const StorageContext& target, BulkLoadLimits limits_in)
      : limits(std::move(limits_in)),
        work(fork_storage_context(target)),
        writer(PageWriterLimits{limits.subject_quads, limits.buffer_quads,
                                std::numeric_limits<std::uint64_t>::max()},
               this) {
    if (limits.spill_directory.empty()) {
      std::error_code ignored;
      limits.spill_directory = std::filesystem::temp_directory_path(ignored);
      if (limits.spill_directory.empty()) limits.spill_directory = "/tmp";
    }
    // Blocks the target wrote since its last commit are the load's commit's to list too.
    work.changed_blocks = target.changed_blocks;
    const auto reserve = static_cast<std::size_t>(std::min<std::uint64_t>(limits.run_entries, 1'000'000));
    for (IndexRuns& r : runs) r.held.reserve(reserve);
    for (IndexRuns& r : spilling) r.held.reserve(reserve);
    writer.make_memory_ahead();
  }

  void index(const EncodedQuad& quad) override {
    runs[kManifest].add(quad.graph, quad.subject);
    const BranchProfile& profile = work.profile;
    const bool by_object = profile.object_index || profile.po_index;
    const TermId object = by_object ? blockstore::term_id128(quad.object) : TermId{};
    if (profile.predicate_index) runs[kPredicate].add(quad.predicate, quad.subject);
    if (profile.object_index) runs[kObject].add(object, quad.subject);
    if (profile.po_index) runs[kPo].add(blockstore::pair_id128(quad.predicate, object), quad.subject);
  }

  // The entries of a batch, made by a few threads each taking a run of consecutive quads, so
  // that each quad is read and its object hashed once. The graph manifest's entries, mostly
  // repeats, are gathered by each thread without them and joined in order; the other indexes'
  // are written in place, one per quad, and their repeats dropped after. Either way an index
  // holds what index() one quad at a time would add.
  void index_all(std::span<const EncodedQuad* const> quads) override {
    if (quads.size() < kThreadedIndexQuads) {
      for (const EncodedQuad* quad : quads) index(*quad);
      return;
    }
    const BranchProfile& profile = work.profile;
    const std::array<bool, kSlots> in_place{false, profile.predicate_index, profile.object_index,
                                            profile.po_index};
    std::array<std::size_t, kSlots> before{};
    for (std::size_t i = 0; i < kSlots; ++i) before[i] = runs[i].held.size();
    // Growing a vector clears its new memory, page by page: each on a thread of its own.
    core::run_parts(kSlots, [&](std::size_t i) {
      if (in_place[i]) runs[i].held.resize(before[i] + quads.size());
    });
    std::array<IndexRuns, kIndexParts> manifests;
    core::run_parts(kIndexParts, [&](std::size_t t) {
      const std::size_t from = quads.size() * t / kIndexParts;
      const std::size_t to = quads.size() * (t + 1) / kIndexParts;
      IndexRuns& manifest = manifests[t];
      manifest.held.reserve((to - from) / 4);
      IndexEntry* predicate = runs[kPredicate].held.data() + before[kPredicate];
      IndexEntry* object = runs[kObject].held.data() + before[kObject];
      IndexEntry* po = runs[kPo].held.data() + before[kPo];
      const bool by_object = in_place[kObject] || in_place[kPo];
      for (std::size_t q = from; q < to; ++q) {
        const EncodedQuad& quad = *quads[q];
        manifest.add(quad.graph, quad.subject);
        if (in_place[kPredicate]) predicate[q] = {quad.predicate, quad.subject};
        if (!by_object) continue;
        const TermId object_id = blockstore::term_id128(quad.object);
        if (in_place[kObject]) object[q] = {object_id, quad.subject};
        if (in_place[kPo]) po[q] = {blockstore::pair_id128(quad.predicate, object_id), quad.subject};
      }
    });
    for (const IndexRuns& part : manifests) {
      for (const IndexEntry& entry : part.held) runs[kManifest].add(entry.key, entry.id);
    }
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (!in_place[i]) continue;
      // An entry equal to the one before it is one add() would not have added.
      std::vector<IndexEntry>& held = runs[i].held;
      const auto first = held.begin() + static_cast<std::ptrdiff_t>(before[i] == 0 ? 0 : before[i] - 1);
      held.erase(std::unique(first, held.end()), held.end());
      runs[i].sorted = false;
    }
  }

  [[nodiscard]] std::uint64_t held() const noexcept {
    std::uint64_t n = 0;
    for (const IndexRuns& r : runs) n += r.held.size();
    return n;
  }

  // Hands the held entries to a thread that sorts them and writes them to run files, while
  // the load goes on; the spill before it must have ended first. The runs come out as a spill
  // on this thread would make them. Without a thread, the spill runs here.
  std::expected<void, core::SystemError> spill_all() {
    auto previous = finish_spill();
    if (!previous) return previous;
    for (std::size_t i = 0; i < kSlots; ++i) {
      std::swap(spilling[i].held, runs[i].held);
      spilling[i].sorted = runs[i].sorted;
      runs[i].sorted = true;
      ++spilled_runs;
    }
    try {
      spiller = core::JoiningThread([this] { spill_result = spill_now(spilling, limits.spill_directory); });
    } catch (const std::system_error&) {
      spill_result = spill_now(spilling, limits.spill_directory);
    }
    return {};
  }

  // Waits for the spill under way, if any, and takes its run files.
  std::expected<void, core::SystemError> finish_spill() {
    if (spiller.joinable()) spiller.join();
    if (!spill_result) return std::unexpected(spill_result.error());
    for (std::size_t i = 0; i < kSlots; ++i) {
      for (RunFile& file : spilling[i].runs) runs[i].runs.push_back(std::move(file));
      spilling[i].runs.clear();
    }
    return {};
  }

  static std::expected<void, core::SystemError> spill_now(std::array<IndexRuns, kSlots>& all,
                                                          const std::filesystem::path& dir) {
    sort_all_held(all);
    for (IndexRuns& r : all) {
      auto spilled = r.spill(dir);
      if (!spilled) return spilled;
    }
    return {};
  }

  BulkLoadLimits limits;
  StorageContext work;
  PageWriter writer;
  std::array<IndexRuns, kSlots> runs;
  std::uint64_t spilled_runs = 0;
  bool failed = false;
  // The entries of the spill under way (their vectors kept for the next one) and its end.
  std::array<IndexRuns, kSlots> spilling;
  std::expected<void, core::SystemError> spill_result;
  // Last, so that it is joined before the members its spill uses go.
  core::JoiningThread spiller;
};

BulkLoader::BulkLoader(const StorageContext& target, BulkLoadLimits limits)
    : state_(std::make_unique<State>(target, std::move(limits))) {}
BulkLoader::BulkLoader(BulkLoader&&) noexcept = default;
BulkLoader& BulkLoader::operator=(BulkLoader&&) noexcept = default;
BulkLoader::~BulkLoader() = default;

StorageContext& BulkLoader::context() noexcept { return state_->work; }

std::uint64_t BulkLoader::runs_spilled() const noexcept { return state_->spilled_runs; }

asio::awaitable<PageResult<void>> BulkLoader::write_quad(EncodedQuad quad) {
  State& s = *state_;
  if (s.failed) co_return std::unexpected("bulk load: an earlier write failed");
  auto written = co_await s.writer.write_quad(s.work, std::move(quad));
  if (!written) {
    s.failed = true;
    co_return written;
  }
  if (s.held() >= s.limits.run_entries) {
    auto spilled = s.spill_all();
    if (!spilled) {
      s.failed = true;
      co_return std::unexpected(spilled.error().to_string());
    }
  }
  co_return PageResult<void>{};
}

asio::awaitable<std::expected<Cid, core::SystemError>> BulkLoader::commit(
    StorageContext& target, std::string_view message) && {
  State& s = *state_;
  // The target's own refusals come first: nothing is built for a commit it would refuse.
  if (target.poisoned()) {
    co_return std::unexpected(
        core::StorageError(core::StorageError::Write{std::string(kPoisonedContextText)}));
  }
  if (target.commit_events.pending() >= kCommitNoticeHighWater) {
    co_return std::unexpected(core::NetworkError(core::NetworkError::ReplicationBackpressure{
        target.commit_events.pending(), kCommitNoticeHighWater}));
  }
  if (s.failed) {
    co_return std::unexpected(core::StorageError(
        core::StorageError::Write{"bulk load: an earlier write failed"}));
  }
  s.failed = true;  // spent, whatever follows
  StepTrace trace;

  // The dictionary is final now: it is encoded on a thread of its own while the pages and the
  // indexes are built, and stored where it would be stored without the thread.
  const bool store_dictionary = s.work.dictionary_changed() || !s.work.dictionary_root();
  std::optional<DictResult<std::variant<blockstore::Bytes, DictV2Parts>>> encoded_dictionary;
  core::JoiningThread dictionary_encoder;  // after what it writes, so that it is joined first
  if (store_dictionary) {
    try {
      dictionary_encoder = core::JoiningThread([&encoded_dictionary, shared = s.work.shared_dictionary()] {
        try {
          encoded_dictionary.emplace(encode_dictionary(*shared));
        } catch (const std::exception& e) {
          encoded_dictionary.emplace(std::unexpected(core::StorageError(core::StorageError::Write{
              std::string("dictionary serialize task failed: ") + e.what()})));
        }
      });
    } catch (const std::system_error&) {
    }
  }

  // The last pages are written while the spill under way goes on: their entries go to the
  // held runs, which the spill does not touch.
  auto flushed = co_await std::move(s.writer).finish(s.work);
  if (!flushed) {
    co_return std::unexpected(core::StorageError(core::StorageError::Write{flushed.error()}));
  }
  trace.step("page writer finish");
  if (auto spilled = s.finish_spill(); !spilled) co_return std::unexpected(spilled.error());
  // No spill follows: the buffers kept for the next one go.
  for (IndexRuns& r : s.spilling) r = IndexRuns{};
  trace.step("spill wait");
  sort_all_held(s.runs);
  trace.step("sort held");
  std::array<RhiIndex*, kSlots> indexes{&s.work.graph_manifest, &s.work.predicate_index,
                                        &s.work.object_index, &s.work.po_index};
  // The graph manifest stays whole in memory: readers list a graph's subjects from it.
  auto keep = [&](std::size_t i) { return i == kManifest || s.limits.keep_index_lists; };
  std::array<std::optional<std::expected<std::vector<Cid>, core::SystemError>>, kSlots> built;
  std::optional<hamt::HamtResult<hamt::PersistResult>> table;
  if (s.limits.build_indexes_apart) {
    // Each index is built by a thread of its own, in a loop of its own; the page table is
    // stored here meanwhile. What each stores does not depend on the others, and the blocks
    // are listed below in the order one build after another lists them.
    std::array<AcknowledgedBlocks, kSlots> acknowledged;
    static constexpr std::array<const char*, kSlots> kNames{"manifest built", "predicate built",
                                                            "object built", "po built"};
    const auto started = std::chrono::steady_clock::now();
    // Each build says here that it has ended; the commit waits for the words, not in a join, so
    // that no worker of the loop is held while the builds' own puts need the loop.
    auto [ended_tx, ended_rx] = runtime::make_channel<std::size_t>(kSlots);
    auto build = [&, ended = ended_tx](std::size_t i) {
      try {
        PrefetchedRuns source(s.runs[i]);
        auto runtime = runtime::Runtime::current_thread();
        auto done = runtime->block_on(indexes[i]->build_lists(source, keep(i), &acknowledged[i]));
        // The build's last answer may still be on its way out of another thread's loop, which
        // holds this loop's executor until its post returns: the loop runs until nothing holds
        // work on it, so that it is not destroyed under that thread.
        runtime->context().restart();
        runtime->context().run();
        if (done) {
          built[i].emplace(std::move(*done));
        } else {
          built[i].emplace(std::unexpected(core::StorageError(core::StorageError::Write{
              "index build task failed: " + done.error().to_string()})));
        }
      } catch (const std::exception& e) {
        built[i].emplace(std::unexpected(core::StorageError(core::StorageError::Write{
            std::string("index build task failed: ") + e.what()})));
      }
      // Freed here, on the builder's thread.
      s.runs[i] = IndexRuns{};
      acknowledged[i] = AcknowledgedBlocks{};
      trace.done(kNames[i], started);
      (void)ended.try_send(std::size_t{i});  // room for every build: never full
    };
    std::array<core::JoiningThread, kSlots> builders;
    for (std::size_t i = 0; i < kSlots; ++i) {
      try {
        builders[i] = core::JoiningThread(build, i);
      } catch (const std::system_error&) {
        build(i);
      }
    }
    table.emplace(co_await s.work.page_table.persist());
    trace.done("page table stored", started);
    for (std::size_t n = 0; n < kSlots; ++n) {
      auto receiving = ended_rx.recv();
      (void)co_await std::move(receiving);
    }
    // Each has ended its work: these joins wait for nothing.
    for (core::JoiningThread& builder : builders) {
      if (builder.joinable()) builder.join();
    }
    trace.step("build indexes and page table");
  } else {
    // Equal lists under different keys, in one index or in two, are put once.
    AcknowledgedBlocks acknowledged;
    for (std::size_t i = 0; i < kSlots; ++i) {
      {
        // The merge's thread is done with the runs when this scope ends.
        PrefetchedRuns source(s.runs[i]);
        built[i].emplace(co_await indexes[i]->build_lists(source, keep(i), &acknowledged));
      }
      if (!*built[i]) co_return std::unexpected(std::move(built[i]->error()));
      s.runs[i] = IndexRuns{};
      trace.step(i == kManifest ? "build manifest" : i == kPredicate ? "build predicate"
                 : i == kObject ? "build object" : "build po");
    }
  }
  std::size_t listed = s.work.changed_blocks.size() + (table && *table ? (*table)->stored.size() : 0);
  for (auto& lists : built) {
    if (!*lists) co_return std::unexpected(std::move(lists->error()));
    listed += (*lists)->size();
  }
  // Grown once: the list is long, and new memory is dear.
  s.work.changed_blocks.reserve(listed);
  for (auto& lists : built) {
    s.work.changed_blocks.insert(s.work.changed_blocks.end(), (*lists)->begin(), (*lists)->end());
    *lists = std::vector<Cid>{};
  }

  // The whole state is stored before the first record names it.
  if (!table) table.emplace(co_await s.work.page_table.persist());
  if (!*table) co_return std::unexpected(std::move(table->error()));
  s.work.changed_blocks.insert(s.work.changed_blocks.end(), (*table)->stored.begin(),
                               (*table)->stored.end());
  trace.step("page table persist");
  if (store_dictionary) {
    if (dictionary_encoder.joinable()) {
      dictionary_encoder.join();
    } else {
      encoded_dictionary.emplace(encode_dictionary(*s.work.shared_dictionary()));
    }
    if (!*encoded_dictionary) co_return std::unexpected(std::move(encoded_dictionary->error()));
    auto written = co_await store_encoded_dictionary(**encoded_dictionary, s.work.custody_client());
    if (!written) co_return std::unexpected(std::move(written.error()));
    s.work.changed_blocks.insert(s.work.changed_blocks.end(), written->written.begin(),
                                 written->written.end());
    s.work.mark_dictionary_stored(written->cid);
  }
  trace.step("dictionary");
  auto persisted = co_await persist_state(s.work);
  if (!persisted) co_return std::unexpected(std::move(persisted.error()));
  s.work.changed_blocks.insert(s.work.changed_blocks.end(), persisted->blocks.begin(),
                               persisted->blocks.end());
  trace.step("persist state");

  // The records: each commit of the chain finds the state stored and stores only itself.
  const std::vector<Cid> blocks = std::exchange(s.work.changed_blocks, {});
  const std::size_t per_commit =
      static_cast<std::size_t>(std::max<std::uint64_t>(1, s.limits.blocks_per_commit));
  // The notices go to the target's subscribers, not to the fork's channel.
  auto receiver = s.work.commit_events.subscribe();
  std::vector<CommitNotice> notices;
  std::optional<Cid> head;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(per_commit, blocks.size() - at);
    s.work.changed_blocks.assign(blocks.begin() + static_cast<std::ptrdiff_t>(at),
                                 blocks.begin() + static_cast<std::ptrdiff_t>(at + n));
    auto committed = co_await context_commit(s.work, message);
    if (!committed) co_return std::unexpected(std::move(committed.error()));
    head = *committed;
    at += n;
    while (auto notice = receiver.try_recv()) {
      if (*notice) notices.push_back(std::move(**notice));
    }
  } while (at < blocks.size());

  trace.step("commit records");
  target.adopt_state(std::move(s.work));
  for (CommitNotice& notice : notices) target.commit_events.send(std::move(notice));
  co_return *head;
}

}  // namespace zinq::storage
