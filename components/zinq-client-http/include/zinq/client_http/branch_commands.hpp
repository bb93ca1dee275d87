#pragma once
// `zinq client branch`: listing, creating and deleting branches over the HTTP branch API of
// the node's address (the base URL followed by "/branch", or "/branch/" and a name). The name
// in a delete URL is percent-encoded as one path segment, so no character of it can reach
// another path, a query or a fragment.

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zinq/client_http/branch_records.hpp"
#include "zinq/client_http/client.hpp"
#include "zinq/core/name.hpp"
#include "zinq/core/node_ref.hpp"

namespace zinq::client_http {

inline constexpr std::string_view kBranchNeedsDirectConnection =
    "branch management requires a direct connection (use --port or --host instead of "
    "--node/--ticket)";

struct BranchAction {
  struct List {};
  struct Create {
    core::BranchName name;
    std::optional<std::string> from;  // the branch to fork from
  };
  struct Delete {
    core::BranchName name;
  };
  std::variant<List, Create, Delete> value = List{};
};

// `percent_encode`, except that "." and ".." become "%2E" and "%2E%2E", which no server takes
// for a dot segment.
[[nodiscard]] std::string percent_encode_segment(std::string_view text);

// GET base_url + "/branch".
[[nodiscard]] asio::awaitable<std::expected<std::vector<BranchListEntry>, HttpClientError>>
list_branches_http(const HttpClient& client);
// POST base_url + "/branch" with the creation record as JSON.
[[nodiscard]] asio::awaitable<std::expected<CreateBranchResponse, HttpClientError>>
create_branch_http(const HttpClient& client, std::string name, std::optional<std::string> parent);
// DELETE base_url + "/branch/" + the encoded name; the answer's body is not read.
[[nodiscard]] asio::awaitable<std::expected<void, HttpClientError>> delete_branch_http(
    const HttpClient& client, std::string_view name);

// The listing as a table: header, a rule of 80 "─", one line per entry ("-" for no head).
[[nodiscard]] std::string branch_list_table(const std::vector<BranchListEntry>& entries);

// Runs the action against the target's HTTP address; the text to print or the error text.
// `api_key`, when given, goes out as x-zinq-api-key.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_branch_command_http(
    BranchAction action, core::NodeRef target, std::optional<std::string> api_key = std::nullopt);

}  // namespace zinq::client_http
