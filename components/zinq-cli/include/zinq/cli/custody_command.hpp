#pragma once
// The `custody` group: storage usage, the bulk deletion of one workspace's blocks, and the
// storage offer of a custodian. Its grammar and parsed value.

#include <string>
#include <variant>

#include "zinq/core/workspace_id.hpp"

namespace CLI {
class App;
}

namespace zinq::cli {

struct CustodyCommand {
  // An empty wallet asks for the totals across all wallets.
  struct Status {
    std::string wallet;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Gc {
    core::WorkspaceId workspace;
    friend bool operator==(const Gc&, const Gc&) = default;
  };
  struct Offer {
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  std::variant<Status, Gc, Offer> value = Offer{};
  friend bool operator==(const CustodyCommand&, const CustodyCommand&) = default;
};

// Adds `status`, `gc` and `offer` with their options and help texts under `group`.
void custody_command_args(CLI::App& group);

// The parsed value of `group` after a successful parse. Throws the parser's own error when no
// subcommand (or one this group does not declare) was matched.
[[nodiscard]] CustodyCommand custody_command_from_matches(const CLI::App& group);

}  // namespace zinq::cli
