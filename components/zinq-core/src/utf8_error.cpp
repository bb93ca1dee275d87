/*
 * Turns the two text errors into messages; a KeyTextError prints whichever error its variant
 * holds.
 */
#include <zinq/core/utf8_error.hpp>

namespace zinq::core {

std::string Utf8Error::to_string() const {
  return "invalid UTF-8 sequence at byte offset " + std::to_string(valid_up_to);
}

std::string KeyTextError::to_string() const {
  return std::visit([](const auto& error) { return error.to_string(); }, value);
}

}  // namespace zinq::core
