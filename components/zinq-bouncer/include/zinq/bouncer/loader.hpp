// What the bouncer is built with: the loader that opens workspaces (the host's, or a fake in
// tests), the probe that tells it a loaded workspace's retention policy and size, and its clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include <zinq/core/workspace_id.hpp>
#include <zinq/protocol/records/workspace.hpp>

namespace zinq::workspaces {
class WorkspaceHandle;
}  // namespace zinq::workspaces

namespace zinq::bouncer {

using WorkspaceHandlePtr = std::shared_ptr<workspaces::WorkspaceHandle>;
using RetentionPolicy = protocol::RetentionPolicy;

// Idle time of a workspace whose stored policy is on demand (or unreadable), in seconds.
inline constexpr std::uint64_t kDefaultIdleTtlSecs = protocol::kDefaultIdleTtlSeconds;

// Opens hosted workspaces. Implementations must be safe to call concurrently.
class WorkspaceLoader {
 public:
  virtual ~WorkspaceLoader() = default;
  // Whether this node hosts the workspace; any failure to tell counts as not hosted.
  [[nodiscard]] virtual asio::awaitable<bool> is_hosted(const core::WorkspaceId& id) = 0;
  // A freshly opened handle, or the reason it could not be opened.
  [[nodiscard]] virtual asio::awaitable<std::expected<WorkspaceHandlePtr, std::string>> load(
      const core::WorkspaceId& id) = 0;
};

// What the bouncer reads of a freshly loaded handle. Neither call fails.
class ResidencyProbe {
 public:
  virtual ~ResidencyProbe() = default;
  // The workspace's retention policy; what cannot be read is on demand with the default idle time.
  [[nodiscard]] virtual asio::awaitable<RetentionPolicy> retention_policy(
      const workspaces::WorkspaceHandle& handle) = 0;
  // The workspace's size estimate in bytes (workspace_size_estimate of its live state's memory
  // estimate and its hydrator's cache size).
  [[nodiscard]] virtual asio::awaitable<std::uint64_t> estimated_bytes(
      const workspaces::WorkspaceHandle& handle) = 0;
};

// Reads a loaded workspace's retention policy; never fails.
using RetentionPolicyReader =
    std::function<asio::awaitable<RetentionPolicy>(const workspaces::WorkspaceHandle&)>;

// The probe over real handles: the size from the live state under its read guard and the
// hydrator's statistics; the policy from `read_policy`, by default the one the workspace's own
// system graph records (on demand with the default idle time when it records none).
[[nodiscard]] std::shared_ptr<ResidencyProbe> handle_residency_probe(
    RetentionPolicyReader read_policy = {});

// The monotonic clock the bouncer measures residency and idleness with; tests inject one.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// "AlwaysLoaded" or "OnDemand(<seconds>s)".
[[nodiscard]] std::string retention_policy_display(const RetentionPolicy& policy);

}  // namespace zinq::bouncer
