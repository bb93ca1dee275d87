/*
 * Runs a Python HTTP stub as a child process and lets a test read back what it received. The
 * constructor writes the route table, forks, and blocks until the child prints its port on a pipe,
 * so base_url() is usable as soon as construction succeeds. Parent and child then share only files
 * in the given directory: routes.json goes in, requests.jsonl comes back, and requests() parses
 * that log afresh on each call. The destructor ends the child and waits for it.
 */
#pragma once
// Runs tests/stub_gateway.py (python3's http.server on 127.0.0.1) with a route table and stops
// it by its pid; reads back the requests it recorded.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

// Where the stub's script lies (a test program of another component names it).
#ifndef ZINQ_STUB_GATEWAY_PY
#define ZINQ_STUB_GATEWAY_PY ZINQ_TEST_SOURCE_DIR "/stub_gateway.py"
#endif

namespace zinq::client_http::testing {

// mkdtemp replaces the six X's in place, so pattern holds the real folder name on return. Removing
// the folder is left to the caller.
inline std::filesystem::path make_temp_dir(const std::string& stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// One recorded request.
struct StubRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The values of the headers with this name (compared without regard to ASCII case).
  [[nodiscard]] std::vector<std::string> header(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers) {
      // Equal lengths are settled first, which keeps name[i] in range below.
      if (key.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < key.size(); ++i) {
        // tolower is undefined for negative values, hence the cast to unsigned char.
        same = same && std::tolower(static_cast<unsigned char>(key[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) out.push_back(value);
    }
    return out;
  }
};

class StubGateway {
 public:
  StubGateway(const std::filesystem::path& dir, const nlohmann::json& routes) : dir_(dir) {
    const auto config = dir / "routes.json";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // child starts.
    std::ofstream(config) << nlohmann::json{{"routes", routes}}.dump();
    log_ = dir / "requests.jsonl";
    // A log left in the same directory by an earlier gateway would otherwise show up in
    // requests().
    std::filesystem::remove(log_);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string script = ZINQ_STUB_GATEWAY_PY;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl("/usr/bin/python3", "python3", script.c_str(), config.c_str(), log_.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // With the parent's write end closed, a child that exits without printing gives end of file
    // here instead of a read that blocks forever.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("stub gateway did not start");
    port = static_cast<std::uint16_t>(std::stoul(line));
  }
  StubGateway(const StubGateway&) = delete;
  StubGateway& operator=(const StubGateway&) = delete;
  ~StubGateway() {
    // kill with a pid of 0 or -1 would signal a whole group of processes.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

  [[nodiscard]] std::vector<StubRequest> requests() const {
    std::vector<StubRequest> out;
    // If the log does not exist yet, getline fails at once and the result is empty.
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      const auto doc = nlohmann::json::parse(line);
      StubRequest r;
      r.method = doc["method"];
      r.path = doc["path"];
      r.body = doc["body"];
      // Each header is a [name, value] array; order and repeated names are kept.
      for (const auto& h : doc["headers"]) r.headers.emplace_back(h[0], h[1]);
      out.push_back(std::move(r));
    }
    return out;
  }

  std::uint16_t port = 0;

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

}  // namespace zinq::client_http::testing
