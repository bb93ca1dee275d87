// The six branch-replication records from arbitrary bytes: the first byte picks the record
// (BranchUpdate, BranchAck, BlockPush, BranchPullRequest, BranchPullResponse, BlockEntry), the
// rest is its CBOR payload. A record that reads writes bytes that read back to the same record.

#include <cstdlib>
#include <span>

#include "zinq/protocol/records/replication.hpp"

namespace {

template <class T, class Decode>
void round_trip(std::span<const std::uint8_t> payload, Decode decode) {
  auto read = decode(payload);
  if (!read) {
    (void)read.error().to_string();
    return;
  }
  const auto written = zinq::protocol::encode(*read);
  auto again = decode(written);
  if (!again || !(*again == *read)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = zinq::protocol;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      round_trip<p::BranchUpdate>(payload, p::decode_branch_update);
      break;
    case 1:
      round_trip<p::BranchAck>(payload, p::decode_branch_ack);
      break;
    case 2:
      round_trip<p::BlockPush>(payload, p::decode_block_push);
      break;
    case 3:
      round_trip<p::BranchPullRequest>(payload, p::decode_branch_pull_request);
      break;
    case 4:
      round_trip<p::BranchPullResponse>(payload, p::decode_branch_pull_response);
      break;
    default:
      round_trip<p::BlockEntry>(payload, [](std::span<const std::uint8_t> bytes) {
        return p::decode<p::BlockEntry>(bytes);
      });
      break;
  }
  return 0;
}
