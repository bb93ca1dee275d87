// Block push, block entry and pull response records from arbitrary bytes.

#include "record_round_trip.hpp"
#include "zinq/protocol/records/replication.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::protocol;
  std::span<const std::uint8_t> input(data, size);
  fuzz::round_trip<BlockPush>(input);
  fuzz::round_trip<BlockEntry>(input);
  fuzz::round_trip<BranchPullResponse>(input);
  if (auto push = decode_block_push(input)) {
    for (const auto& block : push->blocks) (void)block_entry_cid_matches(block);
  }
  return 0;
}
