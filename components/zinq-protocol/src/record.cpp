/*
 * Reads the fields of a record through a table of FieldReader entries, whatever the record's type,
 * and builds the texts for its errors. Plain structs enter at read_record_fields and struct
 * variants of an enum at read_struct_variant_fields; both look at the CBOR head and pass on to the
 * map reader or the array reader. Each table entry then writes its own field through the untyped
 * out pointer, so out must point to the record type the table was made for. The first error ends
 * the read, and fields stored before it stay in out.
 */
#include "zinq/protocol/record.hpp"

#include <memory>

namespace zinq::protocol::detail {

// The count is added only when given, with the singular for one: enum "E", variant "V" and count 1
// give "struct variant E::V with 1 element".
std::string struct_variant_text(std::string_view enum_name, std::string_view variant,
                                std::optional<std::size_t> count) {
  std::string out = "struct variant ";
  out.append(enum_name).append("::").append(variant);
  if (count) {
    out.append(" with ").append(std::to_string(*count));
    out.append(*count == 1 ? " element" : " elements");
  }
  return out;
}

std::string struct_text(std::string_view name, std::optional<std::size_t> count) {
  std::string out = "struct ";
  out.append(name);
  if (count) {
    out.append(" with ").append(std::to_string(*count));
    out.append(*count == 1 ? " element" : " elements");
  }
  return out;
}

// Reads the whole item at the reader's position to describe it, so the reader has moved past it
// afterwards.
Decoded<std::string> describe_buffered_at(CborReader& r) {
  auto tree = read_value_tree(r);
  if (!tree) return std::unexpected(tree.error());
  return describe_buffered(*tree);
}

// A variant without fields carries null or undefined as its content; everything else is a type
// error.
Decoded<void> read_unit_content(CborReader& r) {
  auto head = r.read_head();
  if (!head) return std::unexpected(head.error());
  if (head->is_null_or_undefined()) return {};
  return std::unexpected(RecordError::invalid_type(describe_item(*head), "unit variant"));
}

// Names the item found where a struct variant was expected. It consumes the head, and for text the
// body too, which is enough because the caller turns the result into an error. Malformed items
// return an error of their own instead of a description.
Decoded<std::string> describe_for_struct_variant(CborReader& r) {
  auto head = r.read_head();
  if (!head) return std::unexpected(head.error());
  switch (head->major) {
    case Major::Tag:
      return std::string("enum");
    case Major::Bytes:
      return std::string("byte array");
    case Major::Text: {
      std::string text;
      if (auto e = r.read_string_body(*head, &text); !e) return std::unexpected(e.error());
      std::string out = "string ";
      append_quoted(out, text);
      return out;
    }
    case Major::Simple:
      if (head->is_null_or_undefined()) return std::string("Option value");
      if (head->is_break()) {
        return std::unexpected(RecordError::invalid_type("break", "non-break"));
      }
      // Of the simple values, only floats, false and true get this far to be described. An info
      // below 24 means the value sits in the head byte itself, so a false or true spelled with an
      // extra byte is refused.
      if (!head->is_float() && !(head->info < 24 && (head->argument == SIMPLE_FALSE ||
                                                     head->argument == SIMPLE_TRUE))) {
        return std::unexpected(RecordError::invalid_type("simple", "known simple value"));
      }
      break;
    default:
      break;
  }
  return describe_item(*head);
}

namespace {

// An empty enum_name marks a plain struct, which is how read_record_fields calls the array reader.
std::string expected_text(RecordNaming naming, std::optional<std::size_t> count) {
  if (naming.enum_name.empty()) return struct_text(naming.name, count);
  return struct_variant_text(naming.enum_name, naming.name, count);
}

// The index of the field named `name`, or fields.size(). Writers put the fields in
// declaration order, so the search starts at `next`, the field after the last one read, and
// wraps; names are unique within a record, so where it starts does not change what it finds.
std::size_t find_field(std::span<const FieldReader> fields, std::string_view name, std::size_t next) {
  // With fields a, b, c and next at 2, looking for a tries c, then wraps and finds a at 0. After
  // the last field next equals the count, and the second loop covers the whole table.
  const std::size_t count = fields.size();
  for (std::size_t i = next; i < count; ++i) {
    if (fields[i].name == name) return i;
  }
  for (std::size_t i = 0; i < next && i < count; ++i) {
    if (fields[i].name == name) return i;
  }
  return count;
}

}  // namespace

// Expects the map head to be consumed and the reader entered by the caller. Fields may come in any
// order, and unknown ones are skipped. A non-empty reserved name is a key this map must not
// repeat.
Decoded<void> read_map_entries(CborReader& r, const Head& head, void* out,
                               std::span<const FieldReader> fields, std::string_view reserved) {
  const std::size_t count = fields.size();
  // Which fields were met; records rarely have more than a few dozen.
  bool local[48] = {};
  std::unique_ptr<bool[]> large;
  bool* seen = local;
  if (count > std::size(local)) {
    large = std::make_unique<bool[]>(count);
    seen = large.get();
  }
  std::size_t next = 0;  // where the field after the last one read is declared
  for (std::uint64_t i = 0;; ++i) {
    auto more = r.has_next(head, i);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // The count is no valid index, so it stands for "no such field" until a lookup succeeds.
    std::size_t index = count;
    auto key_head = r.peek_head();
    if (!key_head) return std::unexpected(key_head.error());
    // Only a buffered reader takes integer keys: with three fields, key 1 is the second one, and
    // key 5 is skipped as unknown.
    if (r.buffered() && key_head->major == Major::Unsigned) {
      (void)r.read_head();  // a field named by its position
      if (key_head->argument < count) index = static_cast<std::size_t>(key_head->argument);
    } else {
      auto key = r.read_name();
      if (!key) return std::unexpected(key.error());
      const std::string_view name(key->bytes);
      if (!reserved.empty() && name == reserved) {
        return std::unexpected(RecordError::duplicate_field(reserved));
      }
      index = find_field(fields, name, next);
    }
    if (index == count) {
      // The value has to be passed over, or the next round would take it for a key.
      if (auto e = r.skip_value(); !e) return e;
      continue;
    }
    // Checked before reading, so a repeated field never overwrites the first value. Repeats of
    // unknown keys go unnoticed.
    if (seen[index]) return std::unexpected(RecordError::duplicate_field(fields[index].name));
    seen[index] = true;
    next = index + 1;
    if (auto e = fields[index].read(r, out); !e) return e;
  }
  for (std::size_t i = 0; i < count; ++i) {
    // Absent fields of any other presence are accepted and keep what out already held.
    if (!seen[i] && fields[i].presence == Presence::Required) {
      return std::unexpected(RecordError::missing_field(fields[i].name));
    }
  }
  return {};
}

// The fields of a record in array form, in declaration order; the array head is at the
// reader's position.
Decoded<void> read_array_fields(CborReader& r, void* out, std::span<const FieldReader> fields,
                                RecordNaming naming) {
  auto head = r.read_head();
  if (!head) return std::unexpected(head.error());
  if (auto e = r.enter(); !e) return e;
  const std::size_t count = fields.size();
  std::size_t read = 0;  // elements read, and so the field at hand
  for (; read < count; ++read) {
    auto more = r.has_next(*head, read);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto e = fields[read].read(r, out); !e) return e;
  }
  if (read < count) {
    // The array ended (its break, if indefinite, consumed): a short array names the first
    // field it lacks that has no default.
    for (std::size_t at = read; at < count; ++at) {
      // Stricter than the map form, which insists on Required fields only. With four fields, two
      // elements and only field 2 Defaulted among the missing, the error reports length 3.
      if (fields[at].presence != Presence::Defaulted) {
        return std::unexpected(RecordError::invalid_length(at, expected_text(naming, count)));
      }
    }
    r.leave();
    return {};
  }
  // Surplus elements: refused, so that the enclosing read never resumes inside this array.
  std::uint64_t total = count;
  // Needed even when the count is right, because the has_next that answers no also consumes the
  // break of an indefinite array. Three fields and five elements end with total at 5, which the
  // error reports.
  while (true) {
    auto more = r.has_next(*head, total);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto e = r.skip_value(); !e) return e;
    ++total;
  }
  if (total != count) {
    return std::unexpected(RecordError::invalid_length(total, expected_text(naming, count)));
  }
  r.leave();
  return {};
}

