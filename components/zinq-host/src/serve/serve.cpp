/*
 * Runs a node from start-up to its stop. serve_main_loop finds the custodian, opens the host
 * workspace through it, gathers settings and executors into one inputs record, starts the QUIC
 * runtime, waits for a stop cause and shuts down. Order matters: keys are wiped once their last
 * user has run, and the workspace catalog, the network layer and the catalog loops start in that
 * sequence. Executors built before the catalog and endpoint exist reach them through PeerReach, a
 * locked slot that start_quic_runtime fills. The shared node state ties the services together.
 */
#include <zinq/host/serve.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <random>

#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <zinq/core/hex_key.hpp>
#include <zinq/core/name.hpp>
#include <zinq/core/node_ref.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/custodian_client/quic_transport.hpp>
#include <zinq/custodian_client/zivurerav_factory.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/host/forced_exit.hpp>
#include <zinq/host/membership_checker.hpp>
#include <zinq/host/pull_source.hpp>
#include <zinq/host/replication.hpp>
#include <zinq/host/blob_executor.hpp>
#include <zinq/host/download_executor.hpp>
#include <zinq/host/graph_store_executor.hpp>
#include <zinq/host/service_wiring.hpp>
#include <zinq/host/statement_context.hpp>
#include <zinq/host/branch_executor.hpp>
#include <zinq/host/transaction_executor.hpp>
#include <zinq/host/wallet_executor.hpp>
#include <zinq/host/workspace_executor.hpp>
#include <zinq/host/workspace_verifier.hpp>
#include <zinq/network/workspace_handler.hpp>
#include <zinq/node_identity/rename.hpp>
#include <zinq/node_init/names.hpp>
#include <zinq/node_init/program_run.hpp>
#include <zinq/runtime/notify.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/security/key_hierarchy.hpp>
#include <zinq/storage/storage_utils.hpp>
#include <zinq/task/executor.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspace_catalog/loops.hpp>
#include <zinq/workspace_catalog/start.hpp>
#include <zinq/workspace_catalog/verifier.hpp>
#include <zinq/workspaces/capabilities/metadata.hpp>
#include <zinq/workspaces/capabilities/hosted_registry.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/head_file.hpp>
#include <zinq/workspaces/system_update.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::host {
namespace {

using telemetry::field;
using Failure = std::unexpected<std::string>;
constexpr const char* kTarget = "zinq_host::serve";
// The port used for a custodian found through its region's host name; a configured endpoint does
// not go through here.
constexpr std::uint16_t kPlatformZivureravPort = 4243;

// Built outside the coroutine: GCC 12 cannot aggregate-initialise a record holding an array
// inside a coroutine frame.
QuicRuntimeInputs runtime_inputs(const ServeConfig& config, const core::WorkspaceId& host_id,
                                 const std::filesystem::path& node_dir, const std::string& name,
                                 std::optional<protocol::DaemonState> daemon_state) {
  // Called while config.secret still holds the key, since endpoint_key is built from it and
  // serve_main_loop wipes the secret later. The executors start out null and local_nodes empty;
  // serve_main_loop fills them before the runtime starts.
  const std::string did = config.node.did();
  return QuicRuntimeInputs{
      .endpoint_key = security::Secret32(config.secret.view()),
      .identity = network::NodeIdentityText{did, config.node},
      .node_name = name,
      .data_dir = node_dir,
      .host_workspace_id = host_id,
      .daemon_state = std::move(daemon_state),
      .mdns_user_data = mdns_user_data_for_node(did, name, config.quic_port),
      .bind_host = config.bind_host,
      .port = config.quic_port,
      .relay = config.relay,
      .address_policy = endpoint::AddressAdvertisementPolicy{config.include_link_local, config.include_docker,
                                                             config.advertise_cgnat, config.advertise_private,
                                                             config.advertise_public},
      .wallet_executor = nullptr,
      .workspace_executor = nullptr,
      .local_nodes = {},
      .discovery_dir = std::nullopt,
  };
}

// Starts with no addresses; discover_zivurerav appends each resolved socket.
endpoint::EndpointAddr endpoint_addr_of(const core::NodeId& id) {
  endpoint::EndpointAddr addr{id, {}};
  return addr;
}

std::string build_text() { return std::to_string(kNodeBuild); }

// ---- the stop-cause race

struct Race {
  // -1 means that nothing has happened yet, so no StopCause may have that value.
  std::atomic<int> cause{-1};
  runtime::Notify done;
};

// The first cause wins. The exchange succeeds only while the value is still -1, so when SIGTERM is
// followed by a destroy request, Terminate stays and the second call neither writes nor notifies.
// The cause is stored before the notification, so the woken waiter finds it set.
void settle(Race& race, StopCause cause) {
  int unset = -1;
  if (race.cause.compare_exchange_strong(unset, static_cast<int>(cause))) race.done.notify_one();
}

// The set and the race are taken by shared pointer, so both outlive the waiter while this task is
// still winding down.
asio::awaitable<void> watch_signal(std::shared_ptr<asio::signal_set> set, std::shared_ptr<Race> race,
                                   StopCause cause) {
  std::error_code ec;
  // redirect_error turns a cancelled wait into an error code instead of an exception; such a wait
  // ends without settling the race.
  co_await set->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) settle(*race, cause);
}

// The counterpart of watch_signal for a stop asked for inside the process. It has no error path:
// once the wait returns, the request counts as made.
asio::awaitable<void> watch_request(network::StopRequest request, std::shared_ptr<Race> race,
                                    StopCause cause) {
  co_await request.wait();
  settle(*race, cause);
}

// A listener for one signal, or none (an ERROR line) when it cannot be installed.
std::shared_ptr<asio::signal_set> listen_for(const asio::any_io_executor& executor, int number,
                                             std::string_view name) {
  auto set = std::make_shared<asio::signal_set>(executor);
  std::error_code ec;
  // From here on the signal no longer has its default effect of ending the process. asio keeps one
  // that arrives before anybody waits and hands it to the next async_wait.
  set->add(number, ec);
  if (ec) {
    ZINQ_ERROR(kTarget, "failed to install the signal listener; the node keeps running on the other stop causes",
               field("signal", std::string(name)), field("error", ec.message()));
    // wait_for_shutdown_signal skips a null set, so one missing listener does not stop the others.
    return nullptr;
  }
  return set;
}

