/*
 * Puts a node on the network: binds the QUIC endpoint, assembles the node's profile, starts gossip
 * and the node catalog on that endpoint, then registers the protocol handlers the configuration
 * calls for. The endpoint comes first because the profile carries its address and the later
 * services dial through it; the handlers come last because some answer from the catalog. What was
 * started is kept in one shared NetworkLayer::State, which the accessors read and shutdown() takes
 * down. Helpers settle single inputs on the way, such as the bind addresses, the wake endpoint and
 * the disk figures. StopRequest stands apart: a lasting flag paired with a wake-up.
 */
#include "zinq/network/network_layer.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>

#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>

#include "zinq/core/error/network_error.hpp"
#include "zinq/core/name.hpp"
#include "zinq/core/node_ref.hpp"
#include "zinq/discovery_socket/discovery_socket.hpp"
#include "zinq/endpoint/address_filter.hpp"
#include "zinq/endpoint/binding.hpp"
#include "zinq/endpoint/endpoint_config.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/endpoint/profile_addr.hpp"
#include "zinq/executor/execute.hpp"
#include "zinq/fs/file_ops.hpp"
#include "zinq/iri/iri.hpp"
#include "zinq/mdns/mdns_lookup.hpp"
#include "zinq/network/admin_handler.hpp"
#include "zinq/network/blob_handler.hpp"
#include "zinq/network/branch_mgmt_handler.hpp"
#include "zinq/network/delegation_handler.hpp"
#include "zinq/network/download_handler.hpp"
#include "zinq/network/gsp_handler.hpp"
#include "zinq/network/logs_handler.hpp"
#include "zinq/network/session_handler.hpp"
#include "zinq/network/statement_handler.hpp"
#include "zinq/network/task_handler.hpp"
#include "zinq/network/transaction_handler.hpp"
#include "zinq/network/workspace_handler.hpp"
#include "zinq/network/workspace_query_handler.hpp"
#include "zinq/node_identity/env.hpp"
#include "zinq/endpoint/gossip_quic.hpp"
#include "zinq/node_catalog/handler/node_query.hpp"
#include "zinq/node_catalog/start.hpp"
#include "zinq/node_identity/identity.hpp"
#include "zinq/node_mgmt/profile.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/region.hpp"
#include "zinq/protocol/records/results.hpp"
#include "zinq/runtime/notify.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::network {
namespace {

using telemetry::field;
constexpr const char* kLayerTarget = "zinq_network::network_layer";

// Answers every stream of a connection with one StatementError and finishes it: the service
// is always registered, so that a client learns it exists, but its handler is not built yet.
class NotServedHandler final : public endpoint::ProtocolHandler {
 public:
  explicit NotServedHandler(std::string alpn) : alpn_(std::move(alpn)) {}

  // Runs until accept_bi() yields no further stream, which is how the end of the connection shows
  // here. The request itself is not read, since the answer does not depend on it.
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    const protocol::StatementError error{"NOT_IMPLEMENTED", not_served_message(alpn_)};
    // Encoded once before the loop, as the same bytes answer each stream. If encoding fails there
    // is nothing to send, so the handler returns without accepting a stream.
    auto frame = protocol::encode_frame(protocol::MessageType::StatementError, error);
    if (!frame) co_return;
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) co_return;
      auto written = co_await endpoint::write_frame_bytes(stream->send, *frame);
      // The stream is finished only after a complete write. A failed write is not treated as the
      // end of the connection: the loop goes on to the next stream, and a dead connection ends it
      // at accept_bi().
      if (written) (void)co_await stream->send.finish();
    }
  }

 private:
  std::string alpn_;
};

// Builds a second Secret32 from the bytes of the first, leaving the source untouched, so one key
// can go to both the endpoint config and the bind options. An absent key stays absent.
std::optional<security::Secret32> copy_key(const std::optional<security::Secret32>& key) {
  if (!key) return std::nullopt;
  return security::Secret32(key->view());
}

}  // namespace

