// Puts: compress, append at the lane's counted offset, force the data of the touched segments
// to the disk (one sync for the group), then commit the records of each workspace.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include <zinq/core/blake3.hpp>
#include <zinq/core/run_parts.hpp>
#include <zinq/fs/file_ops.hpp>

#include "zinq/zivurerav/custody_store.hpp"
#include "zinq/zivurerav/pack_entry.hpp"
#include "step_hook.hpp"
#include "zstd_codec.hpp"

namespace zinq::zivurerav {
namespace {

ZivureravError write_error(const fs::FsError& e) { return ZivureravError::Write{e.to_string()}; }

// The entries of one lane gathered for a single write: a batch of small blocks would
// otherwise pay a system call per block. Written when this many bytes have gathered, before
// the lane rolls over, and at the end of the batch.
constexpr std::size_t kLaneWriteBytes = std::size_t{1} << 20;

// Batches of at least this many puts, or of at least this many block bytes, check and
// compress their blocks on up to kPrepareThreads threads (the caller's included); each takes
// a contiguous run of puts holding about the same share of the work. Hashing and compressing
// cost by the byte, so a batch of a few large blocks is worth spreading as much as one of
// many small ones; each put also costs a fixed amount, counted as kPutCostBytes.
constexpr std::size_t kParallelPuts = 256;
constexpr std::size_t kParallelBytes = std::size_t{1} << 18;
constexpr std::size_t kPutCostBytes = 256;
constexpr std::size_t kPrepareThreads = 4;

// The first put of each of `threads` contiguous runs of about equal cost, and puts.size() at
// the end.
std::vector<std::size_t> prepare_runs(std::span<const PutBlock> puts, std::size_t threads) {
  std::size_t total = 0;
  for (const PutBlock& put : puts) total += put.data.size() + kPutCostBytes;
  std::vector<std::size_t> bounds(threads + 1, puts.size());
  bounds[0] = 0;
  std::size_t run = 1;
  std::size_t so_far = 0;
  for (std::size_t i = 0; i < puts.size() && run < threads; ++i) {
    // Run `run` starts at the first put that the earlier runs' share no longer covers.
    while (run < threads && so_far >= total / threads * run) bounds[run++] = i;
    so_far += puts[i].data.size() + kPutCostBytes;
  }
  return bounds;
}

// A put's compressed frame, in the buffer of the thread that made it.
struct Frame {
  std::size_t buffer = 0;
  std::size_t offset = 0;
  std::size_t size = 0;
};

// Checks a put and appends its block's compressed frame to `out`, or says why it is refused.
// With `named`, the put is named by its block's digest, written there, instead of checked;
// with `checked`, its CID was checked by the caller and is only measured.
std::optional<ZivureravError> prepare_put(const PutBlock& put, detail::ZstdCodec& codec,
                                          std::vector<std::uint8_t>& out, Frame& frame,
                                          core::Blake3Digest* named, bool checked) {
  // A block is taken only under its own content id, so a node can never be handed back
  // other bytes than it stored. Checked before anything is created or written.
  if (named != nullptr) {
    *named = core::blake3(put.data);
  } else if (put.cid.size() != core::kBlake3OutLen) {
    return ZivureravError::Write{
        fmt::format("CID of {} bytes is not a BLAKE3 content id", put.cid.size())};
  } else if (checked) {
    // Hashed by the caller a moment ago: a second pass would only repeat it.
  } else if (const core::Blake3Digest digest = core::blake3(put.data);
             !std::equal(digest.begin(), digest.end(), put.cid.begin())) {
    return ZivureravError::Write{
        fmt::format("CID {} is not the BLAKE3 digest of the block", hex_encode_lower(put.cid))};
  }
  // A get refuses any larger record, so taking such a block would lose it.
  if (put.data.size() > kMaxBlockBytes) {
    return ZivureravError::Write{fmt::format("block of {} bytes exceeds the limit of {} bytes",
                                             put.data.size(), kMaxBlockBytes)};
  }
  const std::size_t start = out.size();
  if (auto compressed = codec.compress_into(put.data, out); !compressed) {
    return ZivureravError::Write{fmt::format("zstd compression failed: {}", compressed.error())};
  }
  const std::size_t size = out.size() - start;
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    out.resize(start);
    return ZivureravError::Write{
        fmt::format("zstd compression failed: {} compressed bytes exceed an entry", size)};
  }
  frame.offset = start;
  frame.size = size;
  return std::nullopt;
}

// An appended entry waiting for its sync and commit.
struct Pending {
  std::size_t put = 0;
  WorkspaceEngine* engine = nullptr;
  std::uint32_t segment_id = 0;
  bool failed = false;  // its write failed; the put's result says why
  core::Blake3Digest key{};  // the CID: a put's, checked to be the digest, or the digest
  // The record: that of its workspace and wallet in this batch (an index into the batch's
  // RecordShapes), with these values.
  std::size_t pair = 0;
  std::uint64_t block_size = 0;
  std::uint64_t offset = 0;
  std::uint32_t compressed_len = 0;
  std::vector<std::uint8_t> value;  // the record encoded, once every entry is placed
};

// A workspace and wallet pair with this many puts in a batch has its records cut from one
// shape; those of a pair with fewer are each encoded whole, since making a shape checks it
// against nineteen whole encodings.
constexpr std::size_t kShapePuts = 24;

// The shared record of the puts of each workspace and wallet pair in a batch: they are all
// stored at the batch's instant, as Local, Live blocks never read.
class RecordShapes {
 public:
  explicit RecordShapes(Instant now) : now_(now) {}

