// Access paths for a pattern whose subject has no id: the subjects the term indexes narrow it
// to, or else a scan of every block.
#include <zinq/executor/execute.hpp>

#include <algorithm>
#include <array>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <zinq/blockstore/quad_block.hpp>
#include <zinq/core/behind_job.hpp>
#include <zinq/core/error/query_error_kind.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/core/run_parts.hpp>

#include "execute/candidates_internal.hpp"
#include "execute/pages_internal.hpp"
#include "execute/quad_matcher.hpp"

namespace zinq::executor {

using blockstore::Cid;

const storage::PostingIds* index_subjects(const storage::RhiIndex& index, const TermId& key,
                                          bool maintained) {
  static const storage::PostingIds kNone;
  if (index.lazy()) {
    // Only what memory holds or load_index_lists read: a key neither covers may have a list.
    if (index.awaits_merge(key)) return nullptr;
    if (const storage::PostingList* list = index.get_posting_list(key)) return &list->ids;
    return maintained && index.stored_list_absent(key) ? &kNone : nullptr;
  }
  if (index.postings().empty()) return nullptr;
  if (index.awaits_merge(key)) return nullptr;
  const storage::PostingList* list = index.get_posting_list(key);
  if (list == nullptr) return maintained ? &kNone : nullptr;
  return &list->ids;
}

void IndexListKeys::add(const std::optional<TermId>& predicate, const std::optional<TermId>& object) {
  if (predicate && object) {
    predicate_objects.emplace_back(*predicate, *object);
  } else if (predicate) {
    predicates.push_back(*predicate);
  } else if (object) {
    objects.push_back(*object);
  }
}

namespace {

void sort_unique(std::vector<TermId>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

}  // namespace

asio::awaitable<ExecResult<void>> load_index_lists(const storage::StorageContext& storage,
                                                   IndexListKeys& keys) {
  if (!storage.po_index.lazy() && !storage.predicate_index.lazy() && !storage.object_index.lazy()) {
    keys = IndexListKeys{};
    co_return ExecResult<void>{};
  }
  std::vector<TermId> pairs;
  if (storage.po_index.lazy()) {
    pairs.reserve(keys.predicate_objects.size());
    for (const auto& [p, o] : keys.predicate_objects) pairs.push_back(blockstore::pair_id128(p, o));
    sort_unique(pairs);
    auto loaded = co_await storage.po_index.load_stored_lists(pairs);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  }
  // A pair the pair index cannot answer falls back to its predicate's and object's lists.
  for (const auto& [p, o] : keys.predicate_objects) {
    if (index_subjects(storage.po_index, blockstore::pair_id128(p, o), storage.profile.po_index) != nullptr) {
      continue;
    }
    keys.predicates.push_back(p);
    keys.objects.push_back(o);
  }
  if (storage.predicate_index.lazy() && !keys.predicates.empty()) {
    sort_unique(keys.predicates);
    auto loaded = co_await storage.predicate_index.load_stored_lists(keys.predicates);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  }
  if (storage.object_index.lazy() && !keys.objects.empty()) {
    sort_unique(keys.objects);
    auto loaded = co_await storage.object_index.load_stored_lists(keys.objects);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  }
  keys = IndexListKeys{};
  co_return ExecResult<void>{};
}

asio::awaitable<ExecResult<void>> load_planning_lists(
    const storage::StorageContext& storage, const std::vector<const algebra::TriplePattern*>& patterns) {
  if (!storage.po_index.lazy() && !storage.object_index.lazy() && !storage.predicate_index.lazy()) {
    co_return ExecResult<void>{};
  }
  const Solution none;
  std::vector<TermId> pairs;
  std::vector<TermId> predicates;
  std::vector<TermId> objects;
  for (const algebra::TriplePattern* pattern : patterns) {
    const bool open_predicate = std::holds_alternative<algebra::PatternVariable>(pattern->predicate);
    const auto predicate = open_predicate ? std::nullopt : pattern_term_id(pattern->predicate, none);
    if (predicate) predicates.push_back(*predicate);
    if (std::holds_alternative<algebra::PatternVariable>(pattern->object)) continue;
    const auto object = pattern_term_id(pattern->object, none);
    if (!object) continue;
    if (open_predicate) {
      objects.push_back(*object);
    } else if (predicate) {
      pairs.push_back(blockstore::pair_id128(*predicate, *object));
    }
  }
  if (storage.po_index.lazy() && !pairs.empty()) {
    sort_unique(pairs);
    auto loaded = co_await storage.po_index.load_stored_lists(pairs);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  }
  if (storage.predicate_index.lazy() && !predicates.empty()) {
    sort_unique(predicates);
    auto loaded = co_await storage.predicate_index.load_stored_lists(predicates);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  }
  if (storage.object_index.lazy() && !objects.empty()) {
    sort_unique(objects);
    auto loaded = co_await storage.object_index.load_stored_lists(objects);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  }
  co_return ExecResult<void>{};
}

namespace {

// The list `candidate_subjects` copies: the pair index's, else the shorter of the predicate
// and object indexes' (the predicate's on a tie), else whichever answers.
const storage::PostingIds* candidate_ids(const algebra::TriplePattern& pattern,
                                         const Solution& solution,
                                         const storage::StorageContext& storage) {
  const auto p = pattern_term_id(pattern.predicate, solution);
  const auto o = pattern_term_id(pattern.object, solution);
  if (p && o) {
    if (const auto* pair = index_subjects(storage.po_index, blockstore::pair_id128(*p, *o),
                                          storage.profile.po_index)) {
      return pair;
    }
  }
  const storage::PostingIds* by_predicate =
      p ? index_subjects(storage.predicate_index, *p, storage.profile.predicate_index) : nullptr;
  const storage::PostingIds* by_object =
      o ? index_subjects(storage.object_index, *o, storage.profile.object_index) : nullptr;
  if (by_predicate != nullptr && by_object != nullptr) {
    return by_object->size() < by_predicate->size() ? by_object : by_predicate;
  }
  return by_predicate != nullptr ? by_predicate : by_object;
}

// Matching candidate pages side by side: runs of this many candidates, cut into parts of at
// least kPagesPerPart pages (fewer candidates than two parts are matched on the calling thread
// alone), at most kMatchParts at once. A run's matches are held until it is handed on, and the
// next run is matched meanwhile, so two runs bound what is held beyond one page.
constexpr std::size_t kParallelRun = 4096;
constexpr std::size_t kPagesPerPart = 512;
constexpr std::size_t kMatchParts = 4;
constexpr std::size_t kNoPage = static_cast<std::size_t>(-1);
// Candidates whose pages and subjects a part looks up before matching any of them.
constexpr std::size_t kLookAhead = 8;

// One part's matches: its solutions, how many there are after each of its candidates (kNoPage
// for a candidate without a page, which the drain never saw either), and the failure that
// stopped it.
struct PartMatches {
  SolutionList solutions;
  std::vector<std::size_t> page_ends;
  std::optional<core::SystemError> failure;