// The fixed list that goes into the node's profile as supported_alpns. It does not look at the
// configuration, whereas handler_rows adds many of its rows only when their service is configured,
// so being listed here and being registered are separate matters. A new protocol has to be
// considered in both places.
std::vector<std::string> advertised_alpns() {
  return {"zinq/sparql/1",     "zinq/cypher/1",        "zinq/gql/1",
          "zinq/delegation/1", "zinq/branch/1",        "zinq/branch-replication/1",
          "zinq/graph-store/1", "zinq/logs/1",         "zinq/admin/1",
          "zinq/node-query/1", "zinq/session/1",       "zinq/workspace/1",
          "zinq/blob/1",       "zinq/transaction/1",   "zinq/wallet/1",
          "zinq/workspace-query/1"};
}

// Takes the protocol name as it stands: "zinq/node-query/1" gives "zinq/node-query/1 is not served
// by this node yet".
std::string not_served_message(std::string_view alpn) {
  return std::string(alpn) + " is not served by this node yet";
}

// ---- stop requests

struct StopRequest::State {
  // Two parts with different jobs: notify wakes a coroutine that is waiting, while raised can be
  // read at any time without consuming anything.
  runtime::Notify notify;
  std::atomic<bool> raised{false};
};

StopRequest::StopRequest() : state_(std::make_shared<State>()) {}

// The flag is stored before the notification, so a waiter woken by it already reads raised() as
// true. Nothing here sets the flag back, so a request once raised stays raised. The method can be
// const because it changes the shared state, not the pointer to it.
void StopRequest::raise() const {
  state_->raised.store(true);
  state_->notify.notify_one();
}

bool StopRequest::raised() const { return state_->raised.load(); }

// Waits on the notification alone and does not look at the flag. An asio::awaitable starts only
// when it is awaited, so this object must still exist at that moment; from then on the local copy
// of the pointer keeps the state alive, even if the object goes away during the wait.
asio::awaitable<void> StopRequest::wait() const {
  auto state = state_;
  co_await state->notify.notified();
}

// ---- node status

std::optional<std::string> resolve_wake_endpoint(const EnvLookup& env,
                                                 std::string_view platform_host_suffix) {
  // An explicit value wins when it parses. An invalid one is logged and then treated as if it were
  // not set, so the derivation below still gets its turn.
  if (auto explicit_value = env("ZINQ_WAKE_ENDPOINT")) {
    auto parsed = iri::Iri::parse(*explicit_value);
    if (parsed) return std::string(parsed->str());
    ZINQ_WARN(kLayerTarget, "ignoring invalid wake endpoint IRI", field("var", "ZINQ_WAKE_ENDPOINT"),
              field("value", *explicit_value), field("error", parsed.error().to_string()));
  }
  // Both platform variables are needed before anything is derived: FLY_ALLOC_ID only has to be
  // present, FLY_APP_NAME supplies the host name. Without either of them the node has no wake
  // endpoint, and that is not logged as a problem.
  if (!env("FLY_ALLOC_ID")) return std::nullopt;
  auto app = env("FLY_APP_NAME");
  if (!app) return std::nullopt;
  // The app name becomes the first label of the host: with app "demo" the host is "demo." followed
  // by the suffix, and the path is "/wakeup". The result is parsed like an explicit value, since
  // the app name comes from the environment and may not fit an IRI.
  const std::string derived = "https://" + *app + "." + std::string(platform_host_suffix) + "/wakeup";
  auto parsed = iri::Iri::parse(derived);
  if (parsed) return std::string(parsed->str());
  ZINQ_WARN(kLayerTarget, "failed to derive wake endpoint from FLY_APP_NAME",
            field("var", "FLY_APP_NAME"), field("derived_url", derived),
            field("error", parsed.error().to_string()));
  return std::nullopt;
}

