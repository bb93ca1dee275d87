#include "lib/terminal_text.hpp"

#include "lib/char_slices.hpp"

namespace zinq::cli {
namespace {

constexpr char kTerminalHex[] = "0123456789abcdef";

void append_byte_escape(std::string& out, std::string_view lead, unsigned char c,
                        std::string_view tail) {
  out += lead;
  out += kTerminalHex[c >> 4];
  out += kTerminalHex[c & 0xF];
  out += tail;
}

}  // namespace

void append_terminal_safe(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if ((c >= 0x20 && c < 0x7F) || c == '\t') {
      ++pos;
      continue;
    }
    std::size_t len = 0;
    if (c >= 0x80) {
      len = chars::utf8_sequence_length(text, pos);
      const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(text[pos + 1]) < 0xA0;
      if (len != 0 && !c1) {
        pos += len;
        continue;
      }
    }
    out.append(text.data() + run, pos - run);
    if (c == '\n') {
      out += "\\n";
      pos += 1;
    } else if (c == '\r') {
      out += "\\r";
      pos += 1;
    } else if (c < 0x80) {  // the rest of C0, ESC among them, and DEL
      append_byte_escape(out, "\\u{", c, "}");
      pos += 1;
    } else if (len == 0) {  // not UTF-8
      append_byte_escape(out, "\\x", c, "");
      pos += 1;
    } else {  // C1: U+0080..U+009F
      append_byte_escape(out, "\\u{", static_cast<unsigned char>(text[pos + 1]), "}");
      pos += 2;
    }
    run = pos;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_terminal_safe(out, text);
  return out;
}

}  // namespace zinq::cli
