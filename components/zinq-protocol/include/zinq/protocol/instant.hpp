#pragma once
// Instants on the wire: RFC 3339 texts in UTC. Written with the letter Z and a fraction only
// when the sub-second part is not zero (3, 6 or 9 digits: the fewest that hold it exactly);
// read with any offset and converted to UTC. Held with nanosecond precision, which covers
// the years 1678 to 2261.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "zinq/protocol/record.hpp"

namespace zinq::protocol {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2026-12-17T11:13:56Z", "2026-12-17T11:13:56.120Z", "...56.000001Z", "...56.000000001Z".
[[nodiscard]] std::string format_instant(Instant instant);

// An RFC 3339 date-time ("T", "t" or a blank between date and time; "Z", "z" or a numeric
// offset), or the parser's message: "premature end of input", "input contains invalid
// characters", "input is out of range", "trailing input".
[[nodiscard]] std::expected<Instant, std::string> parse_instant(std::string_view text);

template <>
struct WireCodec<Instant> {
  static constexpr std::string_view expecting = "str";
  static void write(CborWriter& w, Instant v, WriteStyle) { w.text(format_instant(v)); }
  // A timestamp is a short text read whole: of definite length and at most MAX_NAME_BYTES;
  // anything else (a chunked or longer text included) is "invalid type: {}, expected str".
  static Decoded<void> read(CborReader& r, Instant& out) {
    auto head = r.read_head_skip_tags();
    if (!head) return std::unexpected(head.error());
    if (head->major != Major::Text || head->indefinite() || head->argument > MAX_NAME_BYTES) {
      return std::unexpected(RecordError::invalid_type(describe_item(*head), "str"));
    }
    std::string text;
    if (auto e = r.read_string_body(*head, &text); !e) return std::unexpected(e.error());
    auto parsed = parse_instant(text);
    if (!parsed) return std::unexpected(RecordError::semantic(parsed.error()));
    out = *parsed;
    return {};
  }
  static void diagnose(std::string& out, Instant v) { append_quoted(out, format_instant(v)); }
};

}  // namespace zinq::protocol
