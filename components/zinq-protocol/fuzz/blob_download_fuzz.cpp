// Blob and download requests from arbitrary bytes: decoded or refused, and what decodes
// re-encodes to an equal request.

#include "record_round_trip.hpp"
#include "zinq/protocol/records/blob.hpp"
#include "zinq/protocol/records/download.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::protocol;
  std::span<const std::uint8_t> input(data, size);
  fuzz::round_trip<BlobRequest>(input);
  fuzz::round_trip<DownloadRequest>(input);
  fuzz::round_trip<BlobResponse>(input);
  fuzz::round_trip<DownloadResponse>(input);
  return 0;
}
