// Runs a python3 script as an outside oracle and returns what it prints. Tests skip with a
// message when no python3 with the needed modules is installed.
#pragma once

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zinq::fs::testing {

// The first of /usr/bin/python3 and python3 on PATH that can import `module`, or nothing.
inline std::optional<std::string> python_with(const std::string& module) {
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    const std::string probe =
        std::string(candidate) + " -c 'import " + module + "' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return std::string(candidate);
  }
  return std::nullopt;
}

// Runs `script` with `python`, giving it `arg`; returns its standard output, or nothing when it
// exits with an error.
inline std::optional<std::string> run_python(const std::string& python, const std::string& script,
                                             const std::filesystem::path& dir,
                                             const std::string& arg) {
  const auto script_path = dir / "oracle.py";
  std::ofstream(script_path) << script;
  const std::string command = python + " '" + script_path.string() + "' '" + arg + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

}  // namespace zinq::fs::testing
