#include "zinq/storage/dictionary_blocks.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include <zinq/runtime/blocking.hpp>

#include "dictionary_encoding.hpp"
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
  // `index` is the entry's place in the whole id-ordered run, kept as its chunk's start.
  void add(const TermId& id, std::string_view text, std::size_t index = 0) {
    start(id, detail::kIriEntryFixedSize + text.size(), index);
    append_iri_entry(current_, id, text);
  }
  // An entry already encoded (id, length and text).
  void add_encoded(const TermId& id, std::span<const std::uint8_t> entry, std::size_t index) {
    start(id, entry.size(), index);
    current_.insert(current_.end(), entry.begin(), entry.end());
  }

  std::vector<DictChunk> finish() {
    if (count_ > 0) close();
    return std::move(chunks_);
  }
  [[nodiscard]] const std::vector<std::size_t>& begins() const noexcept { return begins_; }

 private:
  void start(const TermId& id, std::size_t size, std::size_t index) {
    if (count_ > 0 && current_.size() + size > kDictBlockLimit) close();
    if (count_ == 0) {
      begins_.push_back(index);
      current_.reserve(detail::kChunkInitialCapacity);
      current_.insert(current_.end(), std::begin(detail::kDkckMagic), std::end(detail::kDkckMagic));
      current_.push_back(detail::kDkckVersion);
      detail::append_u32(current_, 0);
      first_ = id;
    }
    last_ = id;
    ++count_;
  }

  void close() {
    detail::store_u32(current_.data() + 5, count_);
    chunks_.push_back({std::move(current_), first_, last_});
    current_ = Bytes();
    count_ = 0;
  }

  std::vector<DictChunk> chunks_;
  std::vector<std::size_t> begins_;
  Bytes current_;
  std::uint32_t count_ = 0;
  TermId first_;
  TermId last_;
};

