#pragma once
// Records and enumerations declared once. A type states its wire form in one static
// `wire()` function; the writer, the reader and the diagnostic text all follow from it:
//
//   struct MountEntry {
//     std::string source_workspace_id;
//     std::string branch;
//     std::uint32_t mount_order = 0;
//     MountType mount_type = MountType::Ontology;
//     std::optional<std::string> alias;
//
//     static constexpr auto wire() {
//       return record("MountEntry",
//                     required("source_workspace_id", &MountEntry::source_workspace_id),
//                     required("branch", &MountEntry::branch),
//                     required("mount_order", &MountEntry::mount_order),
//                     required("mount_type", &MountEntry::mount_type),
//                     optional("alias", &MountEntry::alias).omit_when_absent());
//     }
//   };
//
// Writers emit a definite-length map, keys in declaration order. Readers take keys in any
// order, as text or byte strings, skip unknown keys, refuse a repeated key at once, report
// the first missing required field in declaration order, and leave a defaulted field at the
// value the type's default constructor gives it.
//
// Value kinds follow from the member's C++ type (see WireCodec below): bool, u8..u64, i64,
// double, std::string, byte data (std::vector<std::uint8_t>), fixed byte arrays
// (std::array<std::uint8_t, N>), std::optional, std::vector, std::map<std::string, V>,
// nested records, unit-only enums (declared with `wire_variants`, variant_table.hpp) and
// enumerations with data (a struct holding a std::variant; see `enumeration`).
//
// Everything here is stateless; encoding and decoding distinct values from several threads
// is safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zinq/protocol/cbor_reader.hpp"
#include "zinq/protocol/cbor_writer.hpp"
#include "zinq/protocol/diagnostic.hpp"
#include "zinq/protocol/variant_table.hpp"

namespace zinq::protocol {

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

// How a byte-data value is written; readers accept both forms.
enum class BytesForm : std::uint8_t { ByteString, IntArray };

struct WriteStyle {
  BytesForm bytes = BytesForm::ByteString;
};

// One field of a record or struct variant: its key, the member it fills, and its rules.
template <class Owner, class Member>
struct Field {
  using owner_type = Owner;
  using member_type = Member;

  std::string_view name;
  Member Owner::*member;
  Presence presence = Presence::Required;
  bool omit_absent = false;   // optional: leave the key out when there is no value
  bool omit_empty = false;    // leave the key out when the value is empty
  bool omit_default = false;  // leave the key out when the value equals Owner{}'s
  bool hidden = false;        // never shown in diagnostic texts
  WriteStyle style{};

  constexpr Field omit_when_absent() const { return with(&Field::omit_absent); }
  constexpr Field omit_when_empty() const { return with(&Field::omit_empty); }
  constexpr Field omit_when_default() const { return with(&Field::omit_default); }
  constexpr Field secret() const { return with(&Field::hidden); }
  // Byte data written as an array of unsigned integers, one per byte.
  constexpr Field int_array() const {
    Field f = *this;
    f.style.bytes = BytesForm::IntArray;
    return f;
  }

 private:
  constexpr Field with(bool Field::*flag) const {
    Field f = *this;
    f.*flag = true;
    return f;
  }
};

// A key the reader fails without.
template <class O, class M>
constexpr Field<O, M> required(std::string_view name, M O::*member) {
  return {name, member, Presence::Required};
}
// A key that may be missing; null and undefined read as absent too. Written as null when
// absent unless `.omit_when_absent()`.
template <class O, class M>
constexpr Field<O, std::optional<M>> optional(std::string_view name,
                                              std::optional<M> O::*member) {
  return {name, member, Presence::Optional};
}
// A key that may be missing; the member then keeps its default member initializer.
template <class O, class M>
constexpr Field<O, M> defaulted(std::string_view name, M O::*member) {
  return {name, member, Presence::Defaulted};
}

template <class... F>
struct RecordSchema {
  std::string_view name;
  std::tuple<F...> fields;
};
template <class... F>
constexpr RecordSchema<F...> record(std::string_view name, F... fields) {
  return {name, {fields...}};
}

// A record without content: written as null.
struct UnitRecordSchema {
  std::string_view name;
};
constexpr UnitRecordSchema unit_record(std::string_view name) { return {name}; }

// Alternatives of an enumeration with data. Each alternative type declares one of these.
struct UnitVariantSchema {
  std::string_view name;
};
template <class O, class M>
struct NewtypeVariantSchema {
  std::string_view name;
  M O::*member;
};
template <class... F>
struct StructVariantSchema {
  std::string_view name;
  std::tuple<F...> fields;
};
constexpr UnitVariantSchema unit_variant(std::string_view name) { return {name}; }
template <class O, class M>
constexpr NewtypeVariantSchema<O, M> newtype_variant(std::string_view name, M O::*member) {
  return {name, member};
}
template <class... F>
constexpr StructVariantSchema<F...> struct_variant(std::string_view name, F... fields) {
  return {name, {fields...}};
}

// An enumeration with data: a struct whose member is a std::variant of alternative types.
// `catch_all("Unknown")` reads every name outside the table as that (unit) alternative.
template <class O, class V>
struct EnumSchema {
  std::string_view name;
  V O::*member;
  std::string_view catch_all_name{};

