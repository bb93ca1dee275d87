// A constant word list packed, when the program is compiled, into one block of characters and
// the offset of each word's end. A table of string_views holds a pointer per word, which the
// loader of a position-independent program rewrites at every start, on pages it must then copy;
// the packed form holds no pointer: it is read-only data that no start touches. The words are
// unpacked into a table of views once, at the first call that needs them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace zinq::core {

template <std::size_t N, std::size_t Chars>
struct PackedWords {
  using Offset = std::conditional_t<(Chars <= UINT16_MAX), std::uint16_t, std::uint32_t>;
  std::array<char, Chars> text{};
  std::array<Offset, N + 1> ends{};  // ends[0] is 0; word i is text[ends[i], ends[i + 1])

  [[nodiscard]] constexpr std::string_view operator[](std::size_t i) const {
    return {text.data() + ends[i], static_cast<std::size_t>(ends[i + 1] - ends[i])};
  }
  [[nodiscard]] static constexpr std::size_t size() { return N; }
};

// The characters of all the words together: the second argument of pack_words.
template <std::size_t N>
[[nodiscard]] constexpr std::size_t packed_words_size(const std::array<std::string_view, N>& words) {
  std::size_t total = 0;
  for (std::string_view word : words) total += word.size();
  return total;
}

// Use it as a constant: `constexpr auto kWords = pack_words<packed_words_size(list())>(list());`
// where list() is a constexpr function giving the words, so that no table of views is emitted.
template <std::size_t Chars, std::size_t N>
[[nodiscard]] consteval PackedWords<N, Chars> pack_words(
    const std::array<std::string_view, N>& words) {
  PackedWords<N, Chars> packed;
  std::size_t at = 0;
  for (std::size_t i = 0; i < N; ++i) {
    for (char c : words[i]) packed.text[at++] = c;
    packed.ends[i + 1] = static_cast<typename PackedWords<N, Chars>::Offset>(at);
  }
  // A count larger than the words would leave unused space; thrown here it stops the build.
  if (at != Chars) throw "pack_words: Chars is not the words' total size";
  return packed;
}

// The words of a packed constant as views, made at the first call (thread-safe) and kept. The
// table is zero-filled data written by that call: a table initialised from the constant itself
// would be folded by the compiler into the very table of pointers that packing avoids.
template <const auto& Packed>
[[nodiscard]] std::span<const std::string_view, std::remove_cvref_t<decltype(Packed)>::size()>
unpacked_words() {
  static std::array<std::string_view, std::remove_cvref_t<decltype(Packed)>::size()> table;
  [[maybe_unused]] static const bool made = [] {
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = Packed[i];
    return true;
  }();
  return table;
}

}  // namespace zinq::core
