#pragma once
// The check every record fuzz target makes: whatever the input, a decode ends with a value or
// a RecordError; a value has a diagnostic text, and its encoding decodes again to an equal
// value (or, for values that hold a NaN, to the same encoding).

#include <cstdint>
#include <cstdlib>
#include <span>

#include "zinq/protocol/record.hpp"

namespace zinq::protocol::fuzz {

template <class T>
void round_trip(std::span<const std::uint8_t> input) {
  auto value = decode<T>(input);
  if (!value) {
    (void)value.error().to_string();
    return;
  }
  (void)diagnostic_text(*value);
  const auto bytes = encode(*value);
  auto again = decode<T>(bytes);
  if (!again) std::abort();
  if (!(*again == *value) && encode(*again) != bytes) std::abort();
}

}  // namespace zinq::protocol::fuzz
