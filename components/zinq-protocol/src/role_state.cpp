// The role state: writer, and the reader that finds the "kind" tag wherever it stands.

#include "zinq/protocol/records/role_state.hpp"

#include <algorithm>
#include <vector>

#include "status_fields.hpp"

namespace zinq::protocol {

namespace {

// The position of a tag here is the variant number that read_tag returns and that read_map and
// read_array switch on: 0 Host, 1 Gateway, 2 the last. kVariantNames keeps the same order, since
// the array reader indexes it with that number for its error text.
constexpr std::array<std::string_view, 3> kTags = {"host", "gateway", "zivurerav"};
constexpr std::array<std::string_view, 3> kVariantNames = {"Host", "Gateway", "Zivurerav"};
constexpr std::string_view kTagKey = "kind";
// The order is part of the format. A field's position is its integer key in map form, its place
// after the tag in array form, and its case number in read_field: "host_workspace_id" stands at 3
// and is read by case 3. Moving a name without moving its case stores values in the wrong member.
constexpr std::array<std::string_view, 10> kHostFields = {
    "storage_pressure",       "page_count",
    "dictionary_size",        "host_workspace_id",
    "host_workspace_name",    "hosted_workspace_count",
    "loaded_workspace_count", "estimated_memory_bytes",
    "memory_budget_bytes",    "storage_metrics"};
constexpr std::array<std::string_view, 2> kGatewayFields = {"http_port", "storage_metrics"};
constexpr std::array<std::string_view, 3> kZivureravFields = {"block_count", "total_bytes",
                                                              "storage_metrics"};

// The bit width of T goes to the reader as the limit, 16 for a two-byte T, and the cast down to T
// relies on it. On failure `out` keeps its old value.
template <class T>
Decoded<void> read_uint(CborReader& r, T& out) {
  auto v = r.read_unsigned(sizeof(T) * 8);
  if (!v) return std::unexpected(v.error());
  out = static_cast<T>(*v);
  return {};
}

// Null or undefined give absent; anything else is read by `read`.
template <class T, class Read>
Decoded<void> read_optional(CborReader& r, std::optional<T>& out, Read&& read) {
  auto absent = r.take_null_or_undefined();
  if (!absent) return std::unexpected(absent.error());
  if (*absent) {
    out.reset();
    return {};
  }
  auto value = read();
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

// Null gives absent metrics here too, since the call goes through read_optional.
Decoded<void> read_metrics(CborReader& r, std::optional<StorageMetrics>& out) {
  return read_optional(r, out, [&] { return decode_disk_metrics(r); });
}

// The cases follow kHostFields. Position 9, the metrics, falls to default, so `index` must already
// be known to be below 10; FieldReader sees to that.
Decoded<void> read_field(CborReader& r, RoleState::Host& v, std::size_t index) {
  switch (index) {
    case 0: {
      // The buffered decoder accepts the level as a variant index as well as by name.
      auto level = decode_buffered_storage_pressure(r);
      if (!level) return std::unexpected(level.error());
      v.storage_pressure = *level;
      return {};
    }
    case 1:
      return read_uint(r, v.page_count);
    case 2:
      return read_uint(r, v.dictionary_size);
    case 3:
      // The id travels as text and is parsed here; a parser error is turned into a record error,
      // so callers see one error type.
      return read_optional(r, v.host_workspace_id, [&]() -> Decoded<core::WorkspaceId> {
        auto text = r.read_text();
        if (!text) return std::unexpected(text.error());
        auto id = core::parse_workspace_id(*text);
        if (!id) return std::unexpected(detail::name_error(id.error()));
        return std::move(*id);
      });
    case 4:
      return read_optional(r, v.host_workspace_name, [&] { return r.read_text(); });
    case 5:
      return read_uint(r, v.hosted_workspace_count);
    case 6:
      return read_uint(r, v.loaded_workspace_count);
    case 7:
      return read_uint(r, v.estimated_memory_bytes);
    case 8:
      return read_optional(r, v.memory_budget_bytes, [&] { return r.read_unsigned(64); });
    default:
      return read_metrics(r, v.storage_metrics);
  }
}

Decoded<void> read_field(CborReader& r, RoleState::Gateway& v, std::size_t index) {
  if (index == 0) return read_uint(r, v.http_port);
  return read_metrics(r, v.storage_metrics);
}

Decoded<void> read_field(CborReader& r, RoleState::Zivurerav& v, std::size_t index) {
  if (index == 0) return read_uint(r, v.block_count);
  if (index == 1) return read_uint(r, v.total_bytes);
  return read_metrics(r, v.storage_metrics);
}

// The name table is picked by field count alone, which works because the three variants have 10, 2
// and 3 fields. A variant that shares a count with another, or a field added to Gateway that
// brings it to 3, would need a different key.
template <std::size_t N>
const std::array<std::string_view, N>& field_names();
template <>
const std::array<std::string_view, 10>& field_names<10>() {
  return kHostFields;
}
template <>
const std::array<std::string_view, 2>& field_names<2>() {
  return kGatewayFields;
}
template <>
const std::array<std::string_view, 3>& field_names<3>() {
  return kZivureravFields;
}

// The fields of one variant, read from the entries (map form) or elements (array form) that
// follow the tag.
template <class V, std::size_t N>
class FieldReader {
 public:
  explicit FieldReader(CborReader& r) : r_(r) {}

  // One map entry whose key is at the reader's position: a field name, a position, or an
  // entry to drop.
  Decoded<void> entry() {
    // Only a peek, because read_name and skip_value further down need the head still unread.
    auto head = r_.peek_head();
    if (!head) return std::unexpected(head.error());
    // Tags in front of a key carry no meaning here and are consumed until the key's own head is
    // next.
    while (head->major == Major::Tag) {
      (void)r_.read_head();
      head = r_.peek_head();
      if (!head) return std::unexpected(head.error());
    }
    // N means "no such field". An unknown name ends up there through field_index, an integer key
    // by failing the range test: for Gateway, key 1 selects "storage_metrics" while key 7 leaves
    // N.
    std::size_t index = N;
    if (head->major == Major::Unsigned) {
      (void)r_.read_head();
      if (head->argument < N) index = static_cast<std::size_t>(head->argument);
    } else if (head->major == Major::Text || head->major == Major::Bytes) {
      auto key = r_.read_name();
      if (!key) return std::unexpected(key.error());
      index = detail::field_index(field_names<N>(), key->bytes);
    } else {
      return std::unexpected(
          RecordError::invalid_type(describe_item(*head), "field identifier"));
    }
    // The key has been consumed by now, so one skip drops the rest of the entry.
    if (index == N) return r_.skip_value();
    return field(index);
  }

  Decoded<void> field(std::size_t index) {
    // Checked before the value is read. A name and its position share one slot, so for Gateway
    // "http_port" followed by the integer key 0 is a duplicate. `index` must be below N, as
    // nothing here tests it.
    if (seen_[index]) return std::unexpected(RecordError::duplicate_field(field_names<N>()[index]));
    seen_[index] = true;
    return read_field(r_, value, index);
  }

  V value;

 private:
  CborReader& r_;
  std::array<bool, N> seen_{};
};

// Key at the reader's position: true (and the key consumed) when it is the tag key.
Decoded<bool> take_tag_key(CborReader& r) {
  // Taken before any tags are skipped, so that a key which does not match is handed back whole for
  // the next reader.
  const std::size_t start = r.position();
  auto head = r.read_head_skip_tags();
  if (!head) return std::unexpected(head.error());
  // Compares the raw bytes after the head, without decoding a string. Only a definite length of 4
  // can match, and the remaining input is measured before std::equal so that a truncated key is
  // never read past the end.
  if ((head->major == Major::Text || head->major == Major::Bytes) && !head->indefinite() &&
      head->argument == kTagKey.size() && r.input().size() - r.position() >= kTagKey.size() &&
      std::equal(kTagKey.begin(), kTagKey.end(), r.input().begin() + r.position())) {
    // Back to the string's own head, so that read_name consumes the key as a whole.
    r.rewind(head->offset);
    (void)r.read_name();
    return true;
  }
  r.rewind(start);
  return false;
}

// The tag's value: a text or byte string naming a variant.
Decoded<std::size_t> read_tag(CborReader& r) {
  auto head = r.read_head_skip_tags();
  if (!head) return std::unexpected(head.error());
  if (head->major != Major::Text && head->major != Major::Bytes) {
    return std::unexpected(RecordError::invalid_type(describe_item(*head), "str or bytes"));
  }
  // read_variant_name reads a complete string and needs its head again.
  r.rewind(head->offset);
  return read_variant_name(r, kTags);
}

// Reads a map whose tag is already known: first the entries in `held`, then those from number
// `next` on. In a map of 4 entries with the tag second, `held` has one offset, `next` is 2 and the
// loop reads entries 2 and 3. One FieldReader serves both passes, so a field that stands on both
// sides of the tag is still caught as a duplicate.
template <class V, std::size_t N>
Decoded<RoleState> read_variant_map(CborReader& r, const Head& map, std::uint64_t next,
                                    const std::vector<std::size_t>& held) {
  FieldReader<V, N> fields(r);
  // The reader stands just after the tag's value. Replaying the held entries moves it, so this
  // position must be restored before the loop goes on.
  const std::size_t resume = r.position();
  for (std::size_t offset : held) {
    r.rewind(offset);
    if (auto e = fields.entry(); !e) return std::unexpected(e.error());
  }
  r.rewind(resume);
  for (std::uint64_t i = next;; ++i) {
    auto more = r.has_next(map, i);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // The tag was already consumed, so another one is a duplicate. When the key is something else,
    // take_tag_key has put the reader back and entry() sees that key.
    if (auto tag = take_tag_key(r); !tag) {
      return std::unexpected(tag.error());
    } else if (*tag) {
      return std::unexpected(RecordError::duplicate_field(kTagKey));
    }
    if (auto e = fields.entry(); !e) return std::unexpected(e.error());
  }
  // No field is required: one that did not come keeps what V's default construction gave it.
  return RoleState{std::move(fields.value)};
}

Decoded<RoleState> read_map(CborReader& r, const Head& map) {
  // Entries before the tag are held by the offset of their key and read once the tag is
  // known; entries after it are read as they come. The writer puts the tag first.
  std::vector<std::size_t> held;
  for (std::uint64_t i = 0;; ++i) {
    auto more = r.has_next(map, i);
    if (!more) return std::unexpected(more.error());
    // The map ended without a tag, so the held entries cannot be assigned to a variant.
    if (!*more) return std::unexpected(RecordError::missing_field(kTagKey));
    auto tag = take_tag_key(r);
    if (!tag) return std::unexpected(tag.error());
    if (!*tag) {
      // take_tag_key restored the position, so this is the offset of the key, where entry() must
      // start later. The two skips that follow pass over the key and its value.
      held.push_back(r.position());
      if (auto e = r.skip_value(); !e) return std::unexpected(e.error());
      if (auto e = r.skip_value(); !e) return std::unexpected(e.error());
      continue;
    }
    auto variant = read_tag(r);
    if (!variant) return std::unexpected(variant.error());
    switch (*variant) {
      case 0:
        // Entry i was the tag itself, so reading goes on at i + 1. The template's field count must
        // equal the size of the variant's name table.
        return read_variant_map<RoleState::Host, 10>(r, map, i + 1, held);
      case 1:
        return read_variant_map<RoleState::Gateway, 2>(r, map, i + 1, held);
      default:
        return read_variant_map<RoleState::Zivurerav, 3>(r, map, i + 1, held);
    }
  }
}

template <class V, std::size_t N>
Decoded<RoleState> read_variant_array(CborReader& r, const Head& array, std::size_t variant) {
  FieldReader<V, N> fields(r);
  // Element 0 was the tag, so element i holds field i - 1; for Gateway, element 1 is "http_port".
  // An array that stops early is accepted, and the fields left over keep their defaults.
  for (std::uint64_t i = 1;; ++i) {
    auto more = r.has_next(array, i);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // This also keeps the index given to field() inside its `seen_` array. The length reported
    // leaves out the tag: a definite array of 5 read as Gateway fails at i = 3 and reports 4,
    // while an indefinite one reports the 3 fields met so far.
    if (i > N) {
      std::uint64_t length = array.indefinite() ? i : array.argument - 1;
      return std::unexpected(RecordError::invalid_length(
          static_cast<std::size_t>(length),
          detail::struct_variant_text("RoleState", kVariantNames[variant], N)));
    }
    if (auto e = fields.field(static_cast<std::size_t>(i - 1)); !e) {
      return std::unexpected(e.error());
    }
  }
  return RoleState{std::move(fields.value)};
}

Decoded<RoleState> read_array(CborReader& r, const Head& array) {
  auto more = r.has_next(array, 0);
  if (!more) return std::unexpected(more.error());
  // An empty array has no tag, which gives the same error as a map without one.
  if (!*more) return std::unexpected(RecordError::missing_field(kTagKey));
  auto variant = read_tag(r);
  if (!variant) return std::unexpected(variant.error());
  switch (*variant) {
    case 0:
      return read_variant_array<RoleState::Host, 10>(r, array, 0);
    case 1:
      return read_variant_array<RoleState::Gateway, 2>(r, array, 1);
    default:
      return read_variant_array<RoleState::Zivurerav, 3>(r, array, 2);
  }
}

// Writes key and value together or nothing at all; the caller must already have counted the entry
// in its map head.
void write_metrics(CborWriter& w, const std::optional<StorageMetrics>& metrics) {
  if (!metrics) return;
  w.text("storage_metrics");
  encode_disk_metrics(w, *metrics);
}

}  // namespace

// Absent optional fields are left out, not written as null; the reader takes both as absent.
void encode_role_state(CborWriter& w, const RoleState& state) {
  if (const auto* h = std::get_if<RoleState::Host>(&state.value)) {
    // The count must match the entries written below, or whatever follows the map is misread.
    // Seven are fixed, the tag and six plain fields, and each optional that is present adds one: a
    // host with only a name and a memory budget gives 9.
    w.map_head(7 + h->host_workspace_id.has_value() + h->host_workspace_name.has_value() +
               h->memory_budget_bytes.has_value() + h->storage_metrics.has_value());
    w.text(kTagKey);
    w.text("host");
    w.text("storage_pressure");
    encode_storage_pressure(w, h->storage_pressure);
    w.text("page_count");
    w.unsigned_int(h->page_count);
    w.text("dictionary_size");
    w.unsigned_int(h->dictionary_size);
    if (h->host_workspace_id) {
      w.text("host_workspace_id");
      w.text(h->host_workspace_id->urn());
    }
    if (h->host_workspace_name) {
      w.text("host_workspace_name");
      w.text(*h->host_workspace_name);
    }
    w.text("hosted_workspace_count");
    w.unsigned_int(h->hosted_workspace_count);
    w.text("loaded_workspace_count");
    w.unsigned_int(h->loaded_workspace_count);
    w.text("estimated_memory_bytes");
    w.unsigned_int(h->estimated_memory_bytes);
    if (h->memory_budget_bytes) {
      w.text("memory_budget_bytes");
      w.unsigned_int(*h->memory_budget_bytes);
    }
    write_metrics(w, h->storage_metrics);
  } else if (const auto* g = std::get_if<RoleState::Gateway>(&state.value)) {
    // The tag and the port, plus the metrics when present.
    w.map_head(2 + g->storage_metrics.has_value());
    w.text(kTagKey);
    w.text("gateway");
    w.text("http_port");
    w.unsigned_int(g->http_port);
    write_metrics(w, g->storage_metrics);
  } else {
    const auto& z = std::get<RoleState::Zivurerav>(state.value);
    // The tag and two counters, plus the metrics when present.
    w.map_head(3 + z.storage_metrics.has_value());
    w.text(kTagKey);
    w.text("zivurerav");
    w.text("block_count");
    w.unsigned_int(z.block_count);
    w.text("total_bytes");
    w.unsigned_int(z.total_bytes);
    write_metrics(w, z.storage_metrics);
  }
}

// Takes a map or an array. The head is consumed here, so read_map and read_array start at the
// first entry and use the head only to tell where the container ends.
Decoded<RoleState> decode_role_state(CborReader& r) {
  auto head = r.read_head_skip_tags();
  if (!head) return std::unexpected(head.error());
  if (head->major != Major::Map && head->major != Major::Array) {
    return std::unexpected(
        RecordError::invalid_type(describe_item(*head), "internally tagged enum RoleState"));
  }
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  auto out = head->major == Major::Map ? read_map(r, *head) : read_array(r, *head);
  // Pairs with enter() and runs only when the body was decoded; on an error the reader stays where
  // it failed.
  if (out) r.leave();
  return out;
}

}  // namespace zinq::protocol
