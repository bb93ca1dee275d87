/*
 * Stores and reads back the text that names a workspace's current commit, kept in one file in the
 * workspace directory. The writer replaces the file atomically with the text as given. One reader
 * returns the raw text; the other trims and parses it into a CID, keeping "no head recorded" apart
 * from a failed read or a malformed head.
 */
#include "zinq/workspaces/head_file.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include <zinq/branch/branch_entry.hpp>
#include <zinq/fs/async_file_ops.hpp>

namespace zinq::workspaces {

asio::awaitable<std::expected<void, std::string>> write_workspace_head_file(
    std::filesystem::path directory, std::string head_text) {
  // The span borrows from head_text, which is taken by value and so lives in the coroutine frame
  // until the awaited write ends.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(head_text.data()),
                               head_text.size());
  auto written = co_await fs::fs_write_atomic(directory / kHeadFileName, bytes);
  if (!written) co_return std::unexpected("failed to write head file: " + written.error().to_string());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::string, std::string>> read_workspace_head_file(
    std::filesystem::path directory) {
  auto text = co_await fs::fs_read_to_string_required(directory / kHeadFileName);
  if (!text) co_return std::unexpected(text.error().to_string());
  co_return std::move(*text);
}

asio::awaitable<std::expected<std::optional<blockstore::Cid>, std::string>> read_workspace_head(
    std::filesystem::path directory) {
  auto text = co_await fs::fs_read_to_string(directory / kHeadFileName);
  if (!text) co_return std::unexpected("failed to read head file: " + text.error().to_string());
  if (!*text) co_return std::optional<blockstore::Cid>{};
  // The node writes no line end, but a file touched by hand or by another tool often has one.
  std::string_view head = **text;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = head.find_first_not_of(kSpace);
  head = first == std::string_view::npos ? std::string_view() : head.substr(first);
  // For " ab\n" the first cut leaves "ab\n" and this one "ab". On empty text npos + 1 wraps to 0,
  // so the result stays empty.
  head = head.substr(0, head.find_last_not_of(kSpace) + 1);
  // A file of white space alone records no state, as a missing one does.
  if (head.empty()) co_return std::optional<blockstore::Cid>{};
  auto cid = branch::parse_head_text(head);
  if (!cid) {
    co_return std::unexpected("invalid head CID: " + std::string(head));
  }
  co_return std::optional<blockstore::Cid>(*cid);
}

}  // namespace zinq::workspaces
