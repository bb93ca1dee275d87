// PageWriter: the bulk writer of a large load. It buffers quads by subject and writes them to
// pages in batches, so that a subject's page is rewritten once for many of its quads; a subject
// that reaches a page's worth of buffered quads is written at once, a full buffer is written
// whole, and every `checkpoint_every` writes the buffer is written and the context checkpointed
// (committed, and its term indexes reopened from the commit so their posting lists leave
// memory). Memory is thus bounded by the three limits.
//
// The writer borrows the context for each call. Any error leaves the context half-written
// (pages, page-table and index entries already applied stay); the writer then poisons the
// context, which refuses every later commit, and its owner discards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/cid.hpp>
#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/storage/page_table.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::storage {

struct PageWriterLimits {
  // Buffered quads of one subject at which its page is written at once.
  std::uint64_t subject_quads = kPageMaxQuads;
  // Buffered quads at which the whole buffer is written.
  std::uint64_t buffer_quads = 2'000'000;
  // Writes after which the buffer is written and the context checkpointed.
  std::uint64_t checkpoint_every = 500'000;
};

class PageWriter {
 public:
  explicit PageWriter(PageWriterLimits limits = {}) : limits_(limits) {}
  // A writer whose quads are indexed by `indexer` instead of the context's indexes.
  PageWriter(PageWriterLimits limits, QuadIndexer* indexer) : limits_(limits), indexer_(indexer) {}

  [[nodiscard]] asio::awaitable<PageResult<void>> write_quad(StorageContext& context,
                                                            blockstore::EncodedQuad quad);
  // Writes the whole buffer to pages.
  [[nodiscard]] asio::awaitable<PageResult<void>> flush(StorageContext& context);
  // Writes what is buffered; no checkpoint (the caller commits in its own way).
  [[nodiscard]] asio::awaitable<PageResult<void>> finish(StorageContext& context) &&;

  [[nodiscard]] std::uint64_t buffered() const noexcept { return buffered_; }
  [[nodiscard]] std::uint64_t writes_since_checkpoint() const noexcept {
    return writes_since_checkpoint_;
  }
  // Subjects with quads in the buffer.
  [[nodiscard]] std::size_t buffered_subjects() const noexcept { return live_subjects_; }

  // Has a thread of its own make the buffer's memory a little ahead of the writes that fill
  // it, so that the writing thread does not wait for new memory to be cleared and mapped (a
  // large buffer's first filling). Without a thread, or for a buffer that the memory kept
  // ahead would hold, nothing changes.
  void make_memory_ahead();

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Consecutive writes of one subject: quads_[begin, begin + count); `next` is the subject's
  // following run. A run whose quads were written out has count 0.
  struct Run {
    std::size_t begin;
    std::size_t count;
    std::size_t subject;
    std::size_t next;
  };
  struct Subject {
    blockstore::TermId id;
    std::uint64_t quads;  // buffered; 0 once written out
    std::size_t first_run;
    std::size_t last_run;
  };

  using Chunk = std::unique_ptr<blockstore::EncodedQuad[]>;
  static constexpr std::size_t kChunk = 4096;
  // Makes chunks on a thread of its own, a few ahead of those taken (page_writer.cpp).
  class ChunkMaker;
  // A new chunk: one the maker made ahead when there is one, else one made here.
  static Chunk new_chunk(ChunkMaker* maker);

  // Quads in write order, in chunks that stay where they are once allocated: the buffer grows
  // without moving what it holds. Dropped quads are left as they are (moved from).
  class QuadLog {
   public:
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    blockstore::EncodedQuad& operator[](std::size_t i) { return chunks_[i / kChunk][i % kChunk]; }
    void push_back(blockstore::EncodedQuad&& quad) {
      if (size_ == chunks_.size() * kChunk) chunks_.push_back(new_chunk(maker_.get()));
      (*this)[size_++] = std::move(quad);
    }
    // Keeps the first n quads; the chunks stay for the quads to come.
    void truncate(std::size_t n) noexcept { size_ = n; }

    // Where new chunks come from: none, or a maker shared with the logs that replace this one.
    std::shared_ptr<ChunkMaker> maker_;

   private:
    std::vector<Chunk> chunks_;
    std::size_t size_ = 0;
  };

  // The subject's position in subjects_, added when new.
  std::size_t find_or_add_subject(const blockstore::TermId& id);
  // Moves the subject's buffered quads out, in write order, and drops its runs.
  std::vector<blockstore::EncodedQuad> take_subject(std::size_t subject);
  // Drops the quads of written-out runs from quads_ when they outweigh the buffered ones.
  void compact_if_sparse();
  void clear_buffer();

  PageWriterLimits limits_;
  QuadIndexer* indexer_ = nullptr;
  // The buffer: quads in write order, cut into runs of one subject each, and the subjects with
  // an open-addressing index over them (positions plus one; 0 is empty). A document's quads
  // come subject by subject, so a write mostly extends the last run without any look-up, and
  // the buffer costs no allocation per subject until it is written.
  QuadLog quads_;
  std::vector<Run> runs_;
  std::vector<Subject> subjects_;
  std::vector<std::uint32_t> subject_slots_;
  // The subject of runs_.back(), while it is still buffered.
  std::size_t last_ = kNone;
  std::size_t live_subjects_ = 0;
  std::uint64_t written_out_ = 0;  // quads in quads_ of runs already written out
  std::uint64_t buffered_ = 0;
  std::uint64_t writes_since_checkpoint_ = 0;
};

// Commits the context and reopens its term indexes from the commit: the graph manifest with all
// its lists (it must stay complete: readers list a graph's subjects from it without loading),
// the other three lazily. Returns the commit's Cid.
[[nodiscard]] asio::awaitable<std::expected<blockstore::Cid, core::SystemError>> checkpoint(
    StorageContext& context, std::string_view message);

}  // namespace zinq::storage
