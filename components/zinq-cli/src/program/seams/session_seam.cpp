// The session seam: the token of the working directory and the `session` command. Until the
// session store is built no token is ever found and the command is not built.

#include "zinq/cli/program_context.hpp"

namespace zinq::cli {

SessionTokenLoader session_token_loader() {
  return []() -> std::expected<std::optional<std::string>, std::string> { return std::nullopt; };
}

std::optional<CommandPlugin> session_command_plugin() { return std::nullopt; }

}  // namespace zinq::cli
