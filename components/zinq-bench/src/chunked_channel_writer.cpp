#include "zinq/bench/chunked_channel_writer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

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

}  // namespace

ChunkedChannelWriter::ChunkedChannelWriter(runtime::Sender<Chunk> sender)
    : ChunkedChannelWriter(std::move(sender), runtime::default_blocking_pool()) {}

ChunkedChannelWriter::ChunkedChannelWriter(runtime::Sender<Chunk> sender,
                                           runtime::BlockingPool& pool)
    : sender_(std::make_unique<runtime::Sender<Chunk>>(std::move(sender))), pool_(&pool) {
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
  // The buffer itself becomes the chunk. A failed send keeps nothing of it, so the bytes come
  // back to the buffer (copying them instead would copy the whole, growing buffer again at
  // every later write once the receiver is gone).
  auto chunk = std::make_shared<std::string>(std::move(buffer_));
  buffer_.clear();
  if (!sender_->blocking_send(chunk, wake_at)) {
    buffer_ = std::move(*chunk);
    return std::unexpected(test_data::WriteError{EPIPE, "receiver dropped"});
  }
  // An ordinary send has woken the receiver for every chunk before it too.
  unannounced_ = wake_at > 1;
  buffer_.reserve(kBufferReserve);
  return {};
}

}  // namespace zinq::bench
