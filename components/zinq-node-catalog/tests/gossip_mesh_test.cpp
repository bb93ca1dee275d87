// Eight node processes on 127.0.0.1 gossiping heartbeats over QUIC. This test binary starts
// itself eight times with ZINQ_GOSSIP_MESH_NODE set; each copy runs an endpoint, the QUIC gossip
// layer and a node catalog, prints what its gossip receiver passes on ("HB <sender> <seq>",
// "DOWN <key>") and obeys lines on its standard input:
//   PEER <key hex> <port>   learn a peer (the catalog joins it to the gossip topic)
//   MESH <n>                print "MESHED" once n neighbours are up
//   GO <ms>                 start publishing heartbeats every <ms>
//   SEND <hex>              broadcast these bytes on the topic as they are
// Every heartbeat reaches every other node; a node killed with SIGKILL is reported down; a
// heartbeat with a flipped bit, one signed by a key other than its addr's and a replayed older
// one are never passed on.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "actor_support.hpp"
#include "heartbeat_support.hpp"
#include <zinq/core/hex_key.hpp>
#include <zinq/core/hex_text.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/endpoint/gossip_quic.hpp>
#include <zinq/node_catalog/heartbeat.hpp>
#include <zinq/node_catalog/start.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/runtime/spawn.hpp>

extern char** environ;

