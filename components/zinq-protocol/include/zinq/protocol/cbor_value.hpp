#pragma once
// CborValue: one CBOR item read whole into memory, tags dropped. Internally tagged records
// (a variant name under a fixed key beside the variant's fields) are read this way first,
// and the enumerations inside them are then matched from the tree by slightly different
// rules than straight from the input: a variant may be named by its index, and a unit
// variant may come as a one-entry map whose value is an empty map.
//
// Plain values; a tree may be shared between threads for reading.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/protocol/cbor_reader.hpp"
#include "zinq/protocol/cbor_writer.hpp"
#include "zinq/protocol/variant_table.hpp"

namespace zinq::protocol {

struct CborValue {
  enum class Kind : std::uint8_t {
    Unsigned,   // `integer` holds the value
    Negative,   // `integer` holds n of the value -1 - n
    Bytes,      // `text` holds the bytes
    Text,       // `text`
    Array,      // `items`
    Map,        // `items`: key, value, key, value, ...
    Bool,       // `boolean`
    Null,
    Undefined,
    Float,      // `number`
  };
  Kind kind = Kind::Null;
  std::uint64_t integer = 0;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<CborValue> items;

  [[nodiscard]] std::size_t map_size() const { return items.size() / 2; }
};

// Items one tree may hold by default. A tree node takes far more memory than the byte that
// can encode it, so a frame full of tiny items must not become a tree: buffered contexts
// hold a handful of fields.
inline constexpr std::size_t MAX_TREE_ITEMS = 65'536;

// Reads one item whole (tags skipped, nesting counted, simple values other than false, true,
// null and undefined refused as `skip_value` does). More than `max_items` items fail with
// "invalid length {}, expected at most {} buffered items".
[[nodiscard]] Decoded<CborValue> read_value_tree(CborReader& reader,
                                                 std::size_t max_items = MAX_TREE_ITEMS);

// Writes a tree back as CBOR (definite lengths, shortest heads), so that a part of it can be
// read again with the ordinary readers.
void write_value_tree(CborWriter& writer, const CborValue& value);

// How a buffered item is named in "invalid type" messages: "boolean `true`",
// "integer `5`", "floating point `1.5`", string "text", "byte array", "Option value",
// "unit value", "sequence", "map".
[[nodiscard]] std::string describe_buffered(const CborValue& value);

// A variant matched from a tree: its index, and its content (absent for a bare name).
struct BufferedVariant {
  std::size_t index = 0;
  const CborValue* content = nullptr;
};

// Matches an enumeration value held in a tree: a text, or a one-entry map whose key is a
// text, a byte string or an unsigned index. `unit_only`: every variant is a unit variant, so
// a map's value must be an empty map.
[[nodiscard]] Decoded<BufferedVariant> variant_from_value(const CborValue& value,
                                                          std::span<const std::string_view> names,
                                                          bool unit_only);

// A unit-only enumeration from a tree.
template <class E>
[[nodiscard]] Decoded<E> read_buffered_enum(const CborValue& value) {
  static constexpr auto table = wire_variants(E{});
  auto v = variant_from_value(value, table.wire, true);
  if (!v) return std::unexpected(v.error());
  return static_cast<E>(v->index);
}

}  // namespace zinq::protocol
