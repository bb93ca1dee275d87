/*
 * Runs rename_node through spawn_blocking so that its file work stays out of the awaiting
 * coroutine, and turns a failure of that call itself into a manifest write error.
 */
#include <zinq/node_identity/rename_async.hpp>

#include <zinq/runtime/blocking.hpp>

namespace zinq::node_identity {

asio::awaitable<std::expected<std::string, IdentityError>> rename_node_async(
    core::NodeId identity, std::string new_name, NodeKind role, Env& env) {
  // The parameters live in the coroutine frame during the wait; env must outlive it.
  auto result = co_await runtime::spawn_blocking(
      [&] { return rename_node(identity, new_name, role, env); });
  if (!result) {
    co_return std::unexpected(IdentityError::Fs{
        fs::FsError::write(std::string(fs::kIdentityManifestFileName), result.error().to_string())});
  }
  co_return std::move(*result);
}

}  // namespace zinq::node_identity
