#include <zinq/storage/page_writer.hpp>

#include <optional>
#include <utility>
#include <vector>

#include <zinq/core/error/storage_error.hpp>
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

}  // namespace

asio::awaitable<PageResult<void>> PageWriter::write_quad(StorageContext& context,
                                                         EncodedQuad quad) {
  const blockstore::TermId subject = quad.subject;
  if (!last_ || (*last_)->first != subject) last_ = buffer_.try_emplace(subject).first;
  auto& list = (*last_)->second;
  list.push_back(std::move(quad));
  ++buffered_;
  if (list.size() >= limits_.subject_quads) {
    const std::uint64_t n = list.size();
    std::vector<EncodedQuad> quads = std::move(list);
    buffer_.erase(*last_);
    last_.reset();
    buffered_ -= n;
    auto written = co_await write_subject_page(context, subject, std::move(quads), indexer_);
    if (!written) co_return failed(context, std::move(written.error()));
  } else if (buffered_ >= limits_.buffer_quads) {
    auto flushed = co_await flush(context);
    if (!flushed) co_return flushed;
  }
  ++writes_since_checkpoint_;
  if (writes_since_checkpoint_ < limits_.checkpoint_every) co_return PageResult<void>{};
  if (!buffer_.empty()) {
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
  SubjectBatch batch = std::exchange(buffer_, {});
  last_.reset();
  buffered_ = 0;
  auto done = co_await update_pages_for_batch(context, std::move(batch), indexer_);
  if (!done) co_return failed(context, std::move(done.error()));
  co_return PageResult<void>{};
}

asio::awaitable<PageResult<void>> PageWriter::finish(StorageContext& context) && {
  co_return co_await flush(context);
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
