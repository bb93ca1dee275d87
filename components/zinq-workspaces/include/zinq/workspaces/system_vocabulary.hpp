// The node's own vocabulary: what a node knows about workspaces (descriptions, memberships,
// mounts, retention, the hosted-workspace registry, master keys) lives as triples in system
// graphs of the workspaces' own stores, written with the terms below and read back with
// ordinary SELECT queries.
//
// Every term is the namespace kSysNamespace followed by its local name (case-sensitive);
// individuals (roles, states, mount types, retention policies) have one "/" in their local
// name. Query and update texts write every term in full between angle brackets and declare no
// prefixes.
//
// Reading is lenient for the capability modules: a failed query reads as no rows (the failure
// is logged); only the key store wants the failure, through system_select. Both hold a shared
// guard of the handle's live state only while the query runs, and see every graph of the store,
// the keyring included (they are the node's own reads).
//
// Everything here is constant or a pure function, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/core/vocabulary.hpp>
#include <zinq/executor/solution.hpp>
#include <zinq/protocol/records/listing.hpp>
#include <zinq/protocol/records/workspace.hpp>

namespace zinq::storage {
class StorageContext;
}  // namespace zinq::storage

namespace zinq::workspaces {
class WorkspaceHandle;
}

namespace zinq::workspaces::sys {

using core::kSysNamespace;

// The full IRI of a local name.
[[nodiscard]] std::string sys_iri(std::string_view local);

// ---------------------------------------------------------------------------------------------
// System graphs

inline constexpr std::string_view kWorkspacesGraph = "urn:zinq:workspaces";
inline constexpr std::string_view kHostWorkspacesGraph = "urn:zinq:host-workspaces";
inline constexpr std::string_view kKeyringGraph = "urn:zinq:keyring";
inline constexpr std::string_view kNamespacesGraph = "urn:zinq:namespaces";
inline constexpr std::string_view kShaclGraph = "urn:zinq:shacl";
// Reserved: nothing in this system writes them.
inline constexpr std::string_view kAuthGraph = "urn:zinq:auth";
inline constexpr std::string_view kProfileGraph = "urn:zinq:profile";
inline constexpr std::string_view kNodeConfigGraph = "urn:zinq:node-config";
inline constexpr std::string_view kTopologyGraph = "urn:zinq:topology";
inline constexpr std::string_view kReservedDefaultGraph = "urn:zinq:default";
// The default graph of a store; no system graph.
inline constexpr std::string_view kStoreDefaultGraph = "urn:zinq:graph:default";

// The graphs a query hides when told to hide system graphs (the executor's list).
[[nodiscard]] std::span<const std::string_view> hidden_system_graphs();
// Every graph of the table above, which the ontology scan skips and user updates may not
// write, clear or drop (the executor's list).
[[nodiscard]] std::span<const std::string_view> reserved_system_graphs();

// ---------------------------------------------------------------------------------------------
// Terms (local names)

namespace term {
// Classes.
inline constexpr std::string_view kWorkspace = "Workspace";
inline constexpr std::string_view kWallet = "Wallet";
inline constexpr std::string_view kHostRoot = "HostRoot";
inline constexpr std::string_view kMembership = "Membership";
inline constexpr std::string_view kRegisteredWorkspace = "RegisteredWorkspace";
// Properties.
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kOwner = "owner";
inline constexpr std::string_view kIdentity = "identity";
inline constexpr std::string_view kRole = "role";
inline constexpr std::string_view kState = "state";
inline constexpr std::string_view kInvitedBy = "invitedBy";
inline constexpr std::string_view kCreatedAt = "createdAt";
inline constexpr std::string_view kLinkedWorkspace = "linkedWorkspace";
inline constexpr std::string_view kSourceWorkspace = "sourceWorkspace";
inline constexpr std::string_view kBranch = "branch";
inline constexpr std::string_view kMountOrder = "mountOrder";
inline constexpr std::string_view kMountType = "mountType";
inline constexpr std::string_view kMountAlias = "mountAlias";
inline constexpr std::string_view kPinnedCommitCid = "pinnedCommitCid";
inline constexpr std::string_view kRetentionPolicy = "retentionPolicy";
inline constexpr std::string_view kMountState = "mountState";
inline constexpr std::string_view kPeerSource = "peerSource";
inline constexpr std::string_view kRegisteredAt = "registeredAt";
inline constexpr std::string_view kLastAccessedAt = "lastAccessedAt";
inline constexpr std::string_view kWorkspaceMasterKey = "workspaceMasterKey";
// A key the workspace had before a rotation: kept so that what it sealed stays readable.
inline constexpr std::string_view kRetiredWorkspaceMasterKey = "retiredWorkspaceMasterKey";
}  // namespace term

inline constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
inline constexpr std::string_view kXsdDateTime = "http://www.w3.org/2001/XMLSchema#dateTime";
inline constexpr std::string_view kXsdInteger = "http://www.w3.org/2001/XMLSchema#integer";

// The local name prefix of membership nodes: "membership/" and an id.
inline constexpr std::string_view kMembershipNodePrefix = "membership/";

// ---------------------------------------------------------------------------------------------
// Individuals and the enumerations they stand for

using protocol::MemberRole;
using protocol::MountType;

enum class MemberState : std::uint8_t { PendingInvitation, PendingRequest, Active, Suspended, Revoked };

// The two kinds of retention policy (the idle time of OnDemand is kept elsewhere).
enum class RetentionKind : std::uint8_t { AlwaysLoaded, OnDemand };

// Local names, in enumeration order.
inline constexpr std::array<std::string_view, 4> kRoleIndividuals = {
    "role/Reader", "role/Writer", "role/Admin", "role/Owner"};
inline constexpr std::array<std::string_view, 5> kStateIndividuals = {
    "state/PendingInvitation", "state/PendingRequest", "state/Active", "state/Suspended",
    "state/Revoked"};
inline constexpr std::array<std::string_view, 6> kMountTypeIndividuals = {
    "mountType/Ontology", "mountType/Schema",   "mountType/ReferenceData",
    "mountType/Content",  "mountType/Inferred", "mountType/Derived"};
inline constexpr std::array<std::string_view, 2> kRetentionIndividuals = {
    "retentionPolicy/AlwaysLoaded", "retentionPolicy/OnDemand"};

// The full IRI of each individual.
[[nodiscard]] std::string individual_iri(MemberRole role);
[[nodiscard]] std::string individual_iri(MemberState state);
[[nodiscard]] std::string individual_iri(MountType type);
[[nodiscard]] std::string individual_iri(RetentionKind kind);
[[nodiscard]] RetentionKind retention_kind(const protocol::RetentionPolicy& policy);

// The value an IRI names; none for any other text (the comparison is byte for byte, so a
// different letter case names nothing).
[[nodiscard]] std::optional<MemberRole> member_role_from_iri(std::string_view iri);
[[nodiscard]] std::optional<MemberState> member_state_from_iri(std::string_view iri);
[[nodiscard]] std::optional<MountType> mount_type_from_iri(std::string_view iri);
[[nodiscard]] std::optional<RetentionKind> retention_kind_from_iri(std::string_view iri);

// The variant name ("Active", "PendingInvitation", ...), as messages show a state.
[[nodiscard]] std::string_view member_state_name(MemberState state);

// ---------------------------------------------------------------------------------------------
// Reading

using executor::Solution;

// The IRI text of a binding: a full IRI as it is, a prefixed name as prefix ":" local, "a" as
// rdf:type; none for an unbound variable or any other kind of term.
[[nodiscard]] std::optional<std::string> binding_as_iri(const Solution& row,
                                                        std::string_view variable);
// The lexical form of a literal binding (its datatype ignored); none otherwise.
[[nodiscard]] std::optional<std::string> binding_as_string(const Solution& row,
                                                           std::string_view variable);

// Runs a SELECT text on the handle's live state (shared guard held only while it runs). Any
// other query form gives no rows. The error is the pipeline's display text.
[[nodiscard]] asio::awaitable<std::expected<std::vector<Solution>, std::string>> system_select(
    const WorkspaceHandle& handle, std::string select_text);

// The same on a given state, for a write that decides on the very state it is applied to.
[[nodiscard]] asio::awaitable<std::expected<std::vector<Solution>, std::string>> system_select_in(
    const storage::StorageContext& state, std::string select_text);

// The same, lenient: a failure is logged at WARN with `what` (which read failed, never the
// text) and reads as no rows.
[[nodiscard]] asio::awaitable<std::vector<Solution>> system_select_lenient(
    const WorkspaceHandle& handle, std::string select_text, std::string what);

}  // namespace zinq::workspaces::sys
