#pragma once
// Small answer records of the branch, wallet, transaction, statement and graph-store
// protocols, and the key table by which a statement request is read.
//
// `BranchMgmtResponse` and `TransactionResponse` are {"version", "result"} envelopes whose
// result is {"Ok": payload} or {"Error": {"code", "message"}}. `WalletResponse` has no
// envelope. `FormattedResultChunk.data` is written as an array of unsigned integers.
// `WalletResponse::Created` carries the new wallet's recovery phrase: a secret, left out of
// diagnostic texts; no caller may log it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zinq/protocol/records/values.hpp"

namespace zinq::protocol {

// {"code", "message"}, code first: the error of every envelope and the StatementError message.
struct ResultError {
  std::string code;
  std::string message;
  friend bool operator==(const ResultError&, const ResultError&) = default;
  static constexpr auto wire() {
    return record("ResultError", required("code", &ResultError::code),
                  required("message", &ResultError::message));
  }
};

// A result envelope's "Ok" or "Error".
template <class Payload>
struct ResultOf {
  using Ok = Newtype<"Ok", Payload>;
  using Error = Newtype<"Error", ResultError>;
  std::variant<Ok, Error> value;
  friend bool operator==(const ResultOf&, const ResultOf&) = default;
  static constexpr auto wire() { return enumeration("Result", &ResultOf::value); }
};

// ---------------------------------------------------------------------------------------
// Statements.

struct StatementResultBatch {
  std::vector<std::string> variables;
  std::vector<std::vector<std::optional<std::string>>> rows;
  bool has_more = false;
  friend bool operator==(const StatementResultBatch&, const StatementResultBatch&) = default;
  static constexpr auto wire() {
    return record("StatementResultBatch", required("variables", &StatementResultBatch::variables),
                  required("rows", &StatementResultBatch::rows),
                  required("has_more", &StatementResultBatch::has_more));
  }
};

struct FormattedResultChunk {
  std::string content_type;
  std::vector<std::uint8_t> data;
  bool has_more = false;
  bool is_update = false;
  friend bool operator==(const FormattedResultChunk&, const FormattedResultChunk&) = default;
  static constexpr auto wire() {
    return record("FormattedResultChunk",
                  required("content_type", &FormattedResultChunk::content_type),
                  required("data", &FormattedResultChunk::data).int_array(),
                  required("has_more", &FormattedResultChunk::has_more),
                  required("is_update", &FormattedResultChunk::is_update));
  }
};

using StatementError = ResultError;

// The enumerations of a statement request.
enum class StatementLanguage : std::uint8_t { Sparql, Cypher, Gql };
constexpr auto wire_variants(StatementLanguage) {
  return variant_table("StatementLanguage", "Sparql", "Cypher", "Gql");
}
enum class ResultFormat : std::uint8_t { Json, Xml, Csv, Tsv, Turtle, NTriples };
constexpr auto wire_variants(ResultFormat) {
  return variant_table("ResultFormat", "Json", "Xml", "Csv", "Tsv", "Turtle", "NTriples");
}
// The one reasoning profile a query may name.
enum class ReasoningProfile : std::uint8_t { Rdfs };
constexpr auto wire_variants(ReasoningProfile) { return variant_table("ReasoningProfile", "Rdfs"); }

// The keys of a statement request in field order; any other key is skipped.
inline constexpr std::array<std::string_view, 11> STATEMENT_REQUEST_KEYS = {
    "language", "query",          "branch", "reasoning",        "limit",        "session_token",
    "forwarded_api_key", "format", "include_metadata", "workspace_id", "trace_context"};

// The field index 0 to 10 of a statement request key, or none for a key to skip.
[[nodiscard]] constexpr std::optional<std::size_t> query_request_field_from_name(
    std::string_view key) {
  for (std::size_t i = 0; i < STATEMENT_REQUEST_KEYS.size(); ++i) {
    if (STATEMENT_REQUEST_KEYS[i] == key) return i;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Branch management (the request is in branch_mgmt.hpp).
//
// Branch ids are read with the branch-id parser and names with the branch-name reader (ASCII
// capitals lower-cased, then validated); a text that does not parse fails the record with the
// parser's text. `head` and `parent` are written as null when absent. `head`, `state` and the
// times stay text: the branch manager writes them ("Active"; RFC 3339 UTC with "+00:00" and
// 0, 3, 6 or 9 fraction digits).

// One row of a listing (`BranchSummary` on the wire).
struct BranchListEntry {
  core::BranchId id = core::BranchId::of(core::Uuid{});
  core::BranchName name = core::default_branch_name();
  std::optional<std::string> head;
  std::string state;
  std::string created_at;
  std::optional<core::BranchId> parent;
  friend bool operator==(const BranchListEntry&, const BranchListEntry&) = default;
  static constexpr auto wire() {
    return record("BranchListEntry", required("id", &BranchListEntry::id),
                  required("name", &BranchListEntry::name), optional("head", &BranchListEntry::head),
                  required("state", &BranchListEntry::state),
                  required("created_at", &BranchListEntry::created_at),
                  optional("parent", &BranchListEntry::parent));
  }
};

// The detail puts `parent` before `state`, unlike the list entry.
struct BranchDetail {
  core::BranchId id = core::BranchId::of(core::Uuid{});
  core::BranchName name = core::default_branch_name();
  std::optional<std::string> head;
  std::optional<core::BranchId> parent;
  std::string state;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const BranchDetail&, const BranchDetail&) = default;
  static constexpr auto wire() {
    return record("BranchDetail", required("id", &BranchDetail::id),
                  required("name", &BranchDetail::name), optional("head", &BranchDetail::head),
                  optional("parent", &BranchDetail::parent), required("state", &BranchDetail::state),
                  required("created_at", &BranchDetail::created_at),
                  required("updated_at", &BranchDetail::updated_at));
  }
};

// The answer to a Create (`BranchCreated` on the wire).
struct CreateBranchResponse {
  core::BranchId id = core::BranchId::of(core::Uuid{});
  core::BranchName name = core::default_branch_name();
  std::optional<std::string> head;
  std::optional<core::BranchId> parent;
  friend bool operator==(const CreateBranchResponse&, const CreateBranchResponse&) = default;
  static constexpr auto wire() {
    return record("CreateBranchResponse", required("id", &CreateBranchResponse::id),
                  required("name", &CreateBranchResponse::name),
                  optional("head", &CreateBranchResponse::head),
                  optional("parent", &CreateBranchResponse::parent));
  }
};

// The answer to a Merge (`BranchMergeResult` on the wire).
struct BranchMerged {
  std::string merge_commit;
  std::string target_head;
  friend bool operator==(const BranchMerged&, const BranchMerged&) = default;
  static constexpr auto wire() {
    return record("Merged", required("merge_commit", &BranchMerged::merge_commit),
                  required("target_head", &BranchMerged::target_head));
  }
};

namespace branch_payload {
struct Ack {
  friend bool operator==(const Ack&, const Ack&) = default;
  static constexpr auto wire() { return unit_variant("Ack"); }
};
}  // namespace branch_payload

struct BranchMgmtPayload {
  using Ack = branch_payload::Ack;
  using BranchList = Newtype<"BranchList", std::vector<BranchListEntry>>;
  using Detail = Newtype<"BranchDetail", BranchDetail>;
  using Created = Newtype<"Created", CreateBranchResponse>;
  using Merged = Newtype<"Merged", BranchMerged>;

  std::variant<Ack, BranchList, Detail, Created, Merged> value;
  friend bool operator==(const BranchMgmtPayload&, const BranchMgmtPayload&) = default;
  static constexpr auto wire() { return enumeration("BranchMgmtPayload", &BranchMgmtPayload::value); }
};

namespace branch_result {
// A struct variant: read from {"code", "message"} or from ["code", "message"].
struct Error {
  std::string code;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
  static constexpr auto wire() {
    return struct_variant("Error", required("code", &Error::code), required("message", &Error::message));
  }
};
}  // namespace branch_result

// {"Ok": payload} or {"Error": {"code", "message"}}.
struct BranchMgmtResult {
  using Ok = Newtype<"Ok", BranchMgmtPayload>;
  using Error = branch_result::Error;
  std::variant<Ok, Error> value;
  friend bool operator==(const BranchMgmtResult&, const BranchMgmtResult&) = default;
  static constexpr auto wire() { return enumeration("BranchMgmtResult", &BranchMgmtResult::value); }
};

struct BranchMgmtResponse {
  std::uint32_t version = 1;
  BranchMgmtResult result;
  friend bool operator==(const BranchMgmtResponse&, const BranchMgmtResponse&) = default;
  static constexpr auto wire() {
    return record("BranchMgmtResponse", required("version", &BranchMgmtResponse::version),
                  required("result", &BranchMgmtResponse::result));
  }
};

// ---------------------------------------------------------------------------------------
// Transactions.

namespace transaction_payload {
struct Started {
  std::string transaction_id;
  friend bool operator==(const Started&, const Started&) = default;
  static constexpr auto wire() {
    return struct_variant("Started", required("transaction_id", &Started::transaction_id));
  }
};
struct StatementOk {
  friend bool operator==(const StatementOk&, const StatementOk&) = default;
  static constexpr auto wire() { return unit_variant("StatementOk"); }
};
struct StatementResult {
  StatementResultBatch batch;
  friend bool operator==(const StatementResult&, const StatementResult&) = default;
  static constexpr auto wire() {
    return struct_variant("StatementResult", required("batch", &StatementResult::batch));
  }
};
struct Committed {
  std::string commit;
  friend bool operator==(const Committed&, const Committed&) = default;
  static constexpr auto wire() { return struct_variant("Committed", required("commit", &Committed::commit)); }
};
struct RolledBack {
  friend bool operator==(const RolledBack&, const RolledBack&) = default;
  static constexpr auto wire() { return unit_variant("RolledBack"); }
};
}  // namespace transaction_payload

struct TransactionPayload {
  using Started = transaction_payload::Started;
  using StatementOk = transaction_payload::StatementOk;
  using StatementResult = transaction_payload::StatementResult;
  using Committed = transaction_payload::Committed;
  using RolledBack = transaction_payload::RolledBack;

  std::variant<Started, StatementOk, StatementResult, Committed, RolledBack> value;
  friend bool operator==(const TransactionPayload&, const TransactionPayload&) = default;
  static constexpr auto wire() { return enumeration("TransactionPayload", &TransactionPayload::value); }
};

struct TransactionResponse {
  std::uint32_t version = 1;
  ResultOf<TransactionPayload> result;
  friend bool operator==(const TransactionResponse&, const TransactionResponse&) = default;
  static constexpr auto wire() {
    return record("TransactionResponse", required("version", &TransactionResponse::version),
                  required("result", &TransactionResponse::result));
  }
};

// ---------------------------------------------------------------------------------------
// Wallets.

namespace wallet_answer {
struct Created {
  std::string mnemonic;
  std::string did;
  std::string root_workspace_id;
  std::string name;
  friend bool operator==(const Created&, const Created&) = default;
  static constexpr auto wire() {
    return struct_variant("Created", required("mnemonic", &Created::mnemonic).secret(),
                          required("did", &Created::did),
                          required("root_workspace_id", &Created::root_workspace_id),
                          required("name", &Created::name));
  }
};
struct Imported {
  std::string did;
  std::string root_workspace_id;
  friend bool operator==(const Imported&, const Imported&) = default;
  static constexpr auto wire() {
    return struct_variant("Imported", required("did", &Imported::did),
                          required("root_workspace_id", &Imported::root_workspace_id));
  }
};
struct Show {
  std::string did;
  std::string root_workspace_id;
  std::vector<std::string> workspace_ids;
  friend bool operator==(const Show&, const Show&) = default;
  static constexpr auto wire() {
    return struct_variant("Show", required("did", &Show::did),
                          required("root_workspace_id", &Show::root_workspace_id),
                          required("workspace_ids", &Show::workspace_ids));
  }
};
struct Error {
  std::string code;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
  static constexpr auto wire() {
    return struct_variant("Error", required("code", &Error::code), required("message", &Error::message));
  }
};
}  // namespace wallet_answer

struct WalletResponse {
  using Created = wallet_answer::Created;
  using Imported = wallet_answer::Imported;
  using Show = wallet_answer::Show;
  using Error = wallet_answer::Error;

  std::variant<Created, Imported, Show, Error> value;
  friend bool operator==(const WalletResponse&, const WalletResponse&) = default;
  static constexpr auto wire() { return enumeration("WalletResponse", &WalletResponse::value); }
};

// ---------------------------------------------------------------------------------------
// Graph store.

// 7 to 10 entries: `triples`, `error` and `quad_count` written as null when absent;
// `branch_id`, `operation_id` and `error_code` left out when absent. `success` and `created`
// are required on read; `accepted` and `has_stream_data` default to false.
struct GraphStoreResponse {
  bool success = false;
  std::optional<std::string> triples;
  std::optional<std::string> error;
  bool created = false;
  std::optional<std::uint64_t> quad_count;
  std::optional<std::string> branch_id;
  std::optional<std::string> operation_id;
  bool accepted = false;
  bool has_stream_data = false;
  std::optional<std::string> error_code;

  friend bool operator==(const GraphStoreResponse&, const GraphStoreResponse&) = default;
  static constexpr auto wire() {
    return record("GraphStoreResponse", required("success", &GraphStoreResponse::success),
                  optional("triples", &GraphStoreResponse::triples),
                  optional("error", &GraphStoreResponse::error),
                  required("created", &GraphStoreResponse::created),
                  optional("quad_count", &GraphStoreResponse::quad_count),
                  optional("branch_id", &GraphStoreResponse::branch_id).omit_when_absent(),
                  optional("operation_id", &GraphStoreResponse::operation_id).omit_when_absent(),
                  defaulted("accepted", &GraphStoreResponse::accepted),
                  defaulted("has_stream_data", &GraphStoreResponse::has_stream_data),
                  optional("error_code", &GraphStoreResponse::error_code).omit_when_absent());
  }
};

[[nodiscard]] inline Decoded<GraphStoreResponse> decode_graph_store_response(
    std::span<const std::uint8_t> payload) {
  return decode<GraphStoreResponse>(payload);
}

// Their codecs are compiled once, in the protocol library.
ZINQ_PROTOCOL_EXTERN_CODEC(StatementResultBatch);
ZINQ_PROTOCOL_EXTERN_CODEC(FormattedResultChunk);
ZINQ_PROTOCOL_EXTERN_CODEC(BranchMgmtResponse);
ZINQ_PROTOCOL_EXTERN_CODEC(TransactionResponse);
ZINQ_PROTOCOL_EXTERN_CODEC(WalletResponse);
ZINQ_PROTOCOL_EXTERN_CODEC(GraphStoreResponse);

}  // namespace zinq::protocol