// The whole dictionary's triple terms, in id order, as the count and entries both block
// versions hold.
DictResult<std::pair<std::shared_ptr<const Bytes>, std::size_t>> encode_triple_section(
    const Dictionary& dictionary) {
  std::vector<std::pair<TermId, blockstore::TripleIds>> triples;
  triples.reserve(dictionary.triple_term_count());
  dictionary.for_each_triple_term([&](const TermId& id, const blockstore::TripleIds& parts) {
    triples.emplace_back(id, parts);
  });
  if (triples.size() > kMaxU32) return std::unexpected(too_large("triple-term count"));
  std::sort(triples.begin(), triples.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Bytes section;
  section.reserve(4 + detail::kTripleEntrySize * triples.size());
  detail::append_u32(section, static_cast<std::uint32_t>(triples.size()));
  append_triple_entries(section, triples);
  return std::pair{std::make_shared<const Bytes>(std::move(section)), triples.size()};
}

// The IRI entries in id order, for the blocks to be built from: the ids with their entries'
// sizes (the encoding kept afterwards) and where each one's text is found.
struct OrderedIris {
  std::shared_ptr<DictionaryEncoding> encoding;
  // Index of the first entry that may differ from the previous encoding's (the count when none).
  std::size_t first_change = 0;
  // Per entry, its index in the previous encoding, or kChanged (empty when encoded afresh).
  std::vector<std::size_t> previous_index;
  // Per entry, its id and text, when every entry was walked (empty when merged: the text is
  // looked up instead).
  std::vector<std::pair<TermId, std::string_view>> walked;
};

constexpr std::size_t kChanged = static_cast<std::size_t>(-1);

// The previous encoding's entries in its stored bytes, read forwards.
class PreviousEntries {
 public:
  explicit PreviousEntries(const DictionaryEncoding& previous) : previous_(previous) {}

  std::span<const std::uint8_t> at(std::size_t index) {
    const auto& runs = previous_.runs;
    while (run_ + 1 < runs.size() && runs[run_ + 1].begin <= index) {
      ++run_;
      next_ = runs[run_].begin;
      offset_ = detail::kDictHeaderSize;
    }
    while (next_ < index) offset_ += previous_.entry_sizes[next_++];
    return {runs[run_].bytes->data() + offset_, previous_.entry_sizes[index]};
  }

 private:
  const DictionaryEncoding& previous_;
  std::size_t run_ = 0;
  std::size_t next_ = 0;  // the entry at offset_
  std::size_t offset_ = detail::kDictHeaderSize;
};

DictResult<void> add_entry_size(DictionaryEncoding& encoding, std::size_t text_size) {
  if (text_size > kMaxU32) return std::unexpected(too_large("IRI length"));
  const std::size_t size = detail::kIriEntryFixedSize + text_size;
  if (size > kMaxU32) return std::unexpected(too_large("IRI length"));
  encoding.entry_sizes.push_back(static_cast<std::uint32_t>(size));
  encoding.iri_bytes += size;
  return {};
}

// Every entry walked and sorted.
DictResult<OrderedIris> order_afresh(const Dictionary& dictionary) {
  std::vector<std::pair<TermId, std::string_view>> iris;
  iris.reserve(dictionary.iri_count());
  dictionary.for_each_iri(
      [&](const TermId& id, const iri::Iri& iri) { iris.emplace_back(id, iri.text()); });
  std::sort(iris.begin(), iris.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  OrderedIris out{std::make_shared<DictionaryEncoding>(), 0};
  DictionaryEncoding& encoding = *out.encoding;
  encoding.ids.reserve(iris.size());
  encoding.entry_sizes.reserve(iris.size());
  for (const auto& [id, text] : iris) {
    encoding.ids.push_back(id);
    if (auto added = add_entry_size(encoding, text.size()); !added) {
      return std::unexpected(added.error());
    }
  }
  out.walked = std::move(iris);
  return out;
}

// The previous encoding's order with the changed ids merged in: a replaced entry keeps its
// place with its new size, a new one goes to its place. None when a change is not found.
DictResult<std::optional<OrderedIris>> order_from(const Dictionary& dictionary,
                                                  const DictionaryEncoding& previous,
                                                  std::vector<TermId> changed) {
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  OrderedIris out{std::make_shared<DictionaryEncoding>(), 0};
  DictionaryEncoding& encoding = *out.encoding;
  const std::size_t total = previous.ids.size() + changed.size();
  encoding.ids.reserve(total);
  encoding.entry_sizes.reserve(total);
  std::vector<std::size_t>& from = out.previous_index;
  from.reserve(total);
  const auto take_over = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) from.push_back(i);
  };
  std::optional<std::size_t> first_change;
  std::size_t kept = 0;
  for (const TermId& id : changed) {
    // The unchanged run before this id is taken over as it is.
    const auto at = std::lower_bound(previous.ids.begin() + static_cast<std::ptrdiff_t>(kept),
                                     previous.ids.end(), id);
    const auto until = static_cast<std::size_t>(at - previous.ids.begin());
    const auto from_kept = previous.ids.begin() + static_cast<std::ptrdiff_t>(kept);
    encoding.ids.insert(encoding.ids.end(), from_kept, at);
    encoding.entry_sizes.insert(encoding.entry_sizes.end(),
                                previous.entry_sizes.begin() + static_cast<std::ptrdiff_t>(kept),
                                previous.entry_sizes.begin() + static_cast<std::ptrdiff_t>(until));
    for (std::size_t i = kept; i < until; ++i) encoding.iri_bytes += previous.entry_sizes[i];
    take_over(kept, until);
    kept = until;
    const bool replaced = at != previous.ids.end() && *at == id;
    if (replaced) ++kept;
    const iri::Iri* text = dictionary.get_iri(id);
    if (text == nullptr) {
      if (replaced) return std::optional<OrderedIris>{};
      continue;  // noted but never stored
    }
    if (!first_change) first_change = encoding.ids.size();
    encoding.ids.push_back(id);
    from.push_back(kChanged);
    if (auto added = add_entry_size(encoding, text->text().size()); !added) {
      return std::unexpected(added.error());
    }
  }
  encoding.ids.insert(encoding.ids.end(), previous.ids.begin() + static_cast<std::ptrdiff_t>(kept),
                      previous.ids.end());
  encoding.entry_sizes.insert(encoding.entry_sizes.end(),
                              previous.entry_sizes.begin() + static_cast<std::ptrdiff_t>(kept),
                              previous.entry_sizes.end());
  for (std::size_t i = kept; i < previous.ids.size(); ++i) {
    encoding.iri_bytes += previous.entry_sizes[i];
  }
  take_over(kept, previous.ids.size());
  out.first_change = first_change.value_or(encoding.ids.size());
  return out;
}

