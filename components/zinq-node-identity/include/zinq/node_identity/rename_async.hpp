// rename_node as the asynchronous operation the admin service awaits: the whole rename (its
// manifest, environment and env-file work) runs as one job on the pool for blocking work, and
// the awaiting coroutine resumes on its own executor. Kept apart from rename.hpp so that only
// asynchronous callers include Asio.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include <zinq/node_identity/rename.hpp>

namespace zinq::node_identity {

// `env` must outlive the operation. A job that fails on the pool (it threw, or the pool shut
// down) gives Fs with a write error naming "identities.toml" and the runtime's text.
[[nodiscard]] asio::awaitable<std::expected<std::string, IdentityError>> rename_node_async(
    core::NodeId identity, std::string new_name, NodeKind role, Env& env);

}  // namespace zinq::node_identity