Decoded<void> read_record_fields(CborReader& r, void* out, std::span<const FieldReader> fields,
                                 std::string_view name) {
  auto head = r.read_head_skip_tags();
  if (!head) return std::unexpected(head.error());
  if (head->major == Major::Map) {
    if (auto e = r.enter(); !e) return e;
    if (auto e = read_map_entries(r, *head, out, fields, {}); !e) return e;
    r.leave();
    return {};
  }
  // Outside a buffered reader a plain record must be a map; the array form is accepted only from
  // buffered content.
  if (!r.buffered()) {
    return std::unexpected(RecordError::invalid_type(describe_item(*head), "map"));
  }
  // Goes back to the head just read, since the array reader and the describing call each read it
  // again.
  r.rewind(head->offset);
  if (head->major == Major::Array) return read_array_fields(r, out, fields, RecordNaming{{}, name});
  auto found = describe_buffered_at(r);
  if (!found) return std::unexpected(found.error());
  return std::unexpected(RecordError::invalid_type(*found, struct_text(name)));
}

// Unlike read_record_fields, this accepts an array whether or not the reader is buffered. The head
// is only peeked at, so the function chosen next reads it itself.
Decoded<void> read_struct_variant_fields(CborReader& r, void* out,
                                         std::span<const FieldReader> fields,
                                         RecordNaming naming, bool definite_arrays) {
  auto head = r.peek_head();
  if (!head) return std::unexpected(head.error());
  if (head->major == Major::Map) return read_record_fields(r, out, fields, naming.name);
  if (head->major == Major::Array) {
    // Callers that set definite_arrays have an array without a stated length refused before any
    // field is read.
    if (definite_arrays && head->indefinite()) {
      return std::unexpected(RecordError::invalid_type("sequence of indefinite length",
                                                       expected_text(naming, fields.size())));
    }
    return read_array_fields(r, out, fields, naming);
  }
  auto found = describe_for_struct_variant(r);
  if (!found) return std::unexpected(found.error());
  return std::unexpected(RecordError::invalid_type(
      *found, struct_variant_text(naming.enum_name, naming.name)));
}

}  // namespace zinq::protocol::detail
