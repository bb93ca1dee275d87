#pragma once
// The one frame that crosses a discovery socket, server to client: a 4-byte big-endian length
// and that many bytes of node-profile CBOR. No type byte, no trailer.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include <chrono>
#include <expected>

#include "zinq/discovery_socket/discovery_socket.hpp"

namespace zinq::discovery_socket {

using LocalSocket = asio::local::stream_protocol::socket;

// Encodes the profile and writes the length, then the bytes. Failures are logged at debug
// level ("failed to write profile length", "failed to write profile data") and end the write.
[[nodiscard]] asio::awaitable<void> write_profile_frame(LocalSocket& socket,
                                                        const protocol::NodeProfile& profile);

// Reads the 4 length bytes within `limit`, refuses a length above MAX_PROFILE_FRAME_LEN without
// reading further, reads the payload within a fresh `limit` (its buffer grows with the bytes
// that arrive, never ahead of them) and decodes one profile (bytes after it are ignored).
[[nodiscard]] asio::awaitable<std::expected<protocol::NodeProfile, ProfileFrameError>>
read_profile_frame(LocalSocket& socket, std::chrono::milliseconds limit);

}  // namespace zinq::discovery_socket
