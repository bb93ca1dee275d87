/*
 * Adds quads to the stored pages and to the indexes. A batch is split by page-table look-up:
 * subjects that already have a page are grouped by it and rewritten through update_page_group, and
 * the rest are packed several to a page. Stored blocks are not edited in place: new pages are
 * stored first, their ids go on context.changed_blocks, and then the page-table entries are
 * pointed at them. Postings are added along the way, through the given indexer or directly into
 * the context. Errors come back without undoing earlier steps, so a context that saw a failure is
 * half-written.
 */
#include <zinq/storage/page_table.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <zinq/blockstore/quad_block.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/core/joining_thread.hpp>
#include <zinq/core/run_parts.hpp>

#include "batch_indexer.hpp"
#include "page_access.hpp"

namespace zinq::storage {

using blockstore::Cid;
using blockstore::EncodedQuad;
using blockstore::TermId;

namespace detail {

std::vector<EncodedQuad> subject_quads(const blockstore::ParsedBlock& block,
                                       const TermId& subject) {
  // A subject without entries in the block gives an empty vector, so callers can append new quads
  // to the result without a special case.
  auto view = blockstore::subject_block_entries(block, subject);
  if (!view) return {};
  return blockstore::decode_block_quads(*view);
}

asio::awaitable<PageResult<blockstore::ParsedBlock>> fetch_page(const StorageContext& context,
                                                                 const Cid& page) {
  auto fetched = co_await context.custody_client().get(page);
  if (!fetched) co_return std::unexpected("block read: " + fetched.error().to_string());
  // A read that succeeds but brings no block is told apart from a failed read. Both checks must
  // pass before the double dereference below, which takes the bytes out of the optional inside the
  // expected.
  if (!fetched->has_value()) {
    co_return std::unexpected("block not found: " + blockstore::cid_hex(page));
  }
  auto parsed = blockstore::parse_block(std::move(**fetched));
  if (!parsed) co_return std::unexpected("block decode: " + parsed.error().to_string());
  co_return std::move(*parsed);
}

asio::awaitable<PageResult<void>> store_subject_page(StorageContext& context,
                                                      const TermId& subject,
                                                      const std::vector<EncodedQuad>& quads) {
  auto stored = co_await store_page_block(quads, context.custody_client());
  if (!stored) co_return std::unexpected("page write: " + stored.error().to_string());
  // Recorded before the insert, so the stored block is on the list even when the page-table insert
  // then fails.
  context.changed_blocks.push_back(*stored);
  auto inserted = co_await context.page_table.insert(subject, *stored);
  if (!inserted) co_return std::unexpected("hamt insert: " + inserted.error().to_string());
  co_return PageResult<void>{};
}

}  // namespace detail

using detail::fetch_page;
using detail::store_subject_page;
using detail::subject_quads;

namespace {

// Uses the caller's indexer when there is one; with a null indexer the postings go straight into
// the context's indexes.
void index_with(StorageContext& context, QuadIndexer* indexer, const EncodedQuad& quad) {
  if (indexer != nullptr) {
    indexer->index(quad);
  } else {
    index_quad(context, quad);
  }
}

void append(std::vector<EncodedQuad>& to, std::vector<EncodedQuad>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

asio::awaitable<std::expected<Cid, core::SystemError>> store_page_block(
    std::span<const EncodedQuad> quads, const blockstore::BlockStore& client) {
  auto encoded = blockstore::encode_block(quads);
  // The encoding error is wrapped as a storage write error, so callers handle it just like a
  // failed put; store_subject_page then puts "page write: " in front of either.
  if (!encoded) {
    co_return std::unexpected(core::StorageError(
        core::StorageError::Write{"page block: " + encoded.error().to_string()}));
  }
  // A named local lives in the coroutine frame until the put has finished, so the bytes stay valid
  // while this coroutine is suspended.
  const blockstore::Bytes bytes = std::move(*encoded);
  co_return co_await client.put(bytes);
}

void index_quad(StorageContext& context, const EncodedQuad& quad) {
  context.graph_manifest.add_posting(quad.graph, quad.subject);
  // The object's id is computed only if the object index or the predicate-object index is on.
  // Otherwise the empty TermId is a filler that neither of the guarded calls below reads.
  const bool by_object = context.profile.object_index || context.profile.po_index;
  const TermId object = by_object ? blockstore::term_id128(quad.object) : TermId{};
  if (context.profile.predicate_index) context.predicate_index.add_posting(quad.predicate, quad.subject);
  if (context.profile.object_index) context.object_index.add_posting(object, quad.subject);
  if (context.profile.po_index) {
    context.po_index.add_posting(blockstore::pair_id128(quad.predicate, object), quad.subject);
  }
}

// Remembers the keys of the last object and predicate, so a run of quads that repeats them skips
// the computation. It holds one entry, so it pays off when equal objects come one after another;
// alternating objects are computed afresh each time.
std::pair<TermId, TermId> QuadKeyMemo::keys(const TermId& predicate,
                                            const blockstore::EncodedObject& object) {
  if (!object_ || *object_ != object) {
    object_key_ = blockstore::term_id128(object);
    object_ = object;
    // The pair key depends on both parts, so a new object must also forget the predicate. For (p1,
    // o1) followed by (p1, o2), the predicate check alone would match and return the pair key of
    // (p1, o1).
    predicate_.reset();
  }
  if (!predicate_ || *predicate_ != predicate) {
    pair_key_ = blockstore::pair_id128(predicate, object_key_);
    predicate_ = predicate;
  }
  return {object_key_, pair_key_};
}

void index_quad(StorageContext& context, const EncodedQuad& quad, QuadKeyMemo& memo) {
  context.graph_manifest.add_posting(quad.graph, quad.subject);
  if (context.profile.predicate_index) context.predicate_index.add_posting(quad.predicate, quad.subject);
  // Leaves before the memo is consulted: its keys serve just these two indexes.
  if (!context.profile.object_index && !context.profile.po_index) return;
  const auto [object, pair] = memo.keys(quad.predicate, quad.object);
  if (context.profile.object_index) context.object_index.add_posting(object, quad.subject);
  if (context.profile.po_index) context.po_index.add_posting(pair, quad.subject);
}

asio::awaitable<PageResult<void>> update_pages_for_batch(StorageContext& context,
                                                         SubjectBatch batch,
                                                         QuadIndexer* indexer) {
  // Grouping by current page means that three subjects sharing one page cost a single fetch and
  // parse. The map has no defined order, so the groups are written in no particular order, and a
  // failure in one leaves the earlier groups written.
  std::unordered_map<Cid, std::vector<SubjectQuads>, blockstore::CidHash> groups;
  std::vector<SubjectQuads> fresh;
  // Every look-up before any write, so a failed look-up leaves no page written.
  for (auto& [subject, quads] : batch) {
    auto page = co_await context.page_table.get(subject);
    if (!page) co_return std::unexpected(page.error().to_string());
    if (page->has_value()) {
      groups[**page].emplace_back(subject, std::move(quads));
    } else {
      fresh.emplace_back(subject, std::move(quads));
    }
  }
  for (auto& [page, group] : groups) {
    auto done = co_await update_page_group(context, page, std::move(group), indexer);
    if (!done) co_return done;
  }
  if (!fresh.empty()) {
    auto done = co_await write_new_pages(context, std::move(fresh), indexer);
    if (!done) co_return done;
  }
  co_return PageResult<void>{};
}

namespace {

// Pages of one batch at which their encoding is shared among threads, and how many.
constexpr std::size_t kParallelPages = 64;
constexpr std::size_t kPageEncoders = 4;

// Indexes the new subjects' quads, packs the subjects into new pages as pack_new_pages does,
// and records their entries once every page is stored.
asio::awaitable<PageResult<void>> write_new_flat_pages(StorageContext& context,
                                                       FlatSubjectBatch& batch,
                                                       const std::vector<std::size_t>& fresh,
                                                       QuadIndexer* indexer) {
  // A subject's second member is the end of its quads in the flat batch, and its beginning is the
  // end of the subject before it. With ends 3, 5 and 9, subject 1 holds quads 3 and 4. The
  // previous subject counts even when it is not in `fresh`, so these take positions in
  // batch.subjects, not in `fresh`.
  auto begin_of = [&](std::size_t i) {
    return i == 0 ? std::size_t{0} : batch.subjects[i - 1].second;
  };
  auto size_of = [&](std::size_t i) { return batch.subjects[i].second - begin_of(i); };
  // A batch indexer takes the quads on a thread of its own while the pages are made, stored
  // and entered here; the pages then copy the quads it reads instead of moving them. It is
  // done with them when this returns, whichever way (the thread is declared after them).
  std::vector<const EncodedQuad*> in_order;
  core::JoiningThread indexing;
  if (auto* whole = dynamic_cast<BatchQuadIndexer*>(indexer)) {
    in_order.reserve(batch.quads.size());
    // Just the new subjects' quads are listed. Those of subjects with a page were moved out of the
    // batch and indexed by update_page_group, so reading them here would give moved-from quads.
    for (std::size_t i : fresh) {
      for (std::size_t q = begin_of(i); q < batch.subjects[i].second; ++q) {
        in_order.push_back(batch.quads[q]);
      }
    }
    try {
      indexing = core::JoiningThread([whole, &in_order] { whole->index_all(in_order); });
    } catch (const std::system_error&) {
      // When no thread can be started, the indexing is done here in full before the pages are
      // made. `indexing` then holds no thread, and the encoders may move the quads.
      whole->index_all(in_order);
    }
  } else {
    // This has to come before the encoding, which moves the quads out of the batch. A null indexer
    // also lands here, since the cast of a null pointer gives null.
    for (std::size_t i : fresh) {
      for (std::size_t q = begin_of(i); q < batch.subjects[i].second; ++q) {
        index_with(context, indexer, *batch.quads[q]);
      }
    }
  }
  std::vector<std::size_t> first_subject;  // per page, its first position in `fresh`
  // With a limit of 100 and sizes 60, 30 and 20, the first page takes 60 + 30 = 90, and 20 more
  // would make 110, so the second page starts at position 2. A subject above the limit gets a page
  // to itself and is not split.
  for (std::size_t k = 0; k < fresh.size();) {
    // A page takes its first subject whatever its size, then every next one that still fits.
    std::size_t count = size_of(fresh[k]);
    std::size_t m = k + 1;
    for (; m < fresh.size() && count + size_of(fresh[m]) <= kPageMaxQuads; ++m) {
      count += size_of(fresh[m]);
    }
    first_subject.push_back(k);
    k = m;
  }
  // The closing end mark lets page p always span first_subject[p] to first_subject[p + 1]. In the
  // example above the list becomes 0, 2, 3, which is two pages.
  first_subject.push_back(fresh.size());
  const std::size_t page_count = first_subject.size() - 1;
  std::vector<blockstore::Bytes> pages(page_count);
  // Encodes pages [from, to), one page's quads at a time in a buffer that stays warm; gives the
  // first page that fails and why. Pages hold disjoint quads, so ranges may run at once.
  using Failure = std::optional<std::pair<std::size_t, std::string>>;
  // While the indexing thread may still be reading the quads, the encoders may read them too but
  // must not move from them, as that would be a data race.
  const bool shared_quads = indexing.joinable();
  auto encode_pages = [&](std::size_t from, std::size_t to) -> Failure {
    std::vector<EncodedQuad> page;
    for (std::size_t p = from; p < to; ++p) {
      page.clear();
      for (std::size_t j = first_subject[p]; j < first_subject[p + 1]; ++j) {
        for (std::size_t q = begin_of(fresh[j]); q < batch.subjects[fresh[j]].second; ++q) {
          if (shared_quads) {
            page.push_back(*batch.quads[q]);
          } else {
            page.push_back(std::move(*batch.quads[q]));
          }
        }
      }
      auto encoded = blockstore::encode_block(page);
      if (!encoded) return std::pair{p, encoded.error().to_string()};
      pages[p] = std::move(*encoded);
    }
    return std::nullopt;
  };
  // A large batch's pages are encoded by a few threads, each a run of consecutive pages; the
  // pages and the first failure are those of one thread going through them in order.
  const std::size_t parts = page_count >= kParallelPages ? kPageEncoders : 1;
  std::vector<Failure> failures(parts);
  core::run_parts(parts, [&](std::size_t t) {
    // The bounds share out the remainder without gaps or overlap: 66 pages in 4 parts give 0-16,
    // 16-33, 33-49 and 49-66, ends excluded. Each part writes its own slots of `pages` and
    // `failures`, so no lock is needed.
    failures[t] = encode_pages(page_count * t / parts, page_count * (t + 1) / parts);
  });
  // Parts cover ascending page ranges and each stops at its first failure, so the first one found
  // here is the lowest failing page, whichever thread finished first.
  for (const Failure& failure : failures) {
    if (!failure) continue;
    const core::SystemError error(
        core::StorageError(core::StorageError::Write{"page block: " + failure->second}));
    co_return std::unexpected("page write: " + error.to_string());
  }
  // The encoded pages are given away here, so the code below counts with page_count. The ids are
  // taken to be in page order.
  auto cids = co_await context.custody_client().put_many_owned(std::move(pages));
  if (!cids) co_return std::unexpected("page write: " + cids.error().to_string());
  // The pages are all stored before any entry names them.
  for (std::size_t p = 0; p < page_count; ++p) {
    const Cid& page = (*cids)[p];
    if (context.changed_blocks.empty() || context.changed_blocks.back() != page) {
      context.changed_blocks.push_back(page);
    }
  }
  // The entries go in as one run, in ascending subject order, as one insert after another
  // would put them.
  std::vector<hamt::HamtPair> entries;
  entries.reserve(fresh.size());
  for (std::size_t p = 0; p < page_count; ++p) {
    for (std::size_t k = first_subject[p]; k < first_subject[p + 1]; ++k) {
      // `k` is a position in `fresh`, and fresh[k] the subject's position in the batch. The
      // entries are ascending because `fresh` keeps the batch's order, so the caller must pass the
      // subjects sorted.
      entries.emplace_back(batch.subjects[fresh[k]].first, (*cids)[p]);
    }
  }
  auto inserted = co_await context.page_table.insert_many(entries);
  if (!inserted) co_return std::unexpected("hamt insert: " + inserted.error().to_string());
  co_return PageResult<void>{};
}

}  // namespace

// The batch is used up even on failure: quads of subjects with a page are moved out during the
// look-ups, before later look-ups can fail. New subjects are noted by position alone, and their
// quads stay where they are for write_new_flat_pages.
asio::awaitable<PageResult<void>> update_pages_for_batch(StorageContext& context,
                                                         FlatSubjectBatch& batch,
                                                         QuadIndexer* indexer) {
  std::unordered_map<Cid, std::vector<SubjectQuads>, blockstore::CidHash> groups;
  std::vector<std::size_t> fresh;
  fresh.reserve(batch.subjects.size());
  // Every look-up before any write, so a failed look-up leaves no page written.
  for (std::size_t i = 0; i < batch.subjects.size(); ++i) {
    const TermId& subject = batch.subjects[i].first;
    auto page = co_await context.page_table.get(subject);
    if (!page) co_return std::unexpected(page.error().to_string());
    if (!page->has_value()) {
      fresh.push_back(i);
      continue;
    }
    std::vector<EncodedQuad> quads;
    quads.reserve(batch.subjects[i].second - (i == 0 ? 0 : batch.subjects[i - 1].second));
    for (std::size_t q = i == 0 ? 0 : batch.subjects[i - 1].second; q < batch.subjects[i].second;
         ++q) {
      quads.push_back(std::move(*batch.quads[q]));
    }
    groups[**page].emplace_back(subject, std::move(quads));
  }
  for (auto& [page, group] : groups) {
    auto done = co_await update_page_group(context, page, std::move(group), indexer);
    if (!done) co_return done;
  }
  if (!fresh.empty()) {
    auto done = co_await write_new_flat_pages(context, batch, fresh, indexer);
    if (!done) co_return done;
  }
  co_return PageResult<void>{};
}

// The old page is read once and left as it is. If it holds A, B and C and the group is A and C,
// two new pages are stored, while B's entry still names the old one.
asio::awaitable<PageResult<void>> update_page_group(StorageContext& context, Cid page,
                                                    std::vector<SubjectQuads> group,
                                                    QuadIndexer* indexer) {
  auto parsed = co_await fetch_page(context, page);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  // Each subject gets a page of its own; the pages are stored as one batch before any entry
  // names them.
  std::vector<blockstore::Bytes> pages;
  pages.reserve(group.size());
  for (auto& [subject, quads] : group) {
    // Indexed before the append below moves the quads away. The subject's stored quads are not
    // indexed again, and they come first in the combined page.
    for (const EncodedQuad& quad : quads) index_with(context, indexer, quad);
    std::vector<EncodedQuad> combined = subject_quads(*parsed, subject);
    append(combined, std::move(quads));
    auto encoded = blockstore::encode_block(combined);
    if (!encoded) co_return std::unexpected("page write: page block: " + encoded.error().to_string());
    pages.push_back(std::move(*encoded));
  }
  const std::vector<std::span<const std::uint8_t>> spans(pages.begin(), pages.end());
  auto cids = co_await context.custody_client().put_many(spans);
  if (!cids) co_return std::unexpected("page write: " + cids.error().to_string());
  // The ids match the group by position. Moving the quads out left each subject's id in place, so
  // group[i].first is still valid.
  for (std::size_t i = 0; i < group.size(); ++i) {
    context.changed_blocks.push_back((*cids)[i]);
    auto inserted = co_await context.page_table.insert(group[i].first, (*cids)[i]);
    if (!inserted) co_return std::unexpected("hamt insert: " + inserted.error().to_string());
  }
  co_return PageResult<void>{};
}

asio::awaitable<PageResult<void>> write_new_pages(StorageContext& context,
                                                  std::vector<SubjectQuads> subjects,
                                                  QuadIndexer* indexer) {
  // The postings are made first because pack_new_pages takes the subjects over.
  for (const auto& [subject, quads] : subjects) {
    for (const EncodedQuad& quad : quads) index_with(context, indexer, quad);
  }
  auto packed = co_await pack_new_pages(std::move(subjects), context.custody_client());
  if (!packed) co_return std::unexpected("page write: " + packed.error().to_string());
  // The pages are all stored before any entry names them.
  for (const auto& [subject, page] : *packed) {
    // The packed list has one pair per subject, with subjects of the same page next to each other.
    // Comparing with the last recorded block therefore records a shared page once.
    if (context.changed_blocks.empty() || context.changed_blocks.back() != page) {
      context.changed_blocks.push_back(page);
    }
  }
  for (const auto& [subject, page] : *packed) {
    auto inserted = co_await context.page_table.insert(subject, page);
    if (!inserted) co_return std::unexpected("hamt insert: " + inserted.error().to_string());
  }
  co_return PageResult<void>{};
}

asio::awaitable<std::expected<std::vector<std::pair<TermId, Cid>>, core::SystemError>>
pack_new_pages(std::vector<SubjectQuads> subjects, const blockstore::BlockStore& client) {
  // Sorting puts neighbouring ids on the same page and makes the packing independent of the order
  // of distinct subjects. It is stable, so entries with equal ids keep their given order.
  std::stable_sort(subjects.begin(), subjects.end(),
                   [](const SubjectQuads& a, const SubjectQuads& b) { return a.first < b.first; });
  std::vector<std::pair<TermId, Cid>> result;
  result.reserve(subjects.size());
  // Every page is encoded first and the pages stored as one batch.
  std::vector<blockstore::Bytes> pages;
  std::vector<std::size_t> subjects_per_page;
  std::vector<EncodedQuad> page;
  std::vector<TermId> placed;
  // Runs one step past the last subject so that the final page is closed by the same code; `n` is
  // 0 there because no subject exists at that position.
  for (std::size_t i = 0; i <= subjects.size(); ++i) {
    const bool last = i == subjects.size();
    const std::size_t n = last ? 0 : subjects[i].second.size();
    // Close the page when the next subject would overflow it, or after the last subject.
    if (!page.empty() && (last || page.size() + n > kPageMaxQuads)) {
      auto encoded = blockstore::encode_block(page);
      if (!encoded) {
        co_return std::unexpected(core::StorageError(
            core::StorageError::Write{"page block: " + encoded.error().to_string()}));
      }
      pages.push_back(std::move(*encoded));
      subjects_per_page.push_back(placed.size());
      // The page's id is not known until the batch is stored, so an empty one holds the place.
      for (const TermId& subject : placed) result.emplace_back(subject, Cid{});
      page.clear();
      placed.clear();
    }
    if (last) break;
    placed.push_back(subjects[i].first);
    append(page, std::move(subjects[i].second));
  }
  const std::vector<std::span<const std::uint8_t>> spans(pages.begin(), pages.end());
  auto cids = co_await client.put_many(spans);
  if (!cids) co_return std::unexpected(std::move(cids.error()));
  std::size_t next = 0;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    // `next` runs through the result across pages: with 2 and 1 subjects per page, the first id
    // fills pairs 0 and 1 and the second fills pair 2.
    for (std::size_t k = 0; k < subjects_per_page[p]; ++k) result[next++].second = (*cids)[p];
  }
  co_return result;
}

// Reads the subject's current page, if it has one, and stores old and new quads together as a page
// of its own, so a subject that shared a page leaves it. The postings are added first, so they
// remain in the context if a later step fails.
asio::awaitable<PageResult<void>> write_subject_page(StorageContext& context, TermId subject,
                                                     std::vector<EncodedQuad> quads,
                                                     QuadIndexer* indexer) {
  for (const EncodedQuad& quad : quads) index_with(context, indexer, quad);
  auto page = co_await context.page_table.get(subject);
  if (!page) co_return std::unexpected(page.error().to_string());
  std::vector<EncodedQuad> combined;
  if (page->has_value()) {
    auto parsed = co_await fetch_page(context, **page);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    combined = subject_quads(*parsed, subject);
  }
  append(combined, std::move(quads));
  co_return co_await store_subject_page(context, subject, combined);
}

}  // namespace zinq::storage
