// Access paths for a pattern whose subject has no id: the subjects the term indexes narrow it
// to, or else a scan of every block.
#include <zinq/executor/execute.hpp>


#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <zinq/blockstore/quad_block.hpp>
#include <zinq/core/error/query_error_kind.hpp>
#include <zinq/core/error/storage_error.hpp>

#include "execute/pages_internal.hpp"
#include "execute/quad_matcher.hpp"

namespace zinq::executor {

using blockstore::Cid;

namespace {

// The key's subjects when the index knows them completely; none when the index does not hold
// the key in memory (a lazily opened index, or a list with ids added before it was read). An
// index that is not lazy holds every stored list, so a key it lacks has no subject when the
// branch's profile keeps the index up to date (`maintained`): without that answer a pattern over
// an absent predicate or object would scan every block.
const storage::PostingIds* index_subjects(const storage::RhiIndex& index, const TermId& key,
                                          bool maintained) {
  static const storage::PostingIds kNone;
  if (index.postings().empty()) return nullptr;
  if (index.awaits_merge(key)) return nullptr;
  const storage::PostingList* list = index.get_posting_list(key);
  if (list == nullptr) return index.lazy() || !maintained ? nullptr : &kNone;
  return &list->ids;
}

}  // namespace

core::SystemError cancelled_error() { return core::QueryErrorKind(core::QueryErrorKind::Cancelled{}); }

asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<ExecResult<void>> CancellationCheckpoint::pause() const {
  if (token_.is_cancelled()) co_return std::unexpected(cancelled_error());
  co_await yield_once();
  co_return ExecResult<void>{};
}

std::optional<std::vector<TermId>> candidate_subjects(const algebra::TriplePattern& pattern,
                                                      const Solution& solution,
                                                      const storage::StorageContext& storage) {
  const auto p = pattern_term_id(pattern.predicate, solution);
  const auto o = pattern_term_id(pattern.object, solution);
  auto as_list = [](const storage::PostingIds& ids) {
    return std::optional<std::vector<TermId>>(std::vector<TermId>(ids.begin(), ids.end()));
  };
  if (p && o) {
    if (const auto* pair = index_subjects(storage.po_index, blockstore::pair_id128(*p, *o),
                                          storage.profile.po_index)) {
      return as_list(*pair);
    }
  }
  const storage::PostingIds* by_predicate =
      p ? index_subjects(storage.predicate_index, *p, storage.profile.predicate_index) : nullptr;
  const storage::PostingIds* by_object =
      o ? index_subjects(storage.object_index, *o, storage.profile.object_index) : nullptr;
  if (by_predicate != nullptr && by_object != nullptr) {
    return as_list(by_object->size() < by_predicate->size() ? *by_object : *by_predicate);
  }
  if (by_predicate != nullptr) return as_list(*by_predicate);
  if (by_object != nullptr) return as_list(*by_object);
  return std::nullopt;
}

asio::awaitable<ExecResult<std::size_t>> prefetch_candidate_pages(
    const algebra::TriplePattern& pattern, const Solution& solution,
    const storage::StorageContext& storage, SubjectQuadMap& pages) {
  auto candidates = candidate_subjects(pattern, solution, storage);
  if (!candidates) co_return std::size_t{0};
  std::vector<TermId> unloaded;
  for (const TermId& id : *candidates) {
    if (!pages.contains(id)) unloaded.push_back(id);
  }
  co_return co_await load_subject_pages(unloaded, storage, pages);
}

asio::awaitable<ExecResult<void>> evaluate_pattern_over_candidates(
    const algebra::TriplePattern& pattern, const Solution& solution,
    const ExecutionContext& context, const SubjectQuadMap& pages, SolutionList& out) {
  auto candidates = candidate_subjects(pattern, solution, context.storage);
  if (!candidates) co_return co_await scan_all_blocks(pattern, solution, context, out);
  for (const TermId& id : *candidates) {
    auto matched = match_subject_quads(pattern, id, solution, context, pages, out);
    if (!matched) co_return matched;
  }
  co_return ExecResult<void>{};
}

asio::awaitable<ExecResult<void>> scan_all_blocks(const algebra::TriplePattern& pattern,
                                                  const Solution& solution,
                                                  const ExecutionContext& context,
                                                  SolutionList& out,
                                                  std::optional<std::size_t> limit) {
  if (limit && out.size() >= *limit) co_return ExecResult<void>{};
  co_return co_await scan_all_blocks_with(
      pattern, solution, context, [&](Solution&& match) -> ExecResult<bool> {
        out.push_back(std::move(match));
        return !(limit && out.size() >= *limit);
      });
}

asio::awaitable<ExecResult<void>> scan_all_blocks_with(const algebra::TriplePattern& pattern,
                                                       const Solution& solution,
                                                       const ExecutionContext& context,
                                                       const ScanSink& sink) {
  auto pages = co_await current_pages(context);
  if (!pages) co_return std::unexpected(std::move(pages.error()));
  const storage::Dictionary& dictionary = context.storage.dictionary();
  const blockstore::BlockStore& store = context.storage.custody_client();
  CancellationCheckpoint checkpoint(context.cancel);
  const QuadMatcher matcher(pattern, solution);
  for (const Cid& cid : pages->blocks) {
    auto parsed = co_await fetch_parsed_block(store, cid);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    if (context.stats != nullptr) ++context.stats->blocks_fetched;
    blockstore::BlockQuadIter iter(*parsed);
    while (auto quad = iter.next()) {
      if (!pages->is_current(quad->subject, cid)) continue;
      if (!graph_visible(pattern, *quad, context.dataset)) continue;
      auto matched = matcher.match(*quad, dictionary);
      if (!matched) co_return std::unexpected(std::move(matched.error()));
      if (*matched) {
        auto more = sink(std::move(**matched));
        if (!more) co_return std::unexpected(std::move(more.error()));
        if (!*more) co_return ExecResult<void>{};
      }
      if (context.stats != nullptr) ++context.stats->scanned_quads;
      if (checkpoint.step()) {
        auto resumed = co_await checkpoint.pause();
        if (!resumed) co_return resumed;
      }
    }
    if (iter.faulted()) {
      co_return std::unexpected(core::SystemError(core::StorageError::Page{
          "block decode error: malformed records in block " + blockstore::cid_hex(cid)}));
    }
  }
  co_return ExecResult<void>{};
}

}  // namespace zinq::executor
