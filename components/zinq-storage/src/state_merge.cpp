#include <zinq/storage/state_merge.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include <zinq/blockstore/quad_block.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/storage/page_table.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::storage {

namespace {

using blockstore::Cid;
using blockstore::EncodedQuad;
using blockstore::TermId;
using Clock = std::chrono::steady_clock;
using QuadSet = std::unordered_set<EncodedQuad, blockstore::EncodedQuadHash>;

template <class T>
using MergeResult = std::expected<T, core::SystemError>;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Pages read while resolving conflicts, by Cid. Subjects packed into one page share its block,
// and the ancestor's pages are mostly such shared pages: each is fetched and parsed once per
// merge. Blocks are immutable, so nothing here can go stale; the cache dies with the merge.
class PageReader {
 public:
  explicit PageReader(const blockstore::BlockStore& client) : client_(client) {}

  // The subject's quads in the page (distinct, in block order); none when the page is absent.
  asio::awaitable<MergeResult<std::vector<EncodedQuad>>> subject_quads(
      const std::optional<Cid>& page, const TermId& subject) {
    if (!page) co_return std::vector<EncodedQuad>{};
    auto block = co_await parsed(*page);
    if (!block) co_return std::unexpected(std::move(block.error()));
    auto view = blockstore::subject_block_entries(**block, subject);
    if (!view) co_return std::vector<EncodedQuad>{};
    co_return blockstore::decode_block_quads(*view);
  }

 private:
  asio::awaitable<MergeResult<const blockstore::ParsedBlock*>> parsed(const Cid& page) {
    if (auto found = pages_.find(page); found != pages_.end()) co_return &found->second;
    auto fetched = co_await client_.get(page);
    if (!fetched) co_return std::unexpected(core::SystemError(std::move(fetched.error())));
    if (!fetched->has_value()) {
      co_return std::unexpected(
          core::StorageError(core::StorageError::BlockNotFound{blockstore::cid_hex(page)}));
    }
    auto block = blockstore::parse_block(std::move(**fetched));
    if (!block) {
      co_return std::unexpected(core::StorageError(core::StorageError::Page{
          "block decode during merge conflict resolution: " + block.error().to_string()}));
    }
    co_return &pages_.emplace(page, std::move(*block)).first->second;
  }

  const blockstore::BlockStore& client_;
  std::unordered_map<Cid, blockstore::ParsedBlock, blockstore::CidHash> pages_;
};

// The subject's quads after a three-way merge: those both sides hold and those one side added
// since the ancestor. Ours' kept quads first, then theirs' new ones, each in block order.
std::vector<EncodedQuad> merge_subject_quads(std::vector<EncodedQuad> ours,
                                             const std::vector<EncodedQuad>& theirs,
                                             const std::vector<EncodedQuad>& base) {
  const QuadSet base_set(base.begin(), base.end());
  const QuadSet theirs_set(theirs.begin(), theirs.end());
  const QuadSet ours_set(ours.begin(), ours.end());
  std::erase_if(ours, [&](const EncodedQuad& quad) {
    return base_set.contains(quad) && !theirs_set.contains(quad);
  });
  for (const EncodedQuad& quad : theirs) {
    if (!ours_set.contains(quad) && !base_set.contains(quad)) ours.push_back(quad);
  }
  return ours;
}

// Gives one subject both sides changed a new page of its merged quads.
asio::awaitable<MergeResult<void>> resolve_conflict(StorageContext& context,
                                                    const StorageContext& other,
                                                    const StorageContext& base, PageReader& pages,
                                                    const TermId& subject) {
  auto ours_page = co_await context.page_table.get(subject);
  if (!ours_page) co_return std::unexpected(std::move(ours_page.error()));
  auto theirs_page = co_await other.page_table.get(subject);
  if (!theirs_page) co_return std::unexpected(std::move(theirs_page.error()));
  auto base_page = co_await base.page_table.get(subject);
  if (!base_page) co_return std::unexpected(std::move(base_page.error()));

  auto ours = co_await pages.subject_quads(*ours_page, subject);
  if (!ours) co_return std::unexpected(std::move(ours.error()));
  auto theirs = co_await pages.subject_quads(*theirs_page, subject);
  if (!theirs) co_return std::unexpected(std::move(theirs.error()));
  auto ancestor = co_await pages.subject_quads(*base_page, subject);
  if (!ancestor) co_return std::unexpected(std::move(ancestor.error()));

  const std::vector<EncodedQuad> merged =
      merge_subject_quads(std::move(*ours), *theirs, *ancestor);
  // Also when nothing is left: the entry then names a page without the subject's quads.
  auto stored = co_await store_page_block(merged, context.custody_client());
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  auto inserted = co_await context.page_table.insert(subject, *stored);
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  context.changed_blocks.push_back(*stored);
  co_return MergeResult<void>{};
}

// Adds the other dictionary's entries whose ids this one lacks; an id both hold keeps ours.
void unite_dictionaries(StorageContext& context, const Dictionary& theirs) {
  // A dictionary shared with the other state (both forked from one load) is not copied.
  if (&context.dictionary() == &theirs) return;
  Dictionary* ours = nullptr;
  theirs.for_each_iri([&](const blockstore::TermId& id, const iri::Iri& iri) {
    if (context.dictionary().get_iri(id) != nullptr) return;
    if (ours == nullptr) ours = &context.mutable_dictionary();
    ours->insert(id, iri);
  });
  theirs.for_each_triple_term([&](const blockstore::TermId& id, const blockstore::TripleIds& triple) {
    if (context.dictionary().get_triple_term(id)) return;
    if (ours == nullptr) ours = &context.mutable_dictionary();
    ours->insert_triple_term(triple.subject, triple.predicate, triple.object);
  });
}

}  // namespace