std::optional<protocol::StorageMetrics> storage_figures(const std::filesystem::path& data_dir) {
  // The volume of the directory, or of its nearest existing parent when it is missing.
  std::filesystem::path volume_path = data_dir;
  std::error_code ec;
  // With only /srv present, /srv/zinq/data is tried first, then /srv/zinq, then /srv, where the
  // loop stops. A missing relative path such as "data" runs out of parents and becomes empty,
  // which gives no figures below. The error_code overload keeps exists() from throwing; a path
  // that cannot be examined counts as missing.
  while (!volume_path.empty() && !std::filesystem::exists(volume_path, ec)) {
    // The root is its own parent, so without this check the loop would not end if the root itself
    // could not be examined.
    if (volume_path == volume_path.parent_path()) break;
    volume_path = volume_path.parent_path();
  }
  // The struct keyword is required, because statvfs is also the name of the function called on the
  // next line.
  struct statvfs volume {};
  if (volume_path.empty() || ::statvfs(volume_path.c_str(), &volume) != 0) return std::nullopt;
  protocol::StorageMetrics metrics;
  // Block counts are in units of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes. The cast
  // comes before the multiplication so that the product is formed in 64 bits even where the
  // platform's count type is narrower.
  metrics.disk_free_bytes = static_cast<std::uint64_t>(volume.f_bfree) * volume.f_frsize;
  metrics.disk_total_bytes = static_cast<std::uint64_t>(volume.f_blocks) * volume.f_frsize;
  // A directory that does not exist yet counts as 0 bytes, while the free and total figures still
  // describe the volume it would be created on.
  metrics.data_dir_bytes = std::filesystem::exists(data_dir, ec) ? fs::blocking::fs_dir_size(data_dir) : 0;
  return metrics;
}

// ---- endpoint

std::expected<std::vector<endpoint::SocketAddr>, std::string> bind_addrs_for_host(
    std::string_view bind_host, std::uint16_t port) {
  std::error_code ec;
  // Accepts address literals only: make_address does no name resolution, so a host name such as
  // "localhost" ends in the error below.
  const auto address = asio::ip::make_address(std::string(bind_host), ec);
  if (ec) return std::unexpected("invalid bind address " + std::string(bind_host));
  if (address.is_v4() && address.is_unspecified()) {
    std::vector<endpoint::SocketAddr> addrs{endpoint::SocketAddr(asio::ip::address_v4::any(), port)};
    if (auto fly = endpoint::fly_private_ip(port)) {
      ZINQ_INFO(kLayerTarget, "binding the platform's private address instead of the IPv6 wildcard",
                field("fly_addr", endpoint::to_string(endpoint::TransportAddr(*fly))));
      addrs.push_back(*fly);
    } else {
      addrs.emplace_back(asio::ip::address_v6::any(), port);
    }
    return addrs;
  }
  return std::vector<endpoint::SocketAddr>{endpoint::SocketAddr(address, port)};
}