  constexpr EnumSchema catch_all(std::string_view alternative) const {
    EnumSchema copy = *this;
    copy.catch_all_name = alternative;
    return copy;
  }
};
template <class O, class V>
constexpr EnumSchema<O, V> enumeration(std::string_view name, V O::*member) {
  return {name, member};
}

// ---------------------------------------------------------------------------------------
// Classification of types by their declaration.

namespace detail {
template <class S>
struct is_record_schema : std::false_type {};
template <class... F>
struct is_record_schema<RecordSchema<F...>> : std::true_type {};
template <class S>
struct is_struct_variant_schema : std::false_type {};
template <class... F>
struct is_struct_variant_schema<StructVariantSchema<F...>> : std::true_type {};
template <class S>
struct is_newtype_variant_schema : std::false_type {};
template <class O, class M>
struct is_newtype_variant_schema<NewtypeVariantSchema<O, M>> : std::true_type {};
template <class S>
struct is_enum_schema : std::false_type {};
template <class O, class V>
struct is_enum_schema<EnumSchema<O, V>> : std::true_type {
  using variant_type = V;
};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

template <class T>
concept Declared = requires { T::wire(); };
template <class T>
concept RecordType = Declared<T> && detail::is_record_schema<decltype(T::wire())>::value;
template <class T>
concept UnitRecordType = Declared<T> && std::is_same_v<decltype(T::wire()), UnitRecordSchema>;
template <class T>
concept EnumType = Declared<T> && detail::is_enum_schema<decltype(T::wire())>::value;
template <class T>
concept UnitEnum = std::is_enum_v<T> && requires(T t) { wire_variants(t); };

// WireCodec<T>: how one value kind is written, read and shown. Specialise it for a value
// kind of your own (a validated identifier, say) with the same four members.
template <class T>
struct WireCodec;

// Entry points -----------------------------------------------------------------------------

template <class T>
void write_value(CborWriter& writer, const T& value, WriteStyle style = {}) {
  WireCodec<T>::write(writer, value, style);
}

template <class T>
[[nodiscard]] Decoded<void> read_value(CborReader& reader, T& out) {
  return WireCodec<T>::read(reader, out);
}

template <class T>
void append_diagnostic(std::string& out, const T& value) {
  WireCodec<T>::diagnose(out, value);
}

// The CBOR bytes of `value`.
template <class T>
[[nodiscard]] std::vector<std::uint8_t> encode(const T& value) {
  CborWriter writer;
  write_value(writer, value);
  return writer.take();
}

// Reads one item of `bytes` as a T; bytes after it are not examined.
template <class T>
[[nodiscard]] Decoded<T> decode(std::span<const std::uint8_t> bytes) {
  CborReader reader(bytes);
  T out{};
  if (auto r = read_value(reader, out); !r) return std::unexpected(r.error());
  return out;
}

// The one-line diagnostic text of `value`; secret fields are left out.
template <class T>
[[nodiscard]] std::string diagnostic_text(const T& value) {
  std::string out;
  append_diagnostic(out, value);
  return out;
}

namespace detail {
// Moves a decoded value into `out`, or passes the error on.
template <class V, class T>
Decoded<void> store(Decoded<V>&& value, T& out) {
  if (!value) return std::unexpected(std::move(value.error()));
  out = static_cast<T>(std::move(*value));
  return {};
}
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Scalars.

template <>
struct WireCodec<bool> {
  static constexpr std::string_view expecting = "a boolean";
  static void write(CborWriter& w, bool v, WriteStyle) { w.boolean(v); }
  static Decoded<void> read(CborReader& r, bool& out) { return detail::store(r.read_bool(), out); }
  static void diagnose(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <class T>
  requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
struct WireCodec<T> {
  static constexpr bool is_unsigned_integer = true;
  static constexpr std::string_view expecting = "integer";
  static void write(CborWriter& w, T v, WriteStyle) { w.unsigned_int(v); }
  static Decoded<void> read(CborReader& r, T& out) {
    return detail::store(r.read_unsigned(sizeof(T) * 8), out);
  }
  static void diagnose(std::string& out, T v) { out += std::to_string(v); }
};

template <>
struct WireCodec<std::int64_t> {
  static constexpr std::string_view expecting = "i64";
  static void write(CborWriter& w, std::int64_t v, WriteStyle) { w.signed_int(v); }
  static Decoded<void> read(CborReader& r, std::int64_t& out) {
    return detail::store(r.read_signed(), out);
  }
  static void diagnose(std::string& out, std::int64_t v) { out += std::to_string(v); }
};

template <>
struct WireCodec<double> {
  static constexpr std::string_view expecting = "float";
  static void write(CborWriter& w, double v, WriteStyle) { w.float64(v); }
  static Decoded<void> read(CborReader& r, double& out) { return detail::store(r.read_float(), out); }
  static void diagnose(std::string& out, double v) { out += format_float(v); }
};

template <>
struct WireCodec<std::string> {
  static constexpr std::string_view expecting = "a string";
  static void write(CborWriter& w, const std::string& v, WriteStyle) { w.text(v); }
  static Decoded<void> read(CborReader& r, std::string& out) {
    return detail::store(r.read_text(), out);
  }
  static void diagnose(std::string& out, const std::string& v) { append_quoted(out, v); }
};

namespace detail {
inline void diagnose_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
}
inline void write_bytes(CborWriter& w, std::span<const std::uint8_t> v, WriteStyle style) {
  if (style.bytes == BytesForm::IntArray) {
    w.byte_array(v);
  } else {
    w.bytes(v);
  }
}
}  // namespace detail

// Byte data: a byte string or an array of integers 0 to 255.
template <>
struct WireCodec<std::vector<std::uint8_t>> {
  static constexpr std::string_view expecting = "byte buffer";
  static void write(CborWriter& w, const std::vector<std::uint8_t>& v, WriteStyle style) {
    detail::write_bytes(w, v, style);
  }
  static Decoded<void> read(CborReader& r, std::vector<std::uint8_t>& out) {
    return detail::store(r.read_byte_data("byte buffer"), out);
  }
  static void diagnose(std::string& out, const std::vector<std::uint8_t>& v) {
    detail::diagnose_bytes(out, v);
  }
};

// A fixed number of bytes (a content id): read like a list of byte values, then the length
// must be exactly N ("invalid length {}, expected N bytes").
template <std::size_t N>
struct WireCodec<std::array<std::uint8_t, N>> {
  static constexpr std::string_view expecting = "array";
  static void write(CborWriter& w, const std::array<std::uint8_t, N>& v, WriteStyle style) {
    detail::write_bytes(w, v, style);
  }
  static Decoded<void> read(CborReader& r, std::array<std::uint8_t, N>& out) {
    auto v = r.read_byte_data("array");
    if (!v) return std::unexpected(v.error());
    if (v->size() != N) {
      return std::unexpected(RecordError::invalid_length(v->size(), std::to_string(N) + " bytes"));
    }
    std::copy(v->begin(), v->end(), out.begin());
    return {};
  }
  static void diagnose(std::string& out, const std::array<std::uint8_t, N>& v) {
    detail::diagnose_bytes(out, v);
  }
};

// ---------------------------------------------------------------------------------------
// Containers.

template <class T>
struct WireCodec<std::optional<T>> {
  static constexpr std::string_view expecting = WireCodec<T>::expecting;
  static void write(CborWriter& w, const std::optional<T>& v, WriteStyle style) {
    if (v) {
      WireCodec<T>::write(w, *v, style);
    } else {
      w.null();
    }
  }
  // Null or undefined (without tags in front) give absent; anything else is the value.
  static Decoded<void> read(CborReader& r, std::optional<T>& out) {
    auto absent = r.take_null_or_undefined();
    if (!absent) return std::unexpected(absent.error());
    if (*absent) {
      out.reset();
      return {};
    }
    return WireCodec<T>::read(r, out.emplace());
  }
  static void diagnose(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    WireCodec<T>::diagnose(out, *v);
    out += ')';
  }
};

namespace detail {
template <class T>
constexpr bool unsigned_element = requires { WireCodec<T>::is_unsigned_integer; };
}  // namespace detail

// A list: written as a definite array; read from an array of any length form, or from a byte
// string whose bytes are taken as unsigned-integer elements.
template <class T, class A>
  requires(!std::is_same_v<T, std::uint8_t>)
struct WireCodec<std::vector<T, A>> {
  static constexpr std::string_view expecting = "array";
  static void write(CborWriter& w, const std::vector<T, A>& v, WriteStyle style) {
    w.array_head(v.size());
    for (const auto& e : v) WireCodec<T>::write(w, e, style);
  }
  static Decoded<void> read(CborReader& r, std::vector<T, A>& out) {
    auto head = r.read_head_skip_tags();
    if (!head) return std::unexpected(head.error());
    if (head->major == Major::Bytes) return from_bytes(r, *head, out);
    if (head->major != Major::Array) {
      return std::unexpected(RecordError::invalid_type(describe_item(*head), "array"));
    }
    if (auto e = r.enter(); !e) return e;
    if (!head->indefinite()) {
      constexpr std::size_t kMaxReserve = std::max<std::size_t>(1, MAX_PREALLOCATION_BYTES / sizeof(T));
      out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(head->argument, kMaxReserve)));
    }
    for (std::uint64_t i = 0; head->indefinite() || i < head->argument; ++i) {
      if (head->indefinite()) {
        auto next = r.peek_head();
        if (!next) return std::unexpected(next.error());
        if (next->is_break()) {
          r.rewind(next->offset + 1);
          break;
        }
      }
      if (auto e = WireCodec<T>::read(r, out.emplace_back()); !e) return e;
    }
    r.leave();
    return {};
  }
  static void diagnose(std::string& out, const std::vector<T, A>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      WireCodec<T>::diagnose(out, v[i]);
    }
    out += ']';
  }