// ---- custodian

std::string upper(std::string text) {
  // The lambda takes an unsigned char because std::toupper is undefined for negative values, which
  // a plain char may hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

// Registers both signals without waiting on them. Called before the slow part of start-up, it lets
// a signal from that time be seen by the later wait.
void install_stop_signals(StopSources& sources, const asio::any_io_executor& executor) {
  sources.interrupt = listen_for(executor, SIGINT, "SIGINT");
  sources.terminate = listen_for(executor, SIGTERM, "SIGTERM");
}

std::string_view stop_line(StopCause cause) {
  switch (cause) {
    case StopCause::Interrupt:
      return "zinq-host stopping (SIGINT)";
    case StopCause::Terminate:
      return "zinq-host stopping (SIGTERM)";
    case StopCause::DestroyRequested:
      return "zinq-host stopping (destroy requested)";
    // Leaves the switch for the return below it, which therefore also ends the function for a
    // value outside the enum.
    case StopCause::EndpointCorrupted:
      break;
  }
  return "zinq-host stopping: the QUIC transport's endpoint is corrupted; restarting for recovery";
}

// Starts one watcher for each available cause, all sharing one Race, sleeps until one of them
// settles it, then ends the rest and returns the winner. The sources come by value, but the signal
// sets inside are shared with the caller.
asio::awaitable<StopCause> wait_for_shutdown_signal(StopSources sources) {
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>();
  std::vector<std::shared_ptr<asio::signal_set>> sets;
  // Watchers are kept as functions at first, so that the order of starting them can be chosen once
  // their number is known.
  std::vector<std::function<runtime::JoinHandle<void>()>> starts;
  for (auto [set, cause] : {std::pair{sources.interrupt, StopCause::Interrupt},
                            std::pair{sources.terminate, StopCause::Terminate}}) {
    // A listener that could not be installed is left out; the two request watchers below are added
    // in every case.
    if (!set) continue;
    sets.push_back(set);
    starts.emplace_back([executor, set = set, race, cause = cause] {
      return runtime::spawn(executor, watch_signal(set, race, cause));
    });
  }
  starts.emplace_back([executor, request = network::StopRequest(sources.destroy), race] {
    return runtime::spawn(executor, watch_request(request, race, StopCause::DestroyRequested));
  });
  starts.emplace_back([executor, request = network::StopRequest(sources.restart), race] {
    return runtime::spawn(executor, watch_request(request, race, StopCause::EndpointCorrupted));
  });
  // A rotating order from a random start: no cause is always looked at first.
  std::random_device seed;
  // The two request watchers make starts at least two long, so size() - 1 cannot wrap around.
  const std::size_t first = std::uniform_int_distribution<std::size_t>(0, starts.size() - 1)(seed);
  std::vector<runtime::JoinHandle<void>> watchers;
  // Goes once round the list from the random start. With four watchers and first = 2 the order is
  // 2, 3, 0, 1.
  for (std::size_t i = 0; i < starts.size(); ++i) watchers.push_back(starts[(first + i) % starts.size()]());
  co_await race->done.notified();
  // Cancelling ends the pending waits only. The signals stay registered as long as the sets exist,
  // and the caller still holds them, so a further SIGINT does not fall back to killing the
  // process.
  for (auto& set : sets) {
    std::error_code ignored;
    set->cancel(ignored);
  }
  // Ends the request watchers too, which have no signal set to cancel.
  for (auto& watcher : watchers) watcher.abort();
  // The wait returns only after settle has stored a cause, so the cast does not meet -1.
  co_return static_cast<StopCause>(race->cause.load());
}

// Tries three sources in turn: a configured endpoint, the platform's region with a key from the
// environment, and last a wait for a custodian to turn up. A source that is absent passes on to
// the next; one that is present but wrong ends start-up with its error.
asio::awaitable<std::expected<endpoint::EndpointAddr, std::string>> discover_zivurerav(
    const node_identity::Env& env, const ZivureravDiscovery& discovery) {
  auto configured = node_init::resolve_zivurerav_endpoint(env, discovery.resolver);
  if (!configured) co_return Failure(configured.error());
  // The outer value says that the configuration could be read, the inner one that it names an
  // endpoint.
  if (*configured) co_return **configured;

  if (auto region = env.get("FLY_REGION")) {
    // The region is put in capitals for the variable's name: "ams" gives ZINQ_DOZO_KEY_AMS_CUST.
    // The host name below uses the region as it was given.
    const std::string variable = "ZINQ_DOZO_KEY_" + upper(*region) + "_CUST";
    // A region without this variable is no error; control falls through to the wait at the end.
    if (auto value = env.get(variable)) {
      // The custodian's public key: the node needs nothing more to dial it.
      auto key = core::decode_hex_env_value(*value, variable);
      if (!key) co_return Failure(key.error());
      auto id = core::node_id_from_bytes(*key);
      if (!id) co_return Failure(variable + ": invalid public key: " + id.error().to_string());
      const std::string host = *region + "." + discovery.platform_domain;
      const std::string host_port = host + ":" + std::to_string(kPlatformZivureravPort);
      auto resolved = discovery.resolver(host, kPlatformZivureravPort);
      if (!resolved) co_return Failure("failed to resolve " + host_port + ": " + resolved.error());
      // An empty answer is a failure of its own, because a custodian address without any socket
      // would leave nothing to dial.
      if (resolved->empty()) {
        co_return Failure("Fly internal DNS resolved " + host_port + " but returned no addresses");
      }
      endpoint::EndpointAddr addr = endpoint_addr_of(*id);
      std::string shown;
      // Every resolved socket goes into the one address, so the endpoint has all of them to choose
      // from; shown collects the same list for the log line.
      for (const auto& socket : *resolved) {
        addr.addrs.emplace_back(socket);
        if (!shown.empty()) shown += ", ";
        shown += endpoint::to_string(endpoint::TransportAddr(socket));
      }
      ZINQ_INFO(kTarget, "discovered custodian via Fly internal DNS",
                field("zivurerav_public_key", id->did()), field("hostname", host), field("addrs", shown));
      co_return addr;
    }
  }
  co_return co_await node_init::wait_for_custodian(discovery.wait);
}

// Opens the host workspace and builds the node state around it: client endpoint, custodian
// factory, the store keyed with host_wmk, then the workspace directory. Each step needs the one
// before. A failure returns its text and leaves no state behind.
asio::awaitable<std::expected<SharedNodeState, std::string>> bootstrap_node_state(
    asio::any_io_executor pool, const std::filesystem::path& node_dir,
    const node_identity::Identity& identity, const security::Secret32& host_wmk,
    const endpoint::EndpointAddr& custodian) {
  // Dialled with the node's own key: the custodian serves the nodes it knows by their keys.
  endpoint::EndpointOptions options;
  options.secret_key = security::Secret32(identity.signing_secret().view());
  // A custodian on this machine is dialled from a loopback socket: a node told to listen on
  // 127.0.0.1 opens nothing on the other interfaces.
  const auto direct = custodian.direct_addresses();
  // The empty test is needed because all_of is true for an empty list; without it, a custodian
  // with no direct address would be dialled from loopback. One address off this machine is enough
  // to keep the default binding.
  if (!direct.empty() && std::all_of(direct.begin(), direct.end(),
                                     [](const endpoint::SocketAddr& a) { return a.address().is_loopback(); })) {
    // Port 0 lets the system pick a free port, so this client does not compete for the node's own
    // listening port.
    options.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  }
  auto bound = endpoint::Endpoint::bind(pool, std::move(options));
  if (!bound) co_return Failure("failed to create client endpoint: " + bound.error().to_string());
  auto factory = custodian_client::zivurerav_factory_new(
      custodian_client::custody_transport_new(*bound, custodian), identity.did());
  // The id follows from the public key alone, so serve_main_loop arrives at the same one by
  // itself.
  const core::WorkspaceId host_id = core::host_workspace_id(identity.public_key());
  auto store = custodian_client::workspace_crypto_for(factory, host_wmk, host_id);
  const std::filesystem::path directory = node_dir / "workspaces" / host_id.uuid().to_string();

  // The head file's own errors first: an unreadable or malformed head stops the node before
  // anything is fetched.
  auto head = co_await workspaces::read_workspace_head(directory);
  if (!head) co_return Failure(head.error());
  auto opened = co_await workspaces::workspace_handle_open_directory(pool, host_id, std::move(store), directory);
  if (!opened) co_return Failure("failed to open host workspace: " + opened.error().to_string());

  // The state keeps the factory as well, since start_quic_runtime asks the state for it when it
  // builds the key loader.
  auto state = state_with_zivurerav_factory(node_state_new(std::move(*opened)), factory);
  SharedNodeState shared(std::move(state));
  // The mounts are loaded before anyone else gets the state; sync_hosted_workspace_registry later
  // reads them to tell mounted workspaces from unmounted ones.
  co_await shared->reload_mount_table();
  ZINQ_INFO(kTarget, "host workspace loaded from custodian", field("node_id", identity.did()),
            field("node_data_path", node_dir.string()));
  co_return shared;
}

// Takes the first valid name from the environment, the Fly settings and the manifest, in that
// order, and generates one when none of them has it.
std::string resolve_node_name(const node_identity::Env& env,
                              const std::optional<std::string>& manifest_name) {
  // An ill-formed name counts as a missing one, so a bad ZINQ_NODE_NAME passes on to the next
  // source instead of stopping the node.
  const auto valid = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    auto name = core::node_name_from_text(*text);
    if (!name) return std::nullopt;
    return std::string(name->as_str());
  };
  if (auto name = valid(env.get("ZINQ_NODE_NAME"))) return *name;
  if (auto name = valid(node_init::fly_node_name(env))) return *name;
  if (auto name = valid(manifest_name)) return *name;
  return std::string(core::generate_node_name().as_str());
}

