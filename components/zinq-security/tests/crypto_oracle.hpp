// Test helpers shared by the security and identity tests: hexadecimal text and running the
// outside programs (openssl, Debian's python3 modules, b3sum) whose answers the tests compare
// against. A test whose tool is missing skips with a message naming it.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace zinq::testing {

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

// Reads hexadecimal digits of either case; colons and white space between bytes are skipped
// (openssl prints "8D:A4:...").
inline std::vector<std::uint8_t> from_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (const char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view text) {
  const std::vector<std::uint8_t> bytes = from_hex(text);
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N && i < bytes.size(); ++i) out[i] = bytes[i];
  return out;
}

// Standard output of a shell command that exits with 0, else nothing.
inline std::optional<std::string> run_command(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

inline bool have_program(std::string_view name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// Debian's modules live beside Debian's interpreter, not a pyenv one earlier on PATH.
inline constexpr std::string_view kDebianPython = "/usr/bin/python3";

inline bool have_python_module(std::string_view module) {
  return std::system((std::string(kDebianPython) + " -c 'import " + std::string(module) +
                      "' >/dev/null 2>&1")
                         .c_str()) == 0;
}

// Runs a Python program (passed on standard input) under Debian's interpreter with the
// arguments given, and returns its standard output.
inline std::optional<std::string> run_python(std::string_view program,
                                             const std::vector<std::string>& args) {
  std::string command = "'" + std::string(kDebianPython) + "' - ";
  for (const std::string& arg : args) command += "'" + arg + "' ";
  command += "<<'ZINQ_PY'\n" + std::string(program) + "\nZINQ_PY\n";
  return run_command(command);
}

// A private temporary file, removed when the object goes away.
class TempFile {
 public:
  TempFile() {
    std::string pattern = "/tmp/zinq-oracle-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd >= 0) close(fd);
    path_ = pattern;
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { std::remove(path_.c_str()); }

  [[nodiscard]] const std::string& path() const { return path_; }
  void write(std::span<const std::uint8_t> bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::string path_;
};

}  // namespace zinq::testing

#define ZINQ_REQUIRE_PROGRAM(name)                                        \
  do {                                                                    \
    if (!::zinq::testing::have_program(name)) {                           \
      GTEST_SKIP() << "outside oracle '" << (name) << "' is not installed"; \
    }                                                                     \
  } while (0)

#define ZINQ_REQUIRE_PYTHON_MODULE(module)                                               \
  do {                                                                                   \
    if (!::zinq::testing::have_python_module(module)) {                                  \
      GTEST_SKIP() << "outside oracle: Debian python3 module '" << (module)              \
                   << "' is not installed (scripts/install-deps.sh installs it)";         \
    }                                                                                    \
  } while (0)
