// Node resolution against real programs on 127.0.0.1: scripted stub nodes on the discovery
// socket, a saved default node, a python3 http.server bootstrap, tickets, node ids; the
// explicit-port rule; the texts of the failures. mDNS waits are shortened; nothing answers
// mDNS in this build.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>

#include <cstdlib>
#include <fstream>

#include "stub_process.hpp"
#include "zinq/client_quic/bootstrap.hpp"
#include "zinq/client_quic/connect.hpp"
#include "zinq/client_quic/exchange.hpp"
#include "zinq/node_mgmt/default_node.hpp"
#include "zinq/runtime/runtime.hpp"

namespace zinq::client_quic {
namespace {

using nlohmann::json;
using testing::frame_step;
using testing::StubNode;

// Compared as a whole, so a change in the wording or the line break of the client's message must
// be made here too.
const std::string kNoNode =
    "no reachable ZINQ node found: discovery failed: no ZINQ server found on local network "
    "(timed out)\nIs a node running? Start one with `zinq host start`.";

// One typed frame as the whole answer; ask() reads it back as "hi".
json workspace_script() { return {{"zinq/workspace/1", json::array({frame_step(101, "626869")})}}; }

core::NodeRef host(std::string h, std::uint16_t port) { return {core::NodeRef::HostPort{std::move(h), port}}; }

// A free TCP port on 127.0.0.1 (nothing listens there afterwards).
std::uint16_t free_tcp_port() {
  // Port 0 lets the kernel choose. The acceptor closes when the function returns, which leaves the
  // port without a listener.
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// The python3 bootstrap stand-in; stopped by its pid.
class BootstrapServer {
 public:
  // Starts the script in a child and blocks until it has printed its port as one line, so a
  // constructed server has a usable port.
  explicit BootstrapServer(std::filesystem::path dir) : dir_(std::move(dir)) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // The child's stdout becomes the pipe. If exec fails, _exit leaves at once, without running
    // the exit handlers or flushing the stdio buffers copied from the test process.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string script = std::string(ZINQ_TEST_DATA_DIR) + "/node_addr_server.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), dir_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end, so a child that dies early ends the loop with end of
    // file instead of hanging it. The line is then empty and std::stoi throws.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port = static_cast<std::uint16_t>(std::stoi(line));
  }
  // Waiting after the signal reaps the child, so it is gone before TearDown removes the directory
  // it was given.
  ~BootstrapServer() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Sets what the server answers from now on. Each temporary stream closes at the end of its
  // statement, so both files are complete before the next request is made.
  void answer(int status, const std::string& body) {
    std::ofstream(dir_ / "status") << status;
    std::ofstream(dir_ / "body") << body;
  }
  std::uint16_t port = 0;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// Gives each test its own temporary tree for the discovery directory and the data directory, so
// nothing saved or running on the machine is picked up. Tests start stubs below root, adjust
// options if needed and then call connect(), which reads options afresh on every call.
class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testing::make_temp_dir("zinq-client-connect");
    disc = root / "disc";
    std::filesystem::create_directory(disc);
    ::chmod(disc.c_str(), 0700);
    std::filesystem::create_directory(root / "data");
    options.discovery.dir = disc;
    fs::DirEnvironment env;
    env.zinq_data_dir = (root / "data").string();
    env.home = root;
    env.current_dir = root;
    options.dirs = env;
    // This value shows up in the expected mDNS error text ("timed out after 200ms"), so change
    // both together.
    options.mdns.wait = std::chrono::milliseconds(200);
    // Serves as a port that no stub or server is on, so that a successful connect must have found
    // its node some other way.
    quiet_port = free_tcp_port();
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // The outer value() unwraps the result of block_on and throws if the run gave none; the expected
  // that remains carries the client's own error text.
  std::expected<QuicClient, std::string> connect(core::NodeRef target) {
    return rt.block_on(connect_to_node(std::move(target), options)).value();
  }
  // One workspace exchange through the client: "answer hi" or the error.
  std::string ask(QuicClient& client) {
    std::map<std::string, std::uint64_t> request{{"version", 1}};
    auto r = rt.block_on(request_exchange<std::string>(client, "zinq/workspace/1",
                                                       protocol::MessageType::WorkspaceRequest, request,
                                                       protocol::MessageType::WorkspaceResponse))
                 .value();
    return r ? "answer " + *r : r.error().to_string();
  }

  runtime::Runtime rt{2};
  std::filesystem::path root, disc;
  ConnectOptions options;
  std::uint16_t quiet_port = 0;
};

TEST_F(Connect, TicketsAndNodeIds) {
  StubNode node(root, {{"alpns", workspace_script()}});
  auto client = connect({core::NodeRef::Ticket{node.ticket}});
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->target(), node.addr());
  EXPECT_TRUE(client->owns_endpoint);
  EXPECT_EQ(ask(*client), "answer hi");

