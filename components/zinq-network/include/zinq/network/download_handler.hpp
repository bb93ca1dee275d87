#pragma once
// DownloadHandler: the download service on "zinq/download/1". Each bidirectional stream
// carries one download: one DownloadRequest frame (type 200) in, one DownloadResponse frame
// (type 201) out, then the body's bytes with no framing, and the node finishes its side: the
// end of the stream ends the body. Every stream runs in a detached task of its own.
//
// One stream, in order:
//  - a first frame of another type is answered {false, "", "expected DownloadRequest, got
//    {type name}"};
//  - a payload that is no DownloadRequest gets no answer ("failed to decode DownloadRequest: {}");
//  - a request with a session token (an empty one too) whose session the store does not hold,
//    or holds expired, is answered {false, "", "invalid or expired session token"}; without a
//    token the executor is called without a caller (and decides what an anonymous caller may
//    download);
//  - INFO "download request" (`workspace`, `scope`, `format`);
//  - the executor's reply is answered; its body is copied through one 8 KiB buffer, each chunk
//    written whole before the next is read. A body that fails midway resets the stream with
//    DOWNLOAD_BODY_FAILED (the client sees a reset, never a cut body that looks complete).
// A stream that ends without finishing logs one ERROR "download stream error" with `error`.
//
// The handler is immutable and shared by every connection; its debug form is
// "DownloadHandler { .. }". Target: "zinq_network::handler::download".

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zinq/core/node_id.hpp"
#include "zinq/core/system_error.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/network/service_executors.hpp"
#include "zinq/network/session_store.hpp"

namespace zinq::network {

inline constexpr std::string_view DOWNLOAD_ALPN = "zinq/download/1";
inline constexpr std::string_view DOWNLOAD_HANDLER_TARGET = "zinq_network::handler::download";
// The application error code of a stream whose body failed midway.
inline constexpr std::uint64_t DOWNLOAD_BODY_FAILED = 1;
inline constexpr std::size_t DOWNLOAD_COPY_BUFFER = 8192;

class DownloadHandler final : public endpoint::ProtocolHandler {
 public:
  // `executor` must not be null.
  DownloadHandler(SessionStore sessions, std::shared_ptr<DownloadExecutor> executor);

  [[nodiscard]] asio::awaitable<void> accept(endpoint::Connection connection) override;

  [[nodiscard]] asio::awaitable<std::expected<void, core::SystemError>> handle_stream(
      core::NodeId peer, endpoint::BiStream stream) const;

  [[nodiscard]] std::string debug_text() const;

 private:
  SessionStore sessions_;
  std::shared_ptr<DownloadExecutor> executor_;
};

}  // namespace zinq::network