 private:
  static Decoded<void> from_bytes(CborReader& r, const Head& head, std::vector<T, A>& out) {
    std::vector<std::uint8_t> bytes;
    if (auto e = r.read_string_body(head, &bytes); !e) return e;
    if constexpr (detail::unsigned_element<T>) {
      out.assign(bytes.begin(), bytes.end());
      return {};
    } else {
      if (bytes.empty()) return {};
      // A record is named "struct Name" here, as a byte stood where its map was due.
      std::string expected(WireCodec<T>::expecting);
      if constexpr (RecordType<T>) expected = "struct " + std::string(T::wire().name);
      return std::unexpected(RecordError::invalid_type(
          "integer `" + std::to_string(bytes[0]) + "`", expected));
    }
  }
};

// A dictionary of text keys. Keys are written in the map's (sorted) order; a repeated key on
// read fails with "duplicate field `{}`".
template <class V>
struct WireCodec<std::map<std::string, V>> {
  static constexpr std::string_view expecting = "map";
  static void write(CborWriter& w, const std::map<std::string, V>& v, WriteStyle style) {
    w.map_head(v.size());
    for (const auto& [key, value] : v) {
      w.text(key);
      WireCodec<V>::write(w, value, style);
    }
  }
  static Decoded<void> read(CborReader& r, std::map<std::string, V>& out) {
    auto head = r.read_head_skip_tags();
    if (!head) return std::unexpected(head.error());
    if (head->major != Major::Map) {
      return std::unexpected(RecordError::invalid_type(describe_item(*head), "map"));
    }
    if (auto e = r.enter(); !e) return e;
    for (std::uint64_t i = 0; head->indefinite() || i < head->argument; ++i) {
      if (head->indefinite()) {
        auto next = r.peek_head();
        if (!next) return std::unexpected(next.error());
        if (next->is_break()) {
          r.rewind(next->offset + 1);
          break;
        }
      }
      auto key = r.read_text();
      if (!key) return std::unexpected(key.error());
      auto [it, inserted] = out.try_emplace(std::move(*key));
      if (!inserted) return std::unexpected(RecordError::duplicate_field(it->first));
      if (auto e = WireCodec<V>::read(r, it->second); !e) return e;
    }
    r.leave();
    return {};
  }
  static void diagnose(std::string& out, const std::map<std::string, V>& v) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v) {
      out += first ? "" : ", ";
      first = false;
      append_quoted(out, key);
      out += ": ";
      WireCodec<V>::diagnose(out, value);
    }
    out += '}';
  }
};

