#pragma once
// CborWriter appends CBOR items to a growable byte buffer it owns. Heads always take their
// shortest form; floats the narrowest of half, single and double precision that holds the
// value exactly. Writing into memory cannot fail.
//
// Not thread-safe; one writer per buffer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zinq/protocol/cbor.hpp"

namespace zinq::protocol {

class CborWriter {
 public:
  CborWriter() = default;
  // Continues after the bytes already in `buffer` (a frame header, say).
  explicit CborWriter(std::vector<std::uint8_t> buffer) : out_(std::move(buffer)) {}

  void head(Major major, std::uint64_t argument);
  void unsigned_int(std::uint64_t value) { head(Major::Unsigned, value); }
  void signed_int(std::int64_t value);
  void boolean(bool value) { out_.push_back(value ? 0xF5 : 0xF4); }
  void null() { out_.push_back(0xF6); }
  void undefined() { out_.push_back(0xF7); }
  void float64(double value);
  void tag(std::uint64_t number) { head(Major::Tag, number); }

  void text(std::string_view value);
  void bytes(std::span<const std::uint8_t> value);
  // Byte data in the array-of-integers form: one unsigned integer item per byte.
  void byte_array(std::span<const std::uint8_t> value);

  void array_head(std::size_t count) { head(Major::Array, count); }
  void map_head(std::size_t count) { head(Major::Map, count); }
  // Indefinite-length array, map or string, closed by `end_indefinite`.
  void begin_indefinite(Major major) {
    out_.push_back(static_cast<std::uint8_t>(static_cast<unsigned>(major) << 5 | 31));
  }
  void end_indefinite() { out_.push_back(0xFF); }

  void reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }
  [[nodiscard]] const std::vector<std::uint8_t>& buffer() const { return out_; }
  [[nodiscard]] std::vector<std::uint8_t>& buffer() { return out_; }
  [[nodiscard]] std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  void append(const void* data, std::size_t size);

  std::vector<std::uint8_t> out_;
};

// Half-precision helpers shared by the writer and the reader.
[[nodiscard]] double half_to_double(std::uint16_t bits);

}  // namespace zinq::protocol