  // The trailing x makes the text invalid JSON. Only the start of the message is compared, since
  // the rest is the parser's wording.
  auto bad = connect({core::NodeRef::Ticket{"{\"id\":1}x"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("discovery failed: invalid ticket: parse error: invalid ticket: "))
      << bad.error();

  // A node id not on any socket and not announced.
  auto absent = connect({core::NodeRef::Id{node.id}});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "failed to discover node " + node.id.did() + ": discovery failed: node " +
                                core::node_id_to_hex(node.id) + " not found via mDNS (timed out after 200ms)");
}

TEST_F(Connect, DiscoverySocketNodes) {
  // Both stubs do serve the workspace ALPN. The first is ruled out by its socket kind, the second
  // by its profile, which lists another ALPN, so the choice rests on what is announced and not on
  // what would answer.
  StubNode gateway(root, {{"discovery_dir", disc.string()}, {"socket_kind", "gateway"},
                          {"alpns", workspace_script()}});
  StubNode other(root, {{"discovery_dir", disc.string()}, {"supported_alpns", {"zinq/sparql/1"}},
                        {"alpns", workspace_script()}});
  // Neither a gateway nor a node without the service is taken.
  auto none = connect(host("localhost", quiet_port));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNoNode);

  StubNode node(root, {{"discovery_dir", disc.string()}, {"profile_ip", "0.0.0.0"},
                       {"alpns", workspace_script()}});
  auto client = connect(host("localhost", quiet_port));
  ASSERT_TRUE(client) << client.error();
  // The two rejected stubs are still running, so this also shows that they are passed over in
  // favour of a fitting node.
  EXPECT_EQ(client->target().id, node.id);
  // Announced on 0.0.0.0, dialled on loopback.
  EXPECT_EQ(client->target(), node.addr());
  EXPECT_EQ(ask(*client), "answer hi");

  // The same with the node named by id: its own socket first.
  auto by_id = connect({core::NodeRef::Id{node.id}});
  ASSERT_TRUE(by_id) << by_id.error();
  EXPECT_EQ(by_id->target(), node.addr());

  // Any other form takes the local chain too.
  auto other_form = connect({core::NodeRef::Other{"anything"}});
  ASSERT_TRUE(other_form) << other_form.error();
  EXPECT_EQ(other_form->target().id, node.id);
}

TEST_F(Connect, ExplicitPortTakesOnlyTheNodeOnIt) {
  StubNode node(root, {{"discovery_dir", disc.string()}, {"alpns", workspace_script()}});
  // Without an explicit port the socket node is taken whatever its port.
  auto any = connect(host("127.0.0.1", quiet_port));
  ASSERT_TRUE(any) << any.error();
  EXPECT_EQ(any->target().id, node.id);

  // The same target succeeded just above. With the flag set, the node's port must equal the asked
  // one, and quiet_port does not.
  options.port_given = true;
  auto elsewhere = connect(host("localhost", quiet_port));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), kNoNode);
  auto on_port = connect(host("::1", node.port));
  ASSERT_TRUE(on_port) << on_port.error();
  EXPECT_EQ(on_port->target().id, node.id);
}