// ---------------------------------------------------------------------------------------
// Records.

namespace detail {

template <class T, class F>
bool omitted(const T& value, const F& f) {
  const auto& v = value.*(f.member);
  if constexpr (requires { v.has_value(); }) {
    if (f.omit_absent && !v.has_value()) return true;
  }
  if constexpr (requires { v.empty(); }) {
    if (f.omit_empty && v.empty()) return true;
  }
  if constexpr (requires { v == v; }) {
    if (f.omit_default) {
      static const T defaults{};
      if (v == defaults.*(f.member)) return true;
    }
  }
  return false;
}

template <class T, class... F>
void write_fields(CborWriter& w, const T& value, const std::tuple<F...>& fields) {
  std::size_t count = 0;
  std::apply([&](const auto&... f) { ((count += omitted(value, f) ? 0 : 1), ...); }, fields);
  w.map_head(count);
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (omitted(value, f)) return;
              w.text(f.name);
              write_value(w, value.*(f.member), f.style);
            }(),
            ...);
      },
      fields);
}

template <class T, class... F>
void diagnose_fields(std::string& out, std::string_view name, const T& value,
                     const std::tuple<F...>& fields) {
  DiagnosticRecord rec(out, name);
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (f.hidden) return;
              rec.field(f.name);
              append_diagnostic(out, value.*(f.member));
            }(),
            ...);
      },
      fields);
  rec.finish();
}

