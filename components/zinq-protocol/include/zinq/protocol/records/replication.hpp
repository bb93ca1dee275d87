#pragma once
// The six records of branch replication: `BranchUpdate` (the push of one commit, after its
// blocks) and its answer `BranchAck`; `BlockPush` (a batch of blocks sent ahead of a branch
// update or during a pull) and its `BlockEntry` elements; `BranchPullRequest`, and
// `BranchPullResponse`, which closes a pull. Optional fields are written as null, never left
// out.
//
// A peer names each block's id itself. Before storing a received block, every receiver checks
// it with `block_entry_cid_matches` (BLAKE3 of `data` equals `cid`) and refuses the block, and
// the push, when it does not; it also checks that the peer may push to that workspace.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/protocol/records/values.hpp"

namespace zinq::protocol {

// The ALPN on which these records travel: pushes, their acknowledgements and pulls.
inline constexpr std::string_view BRANCH_REPLICATION_ALPN = "zinq/branch-replication/1";

// A content id: 32 bytes, a byte string on the wire (an array of 32 integers is read too;
// any other length is "invalid length {}, expected 32 bytes").
using Cid = std::array<std::uint8_t, 32>;

// {"cid": 32 bytes, "data": bytes}.
struct BlockEntry {
  Cid cid{};
  std::vector<std::uint8_t> data;

  friend bool operator==(const BlockEntry&, const BlockEntry&) = default;
  static constexpr auto wire() {
    return record("BlockEntry", required("cid", &BlockEntry::cid),
                  required("data", &BlockEntry::data));
  }
};

// {"blocks": [BlockEntry...]}.
struct BlockPush {
  std::vector<BlockEntry> blocks;

  friend bool operator==(const BlockPush&, const BlockPush&) = default;
  static constexpr auto wire() {
    return record("BlockPush", required("blocks", &BlockPush::blocks));
  }
};

// {"workspace_id", "branch", "previous_head", "new_head"}: moves `branch` of the receiver's
// copy of the workspace from `previous_head` (null: the sender believes it has none) to
// `new_head`.
struct BranchUpdate {
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::string branch;
  std::optional<Cid> previous_head;
  Cid new_head{};

  friend bool operator==(const BranchUpdate&, const BranchUpdate&) = default;
  static constexpr auto wire() {
    return record("BranchUpdate", required("workspace_id", &BranchUpdate::workspace_id),
                  required("branch", &BranchUpdate::branch),
                  optional("previous_head", &BranchUpdate::previous_head),
                  required("new_head", &BranchUpdate::new_head));
  }
};

// {"commit_cid", "accepted", "reason", "peer_head"}: the answer to a `BranchUpdate`.
// `commit_cid` is the update's `new_head`; `peer_head` is the receiver's head when it refused
// a non-fast-forward, so that the sender can catch up.
struct BranchAck {
  Cid commit_cid{};
  bool accepted = false;
  std::optional<std::string> reason;
  std::optional<Cid> peer_head;

  friend bool operator==(const BranchAck&, const BranchAck&) = default;
  static constexpr auto wire() {
    return record("BranchAck", required("commit_cid", &BranchAck::commit_cid),
                  required("accepted", &BranchAck::accepted),
                  optional("reason", &BranchAck::reason),
                  optional("peer_head", &BranchAck::peer_head));
  }
};

// {"workspace_id", "branch", "since"}: asks a hosting node for the blocks of a branch; what
// `since` selects is the serving node's pull source's.
struct BranchPullRequest {
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::string branch;
  std::optional<Cid> since;

  friend bool operator==(const BranchPullRequest&, const BranchPullRequest&) = default;
  static constexpr auto wire() {
    return record("BranchPullRequest", required("workspace_id", &BranchPullRequest::workspace_id),
                  required("branch", &BranchPullRequest::branch),
                  optional("since", &BranchPullRequest::since));
  }
};

// {"workspace_id", "branch", "head", "block_count"}: the pulled branch, its head, and how
// many blocks the answering node sent before this record.
struct BranchPullResponse {
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::string branch;
  Cid head{};
  std::uint32_t block_count = 0;

  friend bool operator==(const BranchPullResponse&, const BranchPullResponse&) = default;
  static constexpr auto wire() {
    return record("BranchPullResponse",
                  required("workspace_id", &BranchPullResponse::workspace_id),
                  required("branch", &BranchPullResponse::branch),
                  required("head", &BranchPullResponse::head),
                  required("block_count", &BranchPullResponse::block_count));
  }
};

// True when BLAKE3 of the block's bytes is its content id: the check a receiver makes before
// it stores the block.
[[nodiscard]] bool block_entry_cid_matches(const BlockEntry& entry);

[[nodiscard]] inline Decoded<BlockPush> decode_block_push(std::span<const std::uint8_t> payload) {
  return decode<BlockPush>(payload);
}
[[nodiscard]] inline Decoded<BlockEntry> decode_block_entry(CborReader& reader) {
  return decode_at<BlockEntry>(reader);
}
[[nodiscard]] inline Decoded<BranchUpdate> decode_branch_update(
    std::span<const std::uint8_t> payload) {
  return decode<BranchUpdate>(payload);
}
[[nodiscard]] inline Decoded<BranchAck> decode_branch_ack(std::span<const std::uint8_t> payload) {
  return decode<BranchAck>(payload);
}
[[nodiscard]] inline Decoded<BranchPullRequest> decode_branch_pull_request(
    std::span<const std::uint8_t> payload) {
  return decode<BranchPullRequest>(payload);
}
[[nodiscard]] inline Decoded<BranchPullResponse> decode_branch_pull_response(
    std::span<const std::uint8_t> payload) {
  return decode<BranchPullResponse>(payload);
}

// Their codecs are compiled once, in the protocol library.
ZINQ_PROTOCOL_EXTERN_CODEC(BlockEntry);
ZINQ_PROTOCOL_EXTERN_CODEC(BlockPush);
ZINQ_PROTOCOL_EXTERN_CODEC(BranchPullResponse);
ZINQ_PROTOCOL_EXTERN_CODEC(BranchUpdate);
ZINQ_PROTOCOL_EXTERN_CODEC(BranchAck);
ZINQ_PROTOCOL_EXTERN_CODEC(BranchPullRequest);

}  // namespace zinq::protocol
