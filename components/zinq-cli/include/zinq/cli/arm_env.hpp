#pragma once
// The CommandEnv of one run of the program's `session` or `wallet` arm: this process's
// environment and working directory (after -C), the local node through the program's
// discovery, the target node of the global options, the terminal prompt, and the program's
// standard output and error.

#include "zinq/cli/command_env.hpp"
#include "zinq/cli/program_context.hpp"

namespace zinq::cli {

[[nodiscard]] std::expected<CommandEnv, std::string> command_env_for_arm(const ArmCall& call);

}  // namespace zinq::cli
