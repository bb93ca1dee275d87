// Helpers of the identity set-up tests: a temporary home with a snapshot environment, outside
// commands (stat, age, age-keygen) and a watch that fails a test when a secret shows up in a
// log event or on standard error.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/node_identity/age.hpp>
#include <zinq/node_identity/env.hpp>
#include <zinq/security/secret.hpp>
#include <zinq/telemetry/capture.hpp>

#include "crypto_oracle.hpp"

namespace zinq::node_identity::test {

namespace stdfs = std::filesystem;

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a shell command line; standard error goes to /dev/null unless the command redirects it.
inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline bool have_tool(const std::string& name) {
  return run_command("command -v " + name).status == 0;
}

// The mode as `stat -c %a` prints it ("600"), or empty when stat is missing.
inline std::string stat_mode(const stdfs::path& path) {
  auto r = run_command("stat -c %a '" + path.string() + "'");
  if (r.status != 0) return {};
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

inline std::string read_text(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const stdfs::path& file, const std::string& text, unsigned mode = 0600) {
  stdfs::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(file.c_str(), mode);
}

// A fresh directory used as HOME; its SnapshotEnv has HOME set and nothing else.
class TempHome {
 public:
  TempHome() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = stdfs::temp_directory_path() /
            ("zinq-node-identity-" + std::to_string(::getpid()) + "-" + info->test_suite_name() +
             "-" + info->name());
    stdfs::remove_all(root_);
    stdfs::create_directories(root_ / "home");
    stdfs::create_directories(root_ / "cwd");
  }
  ~TempHome() {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  [[nodiscard]] const stdfs::path& root() const { return root_; }
  [[nodiscard]] stdfs::path home() const { return root_ / "home"; }
  [[nodiscard]] stdfs::path config_dir() const { return home() / ".config" / "zinq"; }
  [[nodiscard]] stdfs::path data_dir() const { return home() / ".local" / "share" / "zinq"; }
  [[nodiscard]] SnapshotEnv env() const {
    SnapshotEnv env({}, root_ / "cwd");
    env.set("HOME", home().string());
    return env;
  }

 private:
  stdfs::path root_;
};

// The text forms a leaked secret could take.
inline std::vector<std::string> secret_forms(std::span<const std::uint8_t> secret) {
  std::string lower = testing::to_hex(secret);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {lower, upper, age::base64_encode(secret),
          std::string(reinterpret_cast<const char*>(secret.data()), secret.size())};
}

// Captures every event and standard error while it lives; `check` fails the test when any
// form of a watched secret appears in a message, a field, a span field or on stderr.
class SecretWatch {
 public:
  SecretWatch() : capture_("trace") { ::testing::internal::CaptureStderr(); }
  ~SecretWatch() {
    if (!checked_) (void)::testing::internal::GetCapturedStderr();
  }
  SecretWatch(const SecretWatch&) = delete;
  SecretWatch& operator=(const SecretWatch&) = delete;

  void watch(std::span<const std::uint8_t> secret) {
    for (auto& form : secret_forms(secret)) forms_.push_back(std::move(form));
  }
  void watch_text(std::string text) { forms_.push_back(std::move(text)); }

  [[nodiscard]] const telemetry::LogCapture& capture() const { return capture_; }

  void check() {
    checked_ = true;
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::string seen = err;
    for (const auto& event : capture_.events()) {
      seen += '\n' + event.message;
      for (const auto& f : event.fields) seen += '\n' + telemetry::value_text(f.value);
      for (const auto& span : event.spans) {
        for (const auto& f : span.fields) seen += '\n' + telemetry::value_text(f.value);
      }
    }
    for (const auto& form : forms_) {
      EXPECT_EQ(seen.find(form), std::string::npos) << "a secret appeared in the logs or on stderr";
    }
  }

 private:
  telemetry::LogCapture capture_;
  std::vector<std::string> forms_;
  bool checked_ = false;
};

}  // namespace zinq::node_identity::test
