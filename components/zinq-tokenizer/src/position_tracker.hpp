// Positions of increasing offsets in one text, computed in a single pass overall: each call
// counts only the bytes since the previous one, so positioning every error of a text stays
// linear.
#pragma once

#include <cstddef>
#include <string_view>

#include <zinq/tokenizer/source_position.hpp>

namespace zinq::tokenizer::detail {

class PositionTracker {
 public:
  explicit PositionTracker(std::string_view text) : text_(text) {}

  // The position of `offset`. Offsets must not decrease from one call to the next.
  SourcePosition at(std::size_t offset) {
    const std::size_t stop = offset < text_.size() ? offset : text_.size();
    for (; scanned_ < stop; ++scanned_) {
      const auto byte = static_cast<unsigned char>(text_[scanned_]);
      if (byte == '\n') {
        ++line_;
        column_ = 1;
      } else if ((byte & 0xC0) != 0x80) {  // count characters, not continuation bytes
        ++column_;
      }
    }
    return SourcePosition{line_, column_, offset};
  }

 private:
  std::string_view text_;
  std::size_t scanned_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
};

}  // namespace zinq::tokenizer::detail
