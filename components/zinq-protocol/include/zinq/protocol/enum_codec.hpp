/*
 * Converts enumeration values to CBOR, back from CBOR, and to diagnostic text, using name tables
 * built at compile time. A unit variant is written as a bare text, a variant with data as a
 * one-entry map from its name to its content. Reading takes one of two paths, chosen by
 * `CborReader::buffered()`: directly from the input through `read_enum_head`, or from a whole
 * `CborValue` tree matched by `variant_from_value`. A matched name yields a table index, which is
 * cast to the enum or selects the function that constructs the alternative inside `out`.
 */
#pragma once
// Codecs of enumerations: unit-only enums named by a variant table, and enumerations with
// data whose alternatives are unit, newtype or struct variants.

#include "zinq/protocol/record_codec.hpp"

namespace zinq::protocol {

// ---------------------------------------------------------------------------------------
// Unit-only enumerations: `enum class E` plus, in E's namespace,
//   constexpr auto wire_variants(E) { return variant_table("E", "A", "B"); }

template <UnitEnum E>
struct WireCodec<E> {
  // Indexed by the enumerator's numeric value when writing and cast back when reading, so
  // enumerators must count up from 0 in table order: the one with value 1 is written as
  // `table.wire[1]`.
  static constexpr auto table = wire_variants(E{});
  static constexpr std::string_view expecting = "enum";
  static void write(CborWriter& w, E v, WriteStyle) {
    w.text(table.wire[static_cast<std::size_t>(v)]);
  }
  static Decoded<void> read(CborReader& r, E& out) {
    if (r.buffered()) {
      auto tree = read_value_tree(r);
      if (!tree) return std::unexpected(tree.error());
      auto variant = variant_from_value(*tree, table.wire, true);
      if (!variant) return std::unexpected(variant.error());
      out = static_cast<E>(variant->index);
      return {};
    }
    auto head = read_enum_head(r, table.wire, std::nullopt);
    if (!head) return std::unexpected(head.error());
    if (head->has_content) {
      // The content of a map form has to be read as well, or the next read would start inside this
      // item.
      if (auto e = detail::read_unit_content(r); !e) return e;
    }
    // Gives back the nesting level held since the head was read. The error returns skip this,
    // since a failed reader is not used again.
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

  // Names stand in the order of the variant's alternatives, so a position here is also the
  // alternative's index. Buffered input may name a variant by that index, so reordering
  // alternatives changes what such input means.
  static constexpr auto names = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, kSize>{
        std::variant_alternative_t<I, Variant>::wire().name...};
  }(std::make_index_sequence<kSize>{});

