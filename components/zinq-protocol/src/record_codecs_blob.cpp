// The blob and download records: their codecs compiled once, here.

#include "zinq/protocol/records/blob.hpp"
#include "zinq/protocol/records/download.hpp"

namespace zinq::protocol {

ZINQ_PROTOCOL_INSTANTIATE_CODEC(BlobOperation);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(BlobRequest);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(BlobResult);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(BlobResponse);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(DownloadScope);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(DownloadRequest);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(DownloadResponse);

std::string download_scope_text(const DownloadScope& scope) { return diagnostic_text(scope); }

// The enumerator's number is the index into the wire names, so the enumerators must count up from
// 0 in the order of that table. There is no range check: format must be a declared value.
std::string rdf_format_text(RdfFormat format) {
  return std::string(wire_variants(format).wire[static_cast<std::size_t>(format)]);
}

}  // namespace zinq::protocol
