/*
 * Builds the parts a node's start-up plugs together: runtime configuration, log source, bouncer,
 * task registry, key loader and the data announced over mDNS. The functions keep no state of their
 * own between calls; what they share is the node state passed in. Starting a bouncer has an order
 * to keep: the eviction listener is set, the bouncer is installed in the node state, and its loop
 * is started once the installation has succeeded.
 */
#include "zinq/host/service_wiring.hpp"

#include <utility>

#include <zinq/bouncer/config.hpp>
#include <zinq/host/bouncer_loader.hpp>
#include <zinq/host/keyring_loader.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/task/registry.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::host {

// Callable on a temporary or a moved object, which it passes on by move, so calls can be chained
// and the object called on should not be used afterwards.
QuicRuntimeConfig QuicRuntimeConfig::with_host_workspace_id(std::optional<core::WorkspaceId> id) && {
  host_workspace_id = std::move(id);
  return std::move(*this);
}

QuicRuntimeConfig QuicRuntimeConfig::with_service_name(std::optional<std::string> name) && {
  service_name = std::move(name);
  return std::move(*this);
}

QuicRuntimeConfig QuicRuntimeConfig::with_root_wmk(std::optional<security::Secret32> key) && {
  // The key held so far is wiped before the new one takes its place.
  if (root_wmk) root_wmk->wipe();
  root_wmk = std::move(key);
  if (key) key->wipe();  // the moved-from copy is a copy of a secret all the same
  return std::move(*this);
}

std::optional<LogSource> log_source_from_config(const QuicRuntimeConfig& config) {
  if (!config.log_ring) return std::nullopt;
  return LogSource{config.log_dir, "node.log", config.log_ring};
}

runtime::CancellationToken start_bouncer(const SharedNodeState& state,
                                         std::shared_ptr<bouncer::WorkspaceLoader> loader,
                                         bouncer::BouncerOptions options) {
  auto bouncer = std::make_shared<bouncer::Bouncer>(std::move(loader), bouncer::bouncer_default_config(),
                                                    std::move(options));
  bouncer->set_eviction_listener(registry_eviction_listener(state));
  runtime::CancellationToken token;
  // A state takes one bouncer. When it refuses, the caller gets a token that is cancelled already,
  // which tells it that no loop runs under this token.
  if (!state->state_install_residency(bouncer)) {
    ZINQ_DEBUG(kWiringTarget, "a bouncer is installed already; the new one is not started");
    token.cancel();
    return token;
  }
  runtime::spawn_detached(state->host_workspace()->executor(),
                          bouncer::Bouncer::run_eviction_loop(std::move(bouncer), token));
  return token;
}

runtime::CancellationToken start_bouncer(const SharedNodeState& state,
                                         const std::filesystem::path& data_dir) {
  return start_bouncer(state, std::make_shared<BouncerLoader>(data_dir, state));
}

// Each call makes a new registry with its own limits, so callers that are to share the limits have
// to share one registry.
std::shared_ptr<task::TaskRegistry> node_task_registry() {
  return std::make_shared<task::TaskRegistry>(
      task::AdmissionLimits{kMaxRunningTasks, kMaxTasksPerClient, kTaskQueueDepth});
}

std::shared_ptr<network::UserWmkLoader> build_key_loader(
    const std::optional<std::filesystem::path>& data_dir,
    const std::optional<ZivureravFactory>& factory, const SharedNodeState& state) {
  // Without a data directory there is no keyring to read, and a factory given alongside is not
  // used.
  if (!data_dir) return std::make_shared<network::EmptyWmkLoader>();
  UserKeyringLoader loader(*data_dir, state);
  if (factory) return std::make_shared<UserKeyringLoader>(std::move(loader).with_zivurerav_factory(*factory));
  return std::make_shared<UserKeyringLoader>(std::move(loader));
}

mdns::MdnsUserData mdns_user_data_for_node(std::string did, std::optional<std::string> node_name,
                                           std::uint16_t quic_port) {
  return mdns::MdnsUserData{std::move(did), mdns::mdns_version(kNodeVersion, kNodeBuild),
                            std::move(node_name), "node", quic_port};
}

}  // namespace zinq::host
