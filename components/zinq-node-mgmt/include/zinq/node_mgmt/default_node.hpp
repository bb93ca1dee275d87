#pragma once
// The default node ticket: the node that `host default` chose, saved as "default-node.json" in
// the user's data directory so that later commands can reach it without naming a target. The
// file holds only public data (the node's id, name and addresses).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zinq/core/name.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"
#include "zinq/fs/dirs.hpp"

namespace zinq::node_mgmt {

inline constexpr std::string_view kDefaultNodeFileName = "default-node.json";

struct DefaultNodeTicket {
  core::NodeId node_id;
  core::NodeName name;
  endpoint::EndpointAddr endpoint_addr;
  friend bool operator==(const DefaultNodeTicket&, const DefaultNodeTicket&) = default;
};

// The written form: two-space indentation, no line break after the final "}".
[[nodiscard]] std::string default_node_ticket_serialize(const DefaultNodeTicket& ticket);

// The whole file text: the members in any order (others skipped) or the array form, node_id as
// did:key or 64 hex digits, name as any text that slugifies to a valid node name; a missing,
// repeated or mistyped member, and anything but whitespace after the record, are refused.
[[nodiscard]] std::expected<DefaultNodeTicket, std::string> default_node_ticket_deserialize(
    std::string_view text);

// The data directory joined with "default-node.json", or the data directory's error text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> default_node_path(
    const fs::DirEnvironment& env);
[[nodiscard]] std::expected<std::filesystem::path, std::string> default_node_path();

// Replaces the file atomically (a reader sees the old ticket or the new one, never a torn
// file); the directory must exist. Errors: the data directory's text, or
// "failed to write {path}: {file error}".
[[nodiscard]] std::expected<void, std::string> save_default_node_ticket(
    const DefaultNodeTicket& ticket, const fs::DirEnvironment& env);
[[nodiscard]] std::expected<void, std::string> save_default_node_ticket(
    const DefaultNodeTicket& ticket);

// Never fails: no data directory or no file is "none" silently; an unreadable or malformed
// file is "none" with a warning that names the file and the reader's error.
[[nodiscard]] std::optional<DefaultNodeTicket> load_default_node_ticket(
    const fs::DirEnvironment& env);
[[nodiscard]] std::optional<DefaultNodeTicket> load_default_node_ticket();

}  // namespace zinq::node_mgmt
