// Box<T>: one value of T in an allocation of its own, for the recursive types of the algebra.
// A box always holds a value; copying copies the value (a deep copy) and equality compares the
// values, so algebra trees are plain values that nothing shares.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace zinq::algebra {

namespace detail {
// Whether U is one of the alternatives of the std::variant V.
template <typename U, typename V>
struct IsAlternative : std::false_type {};
template <typename U, typename... Ts>
struct IsAlternative<U, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<U, Ts> || ...)> {};
}  // namespace detail

// Boxes of the sum types (operators, expressions, terms, paths) are also built straight from
// one of their kinds: `Filter{Bgp{...}, e}` instead of `Filter{AlgebraOp{Bgp{...}}, e}`. The
// test is on the type alone, so it does not recurse into the kinds' own constructors.
template <typename T, typename U>
concept KindOf = detail::IsAlternative<std::remove_cvref_t<U>, typename T::variant>::value;

template <typename T>
class Box {
 public:
  // T may still be incomplete where a Box<T> member is declared; these are instantiated only
  // where a box is built, copied or compared, after T is complete.
  Box(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  template <typename U>
  requires KindOf<T, U> Box(U&& kind)  // NOLINT: implicit by design
      : value_(std::make_unique<T>(std::forward<U>(kind))) {}
  Box(const Box& other) : value_(std::make_unique<T>(*other.value_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) value_ = std::make_unique<T>(*other.value_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  [[nodiscard]] T& operator*() { return *value_; }
  [[nodiscard]] const T& operator*() const { return *value_; }
  [[nodiscard]] T* operator->() { return value_.get(); }
  [[nodiscard]] const T* operator->() const { return value_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.value_ == *b.value_; }

 private:
  // Null only after the box was moved from.
  std::unique_ptr<T> value_;
};

// OptionalBox<T>: a Box that may be empty, for an optional recursive part (std::optional of T
// would need T complete where the member is declared).
template <typename T>
class OptionalBox {
 public:
  OptionalBox() = default;
  OptionalBox(std::nullopt_t) {}  // NOLINT
  OptionalBox(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  template <typename U>
  requires KindOf<T, U> OptionalBox(U&& kind)  // NOLINT
      : value_(std::make_unique<T>(std::forward<U>(kind))) {}
  OptionalBox(const OptionalBox& other)
      : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  OptionalBox(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(const OptionalBox& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  OptionalBox& operator=(OptionalBox&&) noexcept = default;
  ~OptionalBox() = default;

  [[nodiscard]] bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  void reset() { value_.reset(); }
  // Only when has_value().
  [[nodiscard]] T& operator*() { return *value_; }
  [[nodiscard]] const T& operator*() const { return *value_; }
  [[nodiscard]] T* operator->() { return value_.get(); }
  [[nodiscard]] const T* operator->() const { return value_.get(); }

  friend bool operator==(const OptionalBox& a, const OptionalBox& b) {
    if (!a.value_ || !b.value_) return !a.value_ && !b.value_;
    return *a.value_ == *b.value_;
  }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace zinq::algebra
