#pragma once
// The commit reader's fast read of an id written as 64 plain digits, kept apart so that it is
// tested on its own: a refused id goes to the reader's general path, which answers the same,
// so a record alone cannot tell whether the fast read took it.
#include <cstdint>

#include "zinq/blockstore/cid.hpp"

namespace zinq::storage::detail {

// The 32 bytes written as the 64 hexadecimal digits at `digits` (either case) into `cid`, or
// false when one of them is no such digit (`cid` is then unspecified). Reads all 64 bytes.
bool plain_digits(const std::uint8_t* digits, blockstore::Cid& cid);

}  // namespace zinq::storage::detail
