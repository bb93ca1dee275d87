// Feeds arbitrary bytes to every answer decoder of the client's service calls, as the payload
// of a frame: a decoder either fails or gives a record whose written form reads again. A
// result batch read in place is the batch the record decoder gives, or the same refusal.

#include <zinq/client_quic/row_batch.hpp>

#include <zinq/protocol/records/branch_mgmt.hpp>
#include <zinq/protocol/records/custody.hpp>
#include <zinq/protocol/records/logs.hpp>
#include <zinq/protocol/records/query_stream.hpp>
#include <zinq/protocol/records/results.hpp>
#include <zinq/protocol/records/task.hpp>
#include <zinq/protocol/records/workspace.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

template <class T>
void round_trip(std::span<const std::uint8_t> payload) {
  auto value = zinq::protocol::decode<T>(payload);
  if (!value) return;
  auto again = zinq::protocol::decode<T>(zinq::protocol::encode(*value));
  check(again.has_value());
}

void same_batch(std::span<const std::uint8_t> payload) {
  zinq::client_quic::RowBatchView view;
  auto read = zinq::client_quic::read_row_batch(payload, view);
  auto decoded = zinq::protocol::decode<zinq::protocol::StatementResultBatch>(payload);
  check(read.has_value() == decoded.has_value());
  if (!decoded) {
    check(read.error() == decoded.error());
    return;
  }
  check(view.variables == decoded->variables && view.has_more == decoded->has_more &&
        zinq::client_quic::owned_rows(view) == decoded->rows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zinq::protocol;
  if (size == 0) return 0;
  // The first byte picks the decoder, as the frame's kind would.
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  switch (data[0] % 12) {
    case 0:
      round_trip<StatementResultBatch>(payload);
      same_batch(payload);
      break;
    case 1: round_trip<StatementError>(payload); break;
    case 2: round_trip<FormattedResultChunk>(payload); break;
    case 3: round_trip<GraphStoreResponse>(payload); break;
    case 4: round_trip<LogEventBatch>(payload); break;
    case 5: round_trip<WorkspaceResponse>(payload); break;
    case 6: round_trip<WorkspaceQueryStreamItem>(payload); break;
    case 7: round_trip<TaskResponse>(payload); break;
    case 8: round_trip<CustodyResponse>(payload); break;
    case 9: round_trip<WalletResponse>(payload); break;
    case 10: round_trip<BranchMgmtResponse>(payload); break;
    default: round_trip<TaskEvent>(payload); break;
  }
  return 0;
}
