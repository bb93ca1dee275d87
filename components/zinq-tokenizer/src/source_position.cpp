/*
 * Formats source positions and computes one from a byte offset.
 */
#include <zinq/tokenizer/source_position.hpp>

#include <string>

#include "position_tracker.hpp"

namespace zinq::tokenizer {

std::string SourcePosition::to_string() const {
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string SourcePosition::diagnostic() const {
  return "SourcePosition { line: " + std::to_string(line) + ", column: " + std::to_string(column) +
         ", offset: " + std::to_string(offset) + " }";
}

// A fresh tracker rescans from byte 0 on each call; past the end, line and column stop but the
// offset is returned unchanged.
SourcePosition source_position_at(std::string_view text, std::size_t offset) {
  return detail::PositionTracker(text).at(offset);
}

}  // namespace zinq::tokenizer