  // The pair of a put, its puts counted; the put's views must outlive this.
  std::size_t of(const PutBlock& put, const WorkspaceHash& hash) {
    if (last_ < pairs_.size() && put.workspace_id == pairs_[last_].shared.workspace_id &&
        put.wallet_did == pairs_[last_].shared.wallet_did) {
      ++pairs_[last_].puts;
      return last_;
    }
    auto [at, added] = index_.try_emplace(Key{put.workspace_id, put.wallet_did}, pairs_.size());
    if (added) {
      pairs_.push_back({.shared = {
                            .workspace_id = std::string(put.workspace_id),
                            .wallet_did = std::string(put.wallet_did),
                            .origin = {BlockOrigin::Local{}},
                            .location = {BlockLocation::Local{}},
                            .block_size = 0,
                            .pack_location = {hash, 0, 0, 0},
                            .first_stored = now_,
                            .last_accessed = now_,
                            .access_count = 0,
                            .status = {BlockStatus::Live{}},
                        }});
    }
    last_ = at->second;
    ++pairs_[last_].puts;
    return last_;
  }

  // Makes the shapes of the pairs with enough puts; once every put is counted, before encode.
  void settle() {
    for (Pair& p : pairs_) {
      if (p.puts >= kShapePuts && !p.shape) p.shape.emplace(p.shared);
    }
  }

  // The record of a put of `pair`; from any thread once settled.
  std::vector<std::uint8_t> encode(std::size_t pair, std::uint64_t block_size,
                                   std::uint32_t packfile_id, std::uint64_t offset,
                                   std::uint32_t compressed_len) const {
    const Pair& p = pairs_[pair];
    if (p.shape) return p.shape->encode(block_size, packfile_id, offset, compressed_len);
    return encode_custody_metadata(
        with_block_values(p.shared, block_size, packfile_id, offset, compressed_len));
  }

 private:
  struct Key {
    std::string_view workspace_id;  // views of the batch's puts
    std::string_view wallet_did;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      const std::size_t w = std::hash<std::string_view>{}(k.workspace_id);
      return w ^ (std::hash<std::string_view>{}(k.wallet_did) + 0x9e3779b97f4a7c15 + (w << 6) +
                  (w >> 2));
    }
  };
  struct Pair {
    CustodyMetadata shared;
    std::size_t puts = 0;
    std::optional<CustodyRecordShape> shape;
  };
  Instant now_;
  std::unordered_map<Key, std::size_t, KeyHash> index_;
  std::vector<Pair> pairs_;
  std::size_t last_ = std::numeric_limits<std::size_t>::max();
};

