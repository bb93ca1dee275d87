// The server in a second process: this test binary starts itself again with
// ZINQ_ENDPOINT_TEST_SERVER set, and that copy serves two echo ALPNs on 127.0.0.1 until its
// standard input closes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "test_support.hpp"
#include "zinq/core/hex_key.hpp"
#include "zinq/security/curve25519.hpp"

// Checks the client side of an endpoint while its peer is a real process that exits and comes
// back. Child::start hands the key and port over in the environment and blocks until the server
// prints the port it bound, so a connect after it finds a bound socket. Child::stop closes the
// pipe behind the server's standard input, which ends the server's read loop, and then collects
// the exit status. The test keeps one client across both server processes.
extern char** environ;

namespace zinq::endpoint {
namespace {

constexpr const char* kServerVar = "ZINQ_ENDPOINT_TEST_SERVER";  // "<secret hex> <port>"

void serve_until_stdin_closes(const char* setup) {
  const std::string text(setup);
  const auto space = text.find(' ');
  auto key = core::decode_hex_env_value(text.substr(0, space), kServerVar);
  // The exit codes tell the failures apart: 2 for a key that does not decode, 3 for a bind that
  // fails.
  if (!key) std::_Exit(2);
  auto options = testing::loopback_options(
      static_cast<std::uint16_t>(std::stoi(text.substr(space + 1))));
  options.secret_key = security::Secret32(std::span<const std::uint8_t, 32>(*key));
  runtime::Runtime rt(2);
  auto server = Endpoint::bind(rt.executor(), options);
  if (!server) std::_Exit(3);
  server->register_handler("zinq/echo/1", std::make_shared<testing::EchoHandler>());
  server->register_handler("zinq/chat/1", std::make_shared<testing::EchoHandler>());
  std::printf("%u\n", static_cast<unsigned>(server->bound_addrs().front().port()));
  // Standard output is a pipe here and so fully buffered; without the flush the parent would wait
  // in fscanf for a port that never leaves this process.
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  (void)rt.block_on(server->shutdown());
  // Leaves from inside a static initializer, so main and the tests never run in the server copy.
  std::_Exit(0);
}

// Runs before the tests when this process is the server copy.
const bool kIsServer = [] {
  if (const char* setup = std::getenv(kServerVar)) serve_until_stdin_closes(setup);
  return false;
}();

struct Child {
  pid_t pid = -1;
  int to_child = -1;
  std::uint16_t port = 0;

  static Child start(const std::string& secret_hex, std::uint16_t port) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in order in the child: both pipe ends are duplicated first, then the
    // parent's ends are closed. If the child kept in[1], its own write end would hold the pipe
    // open and its read would never see the end.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(fmt::format("{}={} {}", kServerVar, secret_hex, port));
    std::vector<char*> env;
    // The pointers are taken only once env_text is complete, since a later push_back could move
    // the strings.
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    Child child;
    EXPECT_EQ(posix_spawn(&child.pid, self, &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    child.to_child = in[1];
    FILE* from = ::fdopen(out[0], "r");
    unsigned p = 0;
    // A server that exits early closes the last write end, so the scan fails instead of blocking
    // and the port stays 0.
    EXPECT_EQ(std::fscanf(from, "%u", &p), 1);
    std::fclose(from);
    child.port = static_cast<std::uint16_t>(p);
    return child;
  }

  int stop() {
    ::close(to_child);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the raw wait status: 0 means a normal exit with code 0, while exit code 2 would show
    // as 512.
    return status;
  }
};

asio::awaitable<int> echo_many(Connection a, Connection b, int streams, std::size_t bytes) {
  std::vector<runtime::JoinHandle<bool>> tasks;
  for (int i = 0; i < streams; ++i) {
    tasks.push_back(runtime::spawn(
        co_await asio::this_coro::executor,
        [](Connection c, std::size_t n, int seed) -> asio::awaitable<bool> {
          std::vector<std::uint8_t> data(n);
          // The seed shifts the pattern, so bytes that strayed from another stream fail the
          // comparison: stream 0 starts 0, 7, 14 and stream 1 starts 1, 8, 15.
          for (std::size_t k = 0; k < n; ++k) data[k] = static_cast<std::uint8_t>(k * 7 + seed);
          auto s = co_await c.open_bi();
          if (!s) co_return false;
          using namespace asio::experimental::awaitable_operators;
          auto write = [&]() -> asio::awaitable<bool> {
            co_return (co_await s->send.write_all(data)) && (co_await s->send.finish());
          };
          auto read = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
            auto v = co_await s->recv.read_to_end(n + 1);
            co_return v ? *v : std::vector<std::uint8_t>{};
          };
          auto [w, r] = co_await (write() && read());
          co_return w && r == data;
        }(i % 2 == 0 ? a : b, bytes, i)));
  }
  int ok = 0;
  // All streams are started before the first join, so they overlap; a task that failed counts as
  // not echoed.
  for (auto& t : tasks) ok += (co_await t.join()).value_or(false) ? 1 : 0;
  co_return ok;
}

TEST(TwoProcesses, EchoAcrossProcessesThenRestartAndReconnect) {
  const auto secret = security::Secret32::random();
  std::string hex;
  for (auto b : secret.view()) hex += fmt::format("{:02x}", b);
  const auto server_id =
      core::node_id_from_bytes(core::Ed25519PublicKey(security::ed25519_public_key(secret))).value();

  auto child = Child::start(hex, 0);
  ASSERT_NE(child.port, 0);
  const EndpointAddr addr{server_id, {SocketAddr(asio::ip::address_v4::loopback(), child.port)}};

  runtime::Runtime rt(2);
  auto client = Endpoint::bind(rt.executor(), testing::loopback_options()).value();
  auto wrong = addr;
  // The address is right but the expected identity is the client's own, so the server's key cannot
  // match it.
  wrong.id = client.node_id();
  EXPECT_EQ(rt.block_on(client.connect(wrong, "zinq/echo/1")).value().error().kind,
            ConnectionError::Kind::WrongPeer);
  EXPECT_FALSE(rt.block_on(client.connect(addr, "zinq/none/1")).value());

  auto a = rt.block_on(client.connect(addr, "zinq/echo/1")).value();
  auto b = rt.block_on(client.connect(addr, "zinq/chat/1")).value();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(rt.block_on(echo_many(*a, *b, 50, 64 * 1024)).value(), 50);

  EXPECT_EQ(child.stop(), 0);
  EXPECT_EQ(rt.block_on(a->closed()).value().to_string(), "closed by peer: endpoint closed (code 0)");

  // The same secret and port keep addr valid for the new process; stop has already waited for the
  // old one to exit.
  auto again = Child::start(hex, child.port);
  auto c = rt.block_on(client.connect(addr, "zinq/echo/1")).value();
  ASSERT_TRUE(c);
  EXPECT_EQ(rt.block_on(echo_many(*c, *c, 4, 10000)).value(), 4);
  EXPECT_EQ(again.stop(), 0);
  rt.block_on(client.shutdown()).value();
}

}  // namespace
}  // namespace zinq::endpoint
