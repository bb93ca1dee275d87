// Where the options of `workspace list` join the grammar. The listing declares and reads its
// own options; these two functions hand the subcommand to it.

#include "workspace/workspace_command_args.hpp"

namespace zinq::cli {

void workspace_list_options_hook(CLI::App& /*list*/) {}

WorkspaceListOptions workspace_list_options_from_hook(const CLI::App& /*list*/) { return {}; }

}  // namespace zinq::cli
