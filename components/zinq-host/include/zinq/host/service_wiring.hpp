// The host objects the node hands its network layer, built once per serve run before the
// network layer starts: the bouncer in the node state's residency slot, the log source of the
// logs service, the statement services (the task registry and one shared host statement
// object behind both the context resolver and the statement executor), the session key
// loader, the mDNS advertisement record and the identity-carrying steps of the QUIC runtime
// configuration. HostServices gathers them, one optional slot per host object.
//
// Everything here is shared by reference counts across the runtime's threads; it adds no lock
// of its own (the state is behind the node state's locks, the registry's and the sessions').
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zinq/bouncer/bouncer.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/host/node_state.hpp>
#include <zinq/mdns/user_data.hpp>
#include <zinq/network/session_store.hpp>
#include <zinq/network/statement_context.hpp>
#include <zinq/network/wmk_loader.hpp>
#include <zinq/runtime/cancellation.hpp>
#include <zinq/security/secret.hpp>

namespace zinq::task {
class TaskRegistry;
}
namespace zinq::telemetry {
class LogRingBuffer;
}

namespace zinq::host {

inline constexpr std::string_view kWiringTarget = "zinq_host::service::wiring";

// The node's task admission: 16 running at once, 4 active per client, 64 waiting.
inline constexpr std::uint32_t kMaxRunningTasks = 16;
inline constexpr std::uint32_t kMaxTasksPerClient = 4;
inline constexpr std::uint32_t kTaskQueueDepth = 64;

// The version the node announces: "0.12.3." and its build number.
inline constexpr std::string_view kNodeVersion = "0.12.3";
inline constexpr std::uint32_t kNodeBuild = 282;

// What the serve main loop fills and hands to the QUIC runtime. Each step takes the
// configuration by value, replaces one field and returns it.
struct QuicRuntimeConfig {
  std::optional<core::WorkspaceId> host_workspace_id;
  std::optional<std::string> service_name;
  std::optional<security::Secret32> root_wmk;  // the root workspace master key
  std::optional<std::filesystem::path> log_dir;
  std::shared_ptr<telemetry::LogRingBuffer> log_ring;  // null: no in-memory log ring

  [[nodiscard]] QuicRuntimeConfig with_host_workspace_id(std::optional<core::WorkspaceId> id) &&;
  [[nodiscard]] QuicRuntimeConfig with_service_name(std::optional<std::string> name) &&;
  // The key held before is overwritten with zeros before it goes.
  [[nodiscard]] QuicRuntimeConfig with_root_wmk(std::optional<security::Secret32> key) &&;
};

// What the logs service reads: the log directory, the file name and the live ring.
struct LogSource {
  std::optional<std::filesystem::path> log_dir;
  std::string file_name = "node.log";
  std::shared_ptr<telemetry::LogRingBuffer> ring;
};

// None without a log ring.
[[nodiscard]] std::optional<LogSource> log_source_from_config(const QuicRuntimeConfig& config);

// Creates the node's bouncer over `loader` with the default configuration, wires its eviction
// listener to the registry, starts its eviction loop (until the returned token is cancelled)
// and installs it in the residency slot. The slot is set once: when it already holds a
// bouncer, that one stays and the new one's loop is stopped at once (the token comes back
// cancelled).
[[nodiscard]] runtime::CancellationToken start_bouncer(const SharedNodeState& state,
                                                       std::shared_ptr<bouncer::WorkspaceLoader> loader,
                                                       bouncer::BouncerOptions options = {});
// The same with the host's loader over the node's data directory.
[[nodiscard]] runtime::CancellationToken start_bouncer(const SharedNodeState& state,
                                                       const std::filesystem::path& data_dir);

// A task registry with the node's admission limits.
[[nodiscard]] std::shared_ptr<task::TaskRegistry> node_task_registry();

struct StatementServices {
  std::shared_ptr<task::TaskRegistry> task_registry;
  std::shared_ptr<network::ContextResolver> resolver;
  std::shared_ptr<network::StatementExecutor> executor;
};

// The task registry, and the host's statement object (built over the node state) handed out
// twice: as the context resolver and as the statement executor, one allocation behind both.
template <class Host>
  requires std::derived_from<Host, network::ContextResolver> &&
           std::derived_from<Host, network::StatementExecutor>
[[nodiscard]] StatementServices build_statement_services(std::shared_ptr<Host> host) {
  StatementServices services;
  services.task_registry = node_task_registry();
  services.resolver = host;
  services.executor = std::move(host);
  return services;
}

// EmptyWmkLoader without a data directory; otherwise the wallet-keyring loader over it, with
// the node's custodian factory when it has one.
[[nodiscard]] std::shared_ptr<network::UserWmkLoader> build_key_loader(
    const std::optional<std::filesystem::path>& data_dir,
    const std::optional<ZivureravFactory>& factory, const SharedNodeState& state);

// Role "node", version "0.12.3.282".
[[nodiscard]] mdns::MdnsUserData mdns_user_data_for_node(std::string did,
                                                         std::optional<std::string> node_name,
                                                         std::uint16_t quic_port);

// The host objects for the network layer's builder, one optional slot each; executors of the
// other services join as they are built.
struct HostServices {
  std::optional<LogSource> log_source;
  std::optional<network::SessionStore> session_store;
  std::shared_ptr<task::TaskRegistry> task_registry;
  std::shared_ptr<network::ContextResolver> context_resolver;
  std::shared_ptr<network::StatementExecutor> statement_executor;
  std::shared_ptr<network::UserWmkLoader> key_loader;
};

}  // namespace zinq::host
