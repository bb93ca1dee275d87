#pragma once
// The verification task: every five minutes (the first five minutes after it starts) it checks
// the catalog's workspaces not confirmed within the last hour against the host, marks those
// the host holds as verified, and removes those it does not hold whose last confirmation (or,
// lacking one, last sighting) is more than a day old, or that have neither. Each check holds
// one of ten permits; sweeps missed while one ran follow at once.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include <zinq/runtime/semaphore.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/workspace_catalog/timing.hpp>
#include <zinq/workspace_catalog/workspace_catalog.hpp>

namespace zinq::workspace_catalog {

inline constexpr std::chrono::seconds kVerificationInterval{300};
inline constexpr std::chrono::seconds kVerificationMaxAge{3'600};
inline constexpr std::chrono::seconds kUnreachableGrace{86'400};
inline constexpr std::size_t kVerificationPermits = 10;

// The host's answer to whether this node holds a workspace. Never fails, never uses the
// network.
class WorkspaceVerifier {
 public:
  virtual ~WorkspaceVerifier() = default;
  [[nodiscard]] virtual asio::awaitable<bool> verify(core::WorkspaceId id) = 0;
};

struct VerificationSweep {
  std::uint32_t checked = 0;
  std::uint32_t verified = 0;
  std::uint32_t evicted = 0;
};

// One sweep, as the task runs it.
[[nodiscard]] asio::awaitable<VerificationSweep> run_verification_sweep(
    WorkspaceCatalog catalog, std::shared_ptr<WorkspaceVerifier> verifier,
    runtime::Semaphore& limiter, UtcClock clock);

// The task body; runs until the runtime drops it.
[[nodiscard]] asio::awaitable<void> run_workspace_verifier(
    WorkspaceCatalog catalog, std::shared_ptr<WorkspaceVerifier> verifier,
    LoopTiming timing = {});

[[nodiscard]] runtime::JoinHandle<void> spawn_workspace_verifier(
    const asio::any_io_executor& executor, WorkspaceCatalog catalog,
    std::shared_ptr<WorkspaceVerifier> verifier, LoopTiming timing = {});

}  // namespace zinq::workspace_catalog
