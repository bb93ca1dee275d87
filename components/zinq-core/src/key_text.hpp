// Reading stored key bytes as UTF-8 text, for the key decoders of node and workspace ids.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <zinq/core/utf8_error.hpp>

#include "utf8.hpp"

namespace zinq::core::detail {

inline std::expected<std::string_view, Utf8Error> utf8_text(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    bool valid = false;
    decode_utf8(text, i, len, valid);
    if (!valid) return std::unexpected(Utf8Error{i});
    i += len;
  }
  return text;
}

}  // namespace zinq::core::detail
