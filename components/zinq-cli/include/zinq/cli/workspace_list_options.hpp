#pragma once
// The options record of `workspace list`. The listing fills it with its filters; until then it
// is empty and the subcommand takes no arguments.

namespace zinq::cli {

struct WorkspaceListOptions {};

}  // namespace zinq::cli
