// System updates: the one road by which the node changes its own facts in a workspace (its
// metadata, memberships, mounts, retention, hosted-workspace registry, master keys). The
// update text comes from the composer (system_update_text.hpp); it runs as the system, so it
// may write the system graphs that user updates may not.
//
// Every update lands on a write branch "workspace/<words>" of its own, forked from "main",
// applied to the state at the fork point, committed, and finalized into "main" before the call
// returns (finalize.hpp): any number of system updates may run at once, and each is in main's
// head, live state and head file when its call returns. A failure leaves no write branch and
// no half-applied state behind.
//
// Neither the update text nor its values are ever logged (a keyring text holds keys); the
// commit message names the change.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace zinq::storage {
class StorageContext;
}  // namespace zinq::storage

namespace zinq::workspaces {

class WorkspaceHandle;

// The prefix of the write branches of system updates.
inline constexpr std::string_view kSystemWriteBranchPrefix = "workspace";

// Applies `update_text` to "main" as described above. The texts are taken by value, so a
// caller may spawn the call with temporaries. The error is the display text of what
// failed: "parse error: ..." for a text that does not parse (nothing is created), the update
// pipeline's "execution error: ...", or the system error of the branch, load, commit or
// finalize step.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> branch_per_write_execute(
    const WorkspaceHandle& handle, std::string update_text, std::string commit_message);

// Makes an update text from the state it will be applied to, or refuses with a text.
using ComposeOnState = std::function<asio::awaitable<std::expected<std::string, std::string>>(
    const storage::StorageContext& state)>;

// The same road for a write that decides on what it writes onto: `compose` reads the state at
// the fork point (the very state the update is applied to and committed from) and returns the
// text. A refusal is returned as it stands and leaves no write branch behind. A caller that
// serialises such writes (the membership lock) thereby decides on every earlier one.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> branch_per_write_compose(
    const WorkspaceHandle& handle, ComposeOnState compose, std::string commit_message);

}  // namespace zinq::workspaces
