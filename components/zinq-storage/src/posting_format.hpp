// Constants of the "PLST" and "PLCK" blocks shared by their writer and reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zinq/storage/bloom_filter.hpp>

namespace zinq::storage::detail {

inline constexpr std::uint8_t kPlstMagic[4] = {'P', 'L', 'S', 'T'};
inline constexpr std::uint8_t kPlckMagic[4] = {'P', 'L', 'C', 'K'};
inline constexpr std::uint8_t kPlckVersion = 1;
inline constexpr std::size_t kIdSize = 16;
inline constexpr std::size_t kDirectoryEntrySize = 64;
inline constexpr std::size_t kCountedHeaderSize = 9;  // magic, version, u32 count

// No block of a list is written larger than this: the largest block a custodian takes under
// its default policy (524,288 bytes) less the 16 bytes the custody client's sealing adds. The
// head of a list too long for that at 8 filter bits an id gets a smaller filter, and one whose
// directory alone would pass it gets longer chunks.
inline constexpr std::size_t kMaxPostingBlockBytes = 524'288 - 16;

// Ids in each chunk but the last of a long list of `n` ids: POSTING_CHUNK_IDS, or more when
// so many chunks would make a directory (64 bytes an entry) that passes kMaxPostingBlockBytes.
[[nodiscard]] std::size_t posting_chunk_ids(std::uint64_t n) noexcept;
// The empty filter a long list of `n` ids in `chunks` chunks is stored with: 8 bits an id, or,
// when the head block would then pass kMaxPostingBlockBytes, the bytes left beside its
// directory. Probes fall within the filter's own bits, so a smaller filter still holds every
// id inserted; it only answers "may contain" for more of the others.
[[nodiscard]] BloomFilter posting_bloom_new(std::uint64_t n, std::uint64_t chunks);

}  // namespace zinq::storage::detail
