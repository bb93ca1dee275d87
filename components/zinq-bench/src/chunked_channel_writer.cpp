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
  // The chunk is a copy, so the buffer keeps its capacity and, when the send fails, its bytes.
  auto sent = sender_->blocking_send(std::make_shared<const std::string>(buffer_));
  if (!sent) return std::unexpected(test_data::WriteError{EPIPE, "receiver dropped"});
  buffer_.clear();
  return {};
}

}  // namespace zinq::bench
