#include "serve.hpp"

#include <asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>

#include "zinq/endpoint/endpoint.hpp"
#include "zinq/fs/dirs.hpp"
#include "zinq/mdns/mdns_lookup.hpp"
#include "zinq/node_catalog/handler/node_query.hpp"
#include "zinq/node_catalog/start.hpp"
#include "zinq/node_identity/identity_setup.hpp"
#include "zinq/protocol/records/custody.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/telemetry/log.hpp"
#include "zinq/telemetry/setup.hpp"
#include "zinq/zivurerav/custody_policy.hpp"
#include "zinq/zivurerav/custody_store.hpp"
#include "zinq/zivurerav_service/actor.hpp"
#include "zinq/zivurerav_service/custody_handler.hpp"
#include "zinq/zivurerav_service/node_gate.hpp"
#include "zinq/zivurerav_service/profile.hpp"

namespace zinq::zivurerav_service {
namespace {

constexpr std::string_view kServeTarget = "zinq_zivurerav";
// The store's work runs on the blocking pool, one call at a time; the loop's workers only carry
// requests between the network and the actor. Every handler posted wakes an idle worker if
// there is one: with a worker per core, a stream of puts spent most of its time waking threads,
// and its groups of puts, each synced once, stayed small.
constexpr std::size_t kServeWorkerThreads = 2;
using telemetry::field;

// A start-up failure: reported through the fatal-error hook, then a failure status.
int fatal(const std::string& what, const std::string& why) {
  telemetry::telemetry_panic_hook(what + ": " + why, "zinq_zivurerav::serve");
  return 1;
}

// The endpoint on `only`, or on every address of `port`: IPv6 and IPv4, or IPv4 alone where
// the machine has no IPv6.
std::expected<endpoint::Endpoint, endpoint::EndpointError> bind_endpoint(
    const asio::any_io_executor& executor, const security::Secret32& secret, std::uint16_t port,
    const std::optional<asio::ip::address>& only) {
  endpoint::EndpointOptions options;
  options.secret_key = secret;
  // Each connection's window must cover the streams served at once, or they stall each other.
  options.transport.max_concurrent_streams = HandlerOptions{}.max_concurrent_streams;
  if (only) {
    options.bind_addrs = {endpoint::SocketAddr(*only, port)};
    return endpoint::Endpoint::bind(executor, options);
  }
  options.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v6::any(), port),
                        endpoint::SocketAddr(asio::ip::address_v4::any(), port)};
  auto bound = endpoint::Endpoint::bind(executor, options);
  if (bound) return bound;
  options.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::any(), port)};
  return endpoint::Endpoint::bind(executor, options);
}

}  // namespace

