// Feeds arbitrary bytes, cut into pieces of varying size, to the typed and raw frame
// decoders. A decoder either completes frames whose lengths add up to the bytes it took,
// or stops with a ProtocolError; it never allocates beyond the frame limit, and a reader
// that fills what the decoder offers is never offered more than the bytes it already gave
// (or a first piece). The seeds hold frames longer than that first piece.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zinq/protocol/frame.hpp"

namespace {

using namespace zinq::protocol;

void run(std::span<const std::uint8_t> input, FrameKind kind, std::size_t step) {
  FrameDecoder decoder(kind);
  std::size_t consumed = 0;
  std::size_t framed = 0;
  while (consumed < input.size()) {
    auto piece = input.subspan(consumed, std::min(step, input.size() - consumed));
    auto taken = decoder.feed(piece);
    if (!taken) return;  // unknown type, bad length: the caller decides
    if (*taken == 0 && !decoder.complete()) std::abort();
    consumed += *taken;
    if (decoder.complete()) {
      std::size_t payload = kind == FrameKind::Typed ? decoder.take_typed().payload.size() + 1
                                                     : decoder.take_raw().size();
      if (payload > MAX_FRAME_SIZE) std::abort();
      framed += FRAME_HEADER_BYTES + payload;
      if (framed != consumed) std::abort();
    }
  }
}

// Drives the decoder the way a stream reader does: fill each offered buffer, then `filled`.
void pull(std::span<const std::uint8_t> input, FrameKind kind) {
  FrameDecoder decoder(kind);
  std::size_t consumed = 0;
  while (true) {
    auto buffer = decoder.next_buffer();
    if (buffer.size() > std::max(FRAME_FIRST_CHUNK, consumed)) std::abort();
    if (buffer.size() > input.size() - consumed) return;  // the stream would end here
    std::copy_n(input.data() + consumed, buffer.size(), buffer.data());
    consumed += buffer.size();
    auto done = decoder.filled();
    if (!done) return;
    if (*done) {
      if (kind == FrameKind::Typed) {
        (void)decoder.take_typed();
      } else {
        (void)decoder.take_raw();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  std::size_t step = size == 0 ? 1 : data[0] % 7 + 1;
  run(input, FrameKind::Typed, step);
  run(input, FrameKind::Typed, size + 1);
  run(input, FrameKind::Raw, step);
  pull(input, FrameKind::Typed);
  pull(input, FrameKind::Raw);
  return 0;
}
