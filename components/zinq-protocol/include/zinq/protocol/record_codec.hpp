#pragma once
// The codec of declared records (and unit records): the map form with its unknown-key,
// duplicate and missing-field rules, and the struct-variant body shared with enumerations.

#include "zinq/protocol/cbor_value.hpp"
#include "zinq/protocol/value_codec.hpp"

namespace zinq::protocol {

// ---------------------------------------------------------------------------------------
// Records.

namespace detail {

// The fields of T's own declaration (a record or an enumeration's struct alternative).
template <class T>
inline constexpr auto fields_of = T::wire().fields;

// The fields handed to the templates below are always T's own declaration.
template <class T, class... F>
constexpr bool own_fields = std::is_same_v<std::tuple<F...>, decltype(T::wire().fields)>;

// Whether the I-th field of `value` is left out of its map; the rules a field does not ask
// for cost nothing.
template <class T, std::size_t I>
bool omitted(const T& value) {
  constexpr const auto& f = std::get<I>(fields_of<T>);
  const auto& v = value.*(f.member);
  if constexpr (f.omit_absent && requires { v.has_value(); }) {
    if (!v.has_value()) return true;
  }
  if constexpr (f.omit_empty && requires { v.empty(); }) {
    if (v.empty()) return true;
  }
  if constexpr (f.omit_default && requires { v == v; }) {
    static const T defaults{};
    if (v == defaults.*(f.member)) return true;
  }
  return false;
}

template <class T, class... F>
void write_fields(CborWriter& w, const T& value, const std::tuple<F...>&) {
  static_assert(own_fields<T, F...>);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    const bool left_out[sizeof...(I) + 1] = {omitted<T, I>(value)..., false};
    std::size_t count = 0;
    ((count += left_out[I] ? 0 : 1), ...);
    w.map_head(count);
    (
        [&] {
          if (left_out[I]) return;
          constexpr const auto& f = std::get<I>(fields_of<T>);
          w.text(f.name);
          write_value(w, value.*(f.member), f.style);
        }(),
        ...);
  }(std::index_sequence_for<F...>{});
}

template <class T, class... F>
void diagnose_fields(std::string& out, std::string_view name, const T& value,
                     const std::tuple<F...>&) {
  static_assert(own_fields<T, F...>);
  DiagnosticRecord rec(out, name);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr const auto& f = std::get<I>(fields_of<T>);
          if constexpr (!f.hidden) {
            rec.field(f.name);
            append_diagnostic(out, value.*(f.member));
          }
        }(),
        ...);
  }(std::index_sequence_for<F...>{});
  rec.finish();
}

// The reading of a record's fields is done by one compiled core (record.cpp) for every
// record: each field is reached through a small reader of its own member, so a record costs
// the code of its members' readers and not a copy of the map, array and error logic.
struct FieldReader {
  std::string_view name;
  Presence presence;
  Decoded<void> (*read)(CborReader& r, void* record);
};

// How the reading core names the record in its messages: "struct Name" or, for the fields
// of an enumeration's alternative, "struct variant Enum::Name".
struct RecordNaming {
  std::string_view enum_name;  // empty for a record
  std::string_view name;
};

template <class T, std::size_t I>
Decoded<void> read_field_member(CborReader& r, void* record) {
  constexpr auto member = std::get<I>(fields_of<T>).member;
  return read_value(r, static_cast<T*>(record)->*member);
}

template <class T>
inline constexpr auto field_readers = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<FieldReader, sizeof...(I)>{
      FieldReader{std::get<I>(fields_of<T>).name, std::get<I>(fields_of<T>).presence,
                  &read_field_member<T, I>}...};
}(std::make_index_sequence<std::tuple_size_v<decltype(fields_of<T>)>>{});

// The reading core finds a key's field by name starting from where the last one was
// declared: that is only the same field as a search from the front when no two share a name.
template <class T>
consteval bool field_names_unique() {
  const auto& fields = field_readers<T>;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    for (std::size_t j = i + 1; j < fields.size(); ++j) {
      if (fields[i].name == fields[j].name) return false;
    }
  }
  return true;
}

