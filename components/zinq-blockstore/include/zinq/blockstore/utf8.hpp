// UTF-8 checks for text read out of stored blocks: validation with the position and length of
// the first bad sequence, and lossy decoding that puts U+FFFD in place of each bad sequence.
// A bad sequence is the longest prefix of a well-formed sequence that the input holds (at least
// one byte), so one U+FFFD stands for it, as Unicode recommends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zinq::blockstore {

struct Utf8Fault {
  // Bytes before the fault that form valid UTF-8.
  std::size_t valid_up_to = 0;
  // Length of the bad sequence, or nothing when the input ends inside a sequence.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of {} bytes from index {}" or
  // "incomplete utf-8 byte sequence from index {}".
  [[nodiscard]] std::string to_string() const;
};

// Nothing when the bytes are valid UTF-8, else the first fault.
[[nodiscard]] std::optional<Utf8Fault> check_utf8(std::span<const std::uint8_t> bytes);

// The bytes as text, each bad sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace zinq::blockstore
