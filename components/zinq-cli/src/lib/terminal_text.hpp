#pragma once
// A node's texts shown on the user's terminal (task phases, errors, units, callers): control
// characters (C0 except tab, DEL, C1) and bytes outside UTF-8 are written as escapes ("\n",
// "\r", "\u{1b}", "\xff"), so a node can neither send terminal sequences nor start a line of its
// own. Private to the client library.

#include <string>
#include <string_view>

namespace zinq::cli {

void append_terminal_safe(std::string& out, std::string_view text);
[[nodiscard]] std::string terminal_safe(std::string_view text);

}  // namespace zinq::cli
