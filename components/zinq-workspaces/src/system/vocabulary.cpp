/*
 * Translates between the enums of the system model and the IRIs that stand for them, and reads
 * values out of solution rows. Each enum has an array of local names indexed by the enumerator's
 * number, so writing is a lookup and reading is a search that ends in nullopt when nothing
 * matches.
 */
#include "zinq/workspaces/system_vocabulary.hpp"

#include <variant>

#include <zinq/algebra/term.hpp>
#include <zinq/executor/execute.hpp>

namespace zinq::workspaces::sys {

namespace {

template <std::size_t N>
std::string iri_of_index(const std::array<std::string_view, N>& locals, std::size_t index) {
  // The index is not bounds-checked, so every enumerator needs an entry in its array.
  return sys_iri(locals[index]);
}

// The index of the individual whose full IRI is `iri`; exact bytes.
template <std::size_t N>
std::optional<std::size_t> index_of_iri(const std::array<std::string_view, N>& locals,
                                        std::string_view iri) {
  if (!iri.starts_with(kSysNamespace)) return std::nullopt;
  const std::string_view local = iri.substr(kSysNamespace.size());
  for (std::size_t i = 0; i < N; ++i) {
    if (locals[i] == local) return i;
  }
  return std::nullopt;
}

template <class E, std::size_t N>
std::optional<E> enum_of_iri(const std::array<std::string_view, N>& locals,
                             std::string_view iri) {
  auto index = index_of_iri(locals, iri);
  if (!index) return std::nullopt;
  // Position 1 in the array becomes the enumerator with value 1. Reordering only the array or only
  // the enum would therefore change what already written IRIs mean.
  return static_cast<E>(*index);
}

}  // namespace

std::string sys_iri(std::string_view local) {
  std::string out(kSysNamespace);
  out += local;
  return out;
}

// Hands out the executor's own list, so there is no second copy here to keep in step with it.
std::span<const std::string_view> hidden_system_graphs() { return executor::system_graph_iris(); }

std::span<const std::string_view> reserved_system_graphs() {
  return executor::reserved_graph_iris();
}

std::string individual_iri(MemberRole role) {
  return iri_of_index(kRoleIndividuals, static_cast<std::size_t>(role));
}
std::string individual_iri(MemberState state) {
  return iri_of_index(kStateIndividuals, static_cast<std::size_t>(state));
}
std::string individual_iri(MountType type) {
  return iri_of_index(kMountTypeIndividuals, static_cast<std::size_t>(type));
}
std::string individual_iri(RetentionKind kind) {
  return iri_of_index(kRetentionIndividuals, static_cast<std::size_t>(kind));
}

// Only AlwaysLoaded is tested for; any other policy, including an alternative added later, maps to
// OnDemand.
RetentionKind retention_kind(const protocol::RetentionPolicy& policy) {
  return std::holds_alternative<protocol::RetentionPolicy::AlwaysLoaded>(policy.value)
             ? RetentionKind::AlwaysLoaded
             : RetentionKind::OnDemand;
}

std::optional<MemberRole> member_role_from_iri(std::string_view iri) {
  return enum_of_iri<MemberRole>(kRoleIndividuals, iri);
}
std::optional<MemberState> member_state_from_iri(std::string_view iri) {
  return enum_of_iri<MemberState>(kStateIndividuals, iri);
}
std::optional<MountType> mount_type_from_iri(std::string_view iri) {
  return enum_of_iri<MountType>(kMountTypeIndividuals, iri);
}
std::optional<RetentionKind> retention_kind_from_iri(std::string_view iri) {
  return enum_of_iri<RetentionKind>(kRetentionIndividuals, iri);
}

// Each entry of the array must start with the six bytes "state/"; an entry shorter than that would
// make substr throw.
std::string_view member_state_name(MemberState state) {
  // The local name after "state/".
  return kStateIndividuals[static_cast<std::size_t>(state)].substr(6);
}

// An unbound variable and a term of another kind, such as a literal, both give nullopt.
std::optional<std::string> binding_as_iri(const Solution& row, std::string_view variable) {
  const algebra::TermPattern* term = row.find(variable);
  if (term == nullptr) return std::nullopt;
  if (const auto* ref = std::get_if<algebra::IriRef>(term)) {
    if (ref->is_full()) return std::string(ref->full().text());
    const auto& prefixed = std::get<algebra::PrefixedName>(*ref);
    // The prefix is not expanded: prefix "ex" with local "a" gives "ex:a", not a full IRI.
    return prefixed.prefix + ":" + prefixed.local;
  }
  // The rdf:type predicate can arrive as its own alternative instead of an IriRef, so its IRI is
  // supplied from the constant.
  if (std::holds_alternative<algebra::RdfType>(*term)) return std::string(kRdfType);
  return std::nullopt;
}

std::optional<std::string> binding_as_string(const Solution& row, std::string_view variable) {
  const algebra::TermPattern* term = row.find(variable);
  if (term == nullptr) return std::nullopt;
  // Returns the literal's value alone, with no sign of a datatype or language. An IRI gives
  // nullopt, just as an unbound variable does.
  if (const auto* literal = std::get_if<algebra::PatternLiteral>(term)) return literal->value;
  return std::nullopt;
}

}  // namespace zinq::workspaces::sys