// Binds the endpoint and attaches the mDNS lookup to it. The caller gets either both or an error:
// if the lookup cannot be set up, the endpoint just bound is closed again.
asio::awaitable<std::expected<BoundEndpoint, endpoint::EndpointError>> bring_up_endpoint(
    EndpointSettings settings) {
  using Failure = std::unexpected<endpoint::EndpointError>;
  auto executor = co_await asio::this_coro::executor;
  endpoint::EndpointConfig config;
  config.secret_key = copy_key(settings.secret_key);
  config.quic_port = settings.port;
  config.mdns_advertise = true;
  config.mdns_discover = true;
  config.address_policy = settings.address_policy;
  // A node with a key but no policy gets the default policy; a node without a key keeps none. The
  // log below reports only a policy that came in with the settings, not this default.
  if (!config.address_policy && config.secret_key) config.address_policy = endpoint::AddressAdvertisementPolicy{};
  if (settings.address_policy) {
    const auto& p = *settings.address_policy;
    ZINQ_INFO(kLayerTarget, "address advertisement policy", field("link_local", p.link_local),
              field("docker", p.docker), field("cgnat", p.cgnat), field("private", p.private_),
              field("public", p.public_));
  }
  if (settings.mdns_user_data) config = mdns::endpoint_options_with_override(config, *settings.mdns_user_data);

  auto addrs = bind_addrs_for_host(settings.bind_host, settings.port);
  if (!addrs) co_return Failure(endpoint::EndpointError{endpoint::EndpointError::Kind::Bind, addrs.error()});
  endpoint::EndpointOptions options;
  options.secret_key = copy_key(settings.secret_key);
  options.bind_addrs = std::move(*addrs);
  options.transport = settings.transport;
  options.address_filter = endpoint::select_address_filter(config);
  // Two addresses can only come from the IPv4 wildcard, so the count is enough to tell whether an
  // IPv4-only retry makes sense. A single address that fails to bind is reported as an error
  // without a second attempt.
  const bool wildcard_pair = options.bind_addrs.size() == 2;
  auto bound = endpoint::Endpoint::bind(executor, options);
  if (!bound && wildcard_pair) {
    // A machine without IPv6 still serves on IPv4.
    ZINQ_WARN(kLayerTarget, "binding IPv4 alone", field("error", bound.error().to_string()));
    // Drops the second address and keeps the IPv4 wildcard in front. If this bind fails as well,
    // its error, not the first one, is what the caller sees.
    options.bind_addrs.resize(1);
    bound = endpoint::Endpoint::bind(executor, options);
  }
  if (!bound) co_return Failure(std::move(bound.error()));
  endpoint::Endpoint ep = std::move(*bound);

  auto lookup = mdns::setup_mdns_address_lookup(config, ep);
  if (!lookup) {
    // The endpoint is already bound at this point, so it is closed before the error is returned.
    ep.close();
    co_return Failure(std::move(lookup.error()));
  }
  // The transports this build does not have: said once, so an operator knows what is off.
  if (settings.relay) {
    ZINQ_INFO(kLayerTarget, "relay servers are off: this build has no relay transport");
  } else {
    ZINQ_INFO(kLayerTarget, "relay servers and DHT publication are off (--no-relay)");
  }
  if (config.secret_key) {
    ZINQ_INFO(kLayerTarget, "address publication is off: this build has no publication relay or DHT",
              field("node_id", ep.node_id().did()));
    ZINQ_INFO(kLayerTarget, "endpoint bound", field("bind_addrs", ep.format_bound_addrs()));
    endpoint::endpoint_task_release(ep);
  }
  // The lookup leaves here as shared_ptr<void>, which keeps it alive without its type.
  // network_layer_start casts it back to mdns::MdnsLookup with an unchecked static cast, so
  // whatever is stored here must remain that type.
  co_return BoundEndpoint{std::move(ep), std::shared_ptr<void>(*lookup)};
}

// ---- start-up

NetworkLayerConfig network_layer_config_new(std::uint16_t port, NodeIdentityText identity,
                                            std::string node_name) {
  // The identity is set as the object is created; the remaining fields that are not assigned below
  // keep their defaults. As the address policy is engaged, bring_up_endpoint will log it.
  NetworkLayerConfig config{.identity = std::move(identity)};
  config.port = port;
  config.node_name = std::move(node_name);
  config.relay = false;
  config.address_policy = endpoint::AddressAdvertisementPolicy{};
  return config;
}

