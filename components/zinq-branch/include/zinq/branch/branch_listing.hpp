// The two read-only listings of a registry. Both run while the caller holds the registry's
// lock and return rows that own copies, so the rows outlive the lock. Neither fails: an entry
// a listing cannot show is left out (or, for a parent, shown without it).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <zinq/branch/branch_manager.hpp>

namespace zinq::branch {

struct ActiveHead {
  BranchId id;      // the registry's key (canonical text), not the entry's own id text
  BranchName name;  // the stored name lower-cased
  Cid head;
};

struct BranchListEntry {
  BranchId id;
  BranchName name;
  std::optional<std::string> head;  // the stored text, unparsed
  std::string state;                // "Active", "Sealed", "Merged" or "Deleted"
  std::string created_at;
  std::optional<BranchId> parent;   // absent too when the stored text is no branch id
};

// Active entries whose head reads as a Cid and whose name is valid, in the map's own order.
[[nodiscard]] std::vector<ActiveHead> branch_list_active_heads(const BranchManager& registry);
// Every entry of every state whose name is valid, in branch_list order (stored name text).
[[nodiscard]] std::vector<BranchListEntry> branch_list_entries(const BranchManager& registry);

}  // namespace zinq::branch
