// An in-memory byte pipe between a task that serialises a body and the service that sends it:
// at most kBytePipeCapacity bytes wait unread, a write waits while the pipe is full, and the
// reader sees the end of the body when the writer is dropped. A writer that fails part-way ends
// the pipe with an error instead, which the reader gets in place of the end, so that a cut
// body never reads as complete. A write after the reader is gone fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include <zinq/network/service_executors.hpp>
#include <zinq/runtime/channel.hpp>

namespace zinq::host::stream {

inline constexpr std::size_t kBytePipeCapacity = 65'536;
// The pipe holds its bytes in pieces of at most this size.
inline constexpr std::size_t kBytePipePiece = 16'384;

using PipePiece = std::expected<std::string, std::string>;

class BytePipeWriter {
 public:
  explicit BytePipeWriter(runtime::Sender<PipePiece> sender) : sender_(std::move(sender)) {}

  // All of `text`, or the display of the failure once the reader is gone.
  [[nodiscard]] asio::awaitable<std::expected<void, std::string>> write(std::string_view text);
  // Ends the body with `reason`: the reader's next read after the bytes written fails with it.
  [[nodiscard]] asio::awaitable<void> fail(std::string reason);

 private:
  runtime::Sender<PipePiece> sender_;
};

class BytePipeReader final : public network::DownloadBody {
 public:
  explicit BytePipeReader(runtime::Receiver<PipePiece> receiver) : receiver_(std::move(receiver)) {}

  [[nodiscard]] asio::awaitable<std::expected<std::size_t, std::string>> read_some(
      std::span<std::uint8_t> out) override;

 private:
  runtime::Receiver<PipePiece> receiver_;
  std::string piece_;
  std::size_t at_ = 0;
  std::optional<std::string> failure_;  // met after bytes that were read first
};

struct BytePipe {
  std::shared_ptr<BytePipeWriter> writer;
  std::unique_ptr<BytePipeReader> reader;
};

[[nodiscard]] BytePipe make_byte_pipe();

}  // namespace zinq::host::stream
