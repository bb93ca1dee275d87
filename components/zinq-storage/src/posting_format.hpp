// Constants of the "PLST" and "PLCK" blocks shared by their writer and reader.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zinq::storage::detail {

inline constexpr std::uint8_t kPlstMagic[4] = {'P', 'L', 'S', 'T'};
inline constexpr std::uint8_t kPlckMagic[4] = {'P', 'L', 'C', 'K'};
inline constexpr std::uint8_t kPlckVersion = 1;
inline constexpr std::size_t kIdSize = 16;
inline constexpr std::size_t kDirectoryEntrySize = 64;
inline constexpr std::size_t kCountedHeaderSize = 9;  // magic, version, u32 count

}  // namespace zinq::storage::detail