// Decides which protocols the node serves and builds their handlers, but registers nothing;
// network_layer_start does that from the returned rows. The query, delegation, branch replication,
// node-query and admin rows are present in any configuration. The others appear only when their
// service, and for some a session store, is there.
std::vector<HandlerRow> handler_rows(const NetworkLayerConfig& config,
                                     std::shared_ptr<endpoint::ProtocolHandler> node_query,
                                     std::shared_ptr<endpoint::ProtocolHandler> gossip) {
  std::vector<HandlerRow> rows;
  // Stays empty when sessions are not configured. The query handlers accept the empty optional,
  // while the rows that dereference it check it first and are left out without it.
  std::optional<SessionStore> store;
  if (config.sessions) store = config.sessions->store;
  const auto placeholder = [&rows](std::string alpn) {
    // The handler takes a copy of the name before the name is moved into the row; in the opposite
    // order its message would be built from a moved-from string.
    auto handler = std::make_shared<NotServedHandler>(alpn);
    rows.push_back(HandlerRow{std::move(alpn), std::move(handler), true});
  };

  rows.push_back({"zinq/sparql/1",
                  std::make_shared<SparqlHandler>(
                      SparqlServices{config.context_resolver, config.statement_executor,
                                     config.task_registry, store},
                      sparql_statement_body(StatementHandlerOptions{
                          .query_memory = std::make_shared<executor::NodeQueryMemory>(
                              config.query_memory_limit_bytes)}))});
  // One set of services for both property graph languages: Cypher and GQL get the same resolver,
  // tables and task registry and differ in their front ends.
  const LpgServices lpg{config.context_resolver, config.lpg_tables, config.task_registry, store};
  rows.push_back({"zinq/cypher/1",
                  std::make_shared<CypherHandler>(lpg, cypher_statement_body(cypher_front_end()))});
  rows.push_back({"zinq/gql/1",
                  std::make_shared<GqlHandler>(lpg, gql_statement_body(gql_front_end()))});
  rows.push_back({"zinq/delegation/1", std::make_shared<DelegationHandler>()});
  {
    BranchHandlerConfig replication = config.branch_replication.value_or(BranchHandlerConfig{});
    // Works on a copy of the replication settings. A host workspace named there is kept; the
    // node's general one only fills the gap.
    if (!replication.host_workspace_id) replication.host_workspace_id = config.host_workspace_id;
    rows.push_back({std::string(BRANCH_REPLICATION_ALPN),
                    std::make_shared<BranchHandler>(std::move(replication))});
  }
  if (node_query) {
    rows.push_back({std::string(node_catalog::NODE_QUERY_ALPN), std::move(node_query)});
  } else {
    placeholder("zinq/node-query/1");
  }
  {
    // The node's own id serves as the operator key. The admin service is given the identity as
    // well only when a way to rename the identity files is configured.
    AdminServiceConfig admin{.operator_key = config.identity.node_id};
    if (config.rename_identity_files) admin.identity = config.identity.node_id;
    admin.destroy_signal = config.destroy_signal;
    admin.task_registry = config.task_registry;
    admin.catalog_updates = config.catalog_updates;
    admin.host_workspace_renamer = config.host_workspace_renamer;
    admin.rename_identity_files = config.rename_identity_files;
    rows.push_back({std::string(ADMIN_ALPN), std::make_shared<AdminHandler>(std::move(admin))});
  }
  if (gossip) rows.push_back({endpoint::kGossipAlpn, std::move(gossip)});
  // Built once and handed to both the logs and the task handler, so the two go by the same node
  // id, session store and host owners.
  const OperatorPolicy operators{config.identity.node_id, store, config.host_owners};

  // From here on a row is added only if its service can work. A client asking for one of these
  // protocols on a node without it finds no handler, not a placeholder.
  if (config.graph_store_executor && store) {
    rows.push_back({std::string(GSP_ALPN),
                    std::make_shared<GspHandler>(*store, config.graph_store_executor, config.task_registry,
                                                 GspSettings{config.gsp_max_upload_bytes})});
  }
  if (config.download_executor && store) {
    rows.push_back({"zinq/download/1", std::make_shared<DownloadHandler>(*store, config.download_executor)});
  }
  if (config.logs_service && config.logs_service->log_ring) {
    rows.push_back({std::string(LOGS_ALPN), std::make_shared<LogsHandler>(*config.logs_service,
        operators)});
  }
  if (config.sessions) {
    rows.push_back({"zinq/session/1",
                    std::make_shared<SessionHandler>(config.identity.node_id, config.sessions->store,
                                                     config.sessions->keyring_loader,
                                                     config.task_registry)});
  }
  if (config.workspace_service && config.workspace_service->executor) {
    rows.push_back({std::string(WORKSPACE_ALPN),
                    std::make_shared<WorkspaceHandler>(config.workspace_service->store,
                                                       config.workspace_service->executor,
                                                       config.task_registry)});
  }
  if (config.branch_service && config.branch_service->executor) {
    rows.push_back({std::string(BRANCH_MGMT_ALPN),
                    std::make_shared<BranchMgmtHandler>(config.branch_service->store,
                                                        config.branch_service->executor,
                                                        config.task_registry)});
  }
  if (config.blob_executor && store) {
    rows.push_back({"zinq/blob/1",
                    std::make_shared<BlobHandler>(*store, config.blob_executor, config.task_registry)});
  }
  if (config.transaction_service && config.transaction_service->executor) {
    rows.push_back({std::string(TRANSACTION_ALPN),
                    std::make_shared<TransactionHandler>(config.transaction_service->store,
                                                         config.transaction_service->executor,
                                                         config.task_registry)});
  }
  if (config.wallet_service && config.wallet_service->executor) {
    rows.push_back({"zinq/wallet/1",
                    std::make_shared<WalletHandler>(config.wallet_service->store, config.wallet_service->executor,
                                                    config.task_registry, config.wallet_policy)});
  }
  if (config.task_executor) {
    rows.push_back({std::string(TASK_ALPN), std::make_shared<TaskHandler>(config.task_executor,
        operators)});
  }
  if (config.workspace_query && config.workspace_query->sources.catalog_query) {
    WorkspaceQuerySettings settings;
    // Captures the signal by value, because the callback stays with the handler and must not refer
    // to the config parameter, which may be gone by then.
    settings.restart = [signal = config.restart_signal] { signal.request_restart(); };
    rows.push_back({std::string(WORKSPACE_QUERY_ALPN),
                    std::make_shared<WorkspaceQueryHandler>(config.workspace_query->endpoint,
                                                            config.workspace_query->sources, store,
                                                            std::move(settings))});
  }
  return rows;
}

