/*
 * Wraps custody requests and responses in typed frames and supplies two text forms, for a pin's
 * expiry and for an operation's name.
 */
#include "zinq/protocol/records/custody.hpp"

#include "zinq/protocol/instant.hpp"

namespace zinq::protocol {

std::expected<std::vector<std::uint8_t>, ProtocolError> encode_custody_request_frame(
    const CustodyRequest& request) {
  return encode_frame(MessageType::CustodyRequest, request);
}

std::expected<std::vector<std::uint8_t>, ProtocolError> encode_custody_response_frame(
    const CustodyResponse& response) {
  return encode_frame(MessageType::CustodyResponse, response);
}

std::string format_pin_expiry(std::chrono::sys_time<std::chrono::nanoseconds> instant) {
  std::string text = format_instant(instant);
  text.pop_back();  // the "Z"
  text += "+00:00";
  return text;
}

// The name comes from the static wire() of the active alternative's type; the reference and const
// must be stripped before that type can be named.
std::string_view custody_operation_name(const CustodyOperation& operation) {
  return std::visit([](const auto& alt) { return std::remove_cvref_t<decltype(alt)>::wire().name; },
                    operation.value);
}

}  // namespace zinq::protocol
