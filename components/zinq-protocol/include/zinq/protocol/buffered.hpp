#pragma once
// Internally tagged records: a map that carries a variant name under a fixed key ("op",
// "kind", "type") beside the variant's own fields. Such a map is read whole into a tree;
// the tag picks the variant, and the remaining entries are read as that variant's record in
// buffered mode (fields also by position or array, enumerations also by index).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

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

// ---------------------------------------------------------------------------------------
// Internally tagged enumerations: a struct holding a std::variant of records, declared with
//
//   static constexpr auto tagged() { return internally_tagged("TaskOperation", "op", &T::value); }
//
// Each alternative is a record whose name is its tag value ("list", "get", ...). Written as a
// map whose first entry is the tag, then the record's fields by the record's rules. Read from
// such a map with the tag anywhere in it, or from an array whose first element is the tag and
// whose further elements are the fields in order; the fields are read in buffered mode
// (enumerations also by index). Any other item fails with "invalid type: {}, expected
// internally tagged enum {name}".

template <class O, class V>
struct TaggedSchema {
  std::string_view name;
  std::string_view tag_key;
  V O::*member;
};
template <class O, class V>
constexpr TaggedSchema<O, V> internally_tagged(std::string_view name, std::string_view tag_key,
                                               V O::*member) {
  return {name, tag_key, member};
}

template <class T>
concept InternallyTaggedType = requires { T::tagged(); };

namespace detail {

// The map entries of a record's fields (no head): how many are written, and writing them.
template <class T, class... F>
std::size_t written_field_count(const T& value, const std::tuple<F...>&) {
  static_assert(own_fields<T, F...>);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (std::size_t{0} + ... + (omitted<T, I>(value) ? 0 : 1));
  }(std::index_sequence_for<F...>{});
}
template <class T, class... F>
void write_field_entries(CborWriter& w, const T& value, const std::tuple<F...>&) {
  static_assert(own_fields<T, F...>);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if (omitted<T, I>(value)) return;
          constexpr const auto& f = std::get<I>(fields_of<T>);
          w.text(f.name);
          write_value(w, value.*(f.member), f.style);
        }(),
        ...);
  }(std::index_sequence_for<F...>{});
}

template <class Variant>
constexpr auto tag_names() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{
        std::variant_alternative_t<I, Variant>::wire().name...};
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// The alternative `index` of `Variant`, read from `content` in buffered mode.
template <class Variant>
Decoded<Variant> decode_alternative(std::size_t index, const CborValue& content) {
  Decoded<Variant> out = std::unexpected(RecordError::semantic("no variant"));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? (out = [&]() -> Decoded<Variant> {
        auto alt = decode_buffered<std::variant_alternative_t<I, Variant>>(content);
        if (!alt) return std::unexpected(std::move(alt.error()));
        return Variant(std::in_place_index<I>, std::move(*alt));
      }(), true) : false) || ...);
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
  return out;
}

}  // namespace detail

template <InternallyTaggedType T>
struct WireCodec<T> {
  static constexpr auto schema = T::tagged();
  using Variant = std::remove_cvref_t<decltype(std::declval<T&>().*(schema.member))>;
  static constexpr auto names = detail::tag_names<Variant>();
  static constexpr std::string_view expecting = "map";

  static void write(CborWriter& w, const T& v, WriteStyle) {
    std::visit(
        [&]<class A>(const A& alt) {
          constexpr auto alt_schema = A::wire();
          w.map_head(1 + detail::written_field_count(alt, alt_schema.fields));
          w.text(schema.tag_key);
          w.text(alt_schema.name);
          detail::write_field_entries(w, alt, alt_schema.fields);
        },
        v.*(schema.member));
  }

  static Decoded<void> read(CborReader& r, T& out) {
    // The form writers produce, the tag first, is read straight from the input: a large
    // answer (thousands of tasks) never becomes a tree. Any other form is read whole first.
    if (auto fast = read_tag_first(r, out)) return std::move(*fast);
    auto tree = read_value_tree(r);
    if (!tree) return std::unexpected(tree.error());
    Decoded<Variant> value = std::unexpected(RecordError::semantic(""));
    if (tree->kind == CborValue::Kind::Map) {
      auto split = split_tagged(*tree, schema.tag_key, names);
      if (!split) return std::unexpected(split.error());
      value = detail::decode_alternative<Variant>(split->index, split->rest);
    } else if (tree->kind == CborValue::Kind::Array) {
      if (tree->items.empty()) return std::unexpected(RecordError::missing_field(schema.tag_key));
      const CborValue& tag = tree->items.front();
      if (tag.kind != CborValue::Kind::Text) {
        return std::unexpected(RecordError::invalid_type(describe_buffered(tag), "str"));
      }
      auto index = variant_from_text(names, tag.text);
      if (!index) return std::unexpected(index.error());
      CborValue rest;
      rest.kind = CborValue::Kind::Array;
      rest.items.assign(tree->items.begin() + 1, tree->items.end());
      value = detail::decode_alternative<Variant>(*index, rest);
    } else {
      return std::unexpected(RecordError::invalid_type(
          describe_buffered(*tree), "internally tagged enum " + std::string(schema.name)));
    }
    if (!value) return std::unexpected(std::move(value.error()));
    out.*(schema.member) = std::move(*value);
    return {};
  }

  static void diagnose(std::string& out, const T& v) {
    std::visit([&](const auto& alt) { append_diagnostic(out, alt); }, v.*(schema.member));
  }

 private:
  // A map whose first key is the tag and whose tag value is a text: the variant's fields are
  // read from the entries that follow, in buffered mode. None (the reader rewound) otherwise.
  static std::optional<Decoded<void>> read_tag_first(CborReader& r, T& out) {
    const std::size_t start = r.position();
    auto head = r.read_head_skip_tags();
    if (!head || head->major != Major::Map || (!head->indefinite() && head->argument == 0)) {
      r.rewind(start);
      return std::nullopt;
    }
    auto key = r.peek_head();
    if (!key || key->major != Major::Text || key->indefinite()) {
      r.rewind(start);
      return std::nullopt;
    }
    auto name = r.read_name();
    if (!name || std::string_view(name->bytes) != schema.tag_key) {
      r.rewind(start);
      return std::nullopt;
    }
    auto tag_head = r.peek_head();
    if (!tag_head || tag_head->major != Major::Text || tag_head->indefinite()) {
      r.rewind(start);
      return std::nullopt;
    }
    auto tag = r.read_text();
    if (!tag) return Decoded<void>(std::unexpected(tag.error()));
    auto index = variant_from_text(names, *tag);
    if (!index) return Decoded<void>(std::unexpected(index.error()));
    if (auto e = r.enter(); !e) return e;
    Head rest = *head;
    if (!rest.indefinite()) rest.argument -= 1;
    const bool was_buffered = r.buffered();
    r.set_buffered(true);
    Decoded<void> result = std::unexpected(RecordError::semantic("no variant"));
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((*index == I ? (result = [&]() -> Decoded<void> {
          using A = std::variant_alternative_t<I, Variant>;
          A alt{};
          if (auto e = detail::read_map_fields(r, rest, alt, A::wire().fields, schema.tag_key); !e) {
            return e;
          }
          out.*(schema.member) = std::move(alt);
          return {};
        }(), true) : false) || ...);
    }(std::make_index_sequence<std::variant_size_v<Variant>>{});
    r.set_buffered(was_buffered);
    if (!result) return result;
    r.leave();
    return Decoded<void>{};
  }
};

}  // namespace zinq::protocol
