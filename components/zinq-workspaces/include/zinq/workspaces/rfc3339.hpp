// Reading RFC 3339 date-times, as the system graphs store registration and access times: a date,
// "T", "t" or a blank, a time with an optional fraction, then "Z", "z" or a numeric offset
// ("+05:30"). The value is converted to UTC and held to the microsecond (further fraction digits
// are dropped). Leap seconds (":60") and impossible dates are refused.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace zinq::workspaces {

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// The instant, or none when `text` is not an RFC 3339 date-time.
[[nodiscard]] std::optional<UtcTime> parse_rfc3339_utc(std::string_view text);

}  // namespace zinq::workspaces