// Encodes the records of the pending entries, spread over up to kPrepareThreads threads (the
// caller's included) for a large batch: the commit that follows, which cannot be spread, then
// only puts them.
void encode_records(std::vector<Pending>& pending, RecordShapes& shapes) {
  shapes.settle();
  const std::size_t threads =
      std::clamp<std::size_t>(pending.size() / kParallelPuts, 1, kPrepareThreads);
  core::for_each_in_parts(pending.size(), threads, [&pending, &shapes](std::size_t i) {
    Pending& p = pending[i];
    p.value = shapes.encode(p.pair, p.block_size, p.segment_id, p.offset, p.compressed_len);
  });
}

// Entries of one lane not yet written: their bytes back to back, to go at the lane's size.
struct Gathered {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> entries;  // indexes into the pending entries
};

using SegmentKey = std::pair<WorkspaceEngine*, std::uint32_t>;
using LaneKey = std::pair<WorkspaceEngine*, std::size_t>;

// Forces every dirty lane of the engines to disk. Two or more segments on the store's file
// system are made durable with one syncfs (FileSystemSync): the device flushes its cache once
// for all of them, where a sync per segment makes it flush once per segment, one flush after
// another, however many threads wait on them. Any other segment, a lone one, or every one where
// the store has no FileSystemSync, gets its own fdatasync. The syncs run on one helper thread,
// so that their waits overlap the caller's work until finish(). A syncfs cannot say which file
// failed, so its failure fails every segment it covered; a writeback error of another file of
// that file system fails them too, which only errs on the safe side.
class SegmentSyncs {
 public:
  template <class Engines>
  SegmentSyncs(Engines& engines, const std::optional<FileSystemSync>& file_system)
      : file_system_(file_system) {
    for (auto& [hash, engine] : engines) {
      for (WriterLane& lane : engine->lanes()) {
        if (!lane.dirty) continue;
        lane.dirty = false;
        jobs_.push_back({engine.get(), &lane, {}});
      }
    }
    if (jobs_.size() < 2) return;
    try {
      helper_ = std::thread([this] { sync_all(); });
    } catch (const std::system_error&) {
      // No thread to spare: finish() syncs them itself.
    }
  }
  SegmentSyncs(const SegmentSyncs&) = delete;
  SegmentSyncs& operator=(const SegmentSyncs&) = delete;
  ~SegmentSyncs() {
    if (helper_.joinable()) helper_.join();
  }

  // Waits for every sync; answers the segments that failed.
  std::map<SegmentKey, ZivureravError> finish() {
    if (helper_.joinable()) {
      helper_.join();
    } else {
      sync_all();
    }
    std::map<SegmentKey, ZivureravError> failed;
    for (const Job& job : jobs_) {
      if (!job.result) {
        failed.emplace(SegmentKey{job.engine, job.lane->segment_id},
                       write_error(job.result.error()));
      }
    }
    return failed;
  }

 private:
  struct Job {
    WorkspaceEngine* engine;
    WriterLane* lane;
    std::expected<void, fs::FsError> result;
  };

  void sync_all() {
    std::vector<Job*> covered;  // on the file system one syncfs makes durable
    for (Job& job : jobs_) {
      auto device = job.lane->segment.device();
      if (file_system_ && jobs_.size() > 1 && device && *device == file_system_->device()) {
        covered.push_back(&job);
      } else {
        job.result = job.lane->segment.sync();
      }
    }
    if (covered.size() == 1) {
      covered.front()->result = covered.front()->lane->segment.sync();
    } else if (!covered.empty()) {
      auto synced = file_system_->sync();
      for (Job* job : covered) {
        job->result = synced;
        if (!synced) job->result.error().path = fs::display_path(job->lane->segment.path());
      }
    }
  }

  const std::optional<FileSystemSync>& file_system_;
  std::vector<Job> jobs_;
  std::thread helper_;
};

}  // namespace

struct AppendedPuts::State {
  std::vector<StoreResult<void>> results;
  std::vector<Pending> pending;
  std::map<SegmentKey, ZivureravError> unsynced;  // segments whose sync failed
};

AppendedPuts::AppendedPuts() : state_(std::make_unique<State>()) {}
AppendedPuts::AppendedPuts(AppendedPuts&&) noexcept = default;
AppendedPuts& AppendedPuts::operator=(AppendedPuts&&) noexcept = default;
AppendedPuts::~AppendedPuts() = default;

bool AppendedPuts::all_succeeded() const {
  if (!state_->unsynced.empty()) return false;
  return std::all_of(state_->results.begin(), state_->results.end(),
                     [](const StoreResult<void>& r) { return r.has_value(); });
}

