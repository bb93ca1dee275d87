// A receiving node for the crash test of replication: opens one workspace from a node
// directory as the node does at start (its head file, its branch files, its blocks in a
// packfile custody store under the directory), serves pushes to it on
// "zinq/branch-replication/1" at 127.0.0.1 and runs until it is killed or its standard input
// closes. Standard input carries the workspace's master key first (64 hex digits and a line
// end), so that no key shows in the process list.
//
//   zinq-host-replica-probe <node dir> <allowed peer did>
//
// Prints "<port> <node id hex>" once it serves.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <zinq/core/hex_key.hpp>
#include <zinq/custodian_client/block_client.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/host/replication.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/security/secret.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

#include "replica_probe_support.hpp"

int main(int argc, char** argv) {
  using namespace zinq;
  if (argc != 3) {
    std::cerr << "usage: zinq-host-replica-probe <node dir> <allowed peer did>\n";
    return 2;
  }
  const std::filesystem::path node_dir = argv[1];
  auto allowed = core::did_to_node_id(argv[2]);
  if (!allowed) return 2;
  std::string key_text;
  if (!std::getline(std::cin, key_text)) return 2;
  auto key = core::decode_hex_env_value(key_text, "master key");
  if (!key || key->size() != 32) return 2;
  const security::Secret32 wmk(std::span<const std::uint8_t, 32>(key->data(), 32));

  runtime::Runtime rt(4);
  auto custody = host::test::StoreCustody::open(node_dir);
  if (!custody) {
    std::cerr << custody.error() << "\n";
    return 1;
  }
  const core::WorkspaceId workspace = host::test::kReplicaWorkspace();
  auto store = (*custody)->client_for(wmk, workspace);
  auto opened = rt.block_on(workspaces::workspace_handle_open_directory(
                                rt.executor(), workspace, store,
                                host::test::workspace_dir(node_dir, workspace)))
                    .value();
  if (!opened) {
    std::cerr << "open failed: " << opened.error().to_string() << "\n";
    return 1;
  }
  auto replica = std::make_shared<host::HandleReplica>(*opened, host::stored_block_access(store));

  endpoint::EndpointOptions options;
  options.secret_key = security::Secret32::random();
  options.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  auto server = endpoint::Endpoint::bind(rt.executor(), std::move(options));
  if (!server) return 1;
  network::BranchHandlerConfig config;
  config.replicas = std::make_shared<host::test::SingleReplica>(replica, workspace);
  const core::NodeId peer = *allowed;
  config.peer_allowed = [peer](const core::NodeId& from,
                               const core::WorkspaceId&) -> asio::awaitable<bool> {
    co_return from == peer;
  };
  server->register_handler(std::string(network::BRANCH_REPLICATION_ALPN),
                           std::make_shared<network::BranchHandler>(std::move(config)));
  std::printf("%u %s\n", static_cast<unsigned>(server->bound_addrs().front().port()),
              core::node_id_to_hex(server->node_id()).c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  (void)rt.block_on(server->shutdown());
  return 0;
}
