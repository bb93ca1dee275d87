#pragma once
// The branch management protocol ("zinq/branch/1"): the request `BranchMgmtRequest` (frame type
// 110) with its five operations, and the codecs of the request and of `BranchMgmtResponse`
// (frame type 111, declared in results.hpp), instantiated once in the library.
//
// An operation is a one-entry map from its name to its fields: {"Get": {"workspace_id": ...,
// "branch_ref": ...}}. Writers give every field, an absent `name`, `parent` or `target` as
// null, and leave `session_token` out when there is none. Readers also take the fields as an
// array in declaration order (optional ones as null); a short array fails with "invalid
// length {elements}, expected struct variant BranchMgmtOperation::Create with 3 elements", and
// a longer one is refused too. A bare operation name is refused: every operation has fields.
//
// `workspace_id` is parsed as a workspace id, `name` as a branch name (ASCII capitals
// lower-cased, then validated; `Delete` takes a name only, never an id), and `branch_ref`,
// `parent`, `source_ref` and `target` as branch references: a text starting with exactly
// "urn:zinq:branch:" must be a branch id, anything else is a branch name. A parser's failure
// fails the record with its text.
//
// The session token is a credential: `branch_mgmt_request_text` leaves it out. The record
// names no caller; the service takes it from the session.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zinq/protocol/protocol_error.hpp"
#include "zinq/protocol/records/results.hpp"
#include "zinq/protocol/records/values.hpp"

namespace zinq::protocol {

// The alternatives of `BranchMgmtOperation`, also reachable as BranchMgmtOperation::List and
// so on.
namespace branch_op {

struct List {
  core::WorkspaceId workspace_id = unset_workspace_id();
  friend bool operator==(const List&, const List&) = default;
  static constexpr auto wire() {
    return struct_variant("List", required("workspace_id", &List::workspace_id));
  }
};
// Without a name the executor makes one under the prefix "branch"; without a parent the
// branch starts from "main".
struct Create {
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::optional<core::BranchName> name;
  std::optional<core::BranchRef> parent;
  friend bool operator==(const Create&, const Create&) = default;
  static constexpr auto wire() {
    return struct_variant("Create", required("workspace_id", &Create::workspace_id),
                          optional("name", &Create::name), optional("parent", &Create::parent));
  }
};
struct Get {
  core::WorkspaceId workspace_id = unset_workspace_id();
  core::BranchRef branch_ref = core::default_branch_name();
  friend bool operator==(const Get&, const Get&) = default;
  static constexpr auto wire() {
    return struct_variant("Get", required("workspace_id", &Get::workspace_id),
                          required("branch_ref", &Get::branch_ref));
  }
};
struct Delete {
  core::WorkspaceId workspace_id = unset_workspace_id();
  core::BranchName name = core::default_branch_name();
  friend bool operator==(const Delete&, const Delete&) = default;
  static constexpr auto wire() {
    return struct_variant("Delete", required("workspace_id", &Delete::workspace_id),
                          required("name", &Delete::name));
  }
};
// Without a target the source's parent is the target.
struct Merge {
  core::WorkspaceId workspace_id = unset_workspace_id();
  core::BranchRef source_ref = core::default_branch_name();
  std::optional<core::BranchRef> target;
  friend bool operator==(const Merge&, const Merge&) = default;
  static constexpr auto wire() {
    return struct_variant("Merge", required("workspace_id", &Merge::workspace_id),
                          required("source_ref", &Merge::source_ref),
                          optional("target", &Merge::target));
  }
};

}  // namespace branch_op

struct BranchMgmtOperation {
  using List = branch_op::List;
  using Create = branch_op::Create;
  using Get = branch_op::Get;
  using Delete = branch_op::Delete;
  using Merge = branch_op::Merge;

  std::variant<List, Create, Get, Delete, Merge> value;

  friend bool operator==(const BranchMgmtOperation&, const BranchMgmtOperation&) = default;
  static constexpr auto wire() {
    return enumeration("BranchMgmtOperation", &BranchMgmtOperation::value).exact_forms_only();
  }
};

// {"version", "operation", "session_token"?}: 3 entries, 2 without a token.
struct BranchMgmtRequest {
  std::uint32_t version = 1;
  BranchMgmtOperation operation;
  std::optional<std::string> session_token;

  friend bool operator==(const BranchMgmtRequest&, const BranchMgmtRequest&) = default;
  static constexpr auto wire() {
    return record("BranchMgmtRequest", required("version", &BranchMgmtRequest::version),
                  required("operation", &BranchMgmtRequest::operation),
                  optional("session_token", &BranchMgmtRequest::session_token)
                      .omit_when_absent()
                      .secret());
  }
};

[[nodiscard]] std::vector<std::uint8_t> encode_branch_mgmt_request(const BranchMgmtRequest& request);
[[nodiscard]] Decoded<BranchMgmtRequest> decode_branch_mgmt_request(
    std::span<const std::uint8_t> payload);
// The one-line text for logs; the session token left out.
[[nodiscard]] std::string branch_mgmt_request_text(const BranchMgmtRequest& request);
// The operation's debug form for logs ("Get { workspace_id: ..., branch_ref: \"main\" }").
[[nodiscard]] std::string branch_mgmt_operation_text(const BranchMgmtOperation& operation);

[[nodiscard]] std::vector<std::uint8_t> encode_branch_mgmt_response(
    const BranchMgmtResponse& response);
[[nodiscard]] Decoded<BranchMgmtResponse> decode_branch_mgmt_response(
    std::span<const std::uint8_t> payload);

// Whole frames of type 111 and 101 ("CBOR encode error: {}" when the payload cannot be
// expressed in a frame length).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ProtocolError> encode_branch_mgmt_response_frame(
    const BranchMgmtResponse& response);

}  // namespace zinq::protocol
