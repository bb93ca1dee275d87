#include "zinq/bench/chunked_channel_writer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "zinq/runtime/blocking.hpp"
#include "zinq/runtime/channel.hpp"

namespace zinq::bench {

ChunkedChannelWriter::ChunkedChannelWriter(runtime::Sender<Chunk> sender)
    : ChunkedChannelWriter(std::move(sender), runtime::default_blocking_pool()) {}

ChunkedChannelWriter::ChunkedChannelWriter(runtime::Sender<Chunk> sender,
                                           runtime::BlockingPool& pool)
    : sender_(std::make_unique<runtime::Sender<Chunk>>(std::move(sender))), pool_(&pool) {
  buffer_.reserve(kChunkBytes);
}

ChunkedChannelWriter::~ChunkedChannelWriter() = default;
ChunkedChannelWriter::ChunkedChannelWriter(ChunkedChannelWriter&&) noexcept = default;

std::expected<void, test_data::WriteError> ChunkedChannelWriter::write(std::string_view bytes) {
  buffer_.append(bytes);
  total_ += bytes.size();
  if (buffer_.size() >= kChunkBytes) return flush();
  return {};
}

std::expected<void, test_data::WriteError> ChunkedChannelWriter::flush() {
  if (buffer_.empty()) return {};
  if (!pool_->executor().running_in_this_thread()) {
    std::fputs("ChunkedChannelWriter::flush called outside the blocking pool\n", stderr);
    std::abort();
  }
  // The buffer itself becomes the chunk. A failed send keeps nothing of it, so the bytes come
  // back to the buffer (copying them instead would copy the whole, growing buffer again at
  // every later write once the receiver is gone).
  auto chunk = std::make_shared<std::string>(std::move(buffer_));
  buffer_.clear();
  if (!sender_->blocking_send(chunk)) {
    buffer_ = std::move(*chunk);
    return std::unexpected(test_data::WriteError{EPIPE, "receiver dropped"});
  }
  buffer_.reserve(kChunkBytes);
  return {};
}

}  // namespace zinq::bench
