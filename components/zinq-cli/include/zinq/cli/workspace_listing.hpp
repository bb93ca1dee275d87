#pragma once
// The body of `workspace list`: the connected node's own workspaces, then (unless `--local`)
// the workspaces that the network reports through the workspace query, merged by workspace id
// so that a workspace reported by many nodes is one row; printed as a table (redrawn in place
// while reports arrive, when standard output is a terminal) or as JSON lines.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdio>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "zinq/cli/workspace_list_options.hpp"
#include "zinq/client_quic/client.hpp"
#include "zinq/protocol/records/workspace.hpp"

namespace zinq::cli {

inline constexpr std::string_view kNoWorkspacesFound = "No workspaces found.";
inline constexpr std::string_view kMineNeedsSession =
    "listing `--mine` or `--owned` workspaces across the graph requires an active session. "
    "Run `zinq session create` first.";

struct WorkspaceListIo {
  std::FILE* out = stdout;
  // Whether `out` is a terminal: the table is then drawn as it grows.
  bool out_is_terminal = false;
  // The active wallet's DID text, or why there is none; asked only for `--mine` and `--owned`.
  std::function<std::expected<std::string, std::string>()> wallet_did;
};

// The listing over a connected client whose session token (if any) is attached. Gives the text
// to print (empty when the rows went out as JSON lines or as the live table) or the error text;
// lines already printed stay printed. `--mine` and `--owned` across the graph need a session
// token, checked before any request.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> list_workspaces(
    client_quic::QuicClient& client, const WorkspaceListOptions& options, bool long_ids,
    bool json, const WorkspaceListIo& io);

// The table of rows in the given order: Name, Workspace ID (its last eight characters and "…"
// unless `long_ids`), Kind, Visibility, Status, Source, Pages, Active. No final line break.
[[nodiscard]] std::string render_workspace_table(std::span<const protocol::WorkspaceProfile> rows,
                                                 bool long_ids);
// The table, or "No workspaces found." for no rows.
[[nodiscard]] std::string print_workspace_list(std::span<const protocol::WorkspaceProfile> rows,
                                               bool long_ids);
// Writes "ESC[1A ESC[2K" `lines` times (cursor up, erase the line) and flushes.
void erase_printed_lines(std::FILE* out, std::size_t lines);

}  // namespace zinq::cli
