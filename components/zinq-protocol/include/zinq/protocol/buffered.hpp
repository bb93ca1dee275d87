#pragma once
// Internally tagged records: a map that carries a variant name under a fixed key ("op",
// "kind", "type") beside the variant's own fields. Such a map is read whole into a tree;
// the tag picks the variant, and the remaining entries are read as that variant's record in
// buffered mode (fields also by position or array, enumerations also by index).

#include <cstddef>
#include <span>
#include <string_view>

#include "zinq/protocol/cbor_value.hpp"
#include "zinq/protocol/record.hpp"

namespace zinq::protocol {

struct TaggedContent {
  std::size_t index = 0;  // the variant named by the tag
  CborValue rest;         // the map without the tag entry
};

// Splits `map` at its `tag_key` entry. Fails with "invalid type: {}, expected map" for a
// non-map, "missing field `{}`" without the tag, and the variant-name errors for a tag that
// is not one of `names`.
[[nodiscard]] Decoded<TaggedContent> split_tagged(const CborValue& map, std::string_view tag_key,
                                                  std::span<const std::string_view> names);

// Reads a value of T from a tree, in buffered mode.
template <class T>
[[nodiscard]] Decoded<T> decode_buffered(const CborValue& tree) {
  CborWriter writer;
  write_value_tree(writer, tree);
  CborReader reader(writer.buffer());
  reader.set_buffered(true);
  T out{};
  if (auto r = read_value(reader, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace zinq::protocol
