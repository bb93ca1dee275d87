/*
 * Answers two questions about an open workspace handle: which retention policy applies and roughly
 * how much memory it takes. The policy comes from the supplied reader, or from the workspace
 * itself when the reader is empty.
 */
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <zinq/bouncer/config.hpp>
#include <zinq/bouncer/loader.hpp>
#include <zinq/workspaces/capabilities/retention.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::bouncer {
namespace {

class HandleProbe final : public ResidencyProbe {
 public:
  explicit HandleProbe(RetentionPolicyReader read_policy) : read_policy_(std::move(read_policy)) {}

  // The handle is taken by reference, so the caller must keep it and this probe alive until the
  // coroutine finishes.
  asio::awaitable<RetentionPolicy> retention_policy(const workspaces::WorkspaceHandle& handle) override {
    if (!read_policy_) co_return co_await workspaces::read_retention_policy(handle, handle.workspace_id());
    co_return co_await read_policy_(handle);
  }

  asio::awaitable<std::uint64_t> estimated_bytes(const workspaces::WorkspaceHandle& handle) override {
    std::uint64_t base = 0;
    {
      // The inner scope drops the guard before the hydrator is asked for its cache size.
      auto guard = co_await handle.handle_read_context();
      // The estimate reads only in-memory sizes; a failure leaves the fixed part alone.
      if (auto bytes = guard->estimated_memory_bytes()) base = *bytes;
    }
    // A base of 0 cancels the cache term too, leaving 16384 however many states are cached.
    co_return workspace_size_estimate(base, handle.hydrator().cache_stats().cache_size);
  }

 private:
  RetentionPolicyReader read_policy_;
};

}  // namespace

std::shared_ptr<ResidencyProbe> handle_residency_probe(RetentionPolicyReader read_policy) {
  return std::make_shared<HandleProbe>(std::move(read_policy));
}

std::string retention_policy_display(const RetentionPolicy& policy) {
  return protocol::retention_policy_text(policy);
}

}  // namespace zinq::bouncer
