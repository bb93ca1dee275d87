// Pages: the quads of a state are cut into page blocks (quad blocks), and the page table of the
// storage context maps each subject's TermId to the Cid of the block that holds all of that
// subject's quads, in every graph. A block may also hold quads of other subjects, some of them
// stale (a subject rewritten out of a shared block leaves its old quads behind), so a reader
// always selects the entries of the subject it looked up and never takes a whole block.
//
// The writers here apply batches of new quads: subjects that already have a page get a block
// of their own holding their old and new quads; new subjects are packed into shared blocks of
// up to kPageMaxQuads quads, a subject never straddling two blocks. Quads are only added here.
// Every new quad is indexed once, by the operation that writes it, before its page is stored.
//
// The operations hold the context exclusively and have one block operation in flight at a
// time. The first failure ends an operation; what was stored or inserted before it stays.
// Errors are plain texts ("block read: ...", "block not found: <hex cid>", "block decode: ...",
// "page write: ...", "hamt insert: ..." or a page-table look-up's own text).
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/cid.hpp>
#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::storage {

// Quads in a page written for new subjects, unless one subject alone has more.
inline constexpr std::size_t kPageMaxQuads = 5400;

// New quads by subject (TermId order: unsigned bytes, first most significant), each list in
// write order.
using SubjectBatch = std::map<blockstore::TermId, std::vector<blockstore::EncodedQuad>>;
using SubjectQuads = std::pair<blockstore::TermId, std::vector<blockstore::EncodedQuad>>;

template <class T>
using PageResult = std::expected<T, std::string>;

// Encodes the quads (duplicates kept) as one block and stores it; the store's error unchanged.
[[nodiscard]] asio::awaitable<std::expected<blockstore::Cid, core::SystemError>> store_page_block(
    std::span<const blockstore::EncodedQuad> quads, const blockstore::BlockStore& client);

// Adds the quad's subject to the graph manifest under its graph, and to the predicate, object
// and predicate-object indexes when the context's profile enables them.
void index_quad(StorageContext& context, const blockstore::EncodedQuad& quad);

// The keys index_quad derives from a quad's object, kept for the next quad: writes often give
// many quads of one object (or one predicate and object) in a row, whose keys are hashed once.
class QuadKeyMemo {
 public:
  // The object's key and the pair key of the predicate with it.
  std::pair<blockstore::TermId, blockstore::TermId> keys(const blockstore::TermId& predicate,
                                                         const blockstore::EncodedObject& object);

 private:
  std::optional<blockstore::EncodedObject> object_;
  blockstore::TermId object_key_{};
  std::optional<blockstore::TermId> predicate_;
  blockstore::TermId pair_key_{};
};

// index_quad, with the object-derived keys taken from the memo.
void index_quad(StorageContext& context, const blockstore::EncodedQuad& quad, QuadKeyMemo& memo);

// Takes over the indexing of the quads a page writer writes (a bulk load collects them and
// builds the lists once at its end). Without one, every quad goes to index_quad.
class QuadIndexer {
 public:
  virtual void index(const blockstore::EncodedQuad& quad) = 0;

 protected:
  ~QuadIndexer() = default;
};

// Applies a batch: all page-table look-ups first, then one rewrite per existing page, then the
// new subjects packed into new pages.
[[nodiscard]] asio::awaitable<PageResult<void>> update_pages_for_batch(StorageContext& context,
                                                                      SubjectBatch batch,
                                                                      QuadIndexer* indexer = nullptr);

// A batch whose quads stay where their writer keeps them: `quads` points at each subject's
// quads together in write order, the subjects ascending; `subjects` gives each subject with the
// end of its quads in `quads`. New subjects' pages are gathered from there one page at a time,
// without a list per subject.
struct FlatSubjectBatch {
  std::vector<blockstore::EncodedQuad*> quads;
  std::vector<std::pair<blockstore::TermId, std::size_t>> subjects;
};

// The same for a flat batch. The quads pointed at are moved from; their owner keeps them
// alive until this completes.
[[nodiscard]] asio::awaitable<PageResult<void>> update_pages_for_batch(
    StorageContext& context, FlatSubjectBatch& batch, QuadIndexer* indexer = nullptr);

// Rewrites, for each subject of the group (ascending), a block of its own holding its quads from
// the page `page` and its new quads; the page is fetched and parsed once.
[[nodiscard]] asio::awaitable<PageResult<void>> update_page_group(StorageContext& context,
                                                                 blockstore::Cid page,
                                                                 std::vector<SubjectQuads> group,
                                                                 QuadIndexer* indexer = nullptr);

// Indexes the quads, packs the subjects into new pages and only then records their entries.
[[nodiscard]] asio::awaitable<PageResult<void>> write_new_pages(StorageContext& context,
                                                               std::vector<SubjectQuads> subjects,
                                                               QuadIndexer* indexer = nullptr);

// Packs subjects (sorted ascending) into pages of at most kPageMaxQuads quads, never splitting
// a subject; one (subject, page) pair per input subject, ascending.
[[nodiscard]] asio::awaitable<std::expected<std::vector<std::pair<blockstore::TermId, blockstore::Cid>>,
                                            core::SystemError>>
pack_new_pages(std::vector<SubjectQuads> subjects, const blockstore::BlockStore& client);

// Writes the new quads of one subject at once, after its existing quads when it has a page.
[[nodiscard]] asio::awaitable<PageResult<void>> write_subject_page(
    StorageContext& context, blockstore::TermId subject,
    std::vector<blockstore::EncodedQuad> quads, QuadIndexer* indexer = nullptr);

}  // namespace zinq::storage
