// Runs a python3 script as an outside oracle: the script reads `input` on standard input and
// its standard output comes back. Tests skip with a message when no python3 is installed.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zinq::executor::testing {

// The first of /usr/bin/python3 and python3 on PATH that runs, or nothing.
inline std::optional<std::string> find_python() {
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    const std::string probe = std::string(candidate) + " -c 'import decimal' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return std::string(candidate);
  }
  return std::nullopt;
}

// Nothing when the script fails.
inline std::optional<std::string> run_python(const std::string& python, const std::string& script,
                                             const std::string& input) {
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "zinq-executor-oracle-XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) return std::nullopt;
  const std::filesystem::path dir(dir_template);
  std::ofstream(dir / "oracle.py") << script;
  std::ofstream(dir / "input.txt") << input;
  const std::string command =
      python + " '" + (dir / "oracle.py").string() + "' < '" + (dir / "input.txt").string() + "'";
  std::optional<std::string> out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    if (::pclose(pipe) == 0) out = std::move(text);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return out;
}

}  // namespace zinq::executor::testing
