#pragma once
// Codecs of the value kinds that are not declared records: booleans, integers, floats,
// texts, byte data, fixed byte arrays, optional values, lists and dictionaries.

#include <algorithm>
#include <concepts>
#include <set>

#include "zinq/protocol/wire_schema.hpp"

namespace zinq::protocol {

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

namespace detail {
// A kind whose codec builds the value itself (`take`), for validated values that have no
// default state (identifiers, IRIs): containers then never make a placeholder first.
template <class T>
concept TakesValue = requires(CborReader& r) {
  { WireCodec<T>::take(r) } -> std::same_as<Decoded<T>>;
};

}  // namespace detail

template <class T>
struct WireCodec<std::optional<T>> {
  static constexpr std::string_view expecting = WireCodec<T>::expecting;
  static void write(CborWriter& w, const std::optional<T>& v, WriteStyle style) {
    if (v) {
      write_value<T>(w, *v, style);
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
    if constexpr (detail::TakesValue<T>) {
      auto v = WireCodec<T>::take(r);
      if (!v) return std::unexpected(std::move(v.error()));
      out.emplace(std::move(*v));
      return {};
    } else {
      return read_value<T>(r, out.emplace());
    }
  }
  static void diagnose(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    append_diagnostic<T>(out, *v);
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
    for (const auto& e : v) write_value<T>(w, e, style);
  }
  static Decoded<void> read(CborReader& r, std::vector<T, A>& out) {
    auto head = r.read_head_skip_tags();
    if (!head) return std::unexpected(head.error());
    if (head->major == Major::Bytes) return from_bytes(r, *head, out);
    if (head->major != Major::Array) {
      return std::unexpected(RecordError::invalid_type(describe_item(*head), "array"));
    }
    if (auto e = r.enter(); !e) return e;
    if (auto e = r.check_declared(*head); !e) return e;
    if (!head->indefinite()) out.reserve(r.reservable(head->argument, sizeof(T)));
    for (std::uint64_t i = 0;; ++i) {
      auto more = r.has_next(*head, i);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto e = r.charge(sizeof(T)); !e) return e;
      if constexpr (detail::TakesValue<T>) {
        auto v = WireCodec<T>::take(r);
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(std::move(*v));
      } else {
        if (auto e = read_value<T>(r, out.emplace_back()); !e) return e;
      }
    }
    r.leave();
    return {};
  }
  static void diagnose(std::string& out, const std::vector<T, A>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      append_diagnostic<T>(out, v[i]);
    }
    out += ']';
  }

 private:
  static Decoded<void> from_bytes(CborReader& r, const Head& head, std::vector<T, A>& out) {
    std::vector<std::uint8_t> bytes;
    if (auto e = r.read_string_body(head, &bytes); !e) return e;
    if constexpr (detail::unsigned_element<T>) {
      if (sizeof(T) > 1) {
        if (auto e = r.charge(bytes.size() * (sizeof(T) - 1)); !e) return e;
      }
      out.assign(bytes.begin(), bytes.end());
      return {};
    } else {
      if (bytes.empty()) return {};
      // A record is named "struct Name" here, as a byte stood where its map was due.
      std::string expected(WireCodec<T>::expecting);
      if constexpr (RecordType<T>) expected = "struct " + std::string(T::wire().name);
      if constexpr (EnumType<T>) expected = "enum " + std::string(T::wire().name);
      return std::unexpected(RecordError::invalid_type(
          "integer `" + std::to_string(bytes[0]) + "`", expected));
    }
  }
};

// A set: written as a definite array in the set's order; read from an array of any length
// form, repeated elements collapsing into one. A byte string in its place is a list of small
// integers: empty it is the empty set, otherwise its first byte is refused as an element.
template <class T, class C, class A>
struct WireCodec<std::set<T, C, A>> {
  static constexpr std::string_view expecting = "array";
  static void write(CborWriter& w, const std::set<T, C, A>& v, WriteStyle style) {
    w.array_head(v.size());
    for (const auto& e : v) write_value<T>(w, e, style);
  }
  static Decoded<void> read(CborReader& r, std::set<T, C, A>& out) {
    auto head = r.read_head_skip_tags();
    if (!head) return std::unexpected(head.error());
    if (head->major == Major::Bytes) {
      std::vector<std::uint8_t> bytes;
      if (auto e = r.read_string_body(*head, &bytes); !e) return e;
      if (bytes.empty()) return {};
      std::string expected(WireCodec<T>::expecting);
      if constexpr (UnitEnum<T>) expected = "enum " + std::string(wire_variants(T{}).type_name);
      return std::unexpected(
          RecordError::invalid_type("integer `" + std::to_string(bytes[0]) + "`", expected));
    }
    if (head->major != Major::Array) {
      return std::unexpected(RecordError::invalid_type(describe_item(*head), "array"));
    }
    if (auto e = r.enter(); !e) return e;
    if (auto e = r.check_declared(*head); !e) return e;
    for (std::uint64_t i = 0;; ++i) {
      auto more = r.has_next(*head, i);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto e = r.charge(sizeof(T) + 32); !e) return e;
      T element{};
      if (auto e = read_value<T>(r, element); !e) return e;
      out.insert(std::move(element));
    }
    r.leave();
    return {};
  }
  static void diagnose(std::string& out, const std::set<T, C, A>& v) {
    out += '{';
    bool first = true;
    for (const auto& e : v) {
      out += first ? "" : ", ";
      first = false;
      append_diagnostic<T>(out, e);
    }
    out += '}';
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
      write_value<V>(w, value, style);
    }
  }
  static Decoded<void> read(CborReader& r, std::map<std::string, V>& out) {
    auto head = r.read_head_skip_tags();
    if (!head) return std::unexpected(head.error());
    if (head->major != Major::Map) {
      return std::unexpected(RecordError::invalid_type(describe_item(*head), "map"));
    }
    if (auto e = r.enter(); !e) return e;
    if (auto e = r.check_declared(*head); !e) return e;
    for (std::uint64_t i = 0;; ++i) {
      auto more = r.has_next(*head, i);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // A tree node holds the entry and four words of links and colour.
      if (auto e = r.charge(sizeof(typename std::map<std::string, V>::value_type) + 32); !e) {
        return e;
      }
      auto key = r.read_text();
      if (!key) return std::unexpected(key.error());
      auto [it, inserted] = out.try_emplace(std::move(*key));
      if (!inserted) return std::unexpected(RecordError::duplicate_field(it->first));
      if (auto e = read_value<V>(r, it->second); !e) return e;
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
      append_diagnostic<V>(out, value);
    }
    out += '}';
  }
};

}  // namespace zinq::protocol
