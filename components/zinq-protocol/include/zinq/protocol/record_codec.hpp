#pragma once
// The codec of declared records (and unit records): the map form with its unknown-key,
// duplicate and missing-field rules, and the struct-variant body shared with enumerations.

#include "zinq/protocol/cbor_value.hpp"
#include "zinq/protocol/value_codec.hpp"

namespace zinq::protocol {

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
// `reserved`, when given, is a key that may not occur among the fields (an internally tagged
// record's tag, already taken): meeting it is "duplicate field `{}`".
template <class T, class... F>
Decoded<void> read_map_fields(CborReader& r, const Head& head, T& out,
                              const std::tuple<F...>& fields, std::string_view reserved = {}) {
  std::array<bool, sizeof...(F)> seen{};
  for (std::uint64_t i = 0;; ++i) {
    auto more = r.has_next(head, i);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    std::size_t index = sizeof...(F);
    auto key_head = r.peek_head();
    if (!key_head) return std::unexpected(key_head.error());
    if (r.buffered() && key_head->major == Major::Unsigned) {
      (void)r.read_head();  // a field named by its position
      if (key_head->argument < sizeof...(F)) index = static_cast<std::size_t>(key_head->argument);
    } else {
      auto key = r.read_name();
      if (!key) return std::unexpected(key.error());
      if (!reserved.empty() && std::string_view(key->bytes) == reserved) {
        return std::unexpected(RecordError::duplicate_field(reserved));
      }
      index = find_field(fields, key->bytes);
    }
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

// The fields of a record in array form, in declaration order; the array head is at the
// reader's position. A field after the array's end keeps its default if it is defaulted;
// the first other one fails with "invalid length {its position}, expected {`expected`}", and
// too many elements with "invalid length {their count}, expected {`expected`}".
template <class T, class... F>
Decoded<void> read_positional(CborReader& r, T& out, const std::tuple<F...>& fields,
                              const std::string& expected) {
  auto head = r.read_head();
  if (!head) return std::unexpected(head.error());
  if (auto e = r.enter(); !e) return e;
  constexpr std::size_t kCount = sizeof...(F);
  Decoded<void> result;
  std::size_t i = 0;         // elements read
  std::size_t position = 0;  // the field at hand; a short array names the first one it lacks
  bool ended = false;  // the array's end was met (and, if indefinite, its break consumed)
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const std::size_t at = position++;
              if (!result) return;
              if (!ended) {
                auto more = r.has_next(*head, i);
                if (!more) {
                  result = std::unexpected(more.error());
                  return;
                }
                if (*more) {
                  result = read_value(r, out.*(f.member));
                  ++i;
                  return;
                }
                ended = true;
              }
              if (f.presence != Presence::Defaulted) {
                result = std::unexpected(RecordError::invalid_length(at, expected));
              }
            }(),
            ...);
      },
      fields);
  if (!result) return result;
  if (ended) {
    r.leave();
    return {};
  }
  // Surplus elements: refused, so that the enclosing read never resumes inside this array.
  std::uint64_t total = kCount;
  while (true) {
    auto more = r.has_next(*head, total);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto e = r.skip_value(); !e) return e;
    ++total;
  }
  if (total != kCount) return std::unexpected(RecordError::invalid_length(total, expected));
  r.leave();
  return {};
}

// A record in map form; in buffered mode also in array form.
template <class T, class... F>
Decoded<void> read_record(CborReader& r, T& out, const std::tuple<F...>& fields,
                          std::string_view name) {
  auto head = r.read_head_skip_tags();
  if (!head) return std::unexpected(head.error());
  if (head->major == Major::Map) {
    if (auto e = r.enter(); !e) return e;
    if (auto e = read_map_fields(r, *head, out, fields); !e) return e;
    r.leave();
    return {};
  }
  if (!r.buffered()) {
    return std::unexpected(RecordError::invalid_type(describe_item(*head), "map"));
  }
  r.rewind(head->offset);
  if (head->major == Major::Array) {
    return read_positional(r, out, fields, struct_text(name, sizeof...(F)));
  }
  auto found = describe_buffered_at(r);
  if (!found) return std::unexpected(found.error());
  return std::unexpected(RecordError::invalid_type(*found, struct_text(name)));
}

// The content of a unit variant sent as a one-entry map (no writer does): null only.
Decoded<void> read_unit_content(CborReader& r);

template <class T, class... F>
Decoded<void> read_struct_variant_body(CborReader& r, T& out, const std::tuple<F...>& fields,
                                       std::string_view enum_name, std::string_view variant,
                                       bool definite_arrays = false) {
  auto head = r.peek_head();
  if (!head) return std::unexpected(head.error());
  if (head->major == Major::Map) return read_record(r, out, fields, variant);
  if (head->major == Major::Array) {
    if (definite_arrays && head->indefinite()) {
      return std::unexpected(RecordError::invalid_type(
          "sequence of indefinite length", struct_variant_text(enum_name, variant, sizeof...(F))));
    }
    return read_positional(r, out, fields,
                           struct_variant_text(enum_name, variant, sizeof...(F)));
  }
  auto found = describe_for_struct_variant(r);
  if (!found) return std::unexpected(found.error());
  return std::unexpected(RecordError::invalid_type(*found, struct_variant_text(enum_name, variant)));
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
