#include "zinq/storage/dictionary_blocks.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include <zinq/runtime/blocking.hpp>

#include "dictionary_format.hpp"
#include "little_endian.hpp"

namespace zinq::storage {
namespace {

using blockstore::Bytes;
using blockstore::TermId;

constexpr std::uint64_t kMaxU32 = 0xffffffffULL;

core::StorageError too_large(const std::string& what) {
  return core::StorageError::Write{"dictionary block: " + what + " exceeds the 32-bit limit"};
}

void append_id(Bytes& out, const TermId& id) {
  out.insert(out.end(), id.bytes.begin(), id.bytes.end());
}

void append_iri_entry(Bytes& out, const TermId& id, std::string_view text) {
  append_id(out, id);
  detail::append_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

void append_triple_entries(Bytes& out,
                           const std::vector<std::pair<TermId, blockstore::TripleIds>>& triples) {
  for (const auto& [id, t] : triples) {
    append_id(out, id);
    append_id(out, t.subject);
    append_id(out, t.predicate);
    append_id(out, t.object);
  }
}

class ChunkBuilder {
 public:
  void add(const TermId& id, std::string_view text) {
    const std::size_t size = detail::kIriEntryFixedSize + text.size();
    if (count_ > 0 && current_.size() + size > kDictBlockLimit) close();
    if (count_ == 0) {
      current_.reserve(detail::kChunkInitialCapacity);
      current_.insert(current_.end(), std::begin(detail::kDkckMagic), std::end(detail::kDkckMagic));
      current_.push_back(detail::kDkckVersion);
      detail::append_u32(current_, 0);
      first_ = id;
    }
    append_iri_entry(current_, id, text);
    last_ = id;
    ++count_;
  }

  std::vector<DictChunk> finish() {
    if (count_ > 0) close();
    return std::move(chunks_);
  }

 private:
  void close() {
    detail::store_u32(current_.data() + 5, count_);
    chunks_.push_back({std::move(current_), first_, last_});
    current_ = Bytes();
    count_ = 0;
  }

  std::vector<DictChunk> chunks_;
  Bytes current_;
  std::uint32_t count_ = 0;
  TermId first_;
  TermId last_;
};

}  // namespace

DictResult<std::variant<Bytes, DictV2Parts>> encode_dictionary(const Dictionary& dictionary) {
  std::vector<std::pair<TermId, std::string_view>> iris;
  iris.reserve(dictionary.iri_count());
  dictionary.for_each_iri(
      [&](const TermId& id, const iri::Iri& iri) { iris.emplace_back(id, iri.text()); });
  std::sort(iris.begin(), iris.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<TermId, blockstore::TripleIds>> triples;
  triples.reserve(dictionary.triple_term_count());
  dictionary.for_each_triple_term(
      [&](const TermId& id, const blockstore::TripleIds& parts) { triples.emplace_back(id, parts); });
  std::sort(triples.begin(), triples.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::uint64_t size = 13 + detail::kTripleEntrySize * triples.size();
  for (const auto& [id, text] : iris) {
    if (text.size() > kMaxU32) return std::unexpected(too_large("IRI length"));
    size += detail::kIriEntryFixedSize + text.size();
  }
  if (iris.size() > kMaxU32) return std::unexpected(too_large("IRI count"));
  if (triples.size() > kMaxU32) return std::unexpected(too_large("triple-term count"));

  if (size <= kDictBlockLimit) {
    Bytes out;
    out.reserve(size);
    out.insert(out.end(), std::begin(detail::kDictMagic), std::end(detail::kDictMagic));
    out.push_back(detail::kDictVersionSingle);
    detail::append_u32(out, static_cast<std::uint32_t>(iris.size()));
    for (const auto& [id, text] : iris) append_iri_entry(out, id, text);
    detail::append_u32(out, static_cast<std::uint32_t>(triples.size()));
    append_triple_entries(out, triples);
    return out;
  }

  ChunkBuilder chunks;
  for (const auto& [id, text] : iris) chunks.add(id, text);
  DictV2Parts parts;
  parts.chunks = chunks.finish();
  parts.iri_count = static_cast<std::uint32_t>(iris.size());
  parts.triple_section.reserve(4 + detail::kTripleEntrySize * triples.size());
  detail::append_u32(parts.triple_section, static_cast<std::uint32_t>(triples.size()));
  append_triple_entries(parts.triple_section, triples);
  return parts;
}

Bytes write_dict_v2_header(std::uint32_t iri_count, std::span<const std::uint8_t> triple_section,
                           std::span<const DictDirectoryEntry> directory) {
  Bytes out;
  out.reserve(13 + triple_section.size() + detail::kDictDirectoryEntrySize * directory.size());
  out.insert(out.end(), std::begin(detail::kDictMagic), std::end(detail::kDictMagic));
  out.push_back(detail::kDictVersionChunked);
  detail::append_u32(out, iri_count);
  out.insert(out.end(), triple_section.begin(), triple_section.end());
  detail::append_u32(out, static_cast<std::uint32_t>(directory.size()));
  for (const DictDirectoryEntry& e : directory) {
    append_id(out, e.first);
    append_id(out, e.last);
    out.insert(out.end(), e.cid.bytes.begin(), e.cid.bytes.end());
  }
  return out;
}

asio::awaitable<std::expected<DictionaryWrite, core::SystemError>> serialize_dictionary(
    const Dictionary& dictionary, const blockstore::BlockStore& store) {
  co_return co_await serialize_dictionary(std::make_shared<const Dictionary>(dictionary), store);
}

asio::awaitable<std::expected<DictionaryWrite, core::SystemError>> serialize_dictionary(
    std::shared_ptr<const Dictionary> dictionary, const blockstore::BlockStore& store) {
  // The job is a named local: g++ 12 destroys a non-trivial temporary of a co_await
  // expression twice.
  auto job = [shared = std::move(dictionary)]() { return encode_dictionary(*shared); };
  auto encoded = co_await runtime::spawn_blocking(runtime::default_blocking_pool(), std::move(job));
  if (!encoded) {
    co_return std::unexpected(core::StorageError(core::StorageError::Write{
        "dictionary serialize task failed: " + encoded.error().to_string()}));
  }
  if (!*encoded) co_return std::unexpected(encoded->error());
  co_return co_await store_encoded_dictionary(**encoded, store);
}

asio::awaitable<std::expected<DictionaryWrite, core::SystemError>> store_encoded_dictionary(
    const std::variant<Bytes, DictV2Parts>& encoded, const blockstore::BlockStore& store) {
  if (const Bytes* block = std::get_if<Bytes>(&encoded)) {
    auto cid = co_await store.put(*block);
    if (!cid) co_return std::unexpected(cid.error());
    co_return DictionaryWrite{*cid, {*cid}};
  }
  const DictV2Parts& parts = std::get<DictV2Parts>(encoded);
  DictionaryWrite result;
  std::vector<DictDirectoryEntry> directory;
  directory.reserve(parts.chunks.size());
  std::vector<std::span<const std::uint8_t>> spans;
  spans.reserve(parts.chunks.size());
  for (const DictChunk& chunk : parts.chunks) spans.emplace_back(chunk.bytes);
  auto cids = co_await store.put_many(spans);
  if (!cids) co_return std::unexpected(cids.error());
  for (std::size_t i = 0; i < parts.chunks.size(); ++i) {
    directory.push_back({parts.chunks[i].first, parts.chunks[i].last, (*cids)[i]});
    result.written.push_back((*cids)[i]);
  }
  const Bytes header = write_dict_v2_header(parts.iri_count, parts.triple_section, directory);
  auto cid = co_await store.put(header);
  if (!cid) co_return std::unexpected(cid.error());
  result.cid = *cid;
  result.written.push_back(*cid);
  co_return result;
}

}  // namespace zinq::storage
