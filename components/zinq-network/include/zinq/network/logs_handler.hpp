#pragma once
// LogsHandler: the node's logs service on "zinq/logs/1". Each bidirectional stream carries one
// LogsRequest frame (type 70) and is answered with LogEventBatch frames (type 71): the history
// first, then, when the request follows, every new matching event in a batch of its own until
// the log broadcast closes or the client goes away, and last an empty final batch. The streams
// of one connection are served one after another, so a follow holds back later streams.
//
// Logs name callers, peers and queries, so only the node's operator reads them: the peer key is
// the node's own, or the request's session token names a live session of an Active Owner of
// the host workspace. Anyone else gets a StatementError {"UNAUTHORIZED", "node administration
// requires the node's operator identity"} and the stream is finished.
//
// History, from exactly one source:
//  - `tail` given: the newest `tail` ring events, then filtered (order kept);
//  - else with `since`, `level` or `target_filter`: the node's log files when it has a log
//    directory (read on the pool for blocking work; a read failure is an empty history), else
//    every ring event, filtered;
//  - else every ring event.
// The log files are read and checked whole first; when their events already come in time
// order (and no line is long), frames go out while the pool parses and encodes the next ones,
// else the whole history is ordered and encoded first.
// The history is cut into batches whose whole frame fits the 16 MiB frame limit exactly; only
// the last may be final, and in follow mode none is. The live subscription starts after the
// last history batch is written.
//
// Failures end the stream with no answer and log ERROR "logs stream error" {error}: an
// unreadable frame, "failed to decode LogsRequest: {}", "single log event exceeds maximum frame
// size" (nothing sent). A frame of another type gets a StatementError {"PROTOCOL_ERROR",
// "expected LogsRequest, got {type name}"}. While following: WARN "log broadcast receiver
// lagged — some events dropped" {skipped}; DEBUG "log broadcast channel closed"; DEBUG "client
// disconnected during log follow" {error}. Its debug form is "LogsHandler { .. }".
// Target: "zinq_network::handler::logs".

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/core/system_error.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/network/node_operator.hpp"
#include "zinq/protocol/records/logs.hpp"
#include "zinq/runtime/broadcast.hpp"
#include "zinq/telemetry/log_event.hpp"

namespace zinq::telemetry {
class LogRingBuffer;
}

namespace zinq::network {

inline constexpr std::string_view LOGS_ALPN = "zinq/logs/1";
inline constexpr std::string_view LOGS_HANDLER_TARGET = "zinq_network::handler::logs";
inline constexpr std::string_view kSingleLogEventTooLarge =
    "single log event exceeds maximum frame size";

struct LogsServiceConfig {
  std::shared_ptr<telemetry::LogRingBuffer> log_ring;  // required
  std::optional<std::filesystem::path> log_dir;
  std::string log_file_prefix = "node.log";
  // Where live events come from; empty: the ring's own broadcast.
  std::function<runtime::BroadcastReceiver<telemetry::LogEvent>()> subscribe;
};

// The wire form of a recorded event and back.
[[nodiscard]] protocol::LogEvent to_wire_log_event(const telemetry::LogEvent& event);
[[nodiscard]] telemetry::LogEvent from_wire_log_event(const protocol::LogEvent& event);

// The request's level, `since` and target prefix (byte-wise, case-sensitive) all hold.
[[nodiscard]] bool log_event_matches(const telemetry::LogEvent& event,
    const protocol::LogsRequest& request);

// The CBOR payload of a batch.
[[nodiscard]] std::vector<std::uint8_t> log_event_batch_to_cbor(
    const protocol::LogEventBatch& batch);

// Cuts events, in order, into batches whose typed frame's length field is at most 16,777,216
// (measured exactly); the last batch carries `is_final`, every other false. No events: one
// empty batch. An event that fits no batch alone: "single log event exceeds maximum frame size".
[[nodiscard]] std::expected<std::vector<protocol::LogEventBatch>,
    core::SystemError> split_log_batches(
    std::vector<protocol::LogEvent> events, bool is_final);

// The typed frames (length, type 71, CBOR) of a history: byte for byte the frames of the
// batches split_log_batches cuts from the events' wire records, encoded straight from the
// events without building those records. Same errors.
[[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, core::SystemError>
encode_log_batch_frames(const std::vector<telemetry::LogEvent>& events, bool is_final);

// The file histories this process served, by how: written while their files were parsed, or
// read, ordered and encoded whole first. Both give the same frames; tests tell them apart here.
struct FileHistoryCounts {
  std::uint64_t streamed = 0;
  std::uint64_t whole = 0;
};
[[nodiscard]] FileHistoryCounts file_history_counts() noexcept;

class LogsHandler final : public endpoint::ProtocolHandler {
 public:
  LogsHandler(LogsServiceConfig config, OperatorPolicy operators);
  ~LogsHandler() override;

  [[nodiscard]] asio::awaitable<void> accept(endpoint::Connection connection) override;

  [[nodiscard]] std::string debug_text() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zinq::network