// Shared by the layer and by a running shutdown(). The optional members exist because the endpoint
// has to be up before the profile and the catalog can be made; network_layer_start fills both
// before it hands out a NetworkLayer.
struct NetworkLayer::State {
  endpoint::Endpoint endpoint;
  // Held for ownership, with its type erased; the catalog receives a typed pointer to the same
  // object.
  std::shared_ptr<void> mdns;
  std::vector<std::string> registered;
  std::optional<protocol::NodeProfile> profile;
  std::optional<node_catalog::StartedNodeCatalog> catalog;
  bool shut_down = false;
  // The endpoint as the services that dial peers hold it (weakly: the endpoint keeps them).
  std::shared_ptr<endpoint::Endpoint> shared_endpoint;
  std::shared_ptr<endpoint::QuicGossip> gossip;
};

NetworkLayer::NetworkLayer(std::shared_ptr<State> state) : state_(std::move(state)) {}
NetworkLayer::NetworkLayer(NetworkLayer&&) noexcept = default;
NetworkLayer& NetworkLayer::operator=(NetworkLayer&&) noexcept = default;
NetworkLayer::~NetworkLayer() = default;

// The accessors return references into the shared state without checking it, so they must not be
// called on a layer that has been moved from, and the references last only as long as that state.
const endpoint::Endpoint& NetworkLayer::endpoint() const { return state_->endpoint; }
const std::vector<std::string>& NetworkLayer::registered() const { return state_->registered; }
// The dereference relies on network_layer_start having set the profile before it builds the layer;
// the same holds for the catalog below.
const protocol::NodeProfile& NetworkLayer::profile() const { return *state_->profile; }
const node_catalog::NodeCatalog& NetworkLayer::node_catalog() const {
  return state_->catalog->catalog;
}

