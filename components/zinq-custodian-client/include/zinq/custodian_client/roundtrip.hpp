#pragma once
// One custody exchange over a QUIC connection to the custody service: open a bidirectional
// stream, write one CustodyRequest frame, finish the send half, read exactly one frame back,
// which must be a CustodyResponse. An `Error` answer is a failure ("zivurerav error [{code}]:
// {message}"); every other answer is the result, whichever operation it belongs to (the
// operation built on the exchange checks that).
//
// Every failure the exchange detects is `core::NetworkError::Protocol` with the step's text
// ("failed to open bidi stream to custodian: {}", "CBOR encode error: {}", "failed to write
// frame: {}", "failed to finish send stream: {}", the frame reader's texts, "expected
// CustodyResponse, got {}", "failed to decode CustodyResponse: {}"); it displays as
// "protocol error: {}".
//
// A round trip has a deadline (30 s unless told otherwise): a custodian that never answers
// must not hold a storage operation forever. When it passes, the stream is reset and the
// round trip fails with "custody request timed out after {} s". Nothing is retried; the
// connection itself is left as it is.
//
// Round trips are independent: any number may run at once over one connection, each on its
// own stream, from any thread of the runtime.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "zinq/core/error/network_error.hpp"
#include "zinq/endpoint/connection.hpp"
#include "zinq/protocol/records/custody.hpp"

namespace zinq::custodian_client {

inline constexpr std::chrono::milliseconds DEFAULT_ROUNDTRIP_TIMEOUT{30'000};

struct RoundTripOptions {
  // From opening the stream to the decoded answer.
  std::chrono::milliseconds timeout = DEFAULT_ROUNDTRIP_TIMEOUT;
};

using RoundTripResult = std::expected<protocol::CustodyResponse, core::NetworkError>;

[[nodiscard]] asio::awaitable<RoundTripResult> custody_request_roundtrip(
    endpoint::Connection connection, protocol::CustodyRequest request,
    RoundTripOptions options = {});

// Builds the whole request frame before the stream opens (an error is reported as it stands
// and no stream is opened). `custody_request_roundtrip` passes `encode_custody_request_frame`.
using RequestFrameBuilder =
    std::function<std::expected<std::vector<std::uint8_t>, protocol::ProtocolError>()>;

[[nodiscard]] asio::awaitable<RoundTripResult> custody_frame_roundtrip(
    endpoint::Connection connection, RequestFrameBuilder build, RoundTripOptions options = {});

// "custody request timed out after {} s", the seconds in decimal with the fraction only when
// there is one ("30", "0.25").
[[nodiscard]] std::string timed_out_text(std::chrono::milliseconds timeout);

}  // namespace zinq::custodian_client