asio::awaitable<std::expected<void, core::SystemError>> context_merge_state_from(
    StorageContext& context, const StorageContext& other, const StorageContext& base) {
  const auto start = Clock::now();
  // Copies the root node only: what the merge changes below it is copied on write.
  hamt::Hamt snapshot = context.page_table;
  const std::uint64_t clone_ms = ms_since(start);

  const auto hamt_start = Clock::now();
  // A subject one side dropped and the other changed is merged quad by quad too, so that
  // what the dropping side deleted stays deleted.
  auto conflicts = co_await context.page_table.merge_from(
      other.page_table, base.page_table, hamt::Hamt::RemovedAndChanged::Conflict);
  if (!conflicts) {
    context.page_table = std::move(snapshot);
    co_return std::unexpected(std::move(conflicts.error()));
  }
  const std::uint64_t hamt_ms = ms_since(hamt_start);

  const auto resolve_start = Clock::now();
  PageReader pages(context.custody_client());
  for (const TermId& subject : *conflicts) {
    auto resolved = co_await resolve_conflict(context, other, base, pages, subject);
    if (!resolved) {
      context.page_table = std::move(snapshot);
      co_return std::unexpected(std::move(resolved.error()));
    }
  }
  const std::uint64_t resolve_ms = ms_since(resolve_start);
  // Subjects whose page changed would otherwise read their old quads until the merge commit.
  (void)context.page_cache_clear();

  const auto index_start = Clock::now();
  unite_dictionaries(context, other.dictionary());
  // A named array, not a braced temporary: the loop awaits, and temporaries bound to a
  // range-for inside a coroutine have been mishandled by g++ 12.
  const std::array<std::tuple<RhiIndex*, const RhiIndex*, const RhiIndex*>, 4> indexes{{
      {&context.predicate_index, &other.predicate_index, &base.predicate_index},
      {&context.object_index, &other.object_index, &base.object_index},
      {&context.graph_manifest, &other.graph_manifest, &base.graph_manifest},
      {&context.po_index, &other.po_index, &base.po_index},
  }};
  for (const auto& [ours, theirs, ancestor] : indexes) {
    auto merged = co_await ours->merge_hamt_from(*theirs, *ancestor);
    if (!merged) co_return std::unexpected(std::move(merged.error()));
  }

  ZINQ_INFO("zinq_storage", "context::merge_state_from",
            telemetry::field("total_merge_ms", ms_since(start)),
            telemetry::field("hamt_clone_ms", clone_ms), telemetry::field("hamt_merge_ms", hamt_ms),
            telemetry::field("conflict_resolve_ms", resolve_ms),
            telemetry::field("index_merge_ms", ms_since(index_start)),
            telemetry::field("conflicts", static_cast<std::uint64_t>(conflicts->size())));
  co_return std::expected<void, core::SystemError>{};
}

}  // namespace zinq::storage