Decoded<void> read_map_entries(CborReader& r, const Head& head, void* out,
                               std::span<const FieldReader> fields, std::string_view reserved);
Decoded<void> read_array_fields(CborReader& r, void* out, std::span<const FieldReader> fields,
                                RecordNaming naming);
Decoded<void> read_record_fields(CborReader& r, void* out, std::span<const FieldReader> fields,
                                 std::string_view name);
Decoded<void> read_struct_variant_fields(CborReader& r, void* out,
                                         std::span<const FieldReader> fields,
                                         RecordNaming naming, bool definite_arrays);

// The entries of a map whose head was just read (one nesting level already taken).
// `reserved`, when given, is a key that may not occur among the fields (an internally tagged
// record's tag, already taken): meeting it is "duplicate field `{}`".
template <class T, class... F>
Decoded<void> read_map_fields(CborReader& r, const Head& head, T& out,
                              const std::tuple<F...>&, std::string_view reserved = {}) {
  static_assert(own_fields<T, F...>);
  static_assert(field_names_unique<T>());
  return read_map_entries(r, head, &out, field_readers<T>, reserved);
}

// "struct variant AdminRequest::Rename" (with " with 1 element" when `count` is given).
std::string struct_variant_text(std::string_view enum_name, std::string_view variant,
                                std::optional<std::size_t> count = std::nullopt);
// "struct WorkspaceHosting" (with " with 5 elements" when `count` is given).
std::string struct_text(std::string_view name, std::optional<std::size_t> count = std::nullopt);
// Describes the item at the reader's position the way a struct-variant body does ("Option
// value", "byte array", string "text", "enum" for a tag), consuming it.
Decoded<std::string> describe_for_struct_variant(CborReader& r);
// Describes the item at the reader's position as a buffered item, consuming it.
Decoded<std::string> describe_buffered_at(CborReader& r);

// A record in map form; in buffered mode also in array form. In array form the fields come
// in declaration order: a field after the array's end keeps its default if it is defaulted;
// the first other one fails with "invalid length {its position}, expected {struct Name with
// N elements}", and too many elements with "invalid length {their count}, expected ...".
template <class T, class... F>
Decoded<void> read_record(CborReader& r, T& out, const std::tuple<F...>&,
                          std::string_view name) {
  static_assert(own_fields<T, F...>);
  static_assert(field_names_unique<T>());
  return read_record_fields(r, &out, field_readers<T>, name);
}

// The content of a unit variant sent as a one-entry map (no writer does): null only.
Decoded<void> read_unit_content(CborReader& r);

template <class T, class... F>
Decoded<void> read_struct_variant_body(CborReader& r, T& out, const std::tuple<F...>&,
                                       std::string_view enum_name, std::string_view variant,
                                       bool definite_arrays = false) {
  static_assert(own_fields<T, F...>);
  static_assert(field_names_unique<T>());
  return read_struct_variant_fields(r, &out, field_readers<T>, RecordNaming{enum_name, variant},
                                    definite_arrays);
}

}  // namespace detail

template <RecordType T>
struct WireCodec<T> {
  static constexpr auto schema = T::wire();
  static constexpr std::string_view expecting = "map";
  static void write(CborWriter& w, const T& v, WriteStyle) {
    detail::write_fields(w, v, schema.fields);
  }
  static Decoded<void> read(CborReader& r, T& out) {
    return detail::read_record(r, out, schema.fields, schema.name);
  }
  static void diagnose(std::string& out, const T& v) {
    detail::diagnose_fields(out, schema.name, v, schema.fields);
  }
};

template <UnitRecordType T>
struct WireCodec<T> {
  static constexpr std::string_view expecting = "unit";
  static void write(CborWriter& w, const T&, WriteStyle) { w.null(); }
  static Decoded<void> read(CborReader& r, T&) {
    auto head = r.read_head_skip_tags();
    if (!head) return std::unexpected(head.error());
    if (head->is_null_or_undefined()) return {};
    return std::unexpected(RecordError::invalid_type(describe_item(*head), "unit"));
  }
  static void diagnose(std::string& out, const T&) { out += T::wire().name; }
};

}  // namespace zinq::protocol
