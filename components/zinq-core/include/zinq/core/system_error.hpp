// SystemError: the one error value that crosses module boundaries and that a client may see.
//
// It holds exactly one error of one category (see error_category.hpp) and displays exactly as
// that error, with no prefix, so a message reads the same wherever it is logged. Any error type
// that declares `static constexpr ErrorCategory kCategory` and a `to_string()` converts into a
// SystemError implicitly: the category errors of this library (NameError, StorageError, ...) do,
// and so do those defined by the components above it (FsError, ParseError, IdentityError),
// which this library never names. The original error stays inside and is read back with
// `get_if<E>()`.
//
// The payload is immutable and shared between copies, so copying is cheap and a SystemError
// may be read from several threads at once.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <utility>

#include <zinq/core/error_category.hpp>

namespace zinq::core {

class SystemError;

// Cheap syntactic tests come first so that asking whether some unrelated type (a std::expected
// holding a SystemError, say) converts never recurses into that type's own constructors.
template <class E>
concept CategoryError = !std::same_as<E, SystemError> && requires { E::kCategory; } &&
                        std::convertible_to<decltype(E::kCategory), ErrorCategory> &&
                        requires(const E& e) {
  { e.to_string() } -> std::convertible_to<std::string>;
} && std::copy_constructible<E>;

class SystemError {
 public:
  template <CategoryError E>
  SystemError(E error)  // NOLINT: implicit, so a module's error converts into its category
      : category_(E::kCategory), payload_(std::make_shared<const Holder<E>>(std::move(error))) {}

  // A variant of a category error (each variant struct names its error as `Owner`), so
  // `SystemError(StorageError::Read{...})` needs no spelled-out StorageError.
  template <class V>
    requires(!std::same_as<V, SystemError>) && CategoryError<typename V::Owner> &&
            (!CategoryError<V>)
  SystemError(V variant)  // NOLINT: implicit like the constructor above
      : SystemError(typename V::Owner(std::move(variant))) {}

  // Copies share the payload; there is no moved-from state without one.
  SystemError(const SystemError&) = default;
  SystemError& operator=(const SystemError&) = default;

  [[nodiscard]] ErrorCategory category() const { return category_; }
  // The display text of the held error.
  [[nodiscard]] std::string to_string() const { return payload_->display(); }
  // The category name followed by the held error's debug form in parentheses.
  [[nodiscard]] std::string debug_string() const;

  // The held error when it is an E, else null. Valid as long as this SystemError (or a copy).
  template <CategoryError E>
  [[nodiscard]] const E* get_if() const {
    if (E::kCategory != category_) return nullptr;
    return static_cast<const E*>(payload_->get(&kTypeTag<E>));
  }
  template <CategoryError E>
  [[nodiscard]] bool holds() const {
    return get_if<E>() != nullptr;
  }

 private:
  template <class E>
  static constexpr char kTypeTag = 0;

  struct Payload {
    virtual ~Payload() = default;
    [[nodiscard]] virtual std::string display() const = 0;
    [[nodiscard]] virtual std::string debug() const = 0;
    [[nodiscard]] virtual const void* get(const void* tag) const = 0;
  };

  template <class E>
  struct Holder final : Payload {
    explicit Holder(E e) : error(std::move(e)) {}
    std::string display() const override { return error.to_string(); }
    std::string debug() const override {
      if constexpr (requires { error.debug_string(); }) {
        return error.debug_string();
      } else {
        return error.to_string();
      }
    }
    const void* get(const void* tag) const override {
      return tag == &kTypeTag<E> ? &error : nullptr;
    }
    E error;
  };

  ErrorCategory category_;
  std::shared_ptr<const Payload> payload_;  // never null
};

// The display text of the held error; no category prefix.
[[nodiscard]] std::string system_error_display(const SystemError& error);

}  // namespace zinq::core
