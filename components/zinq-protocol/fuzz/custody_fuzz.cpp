// Custody requests and answers from arbitrary bytes, whole frames too.

#include "record_round_trip.hpp"
#include "zinq/protocol/memory_stream.hpp"
#include "zinq/protocol/records/custody.hpp"

// Tries each input as a bare request and a bare response, then sends a request that decodes
// through its framed form as well.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::protocol;
  std::span<const std::uint8_t> input(data, size);
  fuzz::round_trip<CustodyRequest>(input);
  fuzz::round_trip<CustodyResponse>(input);
  if (auto request = decode_custody_request(input)) {
    auto frame = encode_custody_request_frame(*request);
    if (!frame) std::abort();
    // Skips the frame header and the one byte after it, since the decoder takes the bare record.
    auto again = decode_custody_request(std::span(*frame).subspan(FRAME_HEADER_BYTES + 1));
    if (!again || !(*again == *request)) std::abort();
    (void)custody_operation_name(request->operation);
  }
  return 0;
}
