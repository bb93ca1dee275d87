/*
 * Splits a buffered CBOR map into its tag entry, resolved to an index into a table of names, and
 * the other entries, kept in their order. The tag is resolved only after the whole map has been
 * walked, so it may stand anywhere among the entries.
 */
#include "zinq/protocol/buffered.hpp"

namespace zinq::protocol {

Decoded<TaggedContent> split_tagged(const CborValue& map, std::string_view tag_key,
                                    std::span<const std::string_view> names) {
  if (map.kind != CborValue::Kind::Map) {
    return std::unexpected(RecordError::invalid_type(describe_buffered(map), "map"));
  }
  TaggedContent out;
  out.rest.kind = CborValue::Kind::Map;
  const CborValue* tag = nullptr;
  // Items lie flat as key, value, key, value; testing i + 1 keeps the value's index in range.
  for (std::size_t i = 0; i + 1 < map.items.size(); i += 2) {
    const CborValue& key = map.items[i];
    bool is_tag = (key.kind == CborValue::Kind::Text || key.kind == CborValue::Kind::Bytes) &&
                  key.text == tag_key;
    if (is_tag) {
      if (tag) return std::unexpected(RecordError::duplicate_field(tag_key));
      // Points into `map`, which stays unchanged here, so the value needs no copy.
      tag = &map.items[i + 1];
      continue;
    }
    out.rest.items.push_back(key);
    out.rest.items.push_back(map.items[i + 1]);
  }
  if (!tag) return std::unexpected(RecordError::missing_field(tag_key));
  Decoded<std::size_t> index;
  if (tag->kind == CborValue::Kind::Text) {
    index = variant_from_text(names, tag->text);
  } else if (tag->kind == CborValue::Kind::Bytes) {
    index = variant_from_bytes(
        names, std::span(reinterpret_cast<const std::uint8_t*>(tag->text.data()), tag->text.size()));
  } else {
    return std::unexpected(RecordError::invalid_type(describe_buffered(*tag), "str or bytes"));
  }
  if (!index) return std::unexpected(index.error());
  out.index = *index;
  return out;
}

}  // namespace zinq::protocol
