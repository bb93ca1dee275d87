/*
 * Reads and cleans up the text an upload handles, with one strict decoder under every function.
 * decode_at turns the decoder's invalid marker into an empty optional, and the callers differ in
 * what they do then: is_utf8 refuses the text, the trimmers stop, and lossy_utf8 writes a
 * replacement. The trimmers return views into the caller's buffer, so that buffer must outlive the
 * result.
 */
#include "upload/text_files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "zinq/iri/utf8.hpp"

namespace zinq::cli::upload_detail {
namespace {

// The code point at `text[i]` and its length, or none for an invalid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view text, std::size_t i) {
  std::size_t len = 0;
  const char32_t cp = iri::decode_utf8_char(text, i, len);
  if (cp == iri::kUtf8Invalid) return std::nullopt;
  return std::pair{cp, len};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The start of the last code point ending at `end`.
std::size_t last_start(std::string_view text, std::size_t end) {
  // Needs end > 0, or the subtraction wraps. The walk back over continuation bytes covers at most
  // four bytes, the longest UTF-8 sequence.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

}  // namespace

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto got = decode_at(text, i);
    if (!got) return false;
    i += got->second;
  }
  return true;
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read failed"));
  std::string text = std::move(buffer).str();
  if (!is_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::string_view trim_end_unicode(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = last_start(text, end);
    auto got = decode_at(text, start);
    // The decoded length must reach end exactly; otherwise stray bytes after a shorter code point
    // would be cut off along with it.
    if (!got || start + got->second != end || !is_unicode_space(got->first)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) {
  text = trim_end_unicode(text);
  std::size_t i = 0;
  while (i < text.size()) {
    auto got = decode_at(text, i);
    if (!got || !is_unicode_space(got->first)) break;
    i += got->second;
  }
  return text.substr(i);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (auto got = decode_at(bytes, i)) {
      out.append(bytes.substr(i, got->second));
      i += got->second;
    } else {
      out.append("\xEF\xBF\xBD");
      // Moving on by one byte lets decoding pick up again at the next valid start. Two bad bytes
      // in a row therefore give two replacement marks, and the output can grow past the reserved
      // size.
      ++i;
    }
  }
  return out;
}

}  // namespace zinq::cli::upload_detail
