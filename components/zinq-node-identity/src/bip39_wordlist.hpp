// The BIP-39 English word list, compiled in from the component's data folder (sorted, so a
// word's index is found by binary search); its table of views is made at the first call.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace zinq::node_identity::detail {

inline constexpr std::size_t kBip39ListLength = 2048;

[[nodiscard]] std::span<const std::string_view, kBip39ListLength> bip39_english();

}  // namespace zinq::node_identity::detail
