// BranchId: "urn:zinq:branch:<uuid>" with its UUID, and the branch reference that names a
// branch by id or by name. Immutable values, safe to share.
#pragma once

#include <compare>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <zinq/core/name.hpp>
#include <zinq/core/name_error.hpp>
#include <zinq/core/uuid.hpp>

namespace zinq::core {

inline constexpr std::string_view kBranchIdPrefix = "urn:zinq:branch:";

class BranchId {
 public:
  [[nodiscard]] const std::string& urn() const { return urn_; }
  [[nodiscard]] const Uuid& uuid() const { return uuid_; }

  [[nodiscard]] static BranchId of(const Uuid& uuid);

  friend bool operator==(const BranchId& a, const BranchId& b) { return a.uuid_ == b.uuid_; }
  friend std::strong_ordering operator<=>(const BranchId& a, const BranchId& b) {
    return a.urn_ <=> b.urn_;
  }

 private:
  BranchId(std::string urn, const Uuid& uuid) : urn_(std::move(urn)), uuid_(uuid) {}

  std::string urn_;
  Uuid uuid_;
};

// A branch named by its id or by its name.
using BranchRef = std::variant<BranchId, BranchName>;

// Fails with InvalidFormat of kind "branch_id": "expected urn:zinq:branch:<uuid>" or "invalid
// UUID after prefix".
[[nodiscard]] std::expected<BranchId, NameError> parse_branch_id(std::string_view text);
// A fresh random id.
[[nodiscard]] BranchId new_branch_id();
// A text starting "urn:zinq:branch:" is a BranchId (with its errors); anything else is a branch
// name after lower-casing ASCII letters (with the name's errors).
[[nodiscard]] std::expected<BranchRef, NameError> parse_branch_ref(std::string_view text);

}  // namespace zinq::core

template <>
struct std::hash<zinq::core::BranchId> {
  std::size_t operator()(const zinq::core::BranchId& id) const noexcept {
    return std::hash<zinq::core::Uuid>{}(id.uuid());
  }
};
