// The categories of the system-wide error, in their fixed order. An error type joins a category
// by declaring `static constexpr ErrorCategory kCategory = ErrorCategory::...;`; a
// `SystemError` can then be made from it (see system_error.hpp). This header is tiny on purpose:
// components above the core include it from their error headers without pulling anything else.
#pragma once

#include <cstdint>
#include <string_view>

namespace zinq::core {

enum class ErrorCategory : std::uint8_t {
  Validation,
  Storage,
  Parse,
  Network,
  Blob,
  Branch,
  Gsp,
  Shacl,
  Security,
  Neo4jCsv,
  Sparql,
  Custody,
  Fs,
  Identity,
  Task,
  Discovery,
  WalletStore,
};

inline constexpr int kErrorCategoryCount = 17;

// The category's name as written above ("Validation", "Neo4jCsv", ...).
[[nodiscard]] std::string_view error_category_name(ErrorCategory category);

}  // namespace zinq::core