TEST_F(Connect, UntrustedDiscoveryDirectoryIsSkipped) {
  // The node is announced and reachable throughout; only the mode of the directory changes between
  // the two attempts.
  StubNode node(root, {{"discovery_dir", disc.string()}, {"alpns", workspace_script()}});
  ::chmod(disc.c_str(), 0755);
  auto client = connect(host("localhost", quiet_port));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), kNoNode);
  ::chmod(disc.c_str(), 0700);
  // The control: with mode 0700 back the same node is taken, so the failure above came from the
  // mode alone.
  EXPECT_TRUE(connect(host("localhost", quiet_port)));
}

// A node served under another user's id is not taken, even from inside our own directory.
TEST_F(Connect, SocketOfAnotherUserIsSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a node under another uid";
  const auto theirs = root / "theirs";
  std::filesystem::create_directory(theirs);
  ASSERT_EQ(::chown(root.c_str(), 0, 0), 0);
  ::chmod(root.c_str(), 0711);  // they may reach their own directory below ours
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ::chmod(theirs.c_str(), 0700);
  // The stub runs as uid 65534 and cannot create a socket in disc, which has mode 0700 and belongs
  // to root, so it first listens in a directory of its own.
  StubNode node(theirs, {{"discovery_dir", theirs.string()}, {"alpns", workspace_script()}}, 65534u);
  const std::string name = "zinq." + discovery_socket::key_id_of(node.id) + ".node";
  // Renaming keeps the bound socket alive, as a connect by path reaches the same inode. The name
  // carries the node's key id and must stay as it was.
  std::filesystem::rename(theirs / name, disc / name);
  auto client = connect(host("localhost", quiet_port));
  ASSERT_FALSE(client) << "took " << core::node_id_to_hex(client->target().id);
  EXPECT_EQ(client.error(), kNoNode);
  // It is there and serving; it is refused for whom it runs as.
  auto probed = rt.block_on(discovery_socket::probe_socket(
                                *discovery_socket::parse_discovery_socket_name(disc, name),
                                discovery_socket::PROBE_TIMEOUT))
                    .value();
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().to_string(), "untrusted: served by uid 65534");
}

TEST_F(Connect, SavedDefaultNode) {
  // No discovery_dir is scripted, so the saved ticket is the only thing that leads to this node.
  StubNode node(root, {{"alpns", workspace_script()}});
  node_mgmt::DefaultNodeTicket saved{node.id, core::node_name_from_text("saved-node").value(), node.addr()};
  // Must use the same directories as options, or connect() would look for the saved node
  // elsewhere.
  ASSERT_TRUE(node_mgmt::save_default_node_ticket(saved, *options.dirs));
  auto client = connect(host("localhost", quiet_port));
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->target(), node.addr());
  EXPECT_EQ(ask(*client), "answer hi");
  // With an explicit port, only when the saved node is on it.
  options.port_given = true;
  EXPECT_FALSE(connect(host("localhost", quiet_port)));
  EXPECT_TRUE(connect(host("localhost", node.port)));
}

TEST_F(Connect, HttpBootstrap) {
  // Importing the module, not just starting python3, also catches installations that lack
  // http.server. std::system returns 0 only when the command succeeded.
  if (std::system("/usr/bin/python3 -c 'import http.server' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 not installed";
  }
  StubNode node(root, {{"alpns", workspace_script()}});
  std::filesystem::create_directory(root / "http");
  // Declared after the stub and in a directory of its own, where answer() puts the status and body
  // files.
  BootstrapServer http(root / "http");
  const std::string hex = core::node_id_to_hex(node.id);

  // No relay URL: a warning only; dialled at 127.0.0.1 on the answered QUIC port.
  http.answer(200, R"({"node_id":")" + hex + R"(","quic_port":)" + std::to_string(node.port) + "}");
  auto client = connect(host("127.0.0.1", http.port));
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->target(), node.addr());
  EXPECT_EQ(ask(*client), "answer hi");

  // error_start is a prefix, because some messages end in text from a parser.
  struct Row {
    int status;
    std::string body;
    std::string error_start;
  };
  // One row for each stage that can fail: the HTTP status, the JSON, a port of 0 and the node id.
  // The port row has a valid id and the id row a valid port, so each reaches its own check.
  const Row rows[] = {
      {404, "", "discovery failed: node bootstrap returned error: HTTP status 404"},
      {200, "<html>", "discovery failed: invalid node addr response: "},
      {200, R"({"node_id":")" + hex + R"(","quic_port":0})",
       "discovery failed: node " + hex + " has quic_port=0 \xE2\x80\x94 the QUIC endpoint did not bind"},
      {200, R"({"node_id":"nope","quic_port":4242})", "discovery failed: invalid node ID in response: "},
  };
  for (const auto& row : rows) {
    http.answer(row.status, row.body);
    // Called directly, because connect_to_node replaces these messages with the general no-node
    // text, as checked after the loop.
    auto r = rt.block_on(connect_via_bootstrap("127.0.0.1", http.port)).value();
    ASSERT_FALSE(r) << row.body;
    EXPECT_TRUE(r.error().to_string().starts_with(row.error_start)) << r.error().to_string();
  }
  // Through connect_to_node a failing local bootstrap falls through to the no-node text.
  EXPECT_EQ(connect(host("localhost", http.port)).error(), kNoNode);
  // Nothing listening at all.
  auto refused = rt.block_on(fetch_node_addr("127.0.0.1", quiet_port)).value();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("discovery failed: node bootstrap failed: "));
}