  // Stays empty when the schema names no catch-all or the name matches no alternative.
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
            // A newtype variant named `code` holding 5 becomes the map {"code": 5}.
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
    if (r.buffered()) return read_buffered(r, out);
    auto head = read_enum_head(r, names, catch_all);
    if (!head) return std::unexpected(head.error());
    Decoded<void> result;
    if (head->unknown) {
      // A name outside the table: the catch-all, with its content (if any) skipped whole.
      if constexpr (catch_all.has_value()) {
        if (head->has_content) result = r.skip_value();
        // The content is already consumed, hence `false`; only a unit alternative accepts that, so
        // the catch-all has to be one. `value_or(0)` merely supplies the constant template
        // argument, as this branch exists only when there is a value.
        if (result) result = emplace<catch_all.value_or(0)>(r, out, false);
      }
    } else {
      if (head->index < kSize) result = emplacers[head->index](r, out, head->has_content);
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
  // From a tree: a variant may be named by its index; its content is read again from the
  // tree written back, still in buffered mode.
  static Decoded<void> read_buffered(CborReader& r, T& out) {
    // Reading the tree moves `r` past the whole item. Later errors come from `sub`, so their
    // offsets count from the start of the rewritten content, not of the original input.
    auto tree = read_value_tree(r);
    if (!tree) return std::unexpected(tree.error());
    auto variant = variant_from_value(*tree, names, false);
    if (!variant) return std::unexpected(variant.error());
    const CborValue* content = variant->content;
    if (content && unit_at(variant->index)) {
      // A unit variant given as {name: ...} takes an empty map, nothing else.
      if (content->kind != CborValue::Kind::Map || !content->items.empty()) {
        return std::unexpected(
            RecordError::invalid_type(describe_buffered(*content), "unit variant"));
      }
      // From here on the variant counts as a bare name; with content still set, `emplace` would
      // refuse it under `exact_forms`.
      content = nullptr;
    }
    CborWriter writer;
    if (content) write_value_tree(writer, *content);
    // `sub` reads the writer's buffer in place, so `writer` must outlive it. For a bare name the
    // buffer is empty, which makes a newtype variant fail as input ended.
    CborReader sub(writer.buffer());
    sub.set_buffered(true);
    if (variant->index >= kSize) return {};
    return emplacers[variant->index](sub, out, content != nullptr);
  }

  // Finds a runtime index among compile-time types. For index 1 of three, the fold gets false at
  // 0, records the answer at 1 and stops there; an index out of range gives false.
  static constexpr bool unit_at(std::size_t index) {
    bool unit = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((index == I ? (unit = std::is_same_v<std::remove_cvref_t<decltype(
                                                 std::variant_alternative_t<I, Variant>::wire())>,
                                             UnitVariantSchema>,
                      true)
                   : false) ||
       ...);
    }(std::make_index_sequence<kSize>{});
    return unit;
  }

  template <std::size_t I>
  static Decoded<void> emplace(CborReader& r, T& out, bool has_content) {
    using A = std::variant_alternative_t<I, Variant>;
    constexpr auto alt_schema = A::wire();
    using S = std::remove_cvref_t<decltype(alt_schema)>;
    // Replaces the old alternative before any content is read, so after a failure `out` has lost
    // its previous value and may be partly filled.
    A& alt = (out.*(schema.member)).template emplace<I>();
    if constexpr (std::is_same_v<S, UnitVariantSchema>) {
      if (!has_content) return {};
      // With `exact_forms` a unit variant must be a bare name, and content of whatever kind is an
      // error that names the item found.
      if (schema.exact_forms) {
        auto found = detail::describe_for_struct_variant(r);
        if (!found) return std::unexpected(found.error());
        return std::unexpected(RecordError::invalid_type(*found, "unit variant"));
      }
      return detail::read_unit_content(r);
    } else if constexpr (detail::is_newtype_variant_schema<S>::value) {
      if (!has_content) {
        // A bare name whose content would have to follow: at the end of the input the
        // content is simply missing.
        if (r.position() >= r.input().size()) return std::unexpected(RecordError::input_ended());
        return std::unexpected(RecordError::invalid_type("unit variant", "newtype variant"));
      }
      return read_value(r, alt.*(alt_schema.member));
    } else {
      if (!has_content) {
        // Under `exact_forms` a bare name is reported as the wrong type even at the end of the
        // input.
        if (!schema.exact_forms && r.position() >= r.input().size()) {
          return std::unexpected(RecordError::input_ended());
        }
        return std::unexpected(RecordError::invalid_type(
            "unit variant", detail::struct_variant_text(schema.name, alt_schema.name)));
      }
      return detail::read_struct_variant_body(r, alt, alt_schema.fields, schema.name,
                                              alt_schema.name, schema.definite_arrays);
    }
  }

  // The reader of each alternative, by its index.
  using Emplacer = Decoded<void> (*)(CborReader&, T&, bool);
  // Turns the runtime index into the template argument of `emplace`: entry 2 constructs
  // alternative 2. Callers check the index against `kSize` first.
  static constexpr auto emplacers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Emplacer, kSize>{&emplace<I>...};
  }(std::make_index_sequence<kSize>{});
};

}  // namespace zinq::protocol
