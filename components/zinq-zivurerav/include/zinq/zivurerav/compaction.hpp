// Compaction: gives back the space of dead pack entries. For each open workspace engine it
// finds the segments whose records are at least half Deleted (never a segment a lane still
// appends to), copies their live entries byte for byte into a new segment, forces that segment
// and its directory to the disk, commits the moved records and the removal of the Deleted ones
// in one index transaction, and only then removes the old segment. A crash at any point leaves
// either the old layout or the new one; the segment it leaves without records is removed at
// the next engine open.
//
// Runs on the store's owner like every other store operation; blocking.
#pragma once

#include <cstdint>

#include "zinq/zivurerav/custody_store.hpp"
#include "zinq/zivurerav/zivurerav_error.hpp"

namespace zinq::zivurerav {

// Rewrites the eligible segments of one engine; answers the number of Deleted records
// removed. The first failure ends the call (segments already rewritten stay rewritten); it is
// Read for the index or the old segment and Write for the new segment, the commit or the
// removal.
[[nodiscard]] StoreResult<std::uint64_t> compact_workspace(WorkspaceEngine& engine);

// compact_workspace over every open engine, in hash order; stops at the first failure and
// returns it. Logs "compaction sweep complete" {total_purged} when anything was purged.
[[nodiscard]] StoreResult<std::uint64_t> compaction_sweep(CustodyStore& store);

}  // namespace zinq::zivurerav
