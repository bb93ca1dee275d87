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

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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
  [[nodiscard]] const SubjectBatch& buffer() const noexcept { return buffer_; }

 private:
  PageWriterLimits limits_;
  QuadIndexer* indexer_ = nullptr;
  SubjectBatch buffer_;
  // The buffer entry of the last subject written: a document's quads come subject by subject,
  // and the next quad most often finds its list here without a look-up. Valid while set.
  std::optional<SubjectBatch::iterator> last_;
  std::uint64_t buffered_ = 0;
  std::uint64_t writes_since_checkpoint_ = 0;
};

// Commits the context and reopens its term indexes from the commit: the graph manifest with all
// its lists (it must stay complete: readers list a graph's subjects from it without loading),
// the other three lazily. Returns the commit's Cid.
[[nodiscard]] asio::awaitable<std::expected<blockstore::Cid, core::SystemError>> checkpoint(
    StorageContext& context, std::string_view message);

}  // namespace zinq::storage