int zivurerav_serve(const std::filesystem::path& data_dir, std::uint16_t quic_port,
                    std::optional<asio::ip::address> bind_address) {
  auto& env = node_identity::ProcessEnv::instance();
  // 1-2. Logging and the fatal-error hook.
  auto telemetry =
      env.contains("ZINQ_SERVICE")
          ? telemetry::init_telemetry_with_file_logs(data_dir, "node.log")
          : telemetry::init_telemetry_with_file_logs_and_filter(telemetry::DEFAULT_INFO_FILTER,
                                                                data_dir, "node.log");
  if (!telemetry) {
    std::fprintf(stderr, "Error: %s\n", telemetry.error().to_string().c_str());
    return 1;
  }
  telemetry::install_telemetry_panic_hook();
  const std::string data_dir_text = data_dir.string();
  ZINQ_INFO(kServeTarget, "starting custodian", field("data_dir", data_dir_text),
            field("quic_port", quic_port));

  // 4-5. The store and its actor.
  auto store = zivurerav::CustodyStore::open(data_dir);
  if (!store) return fatal("failed to open custodian store", store.error().to_string());
  runtime::Runtime rt(kServeWorkerThreads);
  ZivureravHandle actor = spawn_zivurerav_actor(rt.executor(), std::move(*store));

  // 6. The policy, read once.
  zivurerav::CustodyPolicy policy = zivurerav::default_custody_policy();
  auto loaded = zivurerav::load_custody_policy(data_dir);
  if (!loaded) {
    std::fprintf(stderr, "Error: failed to load custody policy: %s\n",
                 loaded.error().to_string().c_str());
    return 1;
  }
  if (*loaded) {
    policy = **loaded;
    ZINQ_INFO(kServeTarget, "loaded custody policy from disk");
  } else {
    if (auto saved = zivurerav::save_custody_policy(data_dir, policy); !saved) {
      ZINQ_WARN(kServeTarget, "failed to write default custody policy",
                field("error", saved.error().to_string()));
    }
    ZINQ_INFO(kServeTarget, "using default custody policy");
  }

  // 7. The identity; the secret leaves the environment as soon as it is resolved.
  std::optional<std::filesystem::path> config_dir;
  if (auto resolved = fs::config_dir_from_env_in(env.dir_environment())) config_dir = *resolved;
  node_identity::FileCredentialStore credentials(env);
  auto identity = node_identity::build_node_identity(
      {data_dir, config_dir, std::nullopt, quic_port, node_identity::NodeKind::Zivurerav}, env,
      credentials);
  node_identity::clear_secret_variables(env);
  env.seal();
  if (!identity) return fatal("failed to resolve custodian identity", identity.error().to_string());

  // 8. The endpoint.
  auto bound = bind_endpoint(rt.executor(), identity->secret, quic_port, bind_address);
  if (!bound) return fatal("failed to build peer endpoint", bound.error().to_string());
  endpoint::Endpoint ep = std::move(*bound);
  const std::string bind_addrs = ep.format_bound_addrs();

  // 9-10. The custody handler, serving only this machine's nodes and the allowed ones.
  auto gate = std::make_shared<NodeGate>(
      policy.allowed_nodes, [] { return manifest_node_ids(node_identity::ProcessEnv::instance()); },
      std::chrono::seconds(1), [] { return manifest_stamp(node_identity::ProcessEnv::instance()); });
  ep.register_handler(std::string(protocol::CUSTODY_ALPN),
                      std::make_shared<CustodyHandler>(policy, actor, gate));

  // The profile, served to the programs of this user on the local discovery socket.
  auto region = region_from_env();
  protocol::NodeProfile profile =
      build_zivurerav_profile(ep, identity->name, region, storage_metrics_of(data_dir));
  // mDNS: the announcement carries role, did, version, port and name.
  endpoint::EndpointConfig mdns_config;
  mdns_config.mdns_advertise = true;
  mdns_config.mdns_discover = true;
  mdns_config = mdns::endpoint_options_with_override(
      mdns_config, zivurerav_mdns_user_data(identity->did(), identity->name, quic_port));
  auto mdns_lookup = mdns::setup_mdns_address_lookup(mdns_config, ep);
  if (!mdns_lookup) return fatal("failed to build peer endpoint", mdns_lookup.error().to_string());
  if (!*mdns_lookup) {
    return fatal("zivurerav endpoint always configures mDNS", "no mDNS lookup handle");
  }
  // The node catalog, with this service's profile: it serves the discovery socket, finds the
  // other programs of this user and keeps the peers it learns of.
  node_catalog::NodeCatalogConfig catalog_config;
  catalog_config.executor = rt.executor();
  catalog_config.own_profile = std::move(profile);
  catalog_config.own_public_key = ep.node_id().bytes();
  catalog_config.endpoint = std::make_shared<endpoint::Endpoint>(ep);
  catalog_config.mdns = *mdns_lookup;
  catalog_config.data_dir = data_dir;
  catalog_config.node_secret = identity->secret;
  // DNS TXT discovery only where an operator names a domain: nothing leaves the machine unasked.
  if (auto domain = env.get(node_catalog::kDiscoveryDomainVariable)) {
    catalog_config.dns_txt_domain = *domain;
  }
  if (auto fly = env.get("FLY_REGION")) catalog_config.own_region = *fly;
  auto catalog = rt.block_on(node_catalog::start_node_catalog(std::move(catalog_config)));
  if (!catalog) return fatal("failed to start the node catalog", catalog.error().to_string());
  // The node-query service, one stream per connection; this program has no restart to ask for.
  ep.register_handler(std::string(node_catalog::NODE_QUERY_ALPN),
                      std::make_shared<node_catalog::NodeQueryHandler>(
                          catalog->catalog, std::make_shared<endpoint::Endpoint>(ep),
                          node_catalog::RestartNotifier{}, false));

  // 11. Ready.
  ZINQ_INFO(kServeTarget, "zivurerav ready — listening on zinq/custody/1",
            field("node_id", identity->did()), field("name", identity->name),
            field("quic_port", quic_port), field("bind_addrs", bind_addrs));

  // 12-14. Until SIGINT or SIGTERM, then the endpoint's orderly shutdown.
  std::promise<void> stop;
  asio::signal_set signals(rt.executor(), SIGINT, SIGTERM);
  signals.async_wait([&stop](const std::error_code&, int) { stop.set_value(); });
  stop.get_future().wait();
  ZINQ_INFO(kServeTarget, "shutting down");
  if (catalog->listener) catalog->listener->stop();
  (void)rt.block_on(ep.shutdown());
  rt.shutdown();
  return 0;
}

}  // namespace zinq::zivurerav_service
