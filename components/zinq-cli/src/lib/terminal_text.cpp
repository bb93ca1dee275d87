/*
 * Escapes text for the terminal through the telemetry library's routine, either onto an existing
 * string or into a new one.
 */
#include "lib/terminal_text.hpp"

#include <zinq/telemetry/remote_log.hpp>

namespace zinq::cli {

void append_terminal_safe(std::string& out, std::string_view text) {
  telemetry::append_terminal_text(out, text);
}

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_terminal_safe(out, text);
  return out;
}

}  // namespace zinq::cli
