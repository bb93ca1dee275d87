#pragma once
// The `node` group: commands for any kind of node, the one the global target options select:
// destroy its local data, rename it, list nodes, its status and version, its connection ticket,
// its logs. Its parsed value (the grammar is private to the program).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace zinq::cli {

struct NodeCommand {
  struct Destroy {
    bool all = false;
    bool yes = false;
    bool purge = false;
    friend bool operator==(const Destroy&, const Destroy&) = default;
  };
  struct Rename {
    std::string name;
    friend bool operator==(const Rename&, const Rename&) = default;
  };
  // The filters as typed: the listing's criteria builder checks them.
  struct List {
    bool all = false;
    std::optional<std::string> kind;
    std::optional<std::string> capability;
    std::optional<std::string> workspace;
    std::optional<std::string> owner;
    bool mine = false;
    friend bool operator==(const List&, const List&) = default;
  };
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Version {
    friend bool operator==(const Version&, const Version&) = default;
  };
  struct Ticket {
    friend bool operator==(const Ticket&, const Ticket&) = default;
  };
  struct Logs {
    bool follow = false;
    std::optional<std::uint64_t> tail;
    std::optional<std::string> target;
    friend bool operator==(const Logs&, const Logs&) = default;
  };
  std::variant<Destroy, Rename, List, Status, Version, Ticket, Logs> value = Status{};
  friend bool operator==(const NodeCommand&, const NodeCommand&) = default;
};


}  // namespace zinq::cli
