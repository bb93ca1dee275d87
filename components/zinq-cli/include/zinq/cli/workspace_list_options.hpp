#pragma once
// The options record of `workspace list`, one field per option.

#include <cstdint>
#include <optional>
#include <string>

#include "zinq/cli/workspace_values.hpp"
#include "zinq/core/did_key.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/core/workspace_id.hpp"

namespace zinq::cli {

// What the parser gives: no defaults are filled in here, so that help shows none. The kind
// defaults to `workspace` where the options become filters and criteria, the hop limit (2) and
// the result limit (500) in the list body.
struct WorkspaceListOptions {
  bool local = false;
  std::optional<WorkspaceKindArg> kind;
  std::optional<std::string> name;  // a prefix, compared without regard to ASCII case
  bool public_only = false;          // --public
  std::optional<std::uint64_t> min_pages;
  std::optional<core::DidKey> owner;
  std::optional<core::NodeId> hosted_on;
  std::optional<core::DidKey> member;
  std::optional<core::WorkspaceId> mounted_in;
  bool mine = false;
  bool owned = false;
  std::optional<std::uint8_t> ttl;
  std::optional<std::uint16_t> max_results;
};

}  // namespace zinq::cli