// The blocks of the ordered entries; `previous`'s leading chunks that end (with the entry
// after them) before the first change are the same blocks, already in `client`, and are reused.
DictResult<DictionaryEncodePlan> build_plan(
    const Dictionary& dictionary, OrderedIris ordered, std::shared_ptr<const Bytes> triple_section,
    std::size_t triple_count, const DictionaryEncoding* previous,
    const std::shared_ptr<blockstore::CustodyClient>& client) {
  DictionaryEncoding& encoding = *ordered.encoding;
  const std::vector<TermId>& ids = encoding.ids;
  if (ids.size() > kMaxU32) return std::unexpected(too_large("IRI count"));
  encoding.triple_count = triple_count;
  encoding.store = client;
  const auto text_of = [&](std::size_t i) {
    return ordered.walked.empty() ? dictionary.get_iri(ids[i])->text() : ordered.walked[i].second;
  };
  // An unchanged entry is copied from the previous blocks when they are kept.
  const bool copy_unchanged = previous != nullptr && !previous->runs.empty() &&
                              !ordered.previous_index.empty();
  std::optional<PreviousEntries> entries;
  if (copy_unchanged) entries.emplace(*previous);
  const auto unchanged_entry = [&](std::size_t i) -> std::optional<std::span<const std::uint8_t>> {
    if (!copy_unchanged || ordered.previous_index[i] == kChanged) return std::nullopt;
    return entries->at(ordered.previous_index[i]);
  };
  const std::uint64_t size =
      13 + detail::kTripleEntrySize * triple_count + encoding.iri_bytes;
  DictionaryEncodePlan plan;
  if (size <= kDictBlockLimit) {
    Bytes out;
    out.reserve(size);
    out.insert(out.end(), std::begin(detail::kDictMagic), std::end(detail::kDictMagic));
    out.push_back(detail::kDictVersionSingle);
    detail::append_u32(out, static_cast<std::uint32_t>(ids.size()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (auto entry = unchanged_entry(i)) {
        out.insert(out.end(), entry->begin(), entry->end());
      } else {
        append_iri_entry(out, ids[i], text_of(i));
      }
    }
    out.insert(out.end(), triple_section->begin(), triple_section->end());
    encoding.triple_section = std::move(triple_section);
    plan.encoded = std::move(out);
    plan.encoding = std::move(ordered.encoding);
    return plan;
  }

  std::size_t reused = 0;
  // Locked, not compared as an address: a client freed and another made in its place is not
  // the store the chunks went to.
  const bool same_store = previous != nullptr && client != nullptr &&
                          !previous->chunks.empty() && previous->store.lock() == client;
  if (same_store) {
    const auto& chunks = previous->chunks;
    const bool unchanged = ordered.first_change == ids.size() && ids.size() == previous->ids.size();
    if (unchanged) {
      reused = chunks.size();
    } else {
      while (reused + 1 < chunks.size() && chunks[reused + 1].begin < ordered.first_change) {
        ++reused;
      }
    }
    for (std::size_t j = 0; j < reused; ++j) {
      const std::size_t end = j + 1 < chunks.size() ? chunks[j + 1].begin : ids.size();
      plan.reused.push_back({ids[chunks[j].begin], ids[end - 1], chunks[j].cid});
      encoding.chunks.push_back(chunks[j]);
      if (j < previous->runs.size()) encoding.runs.push_back(previous->runs[j]);
    }
  }
  const std::size_t start = reused == 0 ? 0 : (reused < previous->chunks.size()
                                                   ? previous->chunks[reused].begin
                                                   : ids.size());
  ChunkBuilder chunks;
  for (std::size_t i = start; i < ids.size(); ++i) {
    if (auto entry = unchanged_entry(i)) {
      chunks.add_encoded(ids[i], *entry, i);
    } else {
      chunks.add(ids[i], text_of(i), i);
    }
  }
  DictV2Parts parts;
  parts.chunks = chunks.finish();
  for (std::size_t begin : chunks.begins()) encoding.chunks.push_back({begin, blockstore::Cid{}});
  parts.iri_count = static_cast<std::uint32_t>(ids.size());
  encoding.triple_section = std::move(triple_section);
  plan.encoded = std::move(parts);
  plan.encoding = std::move(ordered.encoding);
  return plan;
}

}  // namespace

