// Errors of the key decoders that read stored bytes as an identifier's text: the bytes are not
// UTF-8 (Utf8Error), or the text is not a valid identifier (the parser's NameError).
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include <zinq/core/name_error.hpp>

namespace zinq::core {

struct Utf8Error {
  std::size_t valid_up_to = 0;  // bytes before the first ill-formed sequence

  // "invalid UTF-8 sequence at byte offset {valid_up_to}"
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

struct KeyTextError {
  std::variant<Utf8Error, NameError> value;

  // The display of the error held.
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const KeyTextError&, const KeyTextError&) = default;
};

}  // namespace zinq::core