// Index of the field named `key`, or sizeof...(F) when none is.
template <class... F>
std::size_t find_field(const std::tuple<F...>& fields, std::string_view key) {
  std::size_t found = sizeof...(F);
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        ((found == sizeof...(F) && f.name == key ? (found = i, ++i) : ++i), ...);
      },
      fields);
  return found;
}

template <class T, class... F>
Decoded<void> read_field_at(CborReader& r, T& out, const std::tuple<F...>& fields,
                            std::size_t index) {
  Decoded<void> result;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? (result = read_value(r, out.*(std::get<I>(fields).member)), true) : false) ||
     ...);
  }(std::index_sequence_for<F...>{});
  return result;
}

template <class... F>
std::string_view field_name(const std::tuple<F...>& fields, std::size_t index) {
  std::string_view name;
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        ((i++ == index ? (name = f.name, 0) : 0), ...);
      },
      fields);
  return name;
}

// The entries of a map whose head was just read (one nesting level already taken).
template <class T, class... F>
Decoded<void> read_map_fields(CborReader& r, const Head& head, T& out,
                              const std::tuple<F...>& fields) {
  std::array<bool, sizeof...(F)> seen{};
  for (std::uint64_t i = 0; head.indefinite() || i < head.argument; ++i) {
    if (head.indefinite()) {
      auto next = r.peek_head();
      if (!next) return std::unexpected(next.error());
      if (next->is_break()) {
        r.rewind(next->offset + 1);
        break;
      }
    }
    auto key = r.read_name();
    if (!key) return std::unexpected(key.error());
    std::size_t index = find_field(fields, key->bytes);
    if (index == sizeof...(F)) {
      if (auto e = r.skip_value(); !e) return e;
      continue;
    }
    if (seen[index]) return std::unexpected(RecordError::duplicate_field(field_name(fields, index)));
    seen[index] = true;
    if (auto e = read_field_at(r, out, fields, index); !e) return e;
  }
  Decoded<void> missing;
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        ((missing && !seen[i] && f.presence == Presence::Required
              ? (missing = std::unexpected(RecordError::missing_field(f.name)), ++i)
              : ++i),
         ...);
      },
      fields);
  return missing;
}

