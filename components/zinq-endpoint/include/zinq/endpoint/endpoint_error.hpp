#pragma once
// EndpointError: a failure of endpoint set-up. `Bind` when a bind address is refused or a
// socket cannot be bound, `Discovery` when an address lookup service cannot be set up. The
// text is the display text of the underlying failure.

#include <cstdint>
#include <string>

namespace zinq::endpoint {

struct EndpointError {
  enum class Kind : std::uint8_t { Bind, Discovery };
  Kind kind = Kind::Bind;
  std::string text;

  // "endpoint bind failed: {}" or "discovery setup failed: {}".
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const EndpointError&, const EndpointError&) = default;
};

// The display text (the same as `error.to_string()`).
[[nodiscard]] std::string display_endpoint_error(const EndpointError& error);

}  // namespace zinq::endpoint
