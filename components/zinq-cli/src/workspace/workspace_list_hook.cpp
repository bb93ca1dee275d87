// Where the options of `workspace list` join the grammar: the listing declares and reads its
// own options (src/workspace/list_options.cpp).

#include "workspace/workspace_command_args.hpp"
#include "zinq/cli/workspace_list.hpp"

namespace zinq::cli {

void workspace_list_options_hook(CLI::App& list) { workspace_list_options_args(list); }

WorkspaceListOptions workspace_list_options_from_hook(const CLI::App& list) {
  return workspace_list_options_from_matches(list);
}

}  // namespace zinq::cli
