// The custodian found on the local network (mDNS) rather than through the discovery socket:
// it serves only the nodes it knows, so the client must dial it with the local node's key, the
// same one the discovery-socket road uses. The custodian here is a QUIC endpoint on 127.0.0.1
// that answers only the node of the test manifest; mDNS events are handed to the client's
// lookup by the test hook.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "quic_fake_node.hpp"
#include "test_dirs.hpp"
#include "zinq/cli/custody_run.hpp"
#include "zinq/client_quic/discovery.hpp"
#include "zinq/client_quic/service_calls.hpp"
#include "zinq/core/name.hpp"
#include "zinq/node_identity/env.hpp"
#include "zinq/node_identity/node_secret.hpp"
#include "zinq/protocol/records/custody.hpp"
#include "zinq/protocol/records/node_profile.hpp"

namespace zinq::cli {
namespace {

using quic_testing::QuicFakeNode;

std::string hex_of(const security::Secret32& secret) {
  std::string out;
  char pair[3];
  for (std::size_t i = 0; i < secret.size(); ++i) {
    std::snprintf(pair, sizeof pair, "%02x", secret.data()[i]);
    out += pair;
  }
  return out;
}

// Takes whole connections, so that it sees who dials: answers the node it knows with a usage
// report and anyone else as the custodian does.
class KnownNodeCustodian final : public endpoint::ProtocolHandler {
 public:
  explicit KnownNodeCustodian(core::NodeId known) : known_(std::move(known)) {}

  asio::awaitable<void> accept(endpoint::Connection connection) override {
    const core::NodeId caller = connection.remote_node_id();
    callers.add(caller.did());
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) co_return;
      auto asked = co_await quic_testing::request<protocol::CustodyRequest>(*stream);
      if (!asked) co_return;
      protocol::CustodyResponse answer{protocol::CustodyResponse::UsageReport{7, 2048, 7, 0}};
      if (caller != known_) {
        answer = protocol::CustodyResponse{
            protocol::CustodyResponse::Error{"NODE_NOT_ALLOWED", "unknown node"}};
      }
      co_await quic_testing::answer(*stream, protocol::MessageType::CustodyResponse, answer);
      (void)co_await stream->send.finish();
    }
  }

  quic_testing::Log<std::string> callers;

 private:
  core::NodeId known_;
};

struct MdnsCustodyFixture {
  testing::TempDir dir{"zinq-custody-mdns"};
  node_identity::SnapshotEnv env;
  security::Secret32 secret = security::Secret32::random();
  core::NodeId node = node_identity::node_identity_from_secret(secret);
  QuicFakeNode custodian;
  std::shared_ptr<KnownNodeCustodian> service = std::make_shared<KnownNodeCustodian>(node);
  // The keys the node query went out with.
  std::vector<std::string> queried_as;
  runtime::Runtime rt{2};

  explicit MdnsCustodyFixture(bool secret_readable) {
    env = node_identity::SnapshotEnv({{"HOME", (dir.path() / "home").string()},
                                      {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()},
                                      {"ZINQ_DATA_DIR", (dir.path() / "data").string()}},
                                     dir.path());
    env.set_system_config_dir(dir.path() / "etc");
    if (secret_readable) env.set("ZINQ_NODE_SECRET", hex_of(secret));
    dir.write("xdg/zinq/identities.toml",
              "[meta]\nversion = 1\n\n[[host]]\nname = \"alpha\"\nnode_id = \"" + node.did() +
                  "\"\nquic_port = 4244\ncreated = \"2026-01-01T00:00:00Z\"\n");
    std::filesystem::create_directories(dir.path() / "sockets");
    custodian.serve(std::string(client_quic::kCustodyAlpn), service);
    const endpoint::EndpointAddr at = custodian.addr();
    client_quic::set_mdns_endpoint_observer([at](const std::shared_ptr<mdns::MdnsLookup>& lookup) {
      lookup->deliver(mdns::MdnsDiscovered{{at, "role=custodian"}});
    });
  }
  ~MdnsCustodyFixture() { client_quic::set_mdns_endpoint_observer(nullptr); }

  std::expected<std::string, std::string> status() {
    CustodyRun run;
    run.discovery.dir = dir.path() / "sockets";  // no local custodian: the mDNS road
    run.mdns.wait = std::chrono::milliseconds(2000);
    const core::NodeId custodian_id = custodian.node_id();
    run.mdns.node_query = [this, custodian_id](client_quic::QuicClient& through, std::string)
        -> asio::awaitable<std::expected<std::vector<protocol::NodeProfile>,
                                         client_quic::QuicClientError>> {
      queried_as.push_back(client_quic::expect_endpoint(through).node_id().did());
      co_return std::vector<protocol::NodeProfile>{protocol::node_profile_new(
          custodian_id, core::node_name_from_text("custodian").value())};
    };
    run.env = &env;
    CustodyCommand command{CustodyCommand::Status{}};
    return rt.block_on(run_custody(command, run)).value();
  }
};

TEST(CustodyOverMdns, DialsWithTheLocalNodesKey) {
  MdnsCustodyFixture f(true);
  auto shown = f.status();
  ASSERT_TRUE(shown.has_value()) << shown.error();
  EXPECT_NE(shown->find("Zivurerav storage usage"), std::string::npos) << *shown;
  EXPECT_NE(shown->find("2.0 KiB"), std::string::npos) << *shown;
  EXPECT_EQ(f.service->callers.items(), std::vector<std::string>{f.node.did()});
  EXPECT_EQ(f.queried_as, std::vector<std::string>{f.node.did()});
}

// Listed, but its secret is nowhere: a clear error before anything is sent, never a dial with
// a key of the moment.
TEST(CustodyOverMdns, AListedNodeWithoutItsSecretFailsBeforeDialling) {
  MdnsCustodyFixture f(false);
  auto shown = f.status();
  ASSERT_FALSE(shown.has_value()) << *shown;
  EXPECT_TRUE(shown.error().starts_with(
      "custody commands need the identity of a node of this machine: "))
      << shown.error();
  EXPECT_NE(shown.error().find("ZINQ_NODE_SECRET"), std::string::npos) << shown.error();
  EXPECT_TRUE(f.queried_as.empty());
  EXPECT_TRUE(f.service->callers.items().empty());
}

}  // namespace
}  // namespace zinq::cli
