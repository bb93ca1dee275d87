#pragma once
// The default node ticket's save and load as tasks of the runtime: the file work runs on the
// blocking pool, with the same results as the blocking forms in default_node.hpp.

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "zinq/node_mgmt/default_node.hpp"

namespace zinq::node_mgmt {

[[nodiscard]] asio::awaitable<std::expected<void, std::string>> save_default_node_ticket_async(
    DefaultNodeTicket ticket);
// Never fails; a pool that cannot run the job counts as "none".
[[nodiscard]] asio::awaitable<std::optional<DefaultNodeTicket>> load_default_node_ticket_async();

}  // namespace zinq::node_mgmt
