// BouncerError: why the bouncer could not hand out a workspace's handle. Cloneable: every
// request that joined one load receives a copy of the same error (the loader's text shared).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <zinq/core/workspace_id.hpp>

namespace zinq::bouncer {

struct NotHosted {
  core::WorkspaceId workspace_id;
};
struct LoadFailed {
  core::WorkspaceId workspace_id;
  std::shared_ptr<const std::string> error;  // the loader's text
};
struct CapacityExceeded {
  core::WorkspaceId workspace_id;
  std::uint64_t needed = 0;
  std::uint64_t used = 0;
  std::uint64_t budget = 0;
};
struct ShuttingDown {};

class BouncerError {
 public:
  using Variant = std::variant<NotHosted, LoadFailed, CapacityExceeded, ShuttingDown>;

  BouncerError(Variant v) : value_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Variant& value() const noexcept { return value_; }
  template <class T>
  [[nodiscard]] const T* as() const noexcept {
    return std::get_if<T>(&value_);
  }
  // "workspace {} is not hosted on this node", "failed to load workspace {}: {}",
  // "capacity exceeded: workspace {} needs {} bytes, current usage is {}/{} bytes",
  // "bouncer is shutting down".
  [[nodiscard]] std::string to_string() const;

 private:
  Variant value_;
};

}  // namespace zinq::bouncer