  void clear() {
    solutions.clear();
    page_ends.clear();
    failure.reset();
  }
};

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
  const storage::PostingIds* ids = candidate_ids(pattern, solution, storage);
  if (ids == nullptr) return std::nullopt;
  return std::vector<TermId>(ids->begin(), ids->end());
}

std::optional<std::size_t> candidate_subject_count(const algebra::TriplePattern& pattern,
                                                   const Solution& solution,
                                                   const storage::StorageContext& storage) {
  const storage::PostingIds* ids = candidate_ids(pattern, solution, storage);
  if (ids == nullptr) return std::nullopt;
  return ids->size();
}

asio::awaitable<ExecResult<std::size_t>> prefetch_candidate_pages(
    const algebra::TriplePattern& pattern, const Solution& solution,
    const storage::StorageContext& storage, SubjectQuadMap& pages, PageCaching caching) {
  auto candidates = candidate_subjects(pattern, solution, storage);
  if (!candidates) co_return std::size_t{0};
  std::vector<TermId> unloaded;
  for (const TermId& id : *candidates) {
    if (!pages.contains(id)) unloaded.push_back(id);
  }
  co_return co_await load_subject_pages(unloaded, storage, pages, caching);
}

asio::awaitable<ExecResult<void>> evaluate_pattern_over_candidates(
    const algebra::TriplePattern& pattern, const Solution& solution,
    const ExecutionContext& context, const SubjectQuadMap& pages, SolutionList& out) {
  static const BatchDrain kKeep = [](SolutionList&) { return ExecResult<void>{}; };
  co_return co_await evaluate_pattern_over_candidates_drained(pattern, solution, context, pages,
                                                              out, kKeep);
}

asio::awaitable<ExecResult<void>> evaluate_pattern_over_candidates_drained(
    const algebra::TriplePattern& pattern, const Solution& solution,
    const ExecutionContext& context, const SubjectQuadMap& pages, SolutionList& out,
    const BatchDrain& drain) {
  // The caller has read the lists of a lazily opened index for these inputs (load_index_lists).
  auto candidates = candidate_subjects(pattern, solution, context.storage);
  if (!candidates) {
    co_return co_await scan_all_blocks_with(
        pattern, solution, context, [&](Solution&& match) -> ExecResult<bool> {
          out.push_back(std::move(match));
          auto drained = drain(out);
          if (!drained) return std::unexpected(std::move(drained.error()));
          return true;
        });
  }
  if (candidates->size() < 2 * kPagesPerPart) {
    const QuadMatcher matcher(pattern, solution);
    for (const TermId& id : *candidates) {
      auto page = pages.find(id);
      if (page == pages.end()) continue;
      auto matched = match_page_quads(matcher, pattern, page->second, context, out);
      if (!matched) co_return matched;
      auto drained = drain(out);
      if (!drained) co_return drained;
    }
    co_return ExecResult<void>{};
  }
  // Many candidates: a run of them is matched in parts side by side, each part into its own
  // list, and the lists are then handed on in the candidates' order, page by page, so that the
  // drain sees the batches (and a failure) it would see had the pages been matched one after
  // another. While a run is handed on, the next one is matched on threads of their own.
  // Matching only reads the pages, the dictionary and the prepared pattern, which the drain
  // leaves as they are (an update's sink holds its new terms beside the dictionary until the
  // evaluation ends).
  // Checking the stored ids of the bindings costs the worker threads little, which spares the
  // drain the same work on the calling thread (see ExecutionContext::check_stored_ids).
  const QuadMatcher matcher(pattern, solution, context.check_stored_ids);
  const std::size_t n = candidates->size();
  const storage::Dictionary& dictionary = context.storage.dictionary();
  auto match_run = [&](std::size_t begin, std::vector<PartMatches>& parts) {
    const std::size_t end = std::min(n, begin + kParallelRun);
    const std::size_t count = std::clamp<std::size_t>((end - begin) / kPagesPerPart, 1, kMatchParts);
    core::run_parts(count, [&](std::size_t t) {
      PartMatches& part = parts[t];
      part.clear();
      const std::size_t first = begin + (end - begin) * t / count;
      const std::size_t last = begin + (end - begin) * (t + 1) / count;
      // A few candidates at a time: their pages are found, then the subjects of those with a
      // quad to bind are looked up in the dictionary, then the pages are matched. The look-ups
      // of one step do not wait on each other, so their memory reads overlap.
      std::array<const std::vector<blockstore::EncodedQuad>*, kLookAhead> batch{};
      std::array<SubjectLookup, kLookAhead> subjects{};
      for (std::size_t i = first; i < last; i += kLookAhead) {
        const std::size_t size = std::min(kLookAhead, last - i);
        for (std::size_t j = 0; j < size; ++j) {
          auto page = pages.find((*candidates)[i + j]);
          batch[j] = page == pages.end() ? nullptr : &page->second;
        }
        if (matcher.decodes_subject()) {
          for (std::size_t j = 0; j < size; ++j) {
            if (batch[j] == nullptr) continue;
            const bool binds = std::any_of(batch[j]->begin(), batch[j]->end(),
                                           [&](const blockstore::EncodedQuad& quad) {
                                             return matcher.check_ids(quad).has_value();
                                           });
            if (binds) subjects[j].fill((*candidates)[i + j], dictionary);
          }
        }
        for (std::size_t j = 0; j < size; ++j) {
          if (batch[j] == nullptr) {
            part.page_ends.push_back(kNoPage);
            continue;
          }
          auto matched =
              match_page_quads(matcher, pattern, *batch[j], context, part.solutions, &subjects[j]);
          if (!matched) {
            part.failure = std::move(matched.error());
            return;
          }
          part.page_ends.push_back(part.solutions.size());
        }
      }
    });
    return count;
  };
  std::array<std::vector<PartMatches>, 2> runs{std::vector<PartMatches>(kMatchParts),
                                               std::vector<PartMatches>(kMatchParts)};
  std::size_t count = match_run(0, runs[0]);
  for (std::size_t begin = 0, r = 0; begin < n; begin += kParallelRun, ++r) {
    std::vector<PartMatches>& parts = runs[r % 2];
    std::vector<PartMatches>& next_parts = runs[(r + 1) % 2];
    std::size_t next_count = 0;
    // Waited for before the lists it fills go, also when the drain fails. Without a thread to
    // be had, the next run is matched first, which hands on nothing differently.
    core::BehindJob ahead;
    if (const std::size_t next = begin + kParallelRun; next < n) {
      ahead.start([&, next] { next_count = match_run(next, next_parts); });
    }
    for (std::size_t t = 0; t < count; ++t) {
      PartMatches& part = parts[t];
      std::size_t from = 0;
      for (const std::size_t page_end : part.page_ends) {
        if (page_end == kNoPage) continue;
        for (; from < page_end; ++from) out.push_back(std::move(part.solutions[from]));
        auto drained = drain(out);
        if (!drained) co_return drained;
      }
      if (part.failure) co_return std::unexpected(std::move(*part.failure));
    }
    ahead.wait();
    count = next_count;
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
