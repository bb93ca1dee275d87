// The BIP-39 English word list, compiled in from the component's data folder (sorted, so a
// word's index is found by binary search).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace zinq::node_identity::detail {

inline constexpr std::size_t kBip39ListLength = 2048;

extern const std::array<std::string_view, kBip39ListLength> kBip39English;

}  // namespace zinq::node_identity::detail
