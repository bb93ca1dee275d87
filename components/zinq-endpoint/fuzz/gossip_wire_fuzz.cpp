// The gossip stream reader on arbitrary bytes, fed in uneven pieces: it never crashes, never
// buffers more than it was fed, gives the same frames however the bytes are cut, and every
// frame it gives is written back to the very bytes it was read from.

#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "zinq/endpoint/gossip_wire.hpp"

namespace {

using zinq::endpoint::GossipFrame;
using zinq::endpoint::GossipWireReader;

struct Outcome {
  std::vector<std::vector<std::uint8_t>> frames;  // re-encoded
  bool failed = false;
};

Outcome read_all(std::span<const std::uint8_t> data, std::size_t piece) {
  namespace ep = zinq::endpoint;
  GossipWireReader reader;
  Outcome out;
  std::size_t fed = 0;
  while (!out.failed) {
    for (;;) {
      auto frame = reader.next();
      if (!frame) {
        out.failed = true;
        break;
      }
      if (!*frame) break;
      if (auto* hello = std::get_if<ep::gossip_frame::Hello>(&**frame)) {
        out.frames.push_back(ep::encode_gossip_hello(hello->topic));
      } else {
        auto& message = std::get<ep::gossip_frame::Message>(**frame);
        if (message.content.empty() || message.content.size() > ep::kGossipMaxMessage) {
          std::abort();
        }
        out.frames.push_back(ep::encode_gossip_message(message.content));
      }
    }
    if (fed == data.size()) break;
    const std::size_t n = std::min(piece, data.size() - fed);
    reader.feed(data.subspan(fed, n));
    fed += n;
    if (reader.buffered() > fed) std::abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  const auto whole = read_all(bytes, size == 0 ? 1 : size);
  const auto bytewise = read_all(bytes, 1);
  if (whole.frames != bytewise.frames) std::abort();
  // The frames given are the input's prefix, byte for byte.
  std::size_t at = 0;
  for (const auto& frame : whole.frames) {
    if (at + frame.size() > size || !std::equal(frame.begin(), frame.end(), data + at)) {
      std::abort();
    }
    at += frame.size();
  }
  return 0;
}