template <class T, class... F>
Decoded<void> read_record(CborReader& r, T& out, const std::tuple<F...>& fields) {
  auto head = r.read_head_skip_tags();
  if (!head) return std::unexpected(head.error());
  if (head->major != Major::Map) {
    return std::unexpected(RecordError::invalid_type(describe_item(*head), "map"));
  }
  if (auto e = r.enter(); !e) return e;
  if (auto e = read_map_fields(r, *head, out, fields); !e) return e;
  r.leave();
  return {};
}

// The content of a unit variant sent as a one-entry map (no writer does): null only.
Decoded<void> read_unit_content(CborReader& r);

// "struct variant AdminRequest::Rename" (with " with 1 element" when `count` is given).
std::string struct_variant_text(std::string_view enum_name, std::string_view variant,
                                std::optional<std::size_t> count = std::nullopt);
// Describes the item at the reader's position the way a struct-variant body does ("Option
// value", "byte array", string "text", "enum" for a tag), consuming it.
Decoded<std::string> describe_for_struct_variant(CborReader& r);

template <class T, class... F>
Decoded<void> read_struct_variant_body(CborReader& r, T& out, const std::tuple<F...>& fields,
                                       std::string_view enum_name, std::string_view variant) {
  auto head = r.peek_head();
  if (!head) return std::unexpected(head.error());
  if (head->major == Major::Map) {
    r.rewind(head->offset);
    return read_record(r, out, fields);
  }
  if (head->major != Major::Array) {
    auto found = describe_for_struct_variant(r);
    if (!found) return std::unexpected(found.error());
    return std::unexpected(
        RecordError::invalid_type(*found, struct_variant_text(enum_name, variant)));
  }
  (void)r.read_head();
  if (auto e = r.enter(); !e) return e;
  constexpr std::size_t kCount = sizeof...(F);
  auto expected = [&] { return struct_variant_text(enum_name, variant, kCount); };
  auto at_end = [&](std::uint64_t i) -> Decoded<bool> {
    if (!head->indefinite()) return i >= head->argument;
    auto next = r.peek_head();
    if (!next) return std::unexpected(next.error());
    return next->is_break();
  };
  Decoded<void> result;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!result) return;
              auto end = at_end(i);
              if (!end) {
                result = std::unexpected(end.error());
              } else if (*end) {
                result = std::unexpected(RecordError::invalid_length(i, expected()));
              } else {
                result = read_value(r, out.*(f.member));
              }
              ++i;
            }(),
            ...);
      },
      fields);
  if (!result) return result;
  // Surplus elements: refused, so that the enclosing read never resumes inside this array.
  std::uint64_t total = kCount;
  while (true) {
    auto end = at_end(total);
    if (!end) return std::unexpected(end.error());
    if (*end) break;
    if (auto e = r.skip_value(); !e) return e;
    ++total;
  }
  if (total != kCount) return std::unexpected(RecordError::invalid_length(total, expected()));
  if (head->indefinite()) (void)r.read_head();  // the break
  r.leave();
  return {};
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
    return detail::read_record(r, out, schema.fields);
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

// ---------------------------------------------------------------------------------------
// Unit-only enumerations: `enum class E` plus, in E's namespace,
//   constexpr auto wire_variants(E) { return variant_table("E", "A", "B"); }

template <UnitEnum E>
struct WireCodec<E> {
  static constexpr auto table = wire_variants(E{});
  static constexpr std::string_view expecting = "enum";
  static void write(CborWriter& w, E v, WriteStyle) {
    w.text(table.wire[static_cast<std::size_t>(v)]);
  }
  static Decoded<void> read(CborReader& r, E& out) {
    auto head = read_enum_head(r, table.wire, std::nullopt);
    if (!head) return std::unexpected(head.error());
    if (head->has_content) {
      if (auto e = detail::read_unit_content(r); !e) return e;
    }
    r.leave();
    out = static_cast<E>(head->index);
    return {};
  }
  static void diagnose(std::string& out, E v) {
    out += table.display_name(static_cast<std::size_t>(v));
  }
};

