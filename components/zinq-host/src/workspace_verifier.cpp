#include <zinq/host/workspace_verifier.hpp>

namespace zinq::host {

asio::awaitable<bool> WorkspaceVerifier::is_workspace_known(core::WorkspaceId id) const {
  // The list under its read lock, then (released) the registry under its own.
  auto looking = state_->state_contains_workspace(std::move(id));
  co_return co_await std::move(looking);
}

}  // namespace zinq::host
