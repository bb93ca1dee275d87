/*
 * Translates between one-byte message codes and their names through a 256-slot array that the
 * compiler fills from a list of pairs. Both lookups index that same array, so decoding a byte and
 * naming a type cannot disagree about which codes exist. Nothing is written at run time, so
 * concurrent callers need no lock.
 */
#include "zinq/protocol/message_type.hpp"

#include <array>
#include <string>

namespace zinq::protocol {

namespace {

struct Entry {
  MessageType type;
  std::string_view name;
};

// The one list to extend when a message type is added. A type without a row here is refused by
// `message_type_from_u8` and gets an empty name. Row order has no effect, because the rows are
// spread out by code below.
constexpr Entry kTable[] = {
    {MessageType::BranchRequest, "BranchRequest"},
    {MessageType::BranchResponse, "BranchResponse"},
    {MessageType::BranchUpdate, "BranchUpdate"},
    {MessageType::BranchAck, "BranchAck"},
    {MessageType::BlockPush, "BlockPush"},
    {MessageType::BranchPullRequest, "BranchPullRequest"},
    {MessageType::BranchPullResponse, "BranchPullResponse"},
    {MessageType::StatementRequest, "StatementRequest"},
    {MessageType::StatementResultBatch, "StatementResultBatch"},
    {MessageType::StatementError, "StatementError"},
    {MessageType::DelegatedSubPlan, "DelegatedSubPlan"},
    {MessageType::SubPlanResultBlock, "SubPlanResultBlock"},
    {MessageType::NodeProfile, "NodeProfile"},
    {MessageType::GraphStoreRequest, "GraphStoreRequest"},
    {MessageType::GraphStoreResponse, "GraphStoreResponse"},
    {MessageType::StatusRequest, "StatusRequest"},
    {MessageType::Heartbeat, "Heartbeat"},
    {MessageType::LogsRequest, "LogsRequest"},
    {MessageType::LogEventBatch, "LogEventBatch"},
    {MessageType::AdminRequest, "AdminRequest"},
    {MessageType::AdminResponse, "AdminResponse"},
    {MessageType::SessionInitRequest, "SessionInitRequest"},
    {MessageType::SessionChallenge, "SessionChallenge"},
    {MessageType::SessionChallengeResponse, "SessionChallengeResponse"},
    {MessageType::SessionInitResponse, "SessionInitResponse"},
    {MessageType::WorkspaceRequest, "WorkspaceRequest"},
    {MessageType::WorkspaceResponse, "WorkspaceResponse"},
    {MessageType::BranchMgmtRequest, "BranchMgmtRequest"},
    {MessageType::BranchMgmtResponse, "BranchMgmtResponse"},
    {MessageType::MergeProgress, "MergeProgress"},
    {MessageType::BlobRequest, "BlobRequest"},
    {MessageType::BlobResponse, "BlobResponse"},
    {MessageType::TransactionRequest, "TransactionRequest"},
    {MessageType::TransactionResponse, "TransactionResponse"},
    {MessageType::FormattedResultChunk, "FormattedResultChunk"},
    {MessageType::WalletRequest, "WalletRequest"},
    {MessageType::WalletResponse, "WalletResponse"},
    {MessageType::NodeQueryStreamRequest, "NodeQueryStreamRequest"},
    {MessageType::NodeQueryStreamItem, "NodeQueryStreamItem"},
    {MessageType::NodeQueryStreamEnd, "NodeQueryStreamEnd"},
    {MessageType::TaskRequest, "TaskRequest"},
    {MessageType::TaskResponse, "TaskResponse"},
    {MessageType::WorkspaceQueryStreamRequest, "WorkspaceQueryStreamRequest"},
    {MessageType::WorkspaceQueryStreamItem, "WorkspaceQueryStreamItem"},
    {MessageType::WorkspaceQueryStreamEnd, "WorkspaceQueryStreamEnd"},
    {MessageType::TaskEvent, "TaskEvent"},
    {MessageType::DownloadRequest, "DownloadRequest"},
    {MessageType::DownloadResponse, "DownloadResponse"},
    {MessageType::CustodyRequest, "CustodyRequest"},
    {MessageType::CustodyResponse, "CustodyResponse"},
};

// Name by code; an empty name marks an invalid byte.
constexpr auto kNames = [] {
  // The braces start all slots as empty views, which is what marks codes without a row. With 256
  // slots a `std::uint8_t` index is always in range, so the lookups need no bounds check.
  std::array<std::string_view, 256> names{};
  for (const auto& e : kTable) names[static_cast<std::uint8_t>(e.type)] = e.name;
  return names;
}();

}  // namespace

std::expected<MessageType, ProtocolError> message_type_from_u8(std::uint8_t code) {
  // This test has to come before the cast, which would turn any byte into a `MessageType` without
  // complaint. In the message the code is promoted to an integer, so byte 200 would be printed as
  // the digits 200 and not as a character.
  if (kNames[code].empty()) {
    return std::unexpected(ProtocolError{"unknown message type: " + std::to_string(code)});
  }
  return static_cast<MessageType>(code);
}

// Gives an empty view for a value that has no row. The views refer to string literals, so a caller
// may keep the result for as long as the program runs.
std::string_view message_type_name(MessageType type) {
  return kNames[static_cast<std::uint8_t>(type)];
}

}  // namespace zinq::protocol
