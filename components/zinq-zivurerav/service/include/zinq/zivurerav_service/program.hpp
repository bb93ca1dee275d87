// The process entry of zinq-zivurerav: the command line (serve, init, config show|set|reset,
// version), the working-directory option, the env files, and the dispatch.
//
// Exit statuses: 0 for success, help and version; 1 for a failure the program reports itself
// with one line on standard error; 2 for a command-line error (usage on standard error).
// The process environment is changed (env files) only here, before any runtime thread exists;
// secret variables never reach the real environment (see zinq/node_identity/env.hpp).
#pragma once

#include <cstdint>
#include <string_view>

#include <zinq/constants/build_version.hpp>

namespace zinq::zivurerav_service {

inline constexpr std::string_view kVersionLine = "zinq-zivurerav 0.12.3";
inline constexpr std::string_view kBinaryVersion = constants::kBinaryVersion;
inline constexpr unsigned kBuildNumber = constants::kBuildNumber;
static_assert(kVersionLine.ends_with(kBinaryVersion) && kVersionLine.size() == 15 + kBinaryVersion.size());
inline constexpr std::uint16_t kDefaultQuicPort = 4243;
inline constexpr std::string_view kConfigDefaultDataDir = "/var/db/zinq/zivurerav";

[[nodiscard]] int zivurerav_main(int argc, char** argv);

}  // namespace zinq::zivurerav_service
