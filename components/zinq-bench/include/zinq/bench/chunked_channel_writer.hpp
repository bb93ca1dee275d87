// ChunkedChannelWriter: the byte writer that a generator on a blocking-pool thread writes into
// while an asynchronous task takes the bytes from a bounded channel and sends them on.
//
// Written bytes collect in a buffer of 65,536 bytes; once it holds more than 65,535 bytes the
// writer hands them on as one chunk (an immutable text shared without copying), so every chunk
// holds at least 64 KiB, more when one write crosses the threshold, and only the chunk of the
// last flush may be smaller. A full channel holds the writer in `flush` until the receiver has
// taken a chunk: generation is paced by the consumer, and memory stays bounded by the channel's
// capacity (kChunkChannelCapacity chunks for the benchmark).
//
// The hand-offs of `write` let a receiver that waits on an empty channel sleep until 8 chunks
// wait (it then takes them in one run); `flush` and the writer's end wake it for whatever is
// waiting, so after `flush` every byte taken is within the receiver's reach.
//
// A chunk's buffer goes back to the writer when the last holder of the chunk drops it, and a
// later chunk is written into it (a few of them, about the channel's capacity, are kept): the
// generator then writes into memory that is already mapped and warm instead of a fresh 64 KiB
// allocation that another thread frees. A chunk's bytes never change while anyone holds it.
//
// Once the receiver is gone every flush that has bytes to hand on fails with the error "receiver
// dropped" (code EPIPE) and keeps its bytes; `total` still counts every byte that `write` took.
//
// One producer thread owns the writer. `flush` blocks its thread, so it may only run on a thread
// of the blocking pool; called anywhere else it stops the process (a blocked runtime worker
// would stall every task on it). The channel is the only thing shared with the asynchronous side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <zinq/test_data/byte_writer.hpp>

namespace zinq::runtime {
template <class T>
class Sender;
class BlockingPool;
}  // namespace zinq::runtime

namespace zinq::bench {

class ChunkBufferPool;

// A run of the stream handed on at once; immutable, shared without copying.
using Chunk = std::shared_ptr<const std::string>;

inline constexpr std::size_t kChunkChannelCapacity = 16;
inline constexpr std::size_t kChunkBytes = 65'536;

// The blocking pool that the benchmark's generation tasks run on: one thread, made at first
// use and kept for the life of the process. Each run's generator then lands on the thread that
// generated last, its caches warm, instead of on whichever of the default pool's many threads
// is free; the default pool's file work never waits behind a generator held by a full channel.
// One load runs at a time, so a second generation waits only for the first to end.
[[nodiscard]] runtime::BlockingPool& generation_pool();

class ChunkedChannelWriter final : public test_data::ByteWriter {
 public:
  // Flushes must run on the process's default blocking pool.
  explicit ChunkedChannelWriter(runtime::Sender<Chunk> sender);
  // Flushes must run on `pool`, which outlives the writer.
  ChunkedChannelWriter(runtime::Sender<Chunk> sender, runtime::BlockingPool& pool);
  ~ChunkedChannelWriter() override;
  ChunkedChannelWriter(ChunkedChannelWriter&&) noexcept;
  ChunkedChannelWriter& operator=(ChunkedChannelWriter&&) = delete;
  ChunkedChannelWriter(const ChunkedChannelWriter&) = delete;
  ChunkedChannelWriter& operator=(const ChunkedChannelWriter&) = delete;

  // Takes all of `bytes`; flushes when the buffer then holds more than 65,535 bytes and returns
  // that flush's error.
  [[nodiscard]] std::expected<void, test_data::WriteError> write(std::string_view bytes) override;
  // Hands the buffered bytes on as one chunk (nothing when the buffer is empty), waiting while
  // the channel is full.
  [[nodiscard]] std::expected<void, test_data::WriteError> flush();

  // Bytes taken by `write` since creation.
  [[nodiscard]] std::uint64_t total() const noexcept { return total_; }
  // Bytes taken but not yet handed on.
  [[nodiscard]] std::size_t buffered() const noexcept { return buffer_.size(); }

 private:
  std::unique_ptr<runtime::Sender<Chunk>> sender_;
  runtime::BlockingPool* pool_;
  std::shared_ptr<ChunkBufferPool> buffers_;  // shared with the deleters of chunks handed on
  std::string buffer_;
  std::uint64_t total_ = 0;
  bool unannounced_ = false;  // chunks handed on with a deferred wake-up since the last flush

  [[nodiscard]] std::expected<void, test_data::WriteError> hand_on(std::size_t wake_at);
};

}  // namespace zinq::bench
