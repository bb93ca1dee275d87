#pragma once
// Python's cbor2 (Debian python3-cbor2) as an outside oracle for the codec tests: whether it
// is there, and running a script of it on a given standard input.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace zinq::protocol::test {

constexpr const char* kPython = "/usr/bin/python3";

inline bool cbor2_available() {
  if (!std::filesystem::exists(kPython)) return false;
  std::string command = std::string(kPython) + " -c 'import cbor2' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// Runs `script` with `input` on standard input and returns standard output.
inline std::string run_python(const std::string& script, const std::string& input) {
  auto dir = std::filesystem::temp_directory_path() /
             ("zinq-cbor2-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
              "-" + std::to_string(::getpid()) + "-" +
              std::to_string(reinterpret_cast<std::uintptr_t>(&script)));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "script.py") << script;
  std::ofstream(dir / "input.txt") << input;
  std::string command = std::string(kPython) + " " + (dir / "script.py").string() + " < " +
                        (dir / "input.txt").string() + " > " + (dir / "output.txt").string();
  int status = std::system(command.c_str());
  std::stringstream out;
  out << std::ifstream(dir / "output.txt").rdbuf();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << out.str();
  return out.str();
}

}  // namespace zinq::protocol::test
