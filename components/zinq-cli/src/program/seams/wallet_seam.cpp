// The wallet seam: the `wallet` command (not built yet).

#include "zinq/cli/program_context.hpp"

namespace zinq::cli {

std::optional<CommandPlugin> wallet_command_plugin() { return std::nullopt; }

}  // namespace zinq::cli
