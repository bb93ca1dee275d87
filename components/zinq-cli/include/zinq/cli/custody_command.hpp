#pragma once
// The `custody` group: storage usage, the bulk deletion of one workspace's blocks, and the
// storage offer of a custodian. Its parsed value (the grammar is private to the program).

#include <string>
#include <variant>

#include "zinq/core/workspace_id.hpp"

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

}  // namespace zinq::cli
