// BlockError: why a quad block could not be parsed, or could not be encoded within the
// format's 32-bit limits.
#pragma once

#include <cstdint>
#include <string>

namespace zinq::blockstore {

class BlockError {
 public:
  enum class Kind : std::uint8_t {
    TooShort,               // "block too short: {} bytes"
    InvalidMagic,           // "invalid magic bytes"
    UnsupportedVersion,     // "unsupported block version: {}"
    UnknownBlockType,       // "unknown block type: {}"
    TruncatedVarint,        // "truncated varint at offset {}"
    IndexOffsetOutOfRange,  // "index offset {} exceeds block length {}"
    TooLarge,               // "block too large: {}" (encoder only)
  };

  [[nodiscard]] static BlockError too_short(std::uint64_t len) { return {Kind::TooShort, len, 0}; }
  [[nodiscard]] static BlockError invalid_magic() { return {Kind::InvalidMagic, 0, 0}; }
  [[nodiscard]] static BlockError unsupported_version(std::uint16_t v) {
    return {Kind::UnsupportedVersion, v, 0};
  }
  [[nodiscard]] static BlockError unknown_block_type(std::uint8_t t) {
    return {Kind::UnknownBlockType, t, 0};
  }
  [[nodiscard]] static BlockError truncated_varint(std::uint64_t offset) {
    return {Kind::TruncatedVarint, offset, 0};
  }
  [[nodiscard]] static BlockError index_offset_out_of_range(std::uint32_t offset,
                                                            std::uint64_t len) {
    return {Kind::IndexOffsetOutOfRange, offset, len};
  }
  [[nodiscard]] static BlockError too_large(std::string what) {
    BlockError e{Kind::TooLarge, 0, 0};
    e.what_ = std::move(what);
    return e;
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The block length, version, type byte or offset the error carries.
  [[nodiscard]] std::uint64_t value() const { return value_; }
  // The block length beside an out-of-range index offset.
  [[nodiscard]] std::uint64_t len() const { return len_; }
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const BlockError&, const BlockError&) = default;

 private:
  BlockError(Kind kind, std::uint64_t value, std::uint64_t len)
      : kind_(kind), value_(value), len_(len) {}

  Kind kind_;
  std::uint64_t value_;
  std::uint64_t len_;
  std::string what_;
};

}  // namespace zinq::blockstore
