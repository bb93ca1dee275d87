#include "executor/stream/byte_pipe.hpp"

#include <algorithm>

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation here and warns;
// Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::host::stream {

asio::awaitable<std::expected<void, std::string>> BytePipeWriter::write(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = std::min(text.size(), kBytePipePiece);
    PipePiece piece(std::string(text.substr(0, n)));
    auto sending = sender_.send(std::move(piece));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(sent.error().to_string());
    text.remove_prefix(n);
  }
  co_return std::expected<void, std::string>();
}

asio::awaitable<void> BytePipeWriter::fail(std::string reason) {
  PipePiece piece{std::unexpect, std::move(reason)};
  auto sending = sender_.send(std::move(piece));
  auto sent = co_await std::move(sending);
  (void)sent;  // a reader that is gone needs no reason
}

asio::awaitable<std::expected<std::size_t, std::string>> BytePipeReader::read_some(
    std::span<std::uint8_t> out) {
  if (out.empty()) co_return std::size_t{0};
  if (failure_) {
    std::string reason = std::move(*failure_);
    failure_.reset();
    co_return std::unexpected(std::move(reason));
  }
  while (at_ == piece_.size()) {
    auto receiving = receiver_.recv();
    std::optional<PipePiece> got = co_await std::move(receiving);
    if (!got) co_return std::size_t{0};
    if (!*got) {
      receiver_.close();
      co_return std::unexpected(std::move(got->error()));
    }
    piece_ = std::move(**got);
    at_ = 0;
  }
  // Pieces already waiting join this read, so that a large reader takes the whole pipe in one
  // call rather than one wake-up per piece. A failure met this way comes with the next read,
  // after the bytes before it.
  std::size_t n = 0;
  for (;;) {
    const std::size_t k = std::min(out.size() - n, piece_.size() - at_);
    std::copy_n(piece_.data() + at_, k, reinterpret_cast<char*>(out.data()) + n);
    at_ += k;
    n += k;
    if (n == out.size()) break;
    auto next = receiver_.try_recv();
    if (!next) break;  // nothing waiting, or the end: the next read waits or sees it
    if (!*next) {
      receiver_.close();
      failure_ = std::move(next->error());
      break;
    }
    piece_ = std::move(**next);
    at_ = 0;
  }
  co_return n;
}

// The reader holds one piece besides those the channel buffers.
BytePipe make_byte_pipe() {
  auto [sender, receiver] =
      runtime::make_channel<PipePiece>(kBytePipeCapacity / kBytePipePiece - 1);
  return BytePipe{std::make_shared<BytePipeWriter>(std::move(sender)),
                  std::make_unique<BytePipeReader>(std::move(receiver))};
}

}  // namespace zinq::host::stream
