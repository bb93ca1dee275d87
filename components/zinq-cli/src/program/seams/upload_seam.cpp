// The upload seam: the `upload` command (not built yet).

#include "zinq/cli/program_context.hpp"

namespace zinq::cli {

std::optional<CommandPlugin> upload_command_plugin() { return std::nullopt; }

}  // namespace zinq::cli