StoreResult<void> CustodyStore::store_put_block(std::string_view workspace_id,
                                                std::string_view wallet_did,
                                                std::span<const std::uint8_t> cid,
                                                std::span<const std::uint8_t> data) {
  PutBlock put{workspace_id, wallet_did, cid, data};
  return std::move(store_put_blocks(std::span<const PutBlock>(&put, 1)).front());
}

std::vector<StoreResult<void>> CustodyStore::store_put_blocks(std::span<const PutBlock> puts) {
  return put_blocks(puts, {});
}

std::vector<StoreResult<void>> CustodyStore::store_put_blocks_named(
    std::span<const PutBlock> puts, std::span<std::array<std::uint8_t, 32>> cids) {
  if (cids.size() != puts.size()) {
    return std::vector<StoreResult<void>>(
        puts.size(), std::unexpected(ZivureravError::Write{fmt::format(
                         "{} CIDs to name {} puts", cids.size(), puts.size())}));
  }
  return put_blocks(puts, cids);
}

std::vector<StoreResult<void>> CustodyStore::store_put_checked_blocks(
    std::span<const PutBlock> puts) {
  return put_blocks(puts, {}, true);
}

std::vector<StoreResult<void>> CustodyStore::put_blocks(
    std::span<const PutBlock> puts, std::span<std::array<std::uint8_t, 32>> named,
    bool checked) {
  AppendedPuts::State state;
  append_puts(puts, state, named, checked);

  // The touched segments' data made durable, before any record that points into it commits. The
  // first index transaction is filled while the syncs run and commits only once they all
  // succeeded; otherwise it is abandoned and the records are committed without the entries
  // of the failed segments.
  SegmentSyncs syncs(engines_, file_system_sync_);
  bool settled = false;
  auto all_synced = [&] {
    if (!settled) {
      settled = true;
      state.unsynced.merge(syncs.finish());
      detail::step("put synced");
    }
    return state.unsynced.empty();
  };
  commit_puts(state, all_synced);
  (void)all_synced();
  return std::move(state.results);
}

std::optional<ZivureravError> AppendedPuts::first_error() const {
  for (const StoreResult<void>& r : state_->results) {
    if (!r) return r.error();
  }
  if (!state_->unsynced.empty()) return state_->unsynced.begin()->second;
  return std::nullopt;
}

AppendedPuts CustodyStore::store_append_blocks(std::span<const PutBlock> puts) {
  return append_and_sync(puts, false);
}

AppendedPuts CustodyStore::store_append_checked_blocks(std::span<const PutBlock> puts) {
  return append_and_sync(puts, true);
}

AppendedPuts CustodyStore::append_and_sync(std::span<const PutBlock> puts, bool checked) {
  AppendedPuts appended;
  AppendedPuts::State& state = *appended.state_;
  append_puts(puts, state, {}, checked);
  SegmentSyncs syncs(engines_, file_system_sync_);
  state.unsynced.merge(syncs.finish());
  detail::step("put synced");
  return appended;
}

std::vector<StoreResult<void>> CustodyStore::store_commit_appended(AppendedPuts appended) {
  AppendedPuts::State& state = *appended.state_;
  commit_puts(state, [&] { return state.unsynced.empty(); });
  return std::move(state.results);
}

