// The one road by which the capability modules write: a system update on a write branch of its
// own, landed on "main" before the call returns.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::workspaces::detail {

// Applies `update_text` (a composed system text) as the system and lands it with
// `commit_message`; the error is the failing step's display text.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> system_write(
    const WorkspaceHandle& handle, std::string_view update_text, std::string_view commit_message);

}  // namespace zinq::workspaces::detail
