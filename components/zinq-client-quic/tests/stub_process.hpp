#pragma once
// Runs zinq-stub-node with a script and stops it by its pid: the test side of the scripted
// node (what it prints when ready, where it records).

#include <grp.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "zinq/core/node_id.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"

namespace zinq::client_quic::testing {

inline std::filesystem::path make_temp_dir(const std::string& stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

class StubNode {
 public:
  // Starts the stub with `script` (written into `dir`) and waits for its ready line. With
  // `as_uid`, the stub runs under that user and group id (the caller must be root).
  StubNode(const std::filesystem::path& dir, const nlohmann::json& script,
           std::optional<unsigned> as_uid = std::nullopt) {
    const auto path = dir / ("script-" + std::to_string(counter()++) + ".json");
    std::ofstream(path) << script.dump();
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test that dies leaves no stub behind (it would hold the runner's output open).
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      if (as_uid && (::setgroups(0, nullptr) != 0 || ::setgid(*as_uid) != 0 || ::setuid(*as_uid) != 0)) {
        ::_exit(126);
      }
      ::execl(ZINQ_STUB_NODE, ZINQ_STUB_NODE, path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    auto ready = nlohmann::json::parse(line, nullptr, false);
    if (ready.is_discarded()) throw std::runtime_error("stub node did not start: " + line);
    port = ready["port"].get<std::uint16_t>();
    ticket = ready["ticket"].get<std::string>();
    id = core::parse_node_id_hex(ready["node_id"].get<std::string>()).value();
  }
  StubNode(const StubNode&) = delete;
  StubNode& operator=(const StubNode&) = delete;
  ~StubNode() { stop(); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  [[nodiscard]] endpoint::EndpointAddr addr() const {
    return {id, {endpoint::SocketAddr(asio::ip::address_v4::loopback(), port)}};
  }

  core::NodeId id = core::zero_node_id();
  std::uint16_t port = 0;
  std::string ticket;

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
};

// A typed frame step of a stub script.
inline nlohmann::json frame_step(int kind, const std::string& cbor_hex) {
  return {{"frame", {{"kind", kind}, {"cbor_hex", cbor_hex}}}};
}

}  // namespace zinq::client_quic::testing
