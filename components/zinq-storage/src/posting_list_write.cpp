#include "zinq/storage/posting_list.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include <zinq/core/run_parts.hpp>

#include "bloom_seed_cache.hpp"
#include "little_endian.hpp"
#include "posting_format.hpp"

namespace zinq::storage {
namespace {

using blockstore::Bytes;
using blockstore::TermId;

constexpr std::uint8_t kVersionInline = 1;
constexpr std::uint8_t kVersionBloom = 3;
constexpr std::uint64_t kMaxU32 = 0xffffffffULL;

core::StorageError too_large(const std::string& what) {
  return core::StorageError::Write{"posting list block: " + what + " exceeds the 32-bit limit"};
}

template <class It>
Bytes counted_block(const std::uint8_t (&magic)[4], std::uint8_t version, It first, It last,
                    std::size_t count) {
  Bytes out;
  out.reserve(detail::kCountedHeaderSize + detail::kIdSize * count);
  out.insert(out.end(), std::begin(magic), std::end(magic));
  out.push_back(version);
  detail::append_u32(out, static_cast<std::uint32_t>(count));
  for (It it = first; it != last; ++it) out.insert(out.end(), it->bytes.begin(), it->bytes.end());
  return out;
}

// The head block of a long list: magic, version, id count, filter length, chunk count.
constexpr std::uint64_t kHeadFixedBytes = 17;
constexpr std::uint64_t kMaxDirectoryEntries =
    (detail::kMaxPostingBlockBytes - kHeadFixedBytes) / detail::kDirectoryEntrySize;

}  // namespace

namespace detail {

std::size_t posting_chunk_ids(std::uint64_t n) noexcept {
  const std::uint64_t spread = (n + kMaxDirectoryEntries - 1) / kMaxDirectoryEntries;
  return static_cast<std::size_t>(std::max<std::uint64_t>(POSTING_CHUNK_IDS, spread));
}

BloomFilter posting_bloom_new(std::uint64_t n, std::uint64_t chunks) {
  const std::uint64_t directory = detail::kDirectoryEntrySize * chunks;
  const std::uint64_t room = kMaxPostingBlockBytes - std::min<std::uint64_t>(
      kMaxPostingBlockBytes, kHeadFixedBytes + directory);
  // Sized to the room at once: the longest lists would otherwise zero n bytes to keep 31.
  // The directory never leaves less room than the filter's least size.
  return bloom_new(std::min(n, room));
}

}  // namespace detail

StorageResult<Bytes> encode_posting_v1(const PostingList& list) {
  if (list.ids.size() > kMaxU32) return std::unexpected(too_large("id count"));
  return counted_block(detail::kPlstMagic, kVersionInline, list.ids.begin(), list.ids.end(),
                       list.ids.size());
}

StorageResult<Bytes> encode_posting_v1(std::span<const TermId> ids) {
  if (ids.size() > kMaxU32) return std::unexpected(too_large("id count"));
  return counted_block(detail::kPlstMagic, kVersionInline, ids.begin(), ids.end(), ids.size());
}

StorageResult<Bytes> encode_plck_chunk(std::span<const TermId> ids) {
  if (ids.size() > kMaxU32) return std::unexpected(too_large("chunk id count"));
  return counted_block(detail::kPlckMagic, detail::kPlckVersion, ids.begin(), ids.end(),
                       ids.size());
}

StorageResult<Bytes> encode_posting_v3(std::uint64_t id_count, const BloomFilter& bloom,
                                       std::span<const PostingDirectoryEntry> directory) {
  if (id_count > kMaxU32) return std::unexpected(too_large("id count"));
  if (bloom.bits.size() > kMaxU32) return std::unexpected(too_large("bloom section"));
  if (directory.size() > kMaxU32) return std::unexpected(too_large("chunk count"));
  Bytes out;
  out.reserve(kHeadFixedBytes + bloom.bits.size() + detail::kDirectoryEntrySize * directory.size());
  out.insert(out.end(), std::begin(detail::kPlstMagic), std::end(detail::kPlstMagic));
  out.push_back(kVersionBloom);
  detail::append_u32(out, static_cast<std::uint32_t>(id_count));
  detail::append_u32(out, static_cast<std::uint32_t>(bloom.bits.size()));
  out.insert(out.end(), bloom.bits.begin(), bloom.bits.end());
  detail::append_u32(out, static_cast<std::uint32_t>(directory.size()));
  for (const PostingDirectoryEntry& e : directory) {
    out.insert(out.end(), e.first.bytes.begin(), e.first.bytes.end());
    out.insert(out.end(), e.last.bytes.begin(), e.last.bytes.end());
    out.insert(out.end(), e.cid.bytes.begin(), e.cid.bytes.end());
  }
  return out;
}

namespace {

// A list of fewer than 2 * kIdsPerBloomThread ids has its filter built on the calling thread
// alone; a longer one on up to kBloomThreads threads, each over a run of whole chunks into a
// filter of its own, ORed into one at the end: the same bits as inserting every id in turn.
using detail::kBloomThreads;
using detail::kIdsPerBloomThread;

// The filter of `n` ids held in order by the encoded "PLCK" chunks.
BloomFilter bloom_of_chunks(std::uint64_t n, const std::vector<Bytes>& chunks) {
  const std::size_t parts = std::clamp<std::size_t>(
      std::min<std::size_t>(n / kIdsPerBloomThread, chunks.size()), 1, kBloomThreads);
  std::vector<BloomFilter> filters(parts, detail::posting_bloom_new(n, chunks.size()));
  core::run_parts(parts, [&](std::size_t part) {
    BloomFilter& filter = filters[part];
    for (std::size_t c = chunks.size() * part / parts; c < chunks.size() * (part + 1) / parts; ++c) {
      const Bytes& chunk = chunks[c];
      TermId id;
      for (std::size_t at = detail::kCountedHeaderSize; at + detail::kIdSize <= chunk.size();
           at += detail::kIdSize) {
        std::copy_n(chunk.begin() + static_cast<std::ptrdiff_t>(at), detail::kIdSize,
                    id.bytes.begin());
        bloom_insert(filter, id);
      }
    }
  });
  BloomFilter& out = filters[0];
  for (std::size_t part = 1; part < parts; ++part) bloom_unite(out, filters[part]);
  return std::move(out);
}

// The one writer of both forms: `ids` is any ascending, duplicate-free range of ids.
// `before`, when given, is the block the list replaces (see write_posting_list). `cache`, when
// given, supplies the filter's seeds of the list stored under `key`.
template <class Ids>
asio::awaitable<std::expected<PostingWrite, core::SystemError>> write_ids(
    const Ids& ids, const blockstore::BlockStore& store,
    const ParsedPostingBlock* before = nullptr, detail::BloomSeedCache* cache = nullptr,
    const IndexKey* key = nullptr) {
  const std::size_t n = ids.size();
  if (n <= LARGE_POSTING_THRESHOLD) {
    if (n > kMaxU32) co_return std::unexpected(too_large("id count"));
    const Bytes block =
        counted_block(detail::kPlstMagic, kVersionInline, ids.begin(), ids.end(), n);
    auto cid = co_await store.put(block);
    if (!cid) co_return std::unexpected(cid.error());
    co_return PostingWrite{*cid, {*cid}};
  }
  if (n > kMaxU32) co_return std::unexpected(too_large("id count"));

  PostingWrite result;
  std::vector<PostingDirectoryEntry> directory;
  const std::size_t chunk_ids = detail::posting_chunk_ids(n);
  directory.reserve((n + chunk_ids - 1) / chunk_ids);
  // Every chunk is encoded first and the chunks stored as one batch.
  std::vector<blockstore::Bytes> chunks;
  chunks.reserve(directory.capacity());
  std::vector<TermId> run;
  run.reserve(chunk_ids);
  auto it = ids.begin();
  while (it != ids.end()) {
    run.clear();
    while (it != ids.end() && run.size() < chunk_ids) run.push_back(*it++);
    auto chunk = encode_plck_chunk(run);
    if (!chunk) co_return std::unexpected(chunk.error());
    chunks.push_back(std::move(*chunk));
    directory.push_back({run.front(), run.back(), blockstore::Cid{}});
  }
  const std::vector<std::span<const std::uint8_t>> spans(chunks.begin(), chunks.end());
  auto cids = co_await store.put_many(spans);
  if (!cids) co_return std::unexpected(cids.error());
  for (std::size_t i = 0; i < directory.size(); ++i) {
    directory[i].cid = (*cids)[i];
    result.written.push_back((*cids)[i]);
  }
  // Equal chunk directories mean equal chunks, so equal ids: a filter of the same size built
  // from them is the stored one.
  BloomFilter bloom = detail::posting_bloom_new(n, directory.size());
  if (before != nullptr && before->version == kVersionBloom && before->bloom &&
      before->directory == directory && before->bloom->bits.size() == bloom.bits.size() &&
      before->bloom->probes == bloom.probes) {
    bloom = *before->bloom;
  } else if (cache != nullptr && key != nullptr && n <= detail::BloomSeedCache::kMaxListIds) {
    cache->insert_ids(bloom, *key, std::span<const TermId>(ids.begin(), ids.end()));
  } else {
    bloom = bloom_of_chunks(n, chunks);
  }
  auto block = encode_posting_v3(n, bloom, directory);
  if (!block) co_return std::unexpected(block.error());
  auto cid = co_await store.put(*block);
  if (!cid) co_return std::unexpected(cid.error());
  result.cid = *cid;
  result.written.push_back(*cid);
  co_return result;
}

}  // namespace

asio::awaitable<std::expected<PostingWrite, core::SystemError>> write_posting_list(
    const PostingList& list, const blockstore::BlockStore& store) {
  co_return co_await write_ids(list.ids, store);
}

asio::awaitable<std::expected<PostingWrite, core::SystemError>> write_posting_list(
    std::span<const TermId> ids, const blockstore::BlockStore& store) {
  co_return co_await write_ids(ids, store);
}

asio::awaitable<std::expected<PostingWrite, core::SystemError>> write_posting_list(
    const PostingList& list, const blockstore::BlockStore& store,
    const ParsedPostingBlock& before) {
  co_return co_await write_ids(list.ids, store, &before);
}

namespace detail {

asio::awaitable<std::expected<PostingWrite, core::SystemError>> write_posting_list_cached(
    const PostingList& list, const blockstore::BlockStore& store,
    const ParsedPostingBlock* before, BloomSeedCache& cache, const IndexKey& key) {
  co_return co_await write_ids(list.ids, store, before, &cache, &key);
}

}  // namespace detail

}  // namespace zinq::storage