// Stops the services that use the endpoint before the endpoint itself: first the catalog's
// listener, then gossip. The local pointer keeps the state alive across the wait.
asio::awaitable<void> NetworkLayer::shutdown() {
  auto state = state_;
  if (state->shut_down) co_return;
  // Set before the first suspension, so a second call made meanwhile does not repeat the steps.
  // Such a call returns at once and does not wait for the first to finish.
  state->shut_down = true;
  if (state->catalog && state->catalog->listener) state->catalog->listener->stop();
  if (state->gossip) state->gossip->close();
  co_await state->endpoint.shutdown();
}

asio::awaitable<std::expected<NetworkLayer, core::SystemError>> network_layer_start(
    NetworkLayerConfig config) {
  using Failure = std::unexpected<core::SystemError>;
  // Checked before anything is bound, so this failure leaves nothing to undo. Binding is the only
  // other step that makes the start fail with an error result.
  if (!config.statement_executor || !config.context_resolver) {
    co_return Failure(core::SystemError(
        core::NetworkError::Endpoint{"the statement services need a resolver and an executor"}));
  }
  EndpointSettings settings;
  settings.secret_key = copy_key(config.endpoint_key);
  settings.mdns_user_data = config.mdns_user_data;
  settings.bind_host = config.bind_host;
  settings.port = config.port;
  settings.relay = config.relay;
  settings.address_policy = config.address_policy;
  settings.transport = config.transport;
  auto bound = co_await bring_up_endpoint(std::move(settings));
  if (!bound) co_return Failure(core::SystemError(core::NetworkError::Endpoint{bound.error().to_string()}));

  auto state = std::make_shared<NetworkLayer::State>(
      NetworkLayer::State{bound->endpoint, std::move(bound->mdns), {}, std::nullopt, std::nullopt, false});
  // Refers to the endpoint inside the shared state, which stays in place when the pointer to it is
  // moved into the NetworkLayer at the end.
  endpoint::Endpoint& ep = state->endpoint;

  // Region: the explicit setting, then the hosting platform's. No geo-IP look-up: nothing
  // leaves the machine, and the HTTP client stays out of the node program.
  const auto& env = node_identity::ProcessEnv::instance();
  std::optional<protocol::Region> region;
  // The first variable that holds a valid code wins. An unset ZINQ_REGION is passed over silently,
  // an invalid one with a warning, and in both cases FLY_REGION is tried next. If neither gives a
  // region, the profile goes without one.
  for (const auto& [variable, source] : {std::pair{"ZINQ_REGION", protocol::RegionSource::Explicit},
                                         std::pair{"FLY_REGION", protocol::RegionSource::Platform}}) {
    auto value = env.get(variable);
    if (!value) continue;
    region = protocol::region_from_code(*value, source);
    if (region) break;
    ZINQ_WARN(kLayerTarget, "ignoring invalid region code", field("variable", variable), field("value", *value));
  }

  std::optional<protocol::StorageMetrics> storage;
  if (config.data_dir) storage = storage_figures(*config.data_dir);

  auto name = core::node_name_from_text(config.node_name);
  node_mgmt::NodeProfileInputs inputs{
      .node_id = config.identity.node_id,
      .name = name ? *name : core::generate_node_name(),
      .region = std::move(region),
      .owner_dids = config.owner_dids,
      .host_workspace_id = config.host_workspace_id,
      .daemon_state = config.daemon_state,
      .wake_endpoint = std::nullopt,
      .supported_alpns = advertised_alpns(),
      .addr = ep.addr(),
  };
  const auto lookup_env = [&env](std::string_view n) { return env.get(n); };
  if (auto wake = resolve_wake_endpoint(lookup_env)) {
    // The resolver returns text, so it is parsed once more to give the profile its typed value.
    if (auto parsed = iri::Iri::parse(*wake)) inputs.wake_endpoint = *parsed;
  }
  protocol::NodeProfile profile = node_mgmt::assemble_node_profile(std::move(inputs));
  // Only the host role has a place for the disk figures; for another role they are dropped. This
  // must come before the profile is copied into the state and the catalog's settings.
  if (auto* host = std::get_if<protocol::HostRoleState>(&profile.role_state.value)) {
    host->storage_metrics = storage;
  }
  state->profile = profile;

  // The node catalog, with the node's own profile: it serves the discovery socket, finds the
  // other programs of this user and keeps the peers the node learns of.
  node_catalog::NodeCatalogConfig catalog_config;
  catalog_config.executor = ep.executor();
  // The catalog names the bound sockets beside the advertised addresses when it hands the
  // profile out (the advertised list leaves loopback out).
  catalog_config.own_profile = profile;
  catalog_config.own_public_key = config.identity.node_id.bytes();
  // A handle of its own on the heap, so that services can refer to the endpoint through a weak
  // pointer. The strong reference in the state is what keeps such pointers from expiring.
  state->shared_endpoint = std::make_shared<endpoint::Endpoint>(ep);
  catalog_config.endpoint = state->shared_endpoint;
  // The handle was made as the endpoint's mDNS lookup (bring_up_endpoint).
  catalog_config.mdns = std::static_pointer_cast<mdns::MdnsLookup>(state->mdns);
  // The directory and the key are passed on together or not at all: with just one of them set, the
  // catalog receives neither.
  if (config.data_dir && config.endpoint_key) {
    catalog_config.data_dir = config.data_dir;
    catalog_config.node_secret = *config.endpoint_key;
  }
  catalog_config.discovery_dir =
      config.discovery_dir ? *config.discovery_dir : discovery_socket::default_discovery_dir();
  // DNS TXT discovery only where an operator names a domain: nothing leaves the machine unasked.
  if (auto domain = env.get(node_catalog::kDiscoveryDomainVariable)) {
    catalog_config.dns_txt_domain = *domain;
  }
  if (auto fly = env.get("FLY_REGION")) catalog_config.own_region = *fly;
  // Heartbeats go over the gossip layer on this endpoint, signed with the node's key.
  auto gossip = endpoint::QuicGossip::create(ep);
  catalog_config.gossip = gossip;
  if (config.endpoint_key) {
    catalog_config.identity = std::make_shared<const node_identity::Identity>(
        node_identity::identity_from_secret_key(*config.endpoint_key));
  }
  auto starting = node_catalog::start_node_catalog(std::move(catalog_config));
  state->catalog.emplace(co_await std::move(starting));
  state->gossip = gossip;

  // Done before handler_rows runs, because the workspace query handler is built from these fields.
  // Values the caller supplied are kept; only an expired endpoint and an empty address source are
  // filled in.
  if (config.workspace_query) {
    auto& service = *config.workspace_query;
    if (service.endpoint.expired()) service.endpoint = state->shared_endpoint;
    if (!service.sources.peer_addrs) {
      // Holds its own copy of the catalog handle and asks it at each call, so peers learned after
      // the start are included.
      service.sources.peer_addrs = [catalog = state->catalog->catalog]() {
        return catalog.list_endpoint_addrs();
      };
    }
  }
  // The node-query service answers from the catalog and forwards on this endpoint; a forward
  // that finds the endpoint's own state broken asks for a restart.
  auto node_query = std::make_shared<node_catalog::NodeQueryHandler>(
      state->catalog->catalog, state->shared_endpoint,
      [restart = config.restart_signal] { restart.request_restart(); }, true);
  // Registration waits until the catalog has started, so the node-query handler has something to
  // answer from. The name is moved into the registered list only after register_handler has used
  // it, and the list keeps the order of the rows.
  for (auto& row : handler_rows(config, std::move(node_query), gossip->handler())) {
    ep.register_handler(row.alpn, row.handler);
    state->registered.push_back(std::move(row.alpn));
  }
  std::string joined;
  for (const auto& alpn : state->registered) {
    if (!joined.empty()) joined += ", ";
    joined += alpn;
  }
  ZINQ_INFO(kLayerTarget, "QUIC protocol handlers registered", field("protocols", joined));
  co_return NetworkLayer(std::move(state));
}

}  // namespace zinq::network
