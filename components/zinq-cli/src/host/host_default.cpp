// `host default`: the node a reference names, among the nodes the connected node knows and the
// nodes answering on this machine's discovery sockets, saved as the default node.

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "zinq/cli/host_command.hpp"
#include "zinq/cli/node_displays.hpp"
#include "zinq/client_quic/node_queries.hpp"
#include "zinq/cli/node_resolution.hpp"
#include "zinq/discovery_socket/discovery_socket.hpp"
#include "zinq/node_init/program_run.hpp"
#include "zinq/node_mgmt/default_node.hpp"

namespace zinq::cli {
namespace {

using Outcome = std::expected<std::string, std::string>;

constexpr std::uint16_t kDefaultCandidates = 100;

bool listed(const std::vector<protocol::NodeProfile>& profiles, const core::NodeId& id) {
  for (const auto& profile : profiles) {
    if (profile.node_id == id) return true;
  }
  return false;
}

}  // namespace

asio::awaitable<Outcome> run_host_default(HostCommand::Default command, HostDefaultCall call,
                                          const HostCallContext& ctx) {
  const node_identity::Env& env =
      ctx.env != nullptr ? *ctx.env : node_identity::ProcessEnv::instance();
  if (auto hosts = node_init::host_node_dir(env); !hosts) co_return std::unexpected(hosts.error());
  call.connect.port_given = call.target.port_given;
  const discovery_socket::DiscoveryOptions pipes = call.connect.discovery;
  auto connecting = client_quic::connect_to_node(call.target.target, std::move(call.connect));
  auto client = co_await std::move(connecting);
  if (!client) {
    co_return std::unexpected(client.error() +
                              "\n(is a node running? start one with `zinq host start`)");
  }
  std::vector<protocol::NodeCriterion> no_criteria;
  auto querying =
      client_quic::query_node_profiles(*client, std::move(no_criteria), kDefaultCandidates, 0);
  auto answered = co_await std::move(querying);
  if (!answered) co_return std::unexpected("discovery failed: " + answered.error().to_string());
  std::vector<protocol::NodeProfile> profiles = std::move(*answered);
  // A node of this machine that the connected node has not heard of is still a candidate;
  // one known both ways is listed once, as the network knows it.
  auto discovering = discovery_socket::discover_local_nodes(pipes);
  auto local = co_await std::move(discovering);
  for (auto& found : local) {
    if (!listed(profiles, found.profile.node_id)) profiles.push_back(std::move(found.profile));
  }
  auto chosen = resolve_node_ref(command.node_ref, profiles);
  if (!chosen) co_return std::unexpected(chosen.error());
  const protocol::NodeProfile& profile = **chosen;
  const node_mgmt::DefaultNodeTicket ticket = default_node_from_profile(profile);
  const fs::DirEnvironment dirs = env.dir_environment();
  auto path = node_mgmt::default_node_path(dirs);
  if (!path) co_return std::unexpected(path.error());
  // A fresh machine has no data directory yet; the file is written in one piece either way.
  std::error_code made;
  std::filesystem::create_directories(path->parent_path(), made);
  if (auto saved = node_mgmt::save_default_node_ticket(ticket, dirs); !saved) {
    co_return std::unexpected(saved.error());
  }
  co_return "Default node set to " + profile.name.str() + " (" +
      node_id_display(profile.node_id, ctx.long_ids) + ")";
}

}  // namespace zinq::cli