std::optional<DictionaryEncodingAccess::Since> DictionaryEncodingAccess::since_stored(
    const Dictionary& dictionary, std::size_t most) {
  // Looked for first: without an encoding below, nothing is collected (the first store after a
  // load or a restart).
  std::size_t limit = 0;
  for (const Dictionary* level = &dictionary; level != nullptr; level = level->base_.get()) {
    std::lock_guard lock(level->stored_.mutex);
    if (level->stored_.encoding != nullptr) {
      limit = level->stored_.encoding->most_changes();
      break;
    }
  }
  if (limit == 0) return std::nullopt;
  const bool stop_early = most < limit;
  limit = std::min(limit, most);
  Since since;
  const auto too_many = [&](std::size_t more) {
    return since.changed_iris.size() + more > limit;
  };
  for (const Dictionary* level = &dictionary; level != nullptr; level = level->base_.get()) {
    std::unique_lock lock(level->stored_.mutex);
    if (level->stored_.encoding != nullptr) {
      if (too_many(level->stored_.changed_iris.size())) break;
      since.encoding = level->stored_.encoding;
      since.changed_iris.insert(since.changed_iris.end(), level->stored_.changed_iris.begin(),
                                level->stored_.changed_iris.end());
      since.triples_changed = since.triples_changed || level->stored_.triples_changed;
      return since;
    }
    lock.unlock();
    // A level above the one that keeps the encoding: all its own entries are changes.
    if (too_many(level->iris_.size())) break;
    for (const auto& entry : level->iris_) since.changed_iris.push_back(entry.first);
    since.triples_changed = since.triples_changed || !level->triples_.empty();
  }
  if (!stop_early) return std::nullopt;
  since.changed_iris.clear();
  since.complete = false;
  return since;
}

void DictionaryEncodingAccess::stored(const Dictionary& dictionary,
                                      std::shared_ptr<const DictionaryEncoding> encoding) {
  Dictionary::StoredEncoding& kept = const_cast<Dictionary::StoredEncoding&>(dictionary.stored_);
  std::lock_guard lock(kept.mutex);
  kept.encoding = std::move(encoding);
  kept.changed_iris.clear();
  kept.triples_changed = false;
}

DictResult<DictionaryEncodePlan> plan_dictionary_encode(
    const Dictionary& dictionary, std::optional<DictionaryEncodingAccess::Since> since,
    std::shared_ptr<blockstore::CustodyClient> client) {
  std::optional<OrderedIris> ordered;
  if (since && since->complete) {
    auto merged = order_from(dictionary, *since->encoding, std::move(since->changed_iris));
    if (!merged) return std::unexpected(merged.error());
    ordered = std::move(*merged);
  }
  if (!ordered) {
    since.reset();
    auto afresh = order_afresh(dictionary);
    if (!afresh) return std::unexpected(afresh.error());
    ordered = std::move(*afresh);
  }
  std::shared_ptr<const Bytes> triple_section;
  std::size_t triple_count = 0;
  if (since && !since->triples_changed) {
    triple_section = since->encoding->triple_section;
    triple_count = since->encoding->triple_count;
  } else {
    auto section = encode_triple_section(dictionary);
    if (!section) return std::unexpected(section.error());
    triple_section = std::move(section->first);
    triple_count = section->second;
  }
  const DictionaryEncoding* previous = since ? since->encoding.get() : nullptr;
  return build_plan(dictionary, std::move(*ordered), std::move(triple_section), triple_count,
                    previous, client);
}

