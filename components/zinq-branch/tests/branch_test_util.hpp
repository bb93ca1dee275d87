// Helpers shared by the branch tests: a temporary directory of the test's own, running a
// coroutine to its end, hexadecimal bytes, python3 with cbor2 as an outside oracle.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/branch/branch_entry.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/runtime/runtime.hpp>

namespace zinq::branch::test {

// Owns one directory from construction to destruction. Copying is deleted because a second owner
// would remove the same tree.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zinq-branch-XXXXXX").string();
    // mkdtemp replaces the X characters inside the buffer, so `pattern` holds the real name only
    // after this call. A failure marks the test failed but does not stop construction.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, since an exception leaving a
    // destructor would end the program.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Blocks the calling thread until the task ends. An error aborts the whole test program, because
// there is no T to return.
template <class T>
T run_sync(asio::awaitable<T> task) {
  // Being static in a template, this is one runtime for each T, built on first use.
  static const auto runtime = runtime::Runtime::current_thread();
  auto result = runtime->block_on(std::move(task));
  if (!result) {
    ADD_FAILURE() << "task ended without a value: " << result.error().to_string();
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Reads two digits per byte, so "0aff" gives 0x0a, 0xff. An odd last digit is dropped, and empty
// text gives no bytes.
inline std::vector<std::uint8_t> from_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// A file that cannot be opened reads as empty, with no error.
inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Cid cid_of(std::uint8_t n) {
  Cid cid;
  cid.bytes.fill(n);
  return cid;
}

// Each call makes a new client, so two stores never share blocks.
inline blockstore::BlockStore memory_store() {
  return blockstore::BlockStore(std::make_shared<blockstore::MemoryCustodyClient>());
}

inline core::WorkspaceId workspace() { return core::new_workspace_id(); }

constexpr const char* kPython = "/usr/bin/python3";

inline bool cbor2_available() {
  if (!std::filesystem::exists(kPython)) return false;
  // The path is spelled out again here and must stay the same as kPython.
  return std::system("/usr/bin/python3 -c 'import cbor2' 2>/dev/null") == 0;
}

// Runs a python script with the given standard input; returns standard output.
inline std::string run_python(const std::string& script, const std::string& input = {}) {
  TempDir dir;
  // Each temporary stream closes at the end of its statement, so both files are complete before
  // python starts.
  std::ofstream(dir.path() / "script.py") << script;
  std::ofstream(dir.path() / "input.txt") << input;
  // Standard error joins the output, so a traceback appears in the failure message below and in
  // the returned text.
  const std::string command = std::string(kPython) + " " + (dir.path() / "script.py").string() +
                              " < " + (dir.path() / "input.txt").string() + " > " +
                              (dir.path() / "output.txt").string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::stringstream out;
  out << std::ifstream(dir.path() / "output.txt").rdbuf();
  EXPECT_EQ(status, 0) << out.str();
  return out.str();
}

}  // namespace zinq::branch::test
