// How often the capability checks' caches spared a read, in this process: the tests tell a kept
// answer from a read one by these.
#pragma once

#include <cstdint>

namespace zinq::workspaces {

// The standings require_member_roles found kept by (workspace, head of "main", DID).
[[nodiscard]] std::uint64_t standings_found_by_head();
// The reads of the hosted registry list_hosted_workspace_ids made (a kept answer reads none).
[[nodiscard]] std::uint64_t hosted_id_reads_made();
// The reads of the descriptions read_workspace_metadata made (a kept answer reads none).
[[nodiscard]] std::uint64_t metadata_reads_made();

}  // namespace zinq::workspaces
