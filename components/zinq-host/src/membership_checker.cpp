#include <zinq/host/membership_checker.hpp>

#include <algorithm>

#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/capabilities/metadata.hpp>

namespace zinq::host {

asio::awaitable<bool> MembershipChecker::is_workspace_member(core::WorkspaceId workspace,
                                                             std::string identity) const {
  auto opening = state_->registry_get_or_open(workspace);
  auto handle = co_await std::move(opening);
  if (!handle) co_return false;
  auto listing = workspaces::list_workspace_members(**handle);
  const auto members = co_await std::move(listing);
  // An identity holding several membership nodes stands as the most restrictive of them: any
  // Suspended node suspends it, else any Active node makes it a member. A membership that does
  // not make it a member still leaves the host's record of the owners to ask.
  bool active = false;
  bool suspended = false;
  for (const auto& member : members) {
    if (member.identity.text() != identity) continue;
    suspended = suspended || member.state == workspaces::MemberState::Suspended;
    active = active || member.state == workspaces::MemberState::Active;
  }
  if (active && !suspended) co_return true;
  auto describing = workspaces::list_workspace_metadata(*state_->host_workspace());
  const auto records = co_await std::move(describing);
  auto record = records.find(workspace.urn());
  if (record == records.end()) co_return false;
  const auto& owners = record->second.owner_dids;
  co_return std::find(owners.begin(), owners.end(), identity) != owners.end();
}

}  // namespace zinq::host
