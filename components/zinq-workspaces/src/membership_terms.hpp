// The vocabulary terms of memberships and workspace descriptions, as genesis and the commit
// check write and read them, and the reading of IRI bindings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <zinq/executor/solution.hpp>
#include <zinq/workspaces/capabilities/membership_rules.hpp>

namespace zinq::workspaces::detail {

inline constexpr std::string_view kSysNamespace = "https://zinq.dev/vocab/sys#";
inline constexpr std::string_view kWorkspacesGraph = "urn:zinq:workspaces";
inline constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
inline constexpr std::string_view kXsdDateTime = "http://www.w3.org/2001/XMLSchema#dateTime";

[[nodiscard]] std::string sys_iri(std::string_view local);
[[nodiscard]] std::string role_iri(MemberRole role);
[[nodiscard]] std::string state_iri(MemberState state);
[[nodiscard]] std::optional<MemberRole> role_from_iri(std::string_view iri);
[[nodiscard]] std::optional<MemberState> state_from_iri(std::string_view iri);
// The IRI text bound to `variable`; none when unbound or not a full IRI.
[[nodiscard]] std::optional<std::string> binding_iri(const executor::Solution& row,
                                                     std::string_view variable);

}  // namespace zinq::workspaces::detail
