/*
 * Writes and reads the one frame exchanged per connection: a length, then the encoded profile. The
 * writer logs its failures and returns nothing, while the reader turns a timeout, a failed read,
 * an oversized length or a decoding failure into an error value for the prober. The reader checks
 * the length before it makes room for the payload.
 */
#include "profile_frame.hpp"

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "zinq/runtime/time.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::discovery_socket {

namespace {

constexpr std::string_view kTarget = "zinq_discovery_socket";
// The payload is read in steps of this size, so a length that is announced but never sent
// costs no memory.
constexpr std::size_t kReadChunk = 64 * 1024;

// Fills the whole buffer or returns an error; a peer that closes early gives an end-of-file error,
// not a short read.
asio::awaitable<std::error_code> read_exact(LocalSocket& socket, asio::mutable_buffer buffer) {
  std::error_code ec;
  co_await asio::async_read(socket, buffer, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Reads `length` bytes, growing `out` as they arrive.
asio::awaitable<std::error_code> read_payload(LocalSocket& socket, std::uint32_t length,
                                              std::vector<std::uint8_t>& out) {
  // `out` must start empty. For 150000 bytes the steps are 65536, 65536 and 18928; a length of 0
  // returns at once.
  while (out.size() < length) {
    const std::size_t step = std::min<std::size_t>(kReadChunk, length - out.size());
    const std::size_t at = out.size();
    out.resize(at + step);
    if (auto ec = co_await read_exact(socket, asio::buffer(out.data() + at, step))) co_return ec;
  }
  co_return std::error_code{};
}

ProfileFrameError read_failure(const std::error_code& ec) {
  return ProfileFrameError{ProfileFrameError::Kind::Read, ec.message(), 0};
}

}  // namespace

asio::awaitable<void> write_profile_frame(LocalSocket& socket,
                                          const protocol::NodeProfile& profile) {
  const std::vector<std::uint8_t> payload = protocol::encode_node_profile(profile);
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Most significant byte first: 300 bytes are announced as 0, 0, 1, 44.
  const std::array<std::uint8_t, 4> length = {
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(length),
                             asio::redirect_error(asio::use_awaitable, ec));
  // Without its length the payload would be unreadable, so it is not sent.
  if (ec) {
    ZINQ_DEBUG(kTarget, "failed to write profile length", debug("error", ec.message()));
    co_return;
  }
  co_await asio::async_write(socket, asio::buffer(payload),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) ZINQ_DEBUG(kTarget, "failed to write profile data", debug("error", ec.message()));
}

asio::awaitable<std::expected<protocol::NodeProfile, ProfileFrameError>> read_profile_frame(
    LocalSocket& socket, std::chrono::milliseconds limit) {
  std::array<std::uint8_t, 4> head{};
  auto got_head = co_await runtime::timeout(limit, read_exact(socket, asio::buffer(head)));
  // An empty result is the timeout; otherwise the value inside is the read's own error code, which
  // is zero on success.
  if (!got_head) co_return std::unexpected(ProfileFrameError{ProfileFrameError::Kind::Timeout, {}, 0});
  if (*got_head) co_return std::unexpected(read_failure(*got_head));

  // Widened before the shift, because a first byte of 128 or more would not fit a signed int once
  // moved up by 24 bits.
  const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                               (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  // A length of exactly 1048576 still passes.
  if (length > MAX_PROFILE_FRAME_LEN) {
    co_return std::unexpected(ProfileFrameError{ProfileFrameError::Kind::TooLarge, {}, length});
  }
  std::vector<std::uint8_t> payload;
  // A fresh time limit covers the whole payload, not each step of it.
  auto got_payload = co_await runtime::timeout(limit, read_payload(socket, length, payload));
  if (!got_payload) co_return std::unexpected(ProfileFrameError{ProfileFrameError::Kind::Timeout, {}, 0});
  if (*got_payload) co_return std::unexpected(read_failure(*got_payload));

  // A zero length gets this far too, and the decoder is given an empty payload.
  auto profile = protocol::decode_node_profile(payload);
  if (!profile) {
    co_return std::unexpected(
        ProfileFrameError{ProfileFrameError::Kind::Decode, profile.error().to_string(), 0});
  }
  co_return std::move(*profile);
}

}  // namespace zinq::discovery_socket
