#pragma once
// The block records of branch replication: `BlockPush` (a batch of blocks sent ahead of a
// branch update or during a pull), its `BlockEntry` elements, and `BranchPullResponse`, which
// closes a pull.
//
// A peer names each block's id itself. Before storing a received block, every receiver checks
// it with `block_entry_cid_matches` (BLAKE3 of `data` equals `cid`) and refuses the block, and
// the push, when it does not; it also checks that the peer may push to that workspace.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zinq/protocol/records/values.hpp"

namespace zinq::protocol {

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
[[nodiscard]] inline Decoded<BranchPullResponse> decode_branch_pull_response(
    std::span<const std::uint8_t> payload) {
  return decode<BranchPullResponse>(payload);
}

// Their codecs are compiled once, in the protocol library.
ZINQ_PROTOCOL_EXTERN_CODEC(BlockEntry);
ZINQ_PROTOCOL_EXTERN_CODEC(BlockPush);
ZINQ_PROTOCOL_EXTERN_CODEC(BranchPullResponse);

}  // namespace zinq::protocol
