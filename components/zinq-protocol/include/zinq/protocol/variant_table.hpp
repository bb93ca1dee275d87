#pragma once
// Variant tables: the ordered wire names of one enumeration, and the matchers that turn a
// received name (text or bytes) or index into a position in that table. Names are compared
// byte for byte, case-sensitively; the table order is the order of the variant-name error and
// of index look-ups.
//
// Constants and pure functions; safe to share between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zinq/protocol/cbor_reader.hpp"

namespace zinq::protocol {

// The table of a unit-only enumeration. `display` holds the declared names where diagnostic
// texts spell a variant otherwise than the wire (HostRoot for host_root); empty entries fall
// back to the wire name.
template <std::size_t N>
struct VariantNames {
  std::string_view type_name;
  std::array<std::string_view, N> wire;
  std::array<std::string_view, N> display{};

  template <class... D>
  constexpr VariantNames with_display(D... names) const {
    static_assert(sizeof...(D) == N, "one display name per variant");
    VariantNames copy = *this;
    copy.display = {std::string_view(names)...};
    return copy;
  }
  [[nodiscard]] constexpr std::string_view display_name(std::size_t i) const {
    return display[i].empty() ? wire[i] : display[i];
  }
};

// variant_table("GspOperation", "Get", "Head", "Put", "Post", "Delete")
template <class... S>
constexpr VariantNames<sizeof...(S)> variant_table(std::string_view type_name, S... names) {
  return {type_name, {std::string_view(names)...}};
}

// "`A`", "`A` or `B`", "one of `A`, `B`, `C`": the expectation of the variant-name error.
[[nodiscard]] std::string expected_variants(std::span<const std::string_view> names);

// The index of `name` in `names`, or "unknown variant `{}`, expected {}".
[[nodiscard]] Decoded<std::size_t> variant_from_text(std::span<const std::string_view> names,
                                                     std::string_view name);
// As `variant_from_text`; in the error, invalid UTF-8 is replaced by U+FFFD.
[[nodiscard]] Decoded<std::size_t> variant_from_bytes(std::span<const std::string_view> names,
                                                      std::span<const std::uint8_t> name);
// The variant at `index`, or "invalid value: integer `{}`, expected variant index 0 <= i < N".
[[nodiscard]] Decoded<std::size_t> variant_from_index(std::span<const std::string_view> names,
                                                      std::uint64_t index);

// Reads a variant name at the reader's position (tags skipped) and matches it. With a
// catch-all, a name outside the table gives `catch_all` instead of an error.
[[nodiscard]] Decoded<std::size_t> read_variant_name(
    CborReader& reader, std::span<const std::string_view> names,
    std::optional<std::size_t> catch_all = std::nullopt);

// The first steps of reading any enumeration value: the bare-text or one-entry-map form,
// one nesting level (the caller gives it back with `leave`), and the variant name.
struct EnumHead {
  std::size_t index = 0;
  bool has_content = false;  // one-entry map: the content follows
  bool unknown = false;      // a name outside the table matched the catch-all
};
[[nodiscard]] Decoded<EnumHead> read_enum_head(CborReader& reader,
                                               std::span<const std::string_view> names,
                                               std::optional<std::size_t> catch_all);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

}  // namespace zinq::protocol