DictResult<std::variant<Bytes, DictV2Parts>> encode_dictionary(const Dictionary& dictionary) {
  auto plan = plan_dictionary_encode(dictionary, std::nullopt, nullptr);
  if (!plan) return std::unexpected(plan.error());
  if (auto* parts = std::get_if<DictV2Parts>(&plan->encoded)) {
    parts->triple_section = *plan->encoding->triple_section;
  }
  return std::move(plan->encoded);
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
  // The copy carries the caller's stored encoding and encodes from it, but what this store
  // encodes is kept on the copy, which is dropped: the caller's dictionary keeps what it had
  // (it may change while the store runs, so the new encoding could not be its own).
  auto copy = std::make_shared<const Dictionary>(dictionary);
  auto storing = serialize_dictionary(std::move(copy), store);
  co_return co_await std::move(storing);
}

namespace {

// Puts the single block, or the fresh chunks and then the directory that names `reused`
// before them. The spans' bytes are the caller's, alive until this completes.
asio::awaitable<std::expected<DictionaryWrite, core::SystemError>> put_encoded(
    const std::variant<Bytes, DictV2Parts>& encoded, std::span<const DictDirectoryEntry> reused,
    std::span<const std::uint8_t> triple_section, blockstore::BlockStore store) {
  if (const Bytes* block = std::get_if<Bytes>(&encoded)) {
    auto cid = co_await store.put(*block);
    if (!cid) co_return std::unexpected(cid.error());
    co_return DictionaryWrite{*cid, {*cid}};
  }
  const DictV2Parts& parts = std::get<DictV2Parts>(encoded);
  std::vector<std::span<const std::uint8_t>> spans;
  spans.reserve(parts.chunks.size());
  for (const DictChunk& chunk : parts.chunks) spans.emplace_back(chunk.bytes);
  std::vector<blockstore::Cid> fresh;
  if (!spans.empty()) {
    auto cids = co_await store.put_many(spans);
    if (!cids) co_return std::unexpected(cids.error());
    fresh = std::move(*cids);
  }
  std::vector<DictDirectoryEntry> directory(reused.begin(), reused.end());
  directory.reserve(reused.size() + parts.chunks.size());
  for (std::size_t i = 0; i < parts.chunks.size(); ++i) {
    directory.push_back({parts.chunks[i].first, parts.chunks[i].last, fresh[i]});
  }
  DictionaryWrite result;
  result.written.reserve(directory.size() + 1);
  for (const DictDirectoryEntry& entry : directory) result.written.push_back(entry.cid);
  const Bytes header = write_dict_v2_header(parts.iri_count, triple_section, directory);
  auto cid = co_await store.put(header);
  if (!cid) co_return std::unexpected(cid.error());
  result.cid = *cid;
  result.written.push_back(*cid);
  co_return result;
}

// Puts what the plan encoded and fills in its encoding's fresh chunks' cids. The reused chunks
// are listed among the blocks written as before: the commit that names them still uses them.
asio::awaitable<std::expected<DictionaryWrite, core::SystemError>> store_plan(
    DictionaryEncodePlan& plan, blockstore::BlockStore store) {
  DictionaryEncoding& encoding = *plan.encoding;
  // The blocks' bytes are kept for the next store when every earlier one's are too.
  const bool keep_bytes = encoding.iri_bytes <= DictionaryEncoding::kKeptEntryBytes &&
                          encoding.runs.size() == plan.reused.size();
  const std::span<const DictDirectoryEntry> reused = plan.reused;
  const std::span<const std::uint8_t> triple_section = *encoding.triple_section;
  auto putting = put_encoded(plan.encoded, reused, triple_section, store);
  auto written = co_await std::move(putting);
  if (!written) co_return written;
  if (Bytes* block = std::get_if<Bytes>(&plan.encoded)) {
    encoding.runs.clear();
    if (keep_bytes) encoding.runs.push_back({0, std::make_shared<const Bytes>(std::move(*block))});
    co_return written;
  }
  DictV2Parts& parts = std::get<DictV2Parts>(plan.encoded);
  for (std::size_t i = 0; i < parts.chunks.size(); ++i) {
    encoding.chunks[reused.size() + i].cid = written->written[reused.size() + i];
  }
  if (keep_bytes) {
    for (std::size_t i = 0; i < parts.chunks.size(); ++i) {
      encoding.runs.push_back({encoding.chunks[reused.size() + i].begin,
                               std::make_shared<const Bytes>(std::move(parts.chunks[i].bytes))});
    }
  } else {
    encoding.runs.clear();
  }
  co_return written;
}

constexpr std::size_t kFewChanges = 256;

// A few changes over a stored single block with its bytes kept: the encode copies at most one
// block's bytes, less than the hop to the blocking pool and back costs.
bool encodes_in_place(const std::optional<DictionaryEncodingAccess::Since>& since) {
  if (!since || !since->complete || since->changed_iris.size() > kFewChanges ||
      since->triples_changed) {
    return false;
  }
  const DictionaryEncoding& previous = *since->encoding;
  return previous.chunks.empty() && !previous.runs.empty() &&
         previous.iri_bytes + previous.triple_section->size() <= kDictBlockLimit;
}

}  // namespace

