#include "zinq/network/node_operator.hpp"

#include "handler/request_service.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in one of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::network {

asio::awaitable<NodeCaller> resolve_node_caller(OperatorPolicy policy, core::NodeId peer,
                                                std::optional<std::string> token) {
  NodeCaller out;
  if (peer == policy.node) out.is_operator = true;
  if (!token || !policy.sessions) co_return out;
  auto looking = detail::lookup_caller(*policy.sessions, std::move(token));
  detail::CallerLookup found = co_await std::move(looking);
  if (!found.did) co_return out;
  out.did = std::move(found.did);
  if (!out.is_operator && policy.owners) {
    auto asked = policy.owners->is_workspace_owner(*out.did);
    out.is_operator = co_await std::move(asked);
  }
  co_return out;
}

}  // namespace zinq::network
