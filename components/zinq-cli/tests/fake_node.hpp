// A node made of scripted services on a QUIC endpoint bound to 127.0.0.1, for the session and
// wallet tests: each ALPN's script gets every stream of every connection. Beside it a
// temporary home and working directory, the helpers that reach the fake node as a client,
// and outside commands (python3-cbor2, openssl, b3sum, touch).
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "zinq/cli/command_env.hpp"
#include "zinq/client_quic/client.hpp"
#include "zinq/client_quic/endpoints.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/node_identity/env.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/security/secret.hpp"

namespace zinq::cli::testing {

namespace stdfs = std::filesystem;

// Shell helpers run a command and return its exit code with the captured output, file helpers
// read, write and inspect paths, and TempHome ties a throwaway directory to an environment
// snapshot. FakeNode binds an endpoint, serve() attaches a script or handler to an ALPN, and
// connector() makes clients that dial the node's address. The Runtime passed to FakeNode must
// outlive it, because the destructor still runs the shutdown there. Scripts and the test share the
// frame log under a mutex.
struct CommandResult {
  int status = -1;
  std::string out;
};

inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  // Only standard output comes through the pipe; a command whose error text matters needs 2>&1 in
  // its own string.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  // A child killed by a signal has no exit code and yields -1, the same as a failed popen, while a
  // plain exit 3 yields 3.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline bool have_tool(const std::string& name) {
  return run_command("command -v " + name + " >/dev/null 2>&1").status == 0;
}

// A file that cannot be opened gives an empty string, just like an empty file.
inline std::string read_text(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const stdfs::path& file, const std::string& text) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// lstat looks at a symbolic link itself, not its target. The mask drops the file type, so 0100600
// becomes 0600; a missing path gives 0.
inline unsigned mode_of(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High half first: 0xa7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A fresh HOME (with ZINQ_CONFIG_DIR in it) and a project directory below it.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (stdfs::temp_directory_path() / "zinq-cli-session-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // mkdtemp has replaced the X's in the buffer itself, so the real path is known only after the
    // call.
    root_ = pattern;
    stdfs::create_directories(root_ / "project");
    env_ = node_identity::SnapshotEnv(
        {{"HOME", root_.string()}, {"ZINQ_CONFIG_DIR", (root_ / "config").string()}}, root_ / "project");
  }
  ~TempHome() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  // A copy would remove the same directory a second time, while the first object still uses it.
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  [[nodiscard]] const stdfs::path& root() const { return root_; }
  [[nodiscard]] stdfs::path project() const { return root_ / "project"; }
  [[nodiscard]] node_identity::SnapshotEnv& env() { return env_; }

 private:
  stdfs::path root_;
  node_identity::SnapshotEnv env_;
};

using StreamScript = std::function<asio::awaitable<void>(endpoint::BiStream)>;

class ScriptedService final : public endpoint::ProtocolHandler {
 public:
  explicit ScriptedService(StreamScript script) : script_(std::move(script)) {}
  // Streams of one connection are handled in turn: the next is accepted only once the script has
  // finished the current one. A failed accept ends the loop.
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) break;
      co_await script_(std::move(*stream));
    }
  }

 private:
  StreamScript script_;
};

inline endpoint::EndpointOptions loopback_options() {
  endpoint::EndpointOptions o;
  o.secret_key = security::Secret32::random();
  // Port 0 lets the system pick a free port, so the real address is known only after binding.
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  o.transport.initial_rtt = std::chrono::milliseconds(10);
  o.transport.dial_timeout = std::chrono::milliseconds(3000);
  return o;
}

class FakeNode {
 public:
  explicit FakeNode(runtime::Runtime& rt)
      : rt_(rt), server(endpoint::Endpoint::bind(rt.executor(), loopback_options()).value()) {}
  ~FakeNode() { (void)rt_.block_on(server.shutdown()); }

  void serve(const std::string& alpn, StreamScript script) {
    server.register_handler(alpn, std::make_shared<ScriptedService>(std::move(script)));
  }
  void serve(const std::string& alpn, std::shared_ptr<endpoint::ProtocolHandler> handler) {
    server.register_handler(alpn, std::move(handler));
  }

  [[nodiscard]] endpoint::EndpointAddr addr() const {
    endpoint::EndpointAddr a{server.node_id(), {}};
    for (const auto& b : server.bound_addrs()) a.addrs.emplace_back(b);
    return a;
  }

  // A fresh client of this node, on an endpoint of its own.
  [[nodiscard]] ConnectFn connector() const {
    // The address is copied, so the closure does not refer to this FakeNode. The coroutine reads
    // it from the closure, which must therefore stay alive until the awaited call ends.
    auto target = addr();
    return [target]() -> asio::awaitable<std::expected<client_quic::QuicClient, std::string>> {
      auto endpoint = co_await client_quic::build_client_endpoint();
      if (!endpoint) co_return std::unexpected(endpoint.error().to_string());
      auto client = client_quic::quic_client_new(*endpoint, target);
      // The endpoint was built for this client alone, so the client is marked as its owner.
      client.owns_endpoint = true;
      co_return std::move(client);
    };
  }

  // Frames received, by the order they came in (payload bytes), for the test to look at.
  void record(std::vector<std::uint8_t> payload) {
    std::lock_guard lock(mu_);
    received_.push_back(std::move(payload));
  }
  // Returns a copy made under the lock, so the test can walk it while scripts go on recording.
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

  runtime::Runtime& rt_;
  endpoint::Endpoint server;

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> received_;
};

}  // namespace zinq::cli::testing