// Pins how the options rank and how a host text is split. A ticket wins over a host, a host over a
// node id, and a node id over a bare port; with nothing given the target is localhost:4242.
TEST(NodeTargets, FromOptions) {
  using O = NodeTargetOptions;
  // port_given tells whether the port of a host target came from the user; it stays false for a
  // ticket or a node id, even beside a port option.
  struct Row {
    O options;
    core::NodeRef target;
    bool port_given;
  };
  const std::string kId = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  const auto id = core::parse_node_id_hex(kId).value();
  const std::vector<Row> rows = {
      {O{.ticket = "t", .host = "h:1"}, {core::NodeRef::Ticket{"t"}}, false},
      {O{.host = "node.example"}, host("node.example", 4242), false},
      {O{.host = "node.example:4300"}, host("node.example", 4300), true},
      {O{.host = "127.0.0.1:+4300"}, host("127.0.0.1", 4300), true},
      {O{.host = "127.0.0.1:0"}, host("127.0.0.1", 0), true},
      {O{.host = "h:65536"}, host("h:65536", 4242), false},
      {O{.host = "h:-1"}, host("h:-1", 4242), false},
      {O{.host = "h:"}, host("h:", 4242), false},
      {O{.host = "[::1]:4300"}, host("[::1]", 4300), true},
      {O{.host = "::1"}, host("::1", 4242), false},
      {O{.host = "fe80::1"}, host("fe80::1", 4242), false},
      {O{.host = "h:1", .node = kId}, host("h", 1), true},
      {O{.node = kId, .port = 4300}, {core::NodeRef::Id{id}}, false},
      {O{.port = 4300}, host("localhost", 4300), true},
      {O{}, host("localhost", 4242), false},
  };
  for (const auto& row : rows) {
    auto got = node_target_from_options(row.options);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->target, row.target);
    EXPECT_EQ(got->port_given, row.port_given);
  }
  // A malformed node id is an error and does not fall back to the localhost default.
  auto bad = node_target_from_options(O{.node = "did:key:zzz"});
  EXPECT_FALSE(bad);
}

TEST(Bootstrap, UrlSchemeByHostText) {
  struct Row {
    std::string host;
    std::string url;
  };
  const Row rows[] = {
      {"localhost", "http://localhost:4242/node/addr"},
      {"127.0.0.1", "http://127.0.0.1:4242/node/addr"},
      {"::1", "http://[::1]:4242/node/addr"},
      {"[::1]", "http://[::1]:4242/node/addr"},
      {"127.0.0.2", "https://127.0.0.2:4242/node/addr"},
      {"LOCALHOST", "https://LOCALHOST:4242/node/addr"},
      {"node.example", "https://node.example:4242/node/addr"},
      {"fe80::1", "https://[fe80::1]:4242/node/addr"},
  };
  for (const auto& row : rows) EXPECT_EQ(node_addr_url(row.host, 4242), row.url) << row.host;
}

}  // namespace
}  // namespace zinq::client_quic