// ---------------------------------------------------------------------------------------
// Enumerations with data.

template <EnumType T>
struct WireCodec<T> {
  static constexpr auto schema = T::wire();
  using Variant = typename detail::is_enum_schema<decltype(T::wire())>::variant_type;
  static constexpr std::size_t kSize = std::variant_size_v<Variant>;

  static constexpr auto names = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, kSize>{
        std::variant_alternative_t<I, Variant>::wire().name...};
  }(std::make_index_sequence<kSize>{});

  static constexpr std::optional<std::size_t> catch_all = [] {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < kSize; ++i) {
      if (!schema.catch_all_name.empty() && names[i] == schema.catch_all_name) found = i;
    }
    return found;
  }();

  static constexpr std::string_view expecting = "enum";

  static void write(CborWriter& w, const T& v, WriteStyle style) {
    std::visit(
        [&]<class A>(const A& alt) {
          constexpr auto alt_schema = A::wire();
          using S = std::remove_cvref_t<decltype(alt_schema)>;
          if constexpr (std::is_same_v<S, UnitVariantSchema>) {
            w.text(alt_schema.name);
          } else if constexpr (detail::is_newtype_variant_schema<S>::value) {
            w.map_head(1);
            w.text(alt_schema.name);
            write_value(w, alt.*(alt_schema.member), style);
          } else {
            w.map_head(1);
            w.text(alt_schema.name);
            detail::write_fields(w, alt, alt_schema.fields);
          }
        },
        v.*(schema.member));
  }

  static Decoded<void> read(CborReader& r, T& out) {
    auto head = read_enum_head(r, names, catch_all);
    if (!head) return std::unexpected(head.error());
    Decoded<void> result;
    if (head->unknown) {
      // A name outside the table: the catch-all, with its content (if any) skipped whole.
      if constexpr (catch_all.has_value()) {
        if (head->has_content) result = r.skip_value();
        if (result) result = emplace<catch_all.value_or(0)>(r, out, false);
      }
    } else {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((head->index == I ? (result = emplace<I>(r, out, head->has_content), true) : false) ||
         ...);
      }(std::make_index_sequence<kSize>{});
    }
    if (!result) return result;
    r.leave();
    return {};
  }

  static void diagnose(std::string& out, const T& v) {
    std::visit(
        [&]<class A>(const A& alt) {
          constexpr auto alt_schema = A::wire();
          using S = std::remove_cvref_t<decltype(alt_schema)>;
          if constexpr (std::is_same_v<S, UnitVariantSchema>) {
            out += alt_schema.name;
          } else if constexpr (detail::is_newtype_variant_schema<S>::value) {
            out += alt_schema.name;
            out += '(';
            append_diagnostic(out, alt.*(alt_schema.member));
            out += ')';
          } else {
            detail::diagnose_fields(out, alt_schema.name, alt, alt_schema.fields);
          }
        },
        v.*(schema.member));
  }

 private:
  template <std::size_t I>
  static Decoded<void> emplace(CborReader& r, T& out, bool has_content) {
    using A = std::variant_alternative_t<I, Variant>;
    constexpr auto alt_schema = A::wire();
    using S = std::remove_cvref_t<decltype(alt_schema)>;
    A& alt = (out.*(schema.member)).template emplace<I>();
    if constexpr (std::is_same_v<S, UnitVariantSchema>) {
      if (!has_content) return {};
      return detail::read_unit_content(r);
    } else if constexpr (detail::is_newtype_variant_schema<S>::value) {
      if (!has_content) {
        return std::unexpected(RecordError::invalid_type("unit variant", "newtype variant"));
      }
      return read_value(r, alt.*(alt_schema.member));
    } else {
      if (!has_content) {
        return std::unexpected(RecordError::invalid_type(
            "unit variant", detail::struct_variant_text(schema.name, alt_schema.name)));
      }
      return detail::read_struct_variant_body(r, alt, alt_schema.fields, schema.name,
                                              alt_schema.name);
    }
  }
};

}  // namespace zinq::protocol
