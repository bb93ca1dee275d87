#pragma once
// The declarations behind records and enumerations: fields with their presence and writer
// rules, record and variant schemas, the concepts that classify declared types, the
// WireCodec customisation point and the entry points encode / decode / diagnostic_text.
// The codecs themselves live in value_codec.hpp, record_codec.hpp and enum_codec.hpp;
// include record.hpp to get them all.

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
  bool node_id_did = false;  // a node id written as its did:key text rather than hex digits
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
  // A node id written as its did:key text (readers take both spellings).
  constexpr Field did_text() const {
    Field f = *this;
    f.style.node_id_did = true;
    return f;
  }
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
// `catch_all("Unknown")` reads every name outside the table as that (unit) alternative;
// `definite_arrays_only()` refuses struct-variant content given as an indefinite array;
// `exact_forms_only()` refuses the two forms no writer makes (below).
template <class O, class V>
struct EnumSchema {
  std::string_view name;
  V O::*member;
  std::string_view catch_all_name{};
  bool definite_arrays = false;
  bool exact_forms = false;

  constexpr EnumSchema catch_all(std::string_view alternative) const {
    EnumSchema copy = *this;
    copy.catch_all_name = alternative;
    return copy;
  }
  // Struct-variant content in array form must be of definite length.
  constexpr EnumSchema definite_arrays_only() const {
    EnumSchema copy = *this;
    copy.definite_arrays = true;
    return copy;
  }
  // A variant with data given as its bare name is an invalid type wherever it stands (the
  // reader never takes the next item of the input as its content), and a unit variant given
  // as a one-entry map is refused whatever the entry's value.
  constexpr EnumSchema exact_forms_only() const {
    EnumSchema copy = *this;
    copy.exact_forms = true;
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

}  // namespace zinq::protocol
