// The head file of a workspace directory: a file named "head" holding the 64 lower-case hex
// digits of the head commit of "main", without a line end. It is replaced atomically (fresh
// temporary file, forced to disk, renamed over the old one, directory synced), so after a
// crash it names either the old head or the new one, never a torn text.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/cid.hpp>

namespace zinq::workspaces {

inline constexpr std::string_view kHeadFileName = "head";

// Writes `head_text` as the whole file; on failure the text "failed to write head file: {}"
// with the file-system error's display.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> write_workspace_head_file(
    std::filesystem::path directory, std::string head_text);

// The head file's text as it stands, or the display text of the file-system error (a missing
// file included); the caller parses it as a commit id.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> read_workspace_head_file(
    std::filesystem::path directory);

// The head commit the directory's head file names (white space around it ignored); none when
// there is no head file. Fails
// with "failed to read head file: {}" or "invalid head CID: {}".
[[nodiscard]] asio::awaitable<std::expected<std::optional<blockstore::Cid>, std::string>>
read_workspace_head(std::filesystem::path directory);

}  // namespace zinq::workspaces