// Off unless asked for: only "1" and "true", in any letter case, switch it on. "TRUE" does; "yes",
// "on" and " 1" with a leading space do not.
bool allow_remote_wallets_from_env(const node_identity::Env& env) {
  const auto value = env.get("ZINQ_ALLOW_REMOTE_WALLETS");
  if (!value) return false;
  std::string lowered(*value);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered == "1" || lowered == "true";
}

// Reads plain decimal digits only, so "16G" or "-1" gives a warning and the default. An unset or
// empty variable gives the default silently. "0" is accepted and returned as 0, unlike in
// query_memory_limit_from_env.
std::uint64_t gsp_upload_limit_from_env(const node_identity::Env& env) {
  // 16 GiB, that is 17179869184 bytes.
  constexpr std::uint64_t kDefault = std::uint64_t{16} << 30;
  const auto value = env.get("ZINQ_GSP_MAX_UPLOAD_BYTES");
  if (!value || value->empty()) return kDefault;
  std::uint64_t out = 0;
  for (char c : *value) {
    // The bound, 1844674407370955160, leaves room for one more digit of up to 9 without overflow.
    // It is slightly strict: 18446744073709551609 is the largest count accepted, and UINT64_MAX
    // itself, ending in 615, is refused at its last digit.
    if (c < '0' || c > '9' || out > (UINT64_MAX - 9) / 10) {
      ZINQ_WARN(kTarget, "ZINQ_GSP_MAX_UPLOAD_BYTES is not a byte count; using the default",
                field("value", std::string(*value)), field("default", kDefault));
      return kDefault;
    }
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return out;
}

// The most memory all running queries may hold together: ZINQ_QUERY_MEMORY_LIMIT_BYTES, a
// positive byte count, else 4 GiB (what one query may hold alone).
std::uint64_t query_memory_limit_from_env(const node_identity::Env& env) {
  constexpr std::uint64_t kDefault = std::uint64_t{4} << 30;
  const auto value = env.get("ZINQ_QUERY_MEMORY_LIMIT_BYTES");
  if (!value || value->empty()) return kDefault;
  std::uint64_t out = 0;
  for (char c : *value) {
    if (c < '0' || c > '9' || out > (UINT64_MAX - 9) / 10) {
      // Zero stands for every bad input, so one test after the loop serves them all. "12x" has
      // reached 12 when the x resets it to 0, and a plain "0" ends in the same warning.
      out = 0;
      break;
    }
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (out == 0) {
    ZINQ_WARN(kTarget,
              "ZINQ_QUERY_MEMORY_LIMIT_BYTES is not a positive byte count; using the default",
              field("value", std::string(*value)), field("default", kDefault));
    return kDefault;
  }
  return out;
}

// No service name means that the node was not started as a service, and then no daemon state is
// reported at all.
std::optional<protocol::DaemonState> daemon_state_from_env(const node_identity::Env& env,
                                                          std::string_view did) {
  auto label = node_init::service_name(env, did);
  if (!label) return std::nullopt;
  return protocol::DaemonState{true, *label, protocol::ServiceMode::System};
}

// The node's operators besides its own key: the Active Owners of its host workspace, asked of
// the membership graph at each request.
class HostWorkspaceOwnerCheck final : public network::HostWorkspaceOwners {
 public:
  explicit HostWorkspaceOwnerCheck(SharedNodeState state) : state_(std::move(state)) {}
  asio::awaitable<bool> is_workspace_owner(std::string did) override {
    // Text that does not parse as a did:key belongs to nobody, so the answer is no rather than an
    // error.
    auto identity = core::parse_did_key(did);
    if (!identity) co_return false;
    auto asking = workspaces::is_workspace_owner(*state_->host_workspace(), *identity);
    const bool owner = co_await std::move(asking);
    co_return owner;
  }

 private:
  SharedNodeState state_;
};

// Both conditions must hold: an Owner in another state is left out, and so is an Active member
// with another role. start_quic_runtime takes this list once at start, whereas
// HostWorkspaceOwnerCheck asks afresh each time.
std::vector<std::string> active_owner_dids(const std::vector<workspaces::WorkspaceMember>& members) {
  std::vector<std::string> owners;
  for (const auto& member : members) {
    if (member.role == workspaces::MemberRole::Owner && member.state == workspaces::MemberState::Active) {
      owners.push_back(member.identity.text());
    }
  }
  return owners;
}

// Writes the node's list of workspaces into the host workspace as records, each marked mounted or
// not. It first collects the ids in use as mounts, then builds one text for the whole list and
// runs it as a single write.
asio::awaitable<std::expected<void, std::string>> sync_hosted_workspace_registry(NodeState& state) {
  const std::vector<core::WorkspaceId> listed = co_await state.state_workspace_list();
  // With nothing listed there would be no statement to run, so this counts as success.
  if (listed.empty()) co_return std::expected<void, std::string>{};
  // The host workspace counts as mounted without being anybody's mount.
  std::vector<core::WorkspaceId> mounted{state.host_workspace_id()};
  {
    // The table lives only inside this block, so it is let go before the write further down is
    // awaited.
    auto table = co_await state.state_mounts_read();
    for (const auto& id : listed) {
      for (const auto& mount : mounts_sorted_for(*table, id)) mounted.push_back(mount.source);
    }
    // The host workspace's own mounts are asked for separately, as it need not be in the list. If
    // it is, its sources are merely entered twice, which the search below does not mind.
    for (const auto& mount : mounts_sorted_for(*table, state.host_workspace_id())) mounted.push_back(mount.source);
  }
  // Taken once, so that all records of one run carry the same time.
  const std::string now = storage::format_utc_timestamp(std::chrono::system_clock::now());
  std::string text;
  for (const auto& id : listed) {
    const bool is_mounted = std::find(mounted.begin(), mounted.end(), id) != mounted.end();
    // The separator goes between statements only: two workspaces give "first ;\nsecond", with
    // nothing after the last.
    if (!text.empty()) text += " ;\n";
    text += workspaces::hosted_workspace_upsert_text(
        id, is_mounted ? workspaces::MountState::Mounted : workspaces::MountState::Unmounted, now);
  }
  std::string message = "hosted workspace registry sync";
  co_return co_await workspaces::branch_per_write_execute(*state.host_workspace(), std::move(text),
                                                          std::move(message));
}

// Every workspace of the node's list as its own: described by the host workspace's records
// where they name it, else by its id alone.
asio::awaitable<std::vector<protocol::WorkspaceProfile>> local_workspace_profiles(
    NodeState& state) {
  auto listing = state.state_workspace_list();
  const auto ids = co_await std::move(listing);
  auto describing = workspaces::list_workspace_metadata(*state.host_workspace());
  const auto described = co_await std::move(describing);
  std::vector<protocol::WorkspaceProfile> profiles;
  profiles.reserve(ids.size());
  for (const auto& id : ids) {
    protocol::WorkspaceProfile profile;
    if (auto found = described.find(id.urn()); found != described.end()) profile = found->second;
    // Set after the copy from the records, which would otherwise overwrite them. Id, kind and
    // source thus come from the node's own list, whatever the stored record says.
    profile.workspace_id = id;
    profile.kind = static_cast<protocol::WorkspaceKind>(id.kind());
    profile.source = protocol::AddrSource::Local;
    profiles.push_back(std::move(profile));
  }
  co_return profiles;
}

// Enters the workspaces one at a time, each awaited before the next, so all of them are in the
// catalog when this returns.
asio::awaitable<void> upsert_local_workspaces(const workspace_catalog::WorkspaceCatalog& catalog,
                                              NodeState& state) {
  auto listing = local_workspace_profiles(state);
  auto profiles = co_await std::move(listing);
  for (auto& profile : profiles) {
    auto upserting = catalog.upsert_workspace(std::move(profile));
    co_await std::move(upserting);
  }
}

// ---- the executor's catalog and replicas, through the reach

namespace {

// How long a connection to another node may take to come up.
constexpr std::chrono::seconds kPeerConnectDeadline{10};

asio::awaitable<void> reach_upsert(std::shared_ptr<PeerReach> reach,
                                   protocol::WorkspaceProfile profile) {
  // The catalog is missing until start_quic_runtime has set it; an upsert before that is dropped
  // without an error.
  auto catalog = reach->catalog();
  if (!catalog) co_return;
  auto upserting = catalog->upsert_workspace(std::move(profile));
  co_await std::move(upserting);
}

// A caller cannot tell a missing catalog from a workspace that nobody hosts: both give an empty
// list.
asio::awaitable<std::vector<protocol::WorkspaceHosting>> reach_hosts_of(
    std::shared_ptr<PeerReach> reach, core::WorkspaceId workspace) {
  auto catalog = reach->catalog();
  if (!catalog) co_return std::vector<protocol::WorkspaceHosting>{};
  auto asking = catalog->hosts_of(std::move(workspace));
  co_return co_await std::move(asking);
}

// Gives the hosts as DID texts. This node is not filtered out here, as it is in reach_pull_view.
asio::awaitable<std::vector<std::string>> reach_host_texts(std::shared_ptr<PeerReach> reach,
                                                           core::WorkspaceId workspace) {
  auto asking = reach_hosts_of(std::move(reach), std::move(workspace));
  const auto hosts = co_await std::move(asking);
  std::vector<std::string> texts;
  texts.reserve(hosts.size());
  for (const auto& host : hosts) texts.push_back(host.node_id.did());
  co_return texts;
}

asio::awaitable<void> reach_forget(std::shared_ptr<PeerReach> reach, core::WorkspaceId workspace) {
  auto catalog = reach->catalog();
  if (!catalog) co_return;
  // The id is copied here because the second removal still needs it and takes it by move. Both the
  // profile and the hosting records go, so neither is left pointing at the other.
  auto removing = catalog->remove_workspace(workspace);
  co_await std::move(removing);
  auto unhosting = catalog->remove_hosting(std::move(workspace));
  co_await std::move(unhosting);
}

// A connection to `node` on `alpn`, given 10 s to come up.
asio::awaitable<std::expected<endpoint::Connection, std::string>> reach_connect(
    std::shared_ptr<PeerReach> reach, core::NodeId node, std::string alpn) {
  auto endpoint = reach->endpoint();
  // Before the network layer is up there is nothing to dial from, which is an ordinary error for
  // the caller.
  if (!endpoint) co_return std::unexpected(std::string("the node's endpoint is not running"));
  auto dialling = endpoint->connect_node(std::move(node), std::move(alpn));
  auto bounded = runtime::timeout(kPeerConnectDeadline, std::move(dialling));
  auto connected = co_await std::move(bounded);
  // Two results are nested: an empty outer one means that the 10 seconds ran out, while an inner
  // error comes from the dialling itself.
  if (!connected) {
    co_return std::unexpected("connect timed out after " +
                              std::to_string(kPeerConnectDeadline.count()) + "s");
  }
  if (!*connected) co_return std::unexpected(connected->error().to_string());
  co_return std::move(**connected);
}

// Joins the catalog's profile of a workspace with the nodes that could supply it. No value means
// that the catalog is not running or does not list the workspace; a listed workspace may still
// come back with no hosts.
asio::awaitable<std::optional<PullCatalogView>> reach_pull_view(std::shared_ptr<PeerReach> reach,
                                                                core::WorkspaceId workspace) {
  auto catalog = reach->catalog();
  if (!catalog) co_return std::nullopt;
  auto getting = catalog->get_workspace(workspace);
  const auto profile = co_await std::move(getting);
  if (!profile) co_return std::nullopt;
  auto asking = reach_hosts_of(reach, workspace);
  const auto hosts = co_await std::move(asking);
  PullCatalogView view;
  view.name = profile->name.str();
  view.kind = protocol::to_core(profile->kind);
  // A catalog may still list this node for a copy it no longer holds: it is no source.
  const auto endpoint = reach->endpoint();
  for (const auto& host : hosts) {
    // While no endpoint is set the node's own id is not known here, and then nobody is left out.
    if (endpoint && host.node_id == endpoint->node_id()) continue;
    view.hosts.push_back(host.node_id.did());
  }
  co_return view;
}

// Uses reach_connect with the protocol for branch replication and wraps its error text as a peer
// connection error, so a timeout and a refused dial look alike to the pull.
asio::awaitable<std::expected<endpoint::Connection, core::SystemError>> reach_pull_connect(
    std::shared_ptr<PeerReach> reach, core::NodeId node) {
  auto connecting = reach_connect(std::move(reach), std::move(node),
                                  std::string(network::BRANCH_REPLICATION_ALPN));
  auto connected = co_await std::move(connecting);
  if (!connected) {
    co_return std::unexpected(
        core::SystemError(core::NetworkError::PeerConnection{std::move(connected.error())}));
  }
  co_return std::move(*connected);
}

}  // namespace

// The node catalog starts inside the network layer; the services registered before it read
// it from here once it runs.
using NodeCatalogSlot = std::shared_ptr<std::optional<node_catalog::NodeCatalog>>;

// A peer that may push a workspace to this node or pull it: one the workspace catalog lists as
// a host of the workspace, or one the node catalog knows.
asio::awaitable<bool> peer_is_known(workspace_catalog::WorkspaceCatalog workspaces,
                                    NodeCatalogSlot nodes, core::NodeId peer,
                                    core::WorkspaceId workspace) {
  // The workspace's own hosts are asked first, and a match ends the search without touching the
  // node catalog.
  auto hosting = workspaces.hosts_of(workspace);
  const auto hosts = co_await std::move(hosting);
  for (const auto& host : hosts) {
    if (host.node_id == peer) co_return true;
  }
  // The slot is empty until the network layer has started; until then only listed hosts of the
  // workspace are known.
  if (!*nodes) co_return false;
  auto asking = (*nodes)->get_peer(peer);
  const auto found = co_await std::move(asking);
  // A lookup that failed counts like a peer that was not found, so an error in the catalog admits
  // nobody.
  co_return found && found->has_value();
}

// Always returns a filled optional: a node without workspaces gives an empty list, not a missing
// one.
asio::awaitable<std::optional<network::WorkspaceProfiles>> own_workspace_profiles(
    SharedNodeState state) {
  auto listing = local_workspace_profiles(*state);
  auto profiles = co_await std::move(listing);
  co_return profiles;
}

asio::awaitable<std::optional<network::WorkspaceProfiles>> catalog_workspace_profiles(
    workspace_catalog::WorkspaceCatalog catalog, std::vector<protocol::WorkspaceCriterion> criteria) {
  auto querying = catalog.query_workspaces(std::move(criteria));
  auto profiles = co_await std::move(querying);
  co_return profiles;
}

// Takes the checker by shared pointer, so it lives on through the wait even if the service that
// asked goes away.
asio::awaitable<bool> is_member_of(std::shared_ptr<const MembershipChecker> checker,
                                   core::WorkspaceId workspace, std::string did) {
  auto checking = checker->is_workspace_member(std::move(workspace), std::move(did));
  const bool member = co_await std::move(checking);
  co_return member;
}

// The workspace-query service's sources: the node's own workspaces, the workspace catalog and
// the membership records. Each source hands its arguments by value to a coroutine of its own,
// so that no call depends on the lambda that made it.
network::WorkspaceQueryService workspace_query_service(
    SharedNodeState state, const workspace_catalog::WorkspaceCatalog& catalog) {
  network::WorkspaceQueryService service;
  service.sources.own_workspaces = [state] { return own_workspace_profiles(state); };
  service.sources.catalog_query = [catalog](std::vector<protocol::WorkspaceCriterion> criteria) {
    return catalog_workspace_profiles(catalog, std::move(criteria));
  };
  // One checker is made here and serves every membership question of this service.
  service.sources.is_member = [checker = std::make_shared<MembershipChecker>(state)](
                                  core::WorkspaceId workspace, std::string did) {
    return is_member_of(checker, std::move(workspace), std::move(did));
  };
  return service;
}

// Called once the catalog is open; callers of catalog() find nothing until then. The lock is
// needed because requests may read the slot while start-up fills it.
void PeerReach::set_catalog(workspace_catalog::WorkspaceCatalog catalog) {
  std::lock_guard lock(mu_);
  catalog_.emplace(std::move(catalog));
}

void PeerReach::set_endpoint(endpoint::Endpoint endpoint) {
  std::lock_guard lock(mu_);
  endpoint_.emplace(std::move(endpoint));
}

// Returns a copy made under the lock, so that callers can await catalog calls without holding the
// mutex.
std::optional<workspace_catalog::WorkspaceCatalog> PeerReach::catalog() const {
  std::lock_guard lock(mu_);
  return catalog_;
}

std::optional<endpoint::Endpoint> PeerReach::endpoint() const {
  std::lock_guard lock(mu_);
  return endpoint_;
}

// Each function holds the reach rather than a catalog, so the handle can be made before the
// catalog is opened and finds it at the time of the call.
WorkspaceCatalogHandle workspace_catalog_handle(std::shared_ptr<PeerReach> reach) {
  WorkspaceCatalogHandle handle;
  handle.upsert = [reach](protocol::WorkspaceProfile profile) {
    return reach_upsert(reach, std::move(profile));
  };
  handle.hosts_of = [reach](core::WorkspaceId workspace) {
    return reach_hosts_of(reach, std::move(workspace));
  };
  handle.forget = [reach](core::WorkspaceId workspace) {
    return reach_forget(reach, std::move(workspace));
  };
  return handle;
}

// As with the catalog handle, everything is looked up when called. The arguments arrive by
// reference but the coroutines take them by value, so a caller's temporary may end before the work
// does.
ReplicaDeleteServices replica_delete_services(std::shared_ptr<PeerReach> reach,
                                              std::chrono::milliseconds answer_deadline) {
  ReplicaDeleteServices services;
  services.hosts_of = [reach](const core::WorkspaceId& workspace) {
    return reach_host_texts(reach, workspace);
  };
  services.connect = [reach](const core::NodeId& node) {
    return reach_connect(reach, node, std::string(network::WORKSPACE_ALPN));
  };
  services.catalog_forget = [reach](const core::WorkspaceId& workspace) {
    return reach_forget(reach, workspace);
  };
  services.answer_deadline = answer_deadline;
  return services;
}

// Dials with the replication protocol, where the replica deletion services above use the workspace
// one.
WorkspacePullServices workspace_pull_services(std::shared_ptr<PeerReach> reach) {
  WorkspacePullServices services;
  services.catalog_lookup = [reach](const core::WorkspaceId& workspace) {
    return reach_pull_view(reach, workspace);
  };
  services.connect = [reach](const core::NodeId& node) {
    return reach_pull_connect(reach, node);
  };
  return services;
}

// Brings up everything that serves peers. First come sessions, statements and the workspace
// catalog, then one configuration for the network layer, then the layer itself, and last what
// needs the running layer. The inputs are consumed: keys are wiped and lists are moved out of
// them.
asio::awaitable<std::expected<QuicRuntime, std::string>> start_quic_runtime(QuicRuntimeInputs inputs,
                                                                           SharedNodeState state) {
  auto executor = co_await asio::this_coro::executor;
  QuicRuntime quic;
  // The one session store is shared by the eviction sweep and all session-bound services, so a
  // session opened through one of them is known to the others.
  network::SessionStore sessions = network::session_store_new();
  quic.session_sweep = network::session_store_spawn_eviction(sessions, executor);
  StatementServices statements = build_statement_services(std::make_shared<HostStatementContext>(state));
  auto key_loader = build_key_loader(inputs.data_dir, state->zivurerav_factory(), state);
  const auto members = co_await workspaces::list_workspace_members(*state->host_workspace());
  auto owners = active_owner_dids(members);

  workspace_catalog::WorkspaceCatalogOptions catalog_options;
  catalog_options.executor = executor;
  // The key goes in as a pointer and is wiped right after this call, so the open must be done with
  // it when it returns.
  quic.workspace_catalog.emplace(workspace_catalog::open_workspace_catalog(
      catalog_options, inputs.data_dir, inputs.root_wmk ? &*inputs.root_wmk : nullptr));
  if (inputs.root_wmk) inputs.root_wmk->wipe();
  inputs.root_wmk.reset();
  // From here the workspace executor can see the catalog, though it still has no endpoint to dial
  // from until the layer is up.
  if (inputs.peer_reach) inputs.peer_reach->set_catalog(*quic.workspace_catalog);
  // The node's own workspaces are entered before the count is logged and the verifier starts, so
  // both of them see these entries.
  auto upserting = upsert_local_workspaces(*quic.workspace_catalog, *state);
  co_await std::move(upserting);
  auto counting = quic.workspace_catalog->workspace_count();
  const auto catalogued = co_await std::move(counting);
  ZINQ_INFO(kTarget, "workspace catalog ready", field("count", catalogued));
  // Detached: the task runs until the runtime stops.
  (void)workspace_catalog::spawn_workspace_verifier(executor, *quic.workspace_catalog,
                                                    std::make_shared<WorkspaceVerifier>(state));

  network::NetworkLayerConfig config =
      network::network_layer_config_new(inputs.port, inputs.identity, inputs.node_name);
  if (inputs.endpoint_key) config.endpoint_key = security::Secret32(inputs.endpoint_key->view());
  config.owner_dids = std::move(owners);
  config.mdns_user_data = inputs.mdns_user_data;
  config.host_workspace_id = inputs.host_workspace_id;
  config.data_dir = inputs.data_dir;
  config.daemon_state = inputs.daemon_state;
  // serve_main_loop later waits on these same two signals of the runtime, which is how a request
  // made through the network layer ends the process.
  config.destroy_signal = quic.destroy;
  config.restart_signal = quic.restart;
  config.sessions = network::SessionService{sessions, key_loader};
  config.task_registry = statements.task_registry;
  config.host_owners = std::make_shared<HostWorkspaceOwnerCheck>(state);
  // The admin service renames the identity files through the process environment.
  config.rename_identity_files =
      network::host_identity_file_renamer(node_identity::ProcessEnv::instance());
  config.host_workspace_renamer = inputs.host_workspace_renamer;
  // Without a ring of recent lines the logs service is left unset, even though a log directory is
  // given.
  if (inputs.log_ring) {
    config.logs_service = network::LogsServiceConfig{inputs.log_ring, inputs.log_dir, "node.log",
        {}};
  }
  // Works on the same task registry that the configuration carries, so tasks started by statements
  // can be found through the layer.
  config.task_executor = std::make_shared<task::TaskExecutor>(statements.task_registry);
  config.context_resolver = statements.resolver;
  config.statement_executor = statements.executor;
  // The host's executors join their slots: the session-bound services share the session store,
  // the graph-store, blob and download services read it through config.sessions.
  if (inputs.workspace_executor) {
    config.workspace_service =
        network::SessionBoundService<network::WorkspaceExecutor>{sessions, inputs.workspace_executor};
  }
  if (inputs.branch_executor) {
    config.branch_service = network::SessionBoundService<network::BranchExecutor>{sessions, inputs.branch_executor};
  }
  config.graph_store_executor = inputs.graph_store_executor;
  config.blob_executor = inputs.blob_executor;
  config.download_executor = inputs.download_executor;
  if (inputs.transaction_executor) {
    config.transaction_service =
        network::SessionBoundService<network::TransactionExecutor>{sessions, inputs.transaction_executor};
  }
  config.gsp_max_upload_bytes = inputs.gsp_max_upload_bytes;
  config.query_memory_limit_bytes = inputs.query_memory_limit_bytes;
  if (inputs.wallet_executor) {
    config.wallet_service = network::SessionBoundService<network::WalletExecutor>{sessions, inputs.wallet_executor};
  }
  config.wallet_policy.local_nodes = std::move(inputs.local_nodes);
  config.wallet_policy.allow_remote_wallets = inputs.allow_remote_wallets;
  config.bind_host = inputs.bind_host;
  config.relay = inputs.relay;
  config.address_policy = inputs.address_policy;
  config.discovery_dir = inputs.discovery_dir;
  // Shared between the check below and this function. The check has to be in the configuration
  // before the layer exists, while the node catalog comes only out of the started layer, so the
  // slot is filled afterwards.
  const auto node_catalog_slot = std::make_shared<std::optional<node_catalog::NodeCatalog>>();
  const auto peer_known = [workspaces = *quic.workspace_catalog, node_catalog_slot](
                              core::NodeId peer, core::WorkspaceId workspace) {
    return peer_is_known(workspaces, node_catalog_slot, std::move(peer), std::move(workspace));
  };
  // Pushes and pulls are judged by the same check: it goes in directly for the one and through
  // host_pull_source for the other.
  config.branch_replication = branch_replication_config(
      state, [peer_known](const core::NodeId& peer, const core::WorkspaceId& workspace) {
        return peer_known(peer, workspace);
      },
      host_pull_source(state, peer_known));
  config.workspace_query = workspace_query_service(state, *quic.workspace_catalog);
  auto layer = co_await network::network_layer_start(std::move(config));
  if (!layer) co_return Failure("Failed to start QUIC endpoint: " + layer.error().to_string());
  quic.layer.emplace(std::move(*layer));
  *node_catalog_slot = quic.layer->node_catalog();
  // Only now can the workspace executor dial other nodes; the catalog was handed over earlier.
  if (inputs.peer_reach) inputs.peer_reach->set_endpoint(quic.layer->endpoint());
  // The loops need the layer's node catalog and endpoint, so they cannot start any sooner.
  workspace_catalog::start_workspace_catalog_loops(executor, *quic.workspace_catalog,
                                                   quic.layer->node_catalog(),
                                                   quic.layer->endpoint());
  auto synced = co_await sync_hosted_workspace_registry(*state);
  if (!synced) {
    // The caller gets only the error text and no runtime to stop, so the running layer has to be
    // shut down here.
    co_await quic.layer->shutdown();
    co_return Failure("failed to sync hosted workspace registry: " + synced.error());
  }
  co_return quic;
}

// Does nothing to a runtime without a layer, and drops the layer afterwards, so a second call only
// writes the log line again.
asio::awaitable<void> shutdown(QuicRuntime& quic) {
  if (quic.layer) co_await quic.layer->shutdown();
  ZINQ_INFO(kTarget, "QUIC runtime shutdown complete");
  quic.layer.reset();
}

asio::awaitable<std::expected<std::string, std::string>> serve_main_loop(ServeConfig config,
                                                                        ServeHooks hooks) {
  ZINQ_INFO(kTarget, "zinq-host starting", field("version", std::string(kNodeVersion)),
            field("build", build_text()));
  auto& env = node_identity::ProcessEnv::instance();
  // Listening from the start: a stop asked for during start-up is kept for the wait.
  StopSources sources;
  install_stop_signals(sources, hooks.pool);
  const std::string did = config.node.did();
  const std::filesystem::path node_dir = node_init::node_dir_for_id(config.host_dir, did);

  // serve finds a node that init made; it never makes one (a directory without identity.dat
  // was never set up under this data directory).
  std::error_code missing;
  // The overload with an error code does not throw; a path that cannot be checked is treated like
  // a missing file and ends in the same message.
  if (!std::filesystem::exists(node_dir / "identity.dat", missing)) {
    co_return Failure("node " + did + " is not set up in " + node_dir.string() +
                      " (no identity.dat): run `zinq-host init` first");
  }
  const node_identity::Identity identity = node_identity::identity_from_secret_key(config.secret);
  const core::WorkspaceId host_id = core::host_workspace_id(identity.public_key());
  security::Secret32 host_wmk = security::derive_host_workspace_wmk(config.secret);

  auto custodian = co_await discover_zivurerav(env, hooks.discovery);
  if (!custodian) co_return Failure(custodian.error());
  auto state = co_await bootstrap_node_state(hooks.pool, node_dir, identity, host_wmk, *custodian);
  // Wiped before the result is looked at, so the key is gone on the failure path as well.
  host_wmk.wipe();
  if (!state) co_return Failure(state.error());
  SharedNodeState node_state = std::move(*state);

  // From here on each way out has to cancel this token: the failed start of the runtime and the
  // normal stop both do.
  runtime::CancellationToken bouncer = start_bouncer(node_state, node_dir);
  const std::uint64_t ws_count = co_await node_state->registry_len();
  ZINQ_INFO(kTarget, "hosted workspaces (loaded on demand)", field("ws_count", ws_count));

  std::optional<std::string> manifest_name;
  // Starts with the node itself, so the list is right even without a manifest. Manifest entries
  // whose id does not parse are skipped.
  std::vector<core::NodeId> local_nodes{config.node};
  if (auto manifest = node_identity::find_identity_manifest(env)) {
    for (const auto& host : manifest->host) {
      // If several entries name this node, the last one gives the name.
      if (node_init::names_node(host.node_id, config.node)) manifest_name = host.name;
      if (auto id = core::try_parse_node_id(host.node_id)) local_nodes.push_back(*id);
    }
  }
  const std::string name = resolve_node_name(env, manifest_name);

  QuicRuntimeInputs inputs = runtime_inputs(config, host_id, node_dir, name, daemon_state_from_env(env, did));
  inputs.wallet_executor = std::make_shared<HostWalletExecutor>(node_dir, node_state);
  inputs.branch_executor = std::make_shared<HostBranchExecutor>(node_state);
  // The executor is made before the catalog and the endpoint run; it reaches them through
  // the slot the runtime fills.
  inputs.peer_reach = std::make_shared<PeerReach>();
  {
    auto workspace_executor = std::make_shared<HostWorkspaceExecutor>(
        node_dir, node_state, std::make_shared<const node_identity::Identity>(identity),
        workspace_catalog_handle(inputs.peer_reach), host_id,
        replica_delete_services(inputs.peer_reach), workspace_pull_services(inputs.peer_reach));
    // One object fills both roles. The renamer gets its copy of the pointer first, because the
    // next line moves the pointer away.
    inputs.host_workspace_renamer = workspace_executor;
    inputs.workspace_executor = std::move(workspace_executor);
  }
  inputs.log_ring = hooks.logs.ring;
  inputs.log_dir = hooks.logs.dir ? *hooks.logs.dir : node_dir / "logs";
  {
    GraphStoreSettings gsp;
    // The same limit goes to the executor and to the network layer, and it has to be copied out
    // before gsp is moved into the executor.
    gsp.max_payload_bytes = gsp_upload_limit_from_env(env);
    inputs.gsp_max_upload_bytes = gsp.max_payload_bytes;
    inputs.graph_store_executor = std::make_shared<HostGraphStoreExecutor>(node_state, std::move(gsp));
  }
  inputs.query_memory_limit_bytes = query_memory_limit_from_env(env);
  inputs.transaction_executor = std::make_shared<HostTransactionExecutor>(node_state);
  inputs.blob_executor = std::make_shared<HostBlobExecutor>(node_state);
  inputs.download_executor = std::make_shared<HostDownloadExecutor>(node_state);
  inputs.local_nodes = std::move(local_nodes);
  inputs.allow_remote_wallets = allow_remote_wallets_from_env(env);
  // Derived a second time because the first copy was wiped after the host workspace was opened. It
  // has to happen before the next line clears the secret it comes from.
  inputs.root_wmk.emplace(security::derive_host_workspace_wmk(config.secret));
  config.secret.wipe();
  auto quic = co_await start_quic_runtime(std::move(inputs), node_state);
  if (!quic) {
    // The watching started above would otherwise go on after serving has failed.
    bouncer.cancel();
    co_return Failure(quic.error());
  }
  const std::string discovery(config.relay ? std::string_view("mDNS (LAN) + relay (NAT traversal)")
                                           : std::string_view("mDNS (LAN)"));
  ZINQ_INFO(kTarget, "node daemon started (QUIC transport only)", field("node_did", did),
            field("bind_addrs", quic->layer->endpoint().format_bound_addrs()), field("discovery", discovery));

  // The runtime's own signals exist only now; up to this point only SIGINT and SIGTERM could be
  // recorded in the sources.
  sources.destroy = quic->destroy;
  sources.restart = quic->restart;
  const StopCause cause = co_await wait_for_shutdown_signal(sources);
  // The log level follows the cause: a signal is routine, a destroy request is a warning, and a
  // corrupted endpoint is an error.
  switch (cause) {
    case StopCause::Interrupt:
    case StopCause::Terminate:
      ZINQ_INFO(kTarget, stop_line(cause), field("version", std::string(kNodeVersion)), field("build", build_text()));
      break;
    case StopCause::DestroyRequested:
      ZINQ_WARN(kTarget, stop_line(cause), field("version", std::string(kNodeVersion)), field("build", build_text()));
      break;
    case StopCause::EndpointCorrupted:
      ZINQ_ERROR(kTarget, stop_line(cause), field("version", std::string(kNodeVersion)), field("build", build_text()));
      break;
  }
  // Started ahead of the shutdown, so that it is already at work while the layer is closing.
  spawn_forced_exit_watcher(hooks.pool);
  bouncer.cancel();
  co_await shutdown(*quic);
  ZINQ_INFO(kTarget, "graceful shutdown complete");
  // This stop leaves the process directly with a status of its own, by which it can be told from a
  // normal return.
  if (cause == StopCause::EndpointCorrupted) {
    // _exit runs no destructors or exit handlers and does not write out buffered output, so all
    // open streams are flushed first.
    std::fflush(nullptr);
    ::_exit(kEndpointCorruptedStatus);
  }
  co_return std::string(kNodeStoppedText);
}

}  // namespace zinq::host