namespace zinq::node_catalog {
namespace {

constexpr const char* kNodeVar = "ZINQ_GOSSIP_MESH_NODE";  // the node secret in hex

std::mutex print_mu;
void say(const std::string& line) {
  std::lock_guard lock(print_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::vector<std::uint8_t> from_hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

[[noreturn]] void run_node(const char* secret_hex) {
  auto bytes = from_hex(secret_hex);
  if (bytes.size() != 32) std::_Exit(2);
  const security::Secret32 secret(std::span<const std::uint8_t, 32>(bytes.data(), 32));
  auto identity = std::make_shared<const node_identity::Identity>(
      node_identity::identity_from_secret_key(secret));
  runtime::Runtime rt(2);
  endpoint::EndpointOptions options;
  options.secret_key = secret;
  options.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  options.transport.initial_rtt = std::chrono::milliseconds(10);
  // A killed neighbour is noticed after this much silence.
  options.transport.idle_timeout = std::chrono::milliseconds(3000);
  options.transport.keep_alive = std::chrono::milliseconds(500);
  auto ep = endpoint::Endpoint::bind(rt.executor(), options);
  if (!ep) std::_Exit(3);
  auto gossip = endpoint::QuicGossip::create(*ep);
  ep->register_handler(endpoint::kGossipAlpn, gossip->handler());

  NodeCatalogConfig config;
  config.executor = rt.executor();
  config.own_profile = test::profile_of(identity->node_id(), "mesh");
  config.own_public_key = identity->public_key();
  config.endpoint = std::make_shared<endpoint::Endpoint>(*ep);
  config.gossip = gossip;
  config.discovery_dir = std::nullopt;
  config.probe_peers = false;
  config.heartbeat_applied = [](const protocol::Heartbeat& h) {
    say(fmt::format("HB {} {} {}", core::lower_hex(h.addr.id.bytes()), h.seq,
                    h.region.value_or("-")));
  };
  config.gossip_neighbor_changed = [](const core::Ed25519PublicKey& key, bool up) {
    say(fmt::format("{} {}", up ? "UP" : "DOWN", core::lower_hex(key)));
  };
  auto started = rt.block_on(start_node_catalog(std::move(config)));
  if (!started || !started->gossip_subscribed) std::_Exit(4);
  const NodeCatalog catalog = started->catalog;
  const CommandSender commands = command_sender(catalog);
  const auto topic = endpoint::gossip_topic_from_name(kHeartbeatTopicName);
  say(fmt::format("READY {}", ep->bound_addrs().front().port()));

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "PEER") {
      std::string key_hex;
      unsigned port = 0;
      words >> key_hex >> port;
      auto key = from_hex(key_hex);
      core::Ed25519PublicKey pk{};
      std::copy(key.begin(), key.end(), pk.begin());
      auto id = core::node_id_from_bytes(pk).value();
      auto profile = test::profile_of(id, "peer");
      profile.addr = protocol::PeerAddress{id, {}};
      const auto ip =
          protocol::IpSocketAddr::v4_addr({127, 0, 0, 1}, static_cast<std::uint16_t>(port));
      protocol::add_transport_addr(profile.addr, protocol::TransportAddr{ip});
      (void)rt.block_on(catalog.upsert(profile));
    } else if (verb == "MESH") {
      std::size_t want = 0;
      words >> want;
      while (gossip->neighbors(topic).size() < want || gossip->dials_in_flight(topic) > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      say("MESHED");
    } else if (verb == "GO") {
      unsigned ms = 0;
      words >> ms;
      runtime::spawn_detached(rt.executor(),
                              run_heartbeat_publisher(commands, identity, real_sleep(),
                                                      std::chrono::milliseconds(ms)));
    } else if (verb == "SEND") {
      std::string hex;
      words >> hex;
      CatalogCommand send{command::BroadcastHeartbeat{from_hex(hex)}};
      auto sent = commands.try_send(std::move(send));
      if (!sent) std::_Exit(5);
    }
  }
  gossip->close();
  (void)rt.block_on(ep->shutdown());
  std::_Exit(0);
}

const bool kIsNode = [] {
  if (const char* secret = std::getenv(kNodeVar)) run_node(secret);
  return false;
}();

struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string pending;
  std::vector<std::string> lines;
  bool alive = true;

  void tell(const std::string& line) const {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
};

Child spawn_child(const std::string& secret_hex) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(fmt::format("{}={}", kNodeVar, secret_hex));
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  Child child;
  EXPECT_EQ(posix_spawn(&child.pid, self, &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  child.in = in[1];
  child.out = out[0];
  return child;
}

// Reads the children's lines until `done` holds; a generous ceiling keeps a broken mesh from
// hanging the suite (it is not a measure of speed).
template <class Done>
bool read_until(std::vector<Child>& children, Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::vector<pollfd> fds;
    for (auto& c : children) fds.push_back({c.alive ? c.out : -1, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const auto n = ::read(children[i].out, buf, sizeof buf);
      if (n <= 0) {
        children[i].alive = false;
        continue;
      }
      children[i].pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = children[i].pending.find('\n'); nl != std::string::npos;
           nl = children[i].pending.find('\n')) {
        children[i].lines.push_back(children[i].pending.substr(0, nl));
        children[i].pending.erase(0, nl + 1);
      }
    }
  }
  return true;
}

// Whatever ends the test, no child outlives it: those still running are killed by their PID.
struct Reaper {
  std::vector<Child>& children;
  ~Reaper() {
    for (auto& c : children) {
      if (c.pid <= 0) continue;
      ::kill(c.pid, SIGKILL);
      int status = 0;
      ::waitpid(c.pid, &status, 0);
    }
  }
};

bool has_line(const Child& c, const std::string& line) {
  return std::find(c.lines.begin(), c.lines.end(), line) != c.lines.end();
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

TEST(GossipMesh, EightProcessesHeartbeatsDownAndForgeries) {
  constexpr std::size_t kNodes = 8;
  std::vector<node_identity::Identity> ids;
  std::vector<Child> children;
  children.reserve(kNodes);
  Reaper reaper{children};
  for (std::size_t i = 0; i < kNodes; ++i) {
    ids.push_back(test::identity_of(static_cast<std::uint8_t>(40 + i)));
    std::string secret;
    for (auto b : ids.back().signing_secret().view()) secret += fmt::format("{:02x}", b);
    children.push_back(spawn_child(secret));
  }
  std::vector<std::string> keys;
  for (const auto& id : ids) keys.push_back(core::lower_hex(id.public_key()));
  std::vector<unsigned> ports(kNodes, 0);
  ASSERT_TRUE(read_until(children, [&] {
    for (std::size_t i = 0; i < kNodes; ++i) {
      for (const auto& l : children[i].lines) {
        if (l.rfind("READY ", 0) == 0) ports[i] = static_cast<unsigned>(std::stoul(l.substr(6)));
      }
    }
    return std::all_of(ports.begin(), ports.end(), [](unsigned p) { return p != 0; });
  }));
  for (std::size_t i = 0; i < kNodes; ++i) {
    for (std::size_t j = 0; j < kNodes; ++j) {
      if (i != j) children[i].tell(fmt::format("PEER {} {}", keys[j], ports[j]));
    }
    children[i].tell(fmt::format("MESH {}", kNodes - 1));
  }
  ASSERT_TRUE(read_until(children, [&] {
    return std::all_of(children.begin(), children.end(),
                       [](const Child& c) { return has_line(c, "MESHED"); });
  }));

  // Every node's first three heartbeats reach every other node, none skipped.
  for (auto& c : children) c.tell("GO 300");
  const auto seqs_seen = [&](const Child& c, std::size_t sender) {
    std::set<std::uint64_t> seen;
    const std::string prefix = "HB " + keys[sender] + " ";
    for (const auto& l : c.lines) {
      if (l.rfind(prefix, 0) == 0) seen.insert(std::stoull(l.substr(prefix.size())));
    }
    return seen;
  };
  ASSERT_TRUE(read_until(children, [&] {
    for (std::size_t r = 0; r < kNodes; ++r) {
      for (std::size_t s = 0; s < kNodes; ++s) {
        if (r != s && seqs_seen(children[r], s).size() < 3) return false;
      }
    }
    return true;
  }));
  for (std::size_t r = 0; r < kNodes; ++r) {
    for (std::size_t s = 0; s < kNodes; ++s) {
      if (r == s) continue;
      const auto seen = seqs_seen(children[r], s);
      // Contiguous from 1: no heartbeat of that sender went missing or came twice.
      EXPECT_EQ(*seen.begin(), 1u) << r << " from " << s;
      EXPECT_EQ(*seen.rbegin(), seen.size()) << r << " from " << s;
    }
  }

  // Forgeries about node 1, injected through node 7, which is every node's neighbour.
  const std::size_t victim = 1, injector = 7;
  auto high = test::heartbeat_of(ids[victim], 1'000'000, "fra");
  children[injector].tell("SEND " + hex_of(test::signed_heartbeat(high, ids[victim])));
  ASSERT_TRUE(read_until(children, [&] {
    for (std::size_t r = 0; r < kNodes; ++r) {
      // The injector does not hear its own broadcast back.
      if (r == victim || r == injector) continue;
      if (!has_line(children[r], "HB " + keys[victim] + " 1000000 fra")) return false;
    }
    return true;
  }));
  auto flipped = test::signed_heartbeat(test::heartbeat_of(ids[victim], 2'000'000, "ams"),
                                        ids[victim]);
  flipped[flipped.size() / 3] ^= 0x04;
  const auto other_key =
      test::forged_heartbeat(test::heartbeat_of(ids[victim], 2'000'001, "ams"), ids[injector]);
  const auto replayed =
      test::signed_heartbeat(test::heartbeat_of(ids[victim], 999'999, "ams"), ids[victim]);
  const auto sentinel =
      test::signed_heartbeat(test::heartbeat_of(ids[injector], 5'000'000, "sin"), ids[injector]);
  for (const auto& bytes : {flipped, other_key, replayed, sentinel}) {
    children[injector].tell("SEND " + hex_of(bytes));
  }
  // Messages keep their order on every link, so once the sentinel is in, so are the others.
  ASSERT_TRUE(read_until(children, [&] {
    for (std::size_t r = 0; r < kNodes; ++r) {
      if (r != injector && !has_line(children[r], "HB " + keys[injector] + " 5000000 sin")) {
        return false;
      }
    }
    return true;
  }));
  for (std::size_t r = 0; r < kNodes; ++r) {
    for (const auto& l : children[r].lines) {
      EXPECT_FALSE(l.rfind("HB " + keys[victim] + " ", 0) == 0 && l.ends_with(" ams"))
          << "node " << r << " applied " << l;
    }
  }

  // A node killed outright is reported down by every one of its neighbours.
  const std::size_t killed = 0;
  ASSERT_EQ(::kill(children[killed].pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(children[killed].pid, &status, 0), children[killed].pid);
  children[killed].alive = false;
  children[killed].pid = -1;
  ASSERT_TRUE(read_until(children, [&] {
    for (std::size_t r = 1; r < kNodes; ++r) {
      if (!has_line(children[r], "DOWN " + keys[killed])) return false;
    }
    return true;
  }));

  for (std::size_t i = 1; i < kNodes; ++i) ::close(children[i].in);
  for (std::size_t i = 1; i < kNodes; ++i) {
    EXPECT_EQ(::waitpid(children[i].pid, &status, 0), children[i].pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << i;
    children[i].pid = -1;
  }
  ::close(children[killed].in);
  for (auto& c : children) ::close(c.out);
}

}  // namespace
}  // namespace zinq::node_catalog
