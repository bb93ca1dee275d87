// Helpers of the wallet store tests: a temporary home with its own age key, outside commands.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <zinq/node_identity/env.hpp>

namespace zinq::wallet_store::test {

namespace stdfs = std::filesystem;

// The status is the exit code, or -1 when the command could not be started or did not exit
// normally, for example after a signal.
struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a shell command line and collects its standard output.
inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  // The line goes through the shell, so callers quote paths themselves and add 2>&1 when they want
  // standard error too.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline bool have_tool(const std::string& name) {
  return run_command("command -v " + name + " >/dev/null 2>&1").status == 0;
}

inline std::string read_text(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const stdfs::path& file, const std::string& text) {
  // Lets a test place a store file before the store has created its own directory.
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

inline unsigned mode_of(const stdfs::path& path) {
  struct stat st {};
  // lstat reports a symbolic link itself, not its target. A path that cannot be examined gives 0,
  // which a test uses to show that no lock file exists.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A fresh HOME below /tmp, with ZINQ_CONFIG_DIR inside it, removed at the end.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (stdfs::temp_directory_path() / "zinq-wallet-store-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside the buffer, so pattern holds the real directory name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    // The tests pass this environment explicitly, so the store and the age key land below root_
    // and not in the real home.
    env_ = node_identity::SnapshotEnv(
        {{"HOME", root_.string()}, {"ZINQ_CONFIG_DIR", (root_ / "config").string()}}, root_);
  }
  ~TempHome() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    stdfs::remove_all(root_, ec);
  }
  // A copy would remove the same directory a second time, while the other object may still use it.
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  [[nodiscard]] const stdfs::path& root() const { return root_; }
  [[nodiscard]] node_identity::SnapshotEnv& env() { return env_; }
  // Spelled out here, not taken from kWalletStoreRelativePath, so a change of that path must be
  // repeated here.
  [[nodiscard]] stdfs::path store_file() const { return root_ / ".local/state/zinq/wallets.toml"; }
  [[nodiscard]] stdfs::path age_key() const { return root_ / "config/age/identity.txt"; }

 private:
  stdfs::path root_;
  node_identity::SnapshotEnv env_;
};

}  // namespace zinq::wallet_store::test
