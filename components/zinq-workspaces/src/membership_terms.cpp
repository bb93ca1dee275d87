/*
 * Translates member roles and states to IRIs and back, and extracts IRI text from query rows. Both
 * directions share two tables of local names indexed by enumerator value: writing looks up by
 * index and adds the namespace, reading strips the namespace and searches for the index. Text
 * outside the namespace or the table gives none.
 */
#include "membership_terms.hpp"

#include <array>

namespace zinq::workspaces::detail {
namespace {

// Positions must equal the MemberRole values, since both directions cast between them:
// "role/Admin" at index 2 becomes static_cast<MemberRole>(2).
constexpr std::array<std::string_view, 4> kRoles = {"role/Reader", "role/Writer", "role/Admin",
                                                    "role/Owner"};
constexpr std::array<std::string_view, 5> kStates = {"state/PendingInvitation",
                                                     "state/PendingRequest", "state/Active",
                                                     "state/Suspended", "state/Revoked"};

// The local name after the namespace, or none for an IRI outside it.
std::optional<std::string_view> local_name(std::string_view iri) {
  if (!iri.starts_with(kSysNamespace)) return std::nullopt;
  // The result is a view into the caller's text; the bare namespace gives an empty name, which
  // matches no table entry.
  return iri.substr(kSysNamespace.size());
}

}  // namespace

std::string sys_iri(std::string_view local) {
  std::string iri(kSysNamespace);
  iri += local;
  return iri;
}

std::string role_iri(MemberRole role) { return sys_iri(kRoles[static_cast<std::size_t>(role)]); }

std::string state_iri(MemberState state) {
  return sys_iri(kStates[static_cast<std::size_t>(state)]);
}

std::optional<MemberRole> role_from_iri(std::string_view iri) {
  const auto local = local_name(iri);
  for (std::size_t i = 0; local && i < kRoles.size(); ++i) {
    if (*local == kRoles[i]) return static_cast<MemberRole>(i);
  }
  return std::nullopt;
}

std::optional<MemberState> state_from_iri(std::string_view iri) {
  const auto local = local_name(iri);
  for (std::size_t i = 0; local && i < kStates.size(); ++i) {
    if (*local == kStates[i]) return static_cast<MemberState>(i);
  }
  return std::nullopt;
}

std::optional<std::string> binding_iri(const executor::Solution& row, std::string_view variable) {
  const auto* value = row.find(variable);
  if (value == nullptr) return std::nullopt;
  const auto* iri = std::get_if<algebra::IriRef>(value);
  // A value of another kind, such as a literal, makes get_if return null.
  if (iri == nullptr || !iri->is_full()) return std::nullopt;
  return std::string(iri->full().text());
}

}  // namespace zinq::workspaces::detail
