// The word lists of generated node names: ASCII lower-case words, sorted, without repeats.
#pragma once

#include <span>
#include <string_view>

namespace zinq::core::detail {

inline constexpr std::size_t kAdjectiveCount = 1198;
inline constexpr std::size_t kAnimalCount = 1056;
inline constexpr std::size_t kMaxAdjectiveLength = 10;
inline constexpr std::size_t kMaxAnimalLength = 12;

[[nodiscard]] std::span<const std::string_view> node_name_adjectives();
[[nodiscard]] std::span<const std::string_view> node_name_animals();

}  // namespace zinq::core::detail