asio::awaitable<std::expected<DictionaryWrite, core::SystemError>> serialize_dictionary(
    std::shared_ptr<const Dictionary> dictionary, const blockstore::BlockStore& store) {
  // Held to the end: while it is shared nobody changes it, so the encoding kept on it at the
  // end is still its own.
  const std::shared_ptr<const Dictionary> shared = dictionary;
  std::optional<DictResult<DictionaryEncodePlan>> planned;
  // Only a few changes are looked at here, on the I/O thread; more are collected on the pool.
  auto since = DictionaryEncodingAccess::since_stored(*shared, kFewChanges);
  if (encodes_in_place(since)) {
    planned.emplace(plan_dictionary_encode(*shared, std::move(since), store.client()));
  } else {
    // The job is a named local: g++ 12 destroys a non-trivial temporary of a co_await
    // expression twice. It holds its own handle on the client: a commit given up while it
    // runs leaves it nothing dangling to read.
    auto job = [shared, since = std::move(since), client = store.client()]() mutable {
      if (since && !since->complete) since = DictionaryEncodingAccess::since_stored(*shared);
      return plan_dictionary_encode(*shared, std::move(since), std::move(client));
    };
    auto done = co_await runtime::spawn_blocking(runtime::default_blocking_pool(), std::move(job));
    if (!done) {
      co_return std::unexpected(core::StorageError(core::StorageError::Write{
          "dictionary serialize task failed: " + done.error().to_string()}));
    }
    planned.emplace(std::move(*done));
  }
  if (!*planned) co_return std::unexpected(planned->error());
  DictionaryEncodePlan& plan = **planned;
  auto storing = store_plan(plan, store);
  auto written = co_await std::move(storing);
  // Kept only once every block is in the store: a later store reuses its chunks' cids.
  if (written) DictionaryEncodingAccess::stored(*shared, std::move(plan.encoding));
  co_return written;
}

asio::awaitable<std::expected<DictionaryWrite, core::SystemError>> store_encoded_dictionary(
    const std::variant<Bytes, DictV2Parts>& encoded, const blockstore::BlockStore& store) {
  const auto* parts = std::get_if<DictV2Parts>(&encoded);
  const std::span<const std::uint8_t> triple_section =
      parts != nullptr ? std::span<const std::uint8_t>(parts->triple_section)
                       : std::span<const std::uint8_t>();
  auto putting = put_encoded(encoded, {}, triple_section, store);
  co_return co_await std::move(putting);
}

}  // namespace zinq::storage
