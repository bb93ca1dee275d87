#pragma once
// The JSON records of the branch API: the rows of a listing and the answer to a creation, read
// strictly (members other than a record's fields skipped; a field given twice "duplicate field
// `{}`"; a required one missing "missing field `{}`"; an optional one absent or null), and the
// body of a creation, written with only the fields present.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zinq::client_http {

struct BranchListEntry {
  std::string id;
  std::string name;
  std::optional<std::string> head;
  std::string state;
  std::string created_at;
  std::optional<std::string> parent;
  friend bool operator==(const BranchListEntry&, const BranchListEntry&) = default;
};

struct CreateBranchResponse {
  std::string id;
  std::string name;
  std::optional<std::string> head;
  std::optional<std::string> parent;
  friend bool operator==(const CreateBranchResponse&, const CreateBranchResponse&) = default;
};

struct CreateBranchRequest {
  std::optional<std::string> name;
  std::optional<std::string> parent;
};

// A JSON array of entries, in the server's order; one bad entry fails the whole listing.
[[nodiscard]] std::expected<std::vector<BranchListEntry>, std::string> read_branch_list(
    std::string_view body);
[[nodiscard]] std::expected<CreateBranchResponse, std::string> read_create_branch_response(
    std::string_view body);
// {"name":…,"parent":…} with absent fields left out ("{}" for none).
[[nodiscard]] std::string write_create_branch_request(const CreateBranchRequest& request);

}  // namespace zinq::client_http