void CustodyStore::append_puts(std::span<const PutBlock> puts, AppendedPuts::State& state,
                               std::span<std::array<std::uint8_t, 32>> named, bool checked) {
  std::vector<StoreResult<void>>& results = state.results;
  results.resize(puts.size());
  std::vector<Pending>& pending = state.pending;
  pending.reserve(puts.size());
  std::map<SegmentKey, ZivureravError>& unsynced = state.unsynced;
  std::map<LaneKey, Gathered> gathered;

  // Writes the gathered entries of a lane at its counted size in one call. On failure the
  // bytes are cut off again and every entry of the write fails.
  auto write_gathered = [&](WorkspaceEngine& engine, std::size_t lane_index, Gathered& g) {
    if (g.entries.empty()) return;
    WriterLane& lane = engine.lanes()[lane_index];
    const std::uint64_t offset = lane.size;
    const std::span<const std::uint8_t> parts[] = {g.bytes};
    if (auto written = lane.segment.write_all_at(offset, parts); !written) {
      // Bytes of a partial write must not stay behind the lane's count. Should the cut fail
      // too, the next entry is still written at `offset`, over them.
      (void)lane.segment.truncate(offset);
      for (std::size_t e : g.entries) {
        pending[e].failed = true;
        results[pending[e].put] = std::unexpected(write_error(written.error()));
      }
    } else {
      lane.size = offset + g.bytes.size();
      lane.dirty = true;
      for (std::size_t e = 0; e < g.entries.size(); ++e) detail::step("put appended");
    }
    g.bytes.clear();
    g.entries.clear();
  };

  // Checks and compression, the costly part of a batch of many small blocks: spread over
  // threads when the batch is large, each run placed as soon as it is prepared while later
  // runs are still prepared. Results of distinct puts are distinct objects.
  std::size_t threads_wanted = 1;
  std::size_t batch_bytes = 0;
  for (const PutBlock& put : puts) batch_bytes += put.data.size();
  if (puts.size() >= kParallelPuts || batch_bytes >= kParallelBytes) {
    threads_wanted = std::max(puts.size() / (kParallelPuts / 2), batch_bytes / (kParallelBytes / 2));
    threads_wanted = std::clamp<std::size_t>(threads_wanted, 1,
                                             std::min(kPrepareThreads, puts.size()));
  }
  while (helper_codecs_.size() + 1 < threads_wanted) {
    helper_codecs_.push_back(std::make_unique<detail::ZstdCodec>());
  }
  std::vector<Frame> frames(puts.size());
  std::vector<std::vector<std::uint8_t>> buffers(threads_wanted);
  auto prepare_range = [&](std::size_t t, std::size_t begin, std::size_t end) {
    detail::ZstdCodec& codec = t == 0 ? *codec_ : *helper_codecs_[t - 1];
    for (std::size_t i = begin; i < end; ++i) {
      detail::run_step("put preparing", t);
      frames[i].buffer = t;
      core::Blake3Digest* name = named.empty() ? nullptr : &named[i];
      if (auto refused = prepare_put(puts[i], codec, buffers[t], frames[i], name, checked)) {
        results[i] = std::unexpected(std::move(*refused));
      }
    }
  };
  // The batch is stored at one instant.
  RecordShapes shapes(now_utc());
  // Most batches name one workspace: its engine is looked up once.
  std::string_view last_workspace;
  WorkspaceHash last_hash{};
  WorkspaceEngine* last_engine = nullptr;

  // Places a prepared put: its entry gathered for its lane, its record pending.
  auto place = [&](std::size_t i) {
    if (!results[i]) return;
    PutBlock put = puts[i];
    if (!named.empty()) put.cid = named[i];  // named puts go on under the names just made
    if (last_engine == nullptr || put.workspace_id != last_workspace) {
      const WorkspaceHash hash = workspace_hash(put.workspace_id);
      auto engine = open_workspace_engine(hash);
      if (!engine) {
        results[i] = std::unexpected(engine.error());
        return;
      }
      last_workspace = put.workspace_id;
      last_hash = hash;
      last_engine = *engine;
    }
    WorkspaceEngine& engine = *last_engine;
    const std::span<const std::uint8_t> frame(buffers[frames[i].buffer].data() + frames[i].offset,
                                              frames[i].size);
    const std::uint64_t n = frame.size();
    const std::size_t lane_index = put.cid[0] % kWriterLanes;
    WriterLane& lane = engine.lanes()[lane_index];
    Gathered& g = gathered[{&engine, lane_index}];
    if (lane.size + g.bytes.size() != 0 &&
        lane.size + g.bytes.size() + n + kPackHeaderLen > options_.max_segment_bytes) {
      write_gathered(engine, lane_index, g);
      const std::uint32_t old_id = lane.segment_id;
      if (auto rolled = roll_over(engine, lane); !rolled) {
        unsynced.emplace(SegmentKey{&engine, old_id}, rolled.error());
        results[i] = std::unexpected(rolled.error());
        return;
      }
    }
    const std::uint64_t offset = lane.size + g.bytes.size();
    const PackHeader header = encode_pack_header(put.cid, static_cast<std::uint32_t>(n));
    g.bytes.insert(g.bytes.end(), header.begin(), header.end());
    g.bytes.insert(g.bytes.end(), frame.begin(), frame.end());

    Pending& entry = pending.emplace_back();
    entry.put = i;
    entry.engine = &engine;
    entry.segment_id = lane.segment_id;
    std::copy(put.cid.begin(), put.cid.end(), entry.key.begin());
    entry.pair = shapes.of(put, last_hash);
    entry.block_size = put.data.size();
    entry.offset = offset;
    entry.compressed_len = static_cast<std::uint32_t>(n);
    g.entries.push_back(pending.size() - 1);
    if (g.bytes.size() >= kLaneWriteBytes) write_gathered(engine, lane_index, g);
  };

  // The puts are placed, in order, by part 0 of the preparing threads as soon as each run is
  // prepared: placing the first runs' puts overlaps preparing the later ones. A run not begun
  // by its own part when part 0 reaches it is prepared by part 0 itself (run_parts may run
  // parts one after another on one thread), so part 0 never waits for a part that has not
  // begun.
  enum RunState : int { kNotBegun, kPreparing, kPrepared, kThrew };
  const std::vector<std::size_t> runs = prepare_runs(puts, threads_wanted);
  std::vector<std::atomic<int>> run_states(threads_wanted);
  auto claim = [&](std::size_t r) {
    int expected = kNotBegun;
    return run_states[r].compare_exchange_strong(expected, kPreparing);
  };
  auto prepare_run = [&](std::size_t r) {
    struct Ended {
      std::atomic<int>& state;
      bool prepared = false;
      ~Ended() {
        state.store(prepared ? kPrepared : kThrew);
        state.notify_all();
      }
    } ended{run_states[r]};
    prepare_range(r, runs[r], runs[r + 1]);
    ended.prepared = true;
  };
  core::run_parts(threads_wanted, [&](std::size_t t) {
    if (t != 0) {
      if (claim(t)) prepare_run(t);
      return;
    }
    for (std::size_t r = 0; r < threads_wanted; ++r) {
      if (claim(r)) prepare_run(r);
      int state = run_states[r].load();
      if (state == kPreparing) detail::run_step("put awaits run", r);
      for (; state == kPreparing; state = run_states[r].load()) run_states[r].wait(state);
      // A run whose preparing threw is not placed, nor anything after it: run_parts throws.
      if (state == kThrew) return;
      for (std::size_t i = runs[r]; i < runs[r + 1]; ++i) place(i);
    }
  });
  for (auto& [key, g] : gathered) write_gathered(*key.first, key.second, g);
  encode_records(pending, shapes);
}

