// Helpers of the custody store tests: a temporary directory of the test's own, deterministic
// block bytes, and a way to run an outside tool and take its output.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <zinq/core/blake3.hpp>

namespace zinq::zivurerav::testing {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  explicit TempDir(const std::filesystem::path& base) {
    std::string pattern = (base / "zinq-custody-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A place for tests whose durability a file layer simulates: memory-backed when the machine
// has /dev/shm, so that the real syncs LMDB still makes cost nothing.
inline std::filesystem::path memory_temp_base() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  return std::filesystem::temp_directory_path();
}

// `size` bytes from a seeded generator: incompressible, like the encrypted blocks nodes send.
inline std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// The content id of a block: BLAKE3 of its bytes.
inline std::vector<std::uint8_t> cid_of(const std::vector<std::uint8_t>& data) {
  auto digest = core::blake3(data);
  return {digest.begin(), digest.end()};
}

struct TestBlock {
  std::vector<std::uint8_t> cid;
  std::vector<std::uint8_t> data;
};

// A block of `size` random bytes whose content id puts it into writer lane `lane` (CID byte 0
// modulo 8); different seeds give different blocks.
inline TestBlock lane_block(unsigned lane, std::size_t size, std::uint32_t seed) {
  for (std::uint32_t k = 0;; ++k) {
    auto data = random_bytes(size, seed * 7919u + k);
    auto cid = cid_of(data);
    if (cid[0] % 8 == lane) return {std::move(cid), std::move(data)};
  }
}

inline bool have_tool(const std::string& name) {
  std::string command = "command -v " + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Runs a shell command and answers its standard output, or none when it fails.
inline std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

inline std::string shell_quote(const std::string& text);

// The first of /usr/bin/python3 and python3 on PATH that can import `module`, quoted for a
// shell command, or none.
inline std::optional<std::string> python_with(const std::string& module) {
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    std::string command = std::string(candidate) + " -c 'import " + module + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) return std::string(candidate);
  }
  return std::nullopt;
}

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace zinq::zivurerav::testing
