// The categories of the system-wide error, in their fixed order. An error type joins a category
// by declaring `static constexpr ErrorCategory kCategory = ErrorCategory::...;`; a
// `SystemError` can then be made from it (see system_error.hpp). This header is tiny on purpose:
// components above the core include it from their error headers without pulling anything else.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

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

namespace detail {

// True when T (after removing references and const) is one of the variant's alternatives; the
// category errors take only their own variants through their converting constructors.
template <class T, class Variant>
struct IsAlternative : std::false_type {};
template <class T, class... Alts>
struct IsAlternative<T, std::variant<Alts...>>
    : std::bool_constant<(std::is_same_v<std::remove_cvref_t<T>, Alts> || ...)> {};

}  // namespace detail

}  // namespace zinq::core
