// Runs an outside query tool (roqet) for the oracle tests.
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <string>

namespace zinq::statement_pipeline::oracle {

// The command's standard output when it holds a results document (roqet exits with 2 after
// warnings, with its answer written), or none.
inline std::optional<std::string> results_document_of(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    out.append(buffer.data(), n);
  }
  ::pclose(pipe);
  if (out.find("<sparql") == std::string::npos) return std::nullopt;
  return out;
}

}  // namespace zinq::statement_pipeline::oracle
