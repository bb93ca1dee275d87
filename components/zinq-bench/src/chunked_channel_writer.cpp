#include "zinq/bench/chunked_channel_writer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "zinq/runtime/blocking.hpp"
#include "zinq/runtime/channel.hpp"

namespace zinq::bench {
namespace {

// Room past the threshold for the write that crosses it: a line of the generators is far
// shorter, so the buffer that becomes the chunk is not reallocated (and its 64 KiB copied) at
// every hand-off. A longer write still grows it.
constexpr std::size_t kCrossingWriteRoom = 8 * 1024;
constexpr std::size_t kBufferReserve = kChunkBytes + kCrossingWriteRoom;

// The hand-offs of `write` wake a receiver that waits on an empty channel once this many chunks
// wait, so that it takes them in one run: a wake-up per chunk (and the switch of threads that
// came with it) cost the generator about a third of its speed. Half the bound: the generator
// keeps writing while the receiver drains.
constexpr std::size_t kWakeReceiverAt = kChunkChannelCapacity / 2;

// Buffers waiting for reuse: those of the chunks in a full channel and the one the receiver just
// dropped, so a receiver that keeps up never makes the writer allocate. Past that they are freed,
// and so is a buffer that a long write grew far beyond the usual size.
constexpr std::size_t kKeptBuffers = kChunkChannelCapacity + 2;
constexpr std::size_t kLargestKeptBuffer = 2 * kBufferReserve;

}  // namespace

// The buffers of dropped chunks, taken by the writer's thread and given back by whichever thread
// drops a chunk last; it lives until the writer and every chunk are gone.
class ChunkBufferPool {
 public:
  // An empty buffer with room for a chunk.
  std::unique_ptr<std::string> take() {
    {
      std::lock_guard lock(mu_);
      if (!kept_.empty()) {
        auto buffer = std::move(kept_.back());
        kept_.pop_back();
        return buffer;
      }
    }
    auto buffer = std::make_unique<std::string>();
    buffer->reserve(kBufferReserve);
    return buffer;
  }

  void give_back(std::unique_ptr<std::string> buffer) {
    if (buffer->capacity() < kChunkBytes || buffer->capacity() > kLargestKeptBuffer) return;
    buffer->clear();
    std::lock_guard lock(mu_);
    if (kept_.size() < kKeptBuffers) kept_.push_back(std::move(buffer));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<std::string>> kept_;  // guarded by mu_
};

runtime::BlockingPool& generation_pool() {
  static auto* pool = new runtime::BlockingPool(1);  // its thread may run until the process ends
  return *pool;
}

ChunkedChannelWriter::ChunkedChannelWriter(runtime::Sender<Chunk> sender)
    : ChunkedChannelWriter(std::move(sender), runtime::default_blocking_pool()) {}

ChunkedChannelWriter::ChunkedChannelWriter(runtime::Sender<Chunk> sender,
                                           runtime::BlockingPool& pool)
    : sender_(std::make_unique<runtime::Sender<Chunk>>(std::move(sender))),
      pool_(&pool),
      buffers_(std::make_shared<ChunkBufferPool>()) {
  buffer_.reserve(kBufferReserve);
}

ChunkedChannelWriter::~ChunkedChannelWriter() {
  // A receiver still waiting for chunks that the writer's hand-offs left unannounced.
  if (sender_ && unannounced_) sender_->wake_receiver();
}

ChunkedChannelWriter::ChunkedChannelWriter(ChunkedChannelWriter&&) noexcept = default;

std::expected<void, test_data::WriteError> ChunkedChannelWriter::write(std::string_view bytes) {
  buffer_.append(bytes);
  total_ += bytes.size();
  if (buffer_.size() >= kChunkBytes) return hand_on(kWakeReceiverAt);
  return {};
}

std::expected<void, test_data::WriteError> ChunkedChannelWriter::flush() {
  return hand_on(1);
}

std::expected<void, test_data::WriteError> ChunkedChannelWriter::hand_on(std::size_t wake_at) {
  if (buffer_.empty()) {
    if (wake_at == 1 && std::exchange(unannounced_, false)) sender_->wake_receiver();
    return {};
  }
  if (!pool_->executor().running_in_this_thread()) {
    std::fputs("ChunkedChannelWriter::flush called outside the blocking pool\n", stderr);
    std::abort();
  }
  // The buffer itself becomes the chunk, and a kept one (or a new one) the buffer. A failed
  // send keeps nothing of it, so the bytes come back to the buffer (copying them instead would
  // copy the whole, growing buffer again at every later write once the receiver is gone).
  auto next = buffers_->take();
  next->swap(buffer_);
  std::shared_ptr<std::string> chunk(next.release(), [buffers = buffers_](std::string* bytes) {
    buffers->give_back(std::unique_ptr<std::string>(bytes));
  });
  if (!sender_->blocking_send(chunk, wake_at)) {
    buffer_.swap(*chunk);
    return std::unexpected(test_data::WriteError{EPIPE, "receiver dropped"});
  }
  // An ordinary send has woken the receiver for every chunk before it too.
  unannounced_ = wake_at > 1;
  return {};
}

}  // namespace zinq::bench
