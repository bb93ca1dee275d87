/*
 * Appends CBOR items to a byte buffer, giving each head its shortest form and each float the
 * narrowest width that preserves its bits. Strings and arrays go through head for their length and
 * then add their contents. exact_half decides whether a float can shrink to two bytes, and
 * half_to_double performs the opposite conversion for decoding.
 */
#include "zinq/protocol/cbor_writer.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

namespace zinq::protocol {

namespace {

// The half-precision pattern of `f` when `f` is exactly representable, else nothing.
std::optional<std::uint16_t> exact_half(float f) {
  auto bits = std::bit_cast<std::uint32_t>(f);
  // Moves the sign from bit 31 to bit 15, where the half format keeps it.
  auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
  int exponent = static_cast<int>((bits >> 23) & 0xFF);
  std::uint32_t mantissa = bits & 0x7FFFFF;
  if (exponent == 0xFF) {  // infinities and NaNs keep the top 10 mantissa bits
    // A half has no room for the low 13 mantissa bits; dropping set bits would alter a NaN's
    // payload.
    if (mantissa & 0x1FFF) return std::nullopt;
    return static_cast<std::uint16_t>(sign | 0x7C00 | (mantissa >> 13));
  }
  if (exponent == 0) {  // zero, or a single-precision subnormal far below half's range
    if (mantissa != 0) return std::nullopt;
    return sign;
  }
  int e = exponent - 127;
  if (e > 15) return std::nullopt;
  if (e >= -14) {  // normal half
    // Rebiases the exponent from 127 to 15. For 1.5, e is 0 and the mantissa 0x400000, giving
    // 0x3C00 | 0x200 = 0x3E00; 0.1f has low bits set and is refused.
    if (mantissa & 0x1FFF) return std::nullopt;
    return static_cast<std::uint16_t>(sign | ((e + 15) << 10) | (mantissa >> 13));
  }
  if (e < -24) return std::nullopt;
  // Subnormal half: value = m * 2^-24 with m < 1024.
  std::uint32_t full = mantissa | 0x800000;  // 24 significant bits, value = full * 2^(e-23)
  // With e between -24 and -15 the shift runs from 23 down to 14. For 2^-24, full is 0x800000 and
  // shifting by 23 leaves 1, the smallest half above zero.
  int shift = -1 - e;                          // (e - 23) - (-24) = e + 1 bits to the left
  // full * 2^(e+1) must be an integer below 1024
  std::uint32_t lost_mask = (1u << shift) - 1;
  if (full & lost_mask) return std::nullopt;
  return static_cast<std::uint16_t>(sign | (full >> shift));
}

}  // namespace

// The implicit leading bit is added as 1024, so 0x3E00 becomes 1536 * 2^-10 = 1.5. A NaN's payload
// is not carried over. The sign is applied last, which lets 0x8000 come out as negative zero.
double half_to_double(std::uint16_t bits) {
  int exponent = (bits >> 10) & 0x1F;
  int mantissa = bits & 0x3FF;
  double value;
  if (exponent == 0) {
    value = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    value = mantissa == 0 ? INFINITY : NAN;
  } else {
    value = std::ldexp(mantissa + 1024, exponent - 25);
  }
  return (bits & 0x8000) ? -value : value;
}

// The major type fills the top three bits. Arguments below 24 share that byte; larger ones are
// announced by 24 to 27 and follow in 1, 2, 4 or 8 big-endian bytes. Unsigned 500 becomes 19 01
// F4.
void CborWriter::head(Major major, std::uint64_t argument) {
  auto initial = static_cast<std::uint8_t>(static_cast<unsigned>(major) << 5);
  if (argument < 24) {
    out_.push_back(static_cast<std::uint8_t>(initial | argument));
  } else if (argument <= 0xFF) {
    out_.push_back(initial | 24);
    out_.push_back(static_cast<std::uint8_t>(argument));
  } else if (argument <= 0xFFFF) {
    out_.push_back(initial | 25);
    out_.push_back(static_cast<std::uint8_t>(argument >> 8));
    out_.push_back(static_cast<std::uint8_t>(argument));
  } else if (argument <= 0xFFFFFFFF) {
    out_.push_back(initial | 26);
    for (int shift = 24; shift >= 0; shift -= 8) {
      out_.push_back(static_cast<std::uint8_t>(argument >> shift));
    }
  } else {
    out_.push_back(initial | 27);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out_.push_back(static_cast<std::uint8_t>(argument >> shift));
    }
  }
}

void CborWriter::signed_int(std::int64_t value) {
  if (value >= 0) {
    head(Major::Unsigned, static_cast<std::uint64_t>(value));
  } else {
    // Inverting the bits yields -1 - value without overflow, even for the lowest int64_t: -1
    // becomes 0.
    head(Major::Negative, ~static_cast<std::uint64_t>(value));
  }
}

void CborWriter::float64(double value) {
  auto as_float = static_cast<float>(value);
  // Comparing bits instead of values lets a NaN match itself and also detects a payload that
  // single precision would cut. So 1.5 takes three bytes, 100000.0 five and 0.1 nine.
  bool fits_single = std::bit_cast<std::uint64_t>(static_cast<double>(as_float)) ==
                     std::bit_cast<std::uint64_t>(value);
  if (fits_single) {
    if (auto half = exact_half(as_float)) {
      out_.push_back(0xF9);
      out_.push_back(static_cast<std::uint8_t>(*half >> 8));
      out_.push_back(static_cast<std::uint8_t>(*half));
      return;
    }
    auto bits = std::bit_cast<std::uint32_t>(as_float);
    out_.push_back(0xFA);
    for (int shift = 24; shift >= 0; shift -= 8) {
      out_.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return;
  }
  auto bits = std::bit_cast<std::uint64_t>(value);
  out_.push_back(0xFB);
  for (int shift = 56; shift >= 0; shift -= 8) {
    out_.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
}

void CborWriter::append(const void* data, std::size_t size) {
  // An empty span or view may hold a null pointer, which memcpy must not receive even for zero
  // bytes.
  if (size == 0) return;
  std::size_t start = out_.size();
  out_.resize(start + size);
  std::memcpy(out_.data() + start, data, size);
}

void CborWriter::text(std::string_view value) {
  head(Major::Text, value.size());
  append(value.data(), value.size());
}

void CborWriter::bytes(std::span<const std::uint8_t> value) {
  head(Major::Bytes, value.size());
  append(value.data(), value.size());
}

// Writes the bytes as an array of integers, not as a byte string. Values from 24 up need the 0x18
// prefix, so {5, 200} becomes 82 05 18 C8. The buffer must not be resized while p is in use; the
// final resize cuts off the unused room.
void CborWriter::byte_array(std::span<const std::uint8_t> value) {
  head(Major::Array, value.size());
  // At most two bytes per element; write through a raw pointer to keep the loop tight.
  std::size_t start = out_.size();
  out_.resize(start + 2 * value.size());
  std::uint8_t* p = out_.data() + start;
  for (std::uint8_t b : value) {
    if (b >= 24) *p++ = 0x18;
    *p++ = b;
  }
  out_.resize(static_cast<std::size_t>(p - out_.data()));
}

}  // namespace zinq::protocol
