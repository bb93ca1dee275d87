#include "zinq/network/node_operator.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in one of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::network {

namespace {

asio::awaitable<bool> session_owner(std::shared_ptr<HostWorkspaceOwners> owners, std::string did) {
  if (!owners) co_return false;
  auto asked = owners->is_workspace_owner(std::move(did));
  const bool owner = co_await std::move(asked);
  co_return owner;
}

}  // namespace

asio::awaitable<NodeCaller> resolve_node_caller(OperatorPolicy policy, core::NodeId peer,
                                                std::optional<std::string> token) {
  NodeCaller out;
  if (peer == policy.node) out.is_operator = true;
  if (!token || !policy.sessions) co_return out;
  const std::string& token_text = *token;
  auto validated = session_validate(*policy.sessions, token_text);
  std::optional<Session> session = co_await std::move(validated);
  if (!session) co_return out;
  out.did = session->did;
  if (!out.is_operator) {
    auto owner = session_owner(policy.owners, session->did);
    out.is_operator = co_await std::move(owner);
  }
  co_return out;
}

}  // namespace zinq::network
