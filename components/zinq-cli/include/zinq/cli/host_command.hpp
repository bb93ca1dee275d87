#pragma once
// The `host` group: the local host daemon (the zinq-host node of this machine): the default
// node, its service (uninstall, start, stop), views of the running node (status, version, logs)
// and maintenance of its local state (compact, keys, recover). Its parsed value (the grammar is private to the program).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "zinq/core/node_ref.hpp"

namespace zinq::cli {

struct HostCommand {
  struct Default {
    core::NodeRef node_ref;
    friend bool operator==(const Default&, const Default&) = default;
  };
  struct Uninstall {
    bool user = false;
    friend bool operator==(const Uninstall&, const Uninstall&) = default;
  };
  struct Start {
    bool user = false;
    friend bool operator==(const Start&, const Start&) = default;
  };
  struct Stop {
    bool user = false;
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Compact {
    friend bool operator==(const Compact&, const Compact&) = default;
  };
  struct Keys {
    friend bool operator==(const Keys&, const Keys&) = default;
  };
  struct Recover {
    std::optional<std::string> name;
    std::optional<std::string> node_id;
    friend bool operator==(const Recover&, const Recover&) = default;
  };
  struct Version {
    friend bool operator==(const Version&, const Version&) = default;
  };
  struct Logs {
    bool follow = false;
    std::optional<std::uint64_t> tail;
    std::optional<std::string> target;
    friend bool operator==(const Logs&, const Logs&) = default;
  };
  std::variant<Default, Uninstall, Start, Stop, Status, Compact, Keys, Recover, Version, Logs>
      value = Status{};
  friend bool operator==(const HostCommand&, const HostCommand&) = default;
};


}  // namespace zinq::cli
