#pragma once
// An in-memory bidirectional stream: two ends, each with a send half and a receive half,
// wired to each other. For tests of frame exchanges and of services, without sockets.
//
// Thread-safe: the two ends may be used from two threads. A read blocks its thread until the
// bytes arrive or the peer finishes, so single-threaded tests write first and read after.

#include <cstddef>
#include <memory>
#include <utility>

#include "zinq/protocol/byte_stream.hpp"

namespace zinq::protocol {

struct MemoryStreamOptions {
  // Most bytes one write_some takes (0: no limit). Small values exercise partial writes.
  std::size_t max_write_chunk = 0;
};

namespace detail {
struct MemoryPipe;
}

class MemoryStreamEnd final : public SendStream, public RecvStream {
 public:
  MemoryStreamEnd(std::shared_ptr<detail::MemoryPipe> out, std::shared_ptr<detail::MemoryPipe> in,
                  MemoryStreamOptions options);
  ~MemoryStreamEnd() override;
  MemoryStreamEnd(MemoryStreamEnd&&) noexcept;
  MemoryStreamEnd& operator=(MemoryStreamEnd&&) noexcept;

  [[nodiscard]] std::expected<std::size_t, StreamError> write_some(
      std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] std::expected<void, StreamError> finish() override;
  [[nodiscard]] std::expected<void, StreamError> read_exact(std::span<std::uint8_t> out) override;
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, StreamError> read_to_end(
      std::size_t limit) override;

  // Breaks both directions with `text` (e.g. "connection lost"): pending and later calls on
  // either end fail with it.
  void fail(std::string text);
  // Bytes written by the peer and not yet read.
  [[nodiscard]] std::size_t pending() const;

 private:
  std::shared_ptr<detail::MemoryPipe> out_;
  std::shared_ptr<detail::MemoryPipe> in_;
  MemoryStreamOptions options_;
};

// Two connected ends: what one sends, the other receives.
[[nodiscard]] std::pair<MemoryStreamEnd, MemoryStreamEnd> make_memory_stream(
    MemoryStreamOptions options = {});

}  // namespace zinq::protocol
