/*
 * Holds one CBOR item of any shape as a tree, so that its form can be examined before the code
 * settles on a meaning. read_value_tree builds the tree recursively from a CborReader,
 * write_value_tree sends one back through a CborWriter, and variant_from_value picks an enum
 * variant out of one, using describe_buffered to word its type errors. A map stores its keys and
 * values alternately in the same items vector, and reading, writing and variant lookup all depend
 * on that layout.
 */
#include "zinq/protocol/cbor_value.hpp"

#include <bit>

#include "zinq/protocol/diagnostic.hpp"

namespace zinq::protocol {

namespace {

// The budget is passed by reference through the whole recursion, so it limits the items in the
// entire tree, not those in one container. Containers, keys and values each cost one: with
// max_items 3, an array of two integers just fits, while an array of three fails on its last
// element. max_items itself serves only the error text.
Decoded<CborValue> read_tree(CborReader& reader, std::size_t& budget, std::size_t max_items) {
  if (budget == 0) {
    return std::unexpected(RecordError::invalid_length(
        max_items + 1, "at most " + std::to_string(max_items) + " buffered items"));
  }
  --budget;
  // Tags are dropped here and leave no trace in the tree, so a tagged item compares and writes
  // back as the bare item.
  auto head = reader.read_head_skip_tags();
  if (!head) return std::unexpected(head.error());
  CborValue value;
  switch (head->major) {
    case Major::Unsigned:
    case Major::Negative:
      value.kind = head->major == Major::Unsigned ? CborValue::Kind::Unsigned
                                                  : CborValue::Kind::Negative;
      // For a negative number this is the raw argument n, standing for -1 - n. Keeping it unsigned
      // covers CBOR's full range, down to -2^64, which int64_t could not hold.
      value.integer = head->argument;
      return value;
    case Major::Bytes:
    case Major::Text:
      // Both string kinds share the text member; kind alone tells whether the bytes are text.
      value.kind = head->major == Major::Text ? CborValue::Kind::Text : CborValue::Kind::Bytes;
      if (auto r = reader.read_string_body(*head, &value.text); !r) {
        return std::unexpected(r.error());
      }
      return value;
    case Major::Array:
    case Major::Map: {
      value.kind = head->major == Major::Map ? CborValue::Kind::Map : CborValue::Kind::Array;
      if (auto r = reader.enter(); !r) return std::unexpected(r.error());
      std::uint64_t per_entry = head->major == Major::Map ? 2 : 1;
      // The loop trusts has_next rather than the announced count, and items grow one by one, so a
      // head that claims a huge length reserves no memory by itself. has_next is asked only
      // between entries; a break in the place of a map value therefore reaches the recursive call
      // and is refused there.
      for (std::uint64_t i = 0;; ++i) {
        auto more = reader.has_next(*head, i);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        for (std::uint64_t k = 0; k < per_entry; ++k) {
          auto item = read_tree(reader, budget, max_items);
          if (!item) return item;
          value.items.push_back(std::move(*item));
        }
      }
      reader.leave();
      return value;
    }
    case Major::Tag:  // skipped above
    case Major::Simple:
      break;
  }
  // Breaks, floats and simple values share one major type, so they are told apart here in turn. A
  // break that arrives as an item has no container to close at this point.
  if (head->is_break()) return std::unexpected(RecordError::invalid_type("break", "non-break"));
  if (head->is_float()) {
    value.kind = CborValue::Kind::Float;
    // All widths are widened to double, which is exact for numbers, and the original width is not
    // remembered.
    if (head->info == INFO_HALF) {
      value.number = half_to_double(static_cast<std::uint16_t>(head->argument));
    } else if (head->info == INFO_SINGLE) {
      value.number = std::bit_cast<float>(static_cast<std::uint32_t>(head->argument));
    } else {
      value.number = std::bit_cast<double>(head->argument);
    }
    return value;
  }
  // Below 24 the simple value sits in the initial byte itself. A value carried in a following byte
  // skips this switch and is refused, even if its number matches a known one.
  if (head->info < 24) {
    switch (head->argument) {
      case SIMPLE_FALSE:
      case SIMPLE_TRUE:
        value.kind = CborValue::Kind::Bool;
        value.boolean = head->argument == SIMPLE_TRUE;
        return value;
      case SIMPLE_NULL:
        value.kind = CborValue::Kind::Null;
        return value;
      case SIMPLE_UNDEFINED:
        value.kind = CborValue::Kind::Undefined;
        return value;
      default:
        break;
    }
  }
  return std::unexpected(RecordError::invalid_type("simple", "known simple value"));
}

}  // namespace

Decoded<CborValue> read_value_tree(CborReader& reader, std::size_t max_items) {
  std::size_t budget = max_items;
  return read_tree(reader, budget, max_items);
}

// Writes a node before its children. The result need not repeat the bytes that were read: tags are
// gone, containers get a head with a count, and floats take the width float64 chooses.
void write_value_tree(CborWriter& writer, const CborValue& value) {
  switch (value.kind) {
    case CborValue::Kind::Unsigned:
      writer.unsigned_int(value.integer);
      return;
    case CborValue::Kind::Negative:
      // The stored argument is already in wire form, so it goes straight to head; signed_int could
      // not take values below the int64_t range.
      writer.head(Major::Negative, value.integer);
      return;
    case CborValue::Kind::Bytes:
      writer.bytes(std::span(reinterpret_cast<const std::uint8_t*>(value.text.data()),
                             value.text.size()));
      return;
    case CborValue::Kind::Text:
      writer.text(value.text);
      return;
    case CborValue::Kind::Array:
      writer.array_head(value.items.size());
      break;
    case CborValue::Kind::Map:
      writer.map_head(value.map_size());
      break;
    case CborValue::Kind::Bool:
      writer.boolean(value.boolean);
      return;
    case CborValue::Kind::Null:
      writer.null();
      return;
    case CborValue::Kind::Undefined:
      writer.undefined();
      return;
    case CborValue::Kind::Float:
      writer.float64(value.number);
      return;
  }
  // Only arrays and maps get this far. A map's items are already in key, value order, so one loop
  // serves both.
  for (const auto& item : value.items) write_value_tree(writer, item);
}

std::string describe_buffered(const CborValue& value) {
  switch (value.kind) {
    case CborValue::Kind::Unsigned:
      return "integer `" + std::to_string(value.integer) + "`";
    case CborValue::Kind::Negative:
      // Inverting the bits turns argument n into -1 - n, so argument 4 is shown as -5.
      return "integer `" + std::to_string(static_cast<std::int64_t>(~value.integer)) + "`";
    case CborValue::Kind::Bytes:
      return "byte array";
    case CborValue::Kind::Text: {
      std::string out = "string ";
      append_quoted(out, value.text);
      return out;
    }
    case CborValue::Kind::Array:
      return "sequence";
    case CborValue::Kind::Map:
      return "map";
    case CborValue::Kind::Bool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case CborValue::Kind::Null:
      return "Option value";
    case CborValue::Kind::Undefined:
      return "unit value";
    case CborValue::Kind::Float:
      return "floating point `" + format_float(value.number) + "`";
  }
  return "unit value";
}

// Accepts a bare string, which names a variant without content, or a map with one entry whose key
// names the variant and whose value is the content. The returned content pointer is null for the
// string form and otherwise points into value, so value must outlive the result.
Decoded<BufferedVariant> variant_from_value(const CborValue& value,
                                            std::span<const std::string_view> names,
                                            bool unit_only) {
  if (value.kind == CborValue::Kind::Text) {
    auto index = variant_from_text(names, value.text);
    if (!index) return std::unexpected(index.error());
    return BufferedVariant{*index, nullptr};
  }
  if (value.kind != CborValue::Kind::Map) {
    return std::unexpected(RecordError::invalid_type(describe_buffered(value), "string or map"));
  }
  if (value.map_size() != 1) {
    return std::unexpected(RecordError::invalid_value("map", "map with a single key"));
  }
  const CborValue& key = value.items[0];
  Decoded<std::size_t> index;
  // Inside a map the key may also be a byte string or an index into names; at the top level those
  // kinds are refused.
  switch (key.kind) {
    case CborValue::Kind::Text:
      index = variant_from_text(names, key.text);
      break;
    case CborValue::Kind::Bytes:
      index = variant_from_bytes(
          names, std::span(reinterpret_cast<const std::uint8_t*>(key.text.data()), key.text.size()));
      break;
    case CborValue::Kind::Unsigned:
      index = variant_from_index(names, key.integer);
      break;
    default:
      return std::unexpected(
          RecordError::invalid_type(describe_buffered(key), "variant identifier"));
  }
  if (!index) return std::unexpected(index.error());
  const CborValue& content = value.items[1];
  // A unit variant in map form must carry an empty map, so null as content is refused. The name
  // was resolved first, so an unknown variant is reported before bad content.
  if (unit_only && !(content.kind == CborValue::Kind::Map && content.items.empty())) {
    return std::unexpected(RecordError::invalid_type(describe_buffered(content), "unit variant"));
  }
  return BufferedVariant{*index, &content};
}

}  // namespace zinq::protocol
