#pragma once
// MessageType: the one-byte code of a typed frame, naming the record its payload holds. The
// table is the complete set the system sends and accepts; every other byte is invalid.
// Codes marked "reserved" are exchanged by services specified elsewhere: they are valid
// type bytes, and a service that does not expect one treats it as an unexpected type.

#include <cstdint>
#include <expected>
#include <string_view>

#include "zinq/protocol/protocol_error.hpp"

namespace zinq::protocol {

enum class MessageType : std::uint8_t {
  BranchRequest = 1,   // reserved
  BranchResponse = 2,  // reserved
  BranchUpdate = 3,
  BranchAck = 4,
  BlockPush = 5,
  BranchPullRequest = 6,
  BranchPullResponse = 7,
  StatementRequest = 10,
  StatementResultBatch = 11,
  StatementError = 12,
  DelegatedSubPlan = 20,    // reserved
  SubPlanResultBlock = 21,  // reserved
  NodeProfile = 30,         // reserved
  GraphStoreRequest = 40,
  GraphStoreResponse = 41,
  StatusRequest = 50,  // reserved
  Heartbeat = 60,
  LogsRequest = 70,
  LogEventBatch = 71,
  AdminRequest = 80,
  AdminResponse = 81,
  SessionInitRequest = 90,
  SessionChallenge = 91,
  SessionChallengeResponse = 92,
  SessionInitResponse = 93,
  WorkspaceRequest = 100,
  WorkspaceResponse = 101,
  BranchMgmtRequest = 110,
  BranchMgmtResponse = 111,
  MergeProgress = 112,  // reserved
  BlobRequest = 120,
  BlobResponse = 121,
  TransactionRequest = 130,
  TransactionResponse = 131,
  FormattedResultChunk = 150,
  WalletRequest = 160,
  WalletResponse = 161,
  NodeQueryStreamRequest = 172,
  NodeQueryStreamItem = 173,
  NodeQueryStreamEnd = 174,
  TaskRequest = 190,
  TaskResponse = 191,
  WorkspaceQueryStreamRequest = 192,
  WorkspaceQueryStreamItem = 193,
  WorkspaceQueryStreamEnd = 194,
  TaskEvent = 195,
  DownloadRequest = 200,
  DownloadResponse = 201,
  CustodyRequest = 210,
  CustodyResponse = 211,
};

// A listed code gives its type; any other byte "unknown message type: {}" (in decimal).
[[nodiscard]] std::expected<MessageType, ProtocolError> message_type_from_u8(std::uint8_t code);

// The name of the type exactly as in the table ("TaskEvent"), as used in texts such as
// "expected BranchMgmtRequest, got {}".
[[nodiscard]] std::string_view message_type_name(MessageType type);

[[nodiscard]] constexpr std::uint8_t to_u8(MessageType type) {
  return static_cast<std::uint8_t>(type);
}

}  // namespace zinq::protocol
