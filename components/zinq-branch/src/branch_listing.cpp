/*
 * Copies the registry's name-sorted rows into values that callers can keep after the registry
 * changes. The rows point into the registry, so it must stay unchanged during either call. A row
 * whose stored name is no valid branch name is left out of both results, and the active heads also
 * need a head that decodes.
 */
#include <zinq/branch/branch_listing.hpp>

namespace zinq::branch {

std::vector<ActiveHead> branch_list_active_heads(const BranchManager& registry) {
  std::vector<ActiveHead> out;
  // Order is the caller's business; the name order of branch_list costs nothing extra here.
  for (const BranchListItem& item : registry.branch_list()) {
    const BranchEntry& e = *item.entry;
    if (e.state != BranchState::Active) continue;
    auto head = head_cid(e);
    if (!head) continue;
    auto name = core::branch_name_from_text(e.name);
    if (!name) continue;
    out.push_back({*item.id, std::move(*name), *head});
  }
  return out;
}

std::vector<BranchListEntry> branch_list_entries(const BranchManager& registry) {
  std::vector<BranchListEntry> out;
  for (const BranchListItem& item : registry.branch_list()) {
    const BranchEntry& e = *item.entry;
    auto name = core::branch_name_from_text(e.name);
    if (!name) continue;
    std::optional<BranchId> parent;
    if (e.parent) {
      // A parent text that does not parse leaves `parent` empty; the row itself is kept.
      if (auto id = core::parse_branch_id(*e.parent)) parent = std::move(*id);
    }
    out.push_back({*item.id, std::move(*name), e.head, std::string(branch_state_name(e.state)),
                   e.created_at, std::move(parent)});
  }
  return out;
}

}  // namespace zinq::branch