void CustodyStore::commit_puts(AppendedPuts::State& state, const std::function<bool()>& ready) {
  std::vector<StoreResult<void>>& results = state.results;
  const std::map<SegmentKey, ZivureravError>& unsynced = state.unsynced;
  // The records of each workspace committed together.
  std::map<WorkspaceEngine*, std::vector<Pending*>> by_engine;
  for (Pending& p : state.pending) {
    if (!p.failed) by_engine[p.engine].push_back(&p);
  }
  for (auto& [engine, group] : by_engine) {
    std::vector<EncodedRecord> records;
    records.reserve(group.size());
    for (Pending* p : group) records.push_back({p->key, p->value});
    auto committed = engine->index().meta_put_encoded(records, ready);
    if (committed && !*committed) {
      // A sync failed: only the entries of the segments that reached the disk are recorded.
      std::vector<EncodedRecord> kept;
      std::vector<Pending*> kept_puts;
      for (std::size_t k = 0; k < group.size(); ++k) {
        Pending* p = group[k];
        if (auto bad = unsynced.find({p->engine, p->segment_id}); bad != unsynced.end()) {
          results[p->put] = std::unexpected(bad->second);
        } else {
          kept.push_back(records[k]);
          kept_puts.push_back(p);
        }
      }
      group = std::move(kept_puts);
      committed = kept.empty() ? StoreResult<bool>(true) : engine->index().meta_put_encoded(kept, {});
    }
    if (!committed) {
      for (Pending* p : group) results[p->put] = std::unexpected(committed.error());
    }
    detail::step("put committed");
  }
}

}  // namespace zinq::zivurerav
