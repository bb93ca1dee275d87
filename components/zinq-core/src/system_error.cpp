/*
 * Formats a SystemError for debugging as its category name with the payload's debug text in
 * parentheses.
 */
#include <zinq/core/system_error.hpp>

namespace zinq::core {

std::string SystemError::debug_string() const {
  return std::string(error_category_name(category_)) + "(" + payload_->debug() + ")";
}

std::string system_error_display(const SystemError& error) { return error.to_string(); }

}  // namespace zinq::core
