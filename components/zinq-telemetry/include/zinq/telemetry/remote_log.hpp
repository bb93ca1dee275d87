// Re-emission of log events received from a node: each one becomes an ordinary event of this
// process, at the node's level and under the node's target, with the node's spans, message,
// fields and trace id folded into its message text, so the local log output prints it like
// any local event:
//
//   for (const LogEvent& e : batch) reinject_remote_log_event(e);
//   // -> "query request{id=42} started rows=10 user=\"a b\" trace_id=abc123" at info, node::query
//
// A node's texts are not trusted with the terminal: control characters (C0 except tab, ESC,
// DEL, C1) and bytes outside UTF-8 arrive escaped ("\n", "\r", "\u{1b}", "\xff"), so a node can
// neither send terminal sequences nor start a line of its own.
//
// Each distinct (level, target) pair gets one event description, made on first use and kept
// for the life of the process. At most kRemoteDescriptionCap pairs get their own; events of
// later pairs are emitted under the target "zinq.remote" at their own level. Safe to call
// from any thread; the description cache is the only shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zinq/telemetry/log_event.hpp"

namespace zinq::telemetry {

inline constexpr std::size_t kRemoteDescriptionCap = 4096;
inline constexpr std::string_view kRemoteTarget = "zinq.remote";

// Emits `event` as a local event. Never fails; an event nobody listens to costs a cache
// look-up and nothing more.
void reinject_remote_log_event(const LogEvent& event) noexcept;

// A value's text: Str and Debug as they are, integers in decimal, "true" or "false".
[[nodiscard]] std::string log_value_text(const LogValue& value);

// Appends `text` escaped as a node's texts are for the terminal (the rules above); quotes pass.
void append_terminal_text(std::string& out, std::string_view text);

// The text of the event's first field keyed exactly "message", else its metadata's name.
// Returned as the node sent it (not escaped).
[[nodiscard]] std::string remote_event_message(const LogEvent& event);

}  // namespace zinq::telemetry
