/*
 * Turns a block error into a one-line message: the kind picks the wording, and one stored number
 * serves as byte count, version, type or offset depending on that kind.
 */
#include "zinq/blockstore/block_error.hpp"

namespace zinq::blockstore {

std::string BlockError::to_string() const {
  switch (kind_) {
    case Kind::TooShort:
      return "block too short: " + std::to_string(value_) + " bytes";
    case Kind::InvalidMagic:
      return "invalid magic bytes";
    case Kind::UnsupportedVersion:
      return "unsupported block version: " + std::to_string(value_);
    case Kind::UnknownBlockType:
      return "unknown block type: " + std::to_string(value_);
    case Kind::TruncatedVarint:
      return "truncated varint at offset " + std::to_string(value_);
    case Kind::IndexOffsetOutOfRange:
      return "index offset " + std::to_string(value_) + " exceeds block length " +
             std::to_string(len_);
    case Kind::TooLarge:
      return "block too large: " + what_;
  }
  // Reached only when kind_ matches none of the cases above; the message is then empty.
  return {};
}

}  // namespace zinq::blockstore
