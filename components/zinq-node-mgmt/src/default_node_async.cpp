/*
 * Wraps the blocking save and load in coroutines that hand the work to `spawn_blocking` and await
 * it. If that hand-off itself fails, the save reports an error text and the load gives an empty
 * result.
 */
#include "zinq/node_mgmt/default_node_async.hpp"

#include "zinq/runtime/blocking.hpp"

namespace zinq::node_mgmt {

asio::awaitable<std::expected<void, std::string>> save_default_node_ticket_async(
    DefaultNodeTicket ticket) {
  // The lambda refers to `ticket` by reference across the suspension; this works because the
  // parameter is taken by value and so lives in the coroutine frame.
  auto result = co_await runtime::spawn_blocking([&] { return save_default_node_ticket(ticket); });
  if (!result) co_return std::unexpected("failed to save the default node: " + result.error().to_string());
  co_return std::move(*result);
}

asio::awaitable<std::optional<DefaultNodeTicket>> load_default_node_ticket_async() {
  auto result = co_await runtime::spawn_blocking([] { return load_default_node_ticket(); });
  if (!result) co_return std::nullopt;
  co_return std::move(*result);
}

}  // namespace zinq::node_mgmt
