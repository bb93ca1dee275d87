// Constants of the "DICT" and "DKCK" blocks shared by their writer and reader.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zinq::storage::detail {

inline constexpr std::uint8_t kDictMagic[4] = {'D', 'I', 'C', 'T'};
inline constexpr std::uint8_t kDkckMagic[4] = {'D', 'K', 'C', 'K'};
inline constexpr std::uint8_t kDictVersionSingle = 1;
inline constexpr std::uint8_t kDictVersionChunked = 2;
inline constexpr std::uint8_t kDkckVersion = 1;
inline constexpr std::size_t kDictHeaderSize = 9;       // magic, version, u32 count
inline constexpr std::size_t kIriEntryFixedSize = 20;   // id and u32 length
inline constexpr std::size_t kTripleEntrySize = 64;     // id and three component ids
inline constexpr std::size_t kDictDirectoryEntrySize = 64;
// A chunk buffer's first allocation: the limit and room for one more small entry.
inline constexpr std::size_t kChunkInitialCapacity = 263168;

}  // namespace zinq::storage::detail
