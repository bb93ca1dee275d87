/*
 * Each record and variant is plain data with a static `wire()` that names its fields, and the
 * generic codec of record.hpp reads, writes and prints a value from that description alone. A
 * request goes from `WorkspaceRequest` through the variant in `WorkspaceOperation` to one struct
 * of `workspace_op`; an answer goes from `WorkspaceResponse` through `WorkspaceResult` to a
 * `WorkspacePayload` or a `WorkspaceError`. Decoding fills a value that already exists, so the
 * members need a starting value, and a field that may be missing keeps it. The functions at the
 * end are entry points over these descriptions, and the closing macros keep the codecs' code in
 * the library.
 */
#pragma once
// The workspace protocol: the request (`WorkspaceRequest` with its 32 operations), the
// response (`WorkspaceResponse`: {"Ok": payload} or {"Error": {"code", "message"}}, 14
// payloads), the workspace description `WorkspaceProfile`, the ontology registry, and the
// enumerations these carry.
//
// An operation is a one-entry map from its name to its fields. Writers give the fields as a
// map in declaration order, absent optional fields left out, `workspace_type` always and
// `List` always with its filter: {"Info": {"workspace_id": id}}. Readers also take the fields
// as an array in declaration order; an optional field may stand there as null, and a short
// array names the position of the first required field it lacks. A bare operation name, an
// array longer than its variant, a bare "OnDemand" and an {"AlwaysLoaded": x} policy are
// refused, so that nothing of an operation is left for the request's next key.
//
// Workspace ids (`workspace_id`, `wallet_id`, `child_workspace_id`) and branch references are
// parsed on read, the parser's text being the message. DIDs, roles, prefixes, shape and graph
// IRIs and names stay text: the executor interprets them.
//
// No decoded field names the caller. `Create.caller_did` and `WorkspaceFilter.caller_did` are
// what the client claims: they decode and are written back, but the workspace service takes
// the caller from the session (or the verified peer of the connection), never from them.
//
// A profile is broadcast to peers and kept in catalogs, so it holds no secret: a
// "seed_phrase" entry that a peer sends is skipped unread and never written.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zinq/protocol/instant.hpp"
#include "zinq/protocol/protocol_error.hpp"
#include "zinq/protocol/records/hosting.hpp"
#include "zinq/protocol/records/listing.hpp"
#include "zinq/protocol/records/namespace.hpp"
#include "zinq/protocol/records/node_profile.hpp"
#include "zinq/protocol/records/shacl.hpp"
#include "zinq/protocol/records/values.hpp"

namespace zinq::protocol {

// The initial value of a profile's visibility is `Private`, so a profile that does not state one
// is never taken for public.
enum class Visibility : std::uint8_t { Private, Public };
// The parameter has no name because only its type matters: it selects the overload for this
// enumeration. The names stand in the enumerators' order, `Private` (0) first and `Public` (1)
// second, so a change to one list needs the same change in the other. These two travel in lower
// case, unlike the names of the other enumerations below.
constexpr auto wire_variants(Visibility) { return variant_table("Visibility", "private", "public"); }

// The enumerators rise from `Reader` (0) to `Owner` (3). The name table depends on this order, so
// a role added in the middle must be added at the same place there.
enum class MemberRole : std::uint8_t { Reader, Writer, Admin, Owner };
// Names the roles of a decoded profile's `caller_role`. `Invite::role` does not pass through this
// table, since it is a plain string.
constexpr auto wire_variants(MemberRole) {
  return variant_table("MemberRole", "Reader", "Writer", "Admin", "Owner");
}

// A profile holds this as an optional, so "no policy stated" stays distinct from `InvitationOnly`,
// although that is the enumerator with value 0.
enum class JoinPolicy : std::uint8_t { InvitationOnly, AutoJoinRead, AutoJoinWrite, AutoJoinSelfScopedWrite };
constexpr auto wire_variants(JoinPolicy) {
  return variant_table("JoinPolicy", "InvitationOnly", "AutoJoinRead", "AutoJoinWrite",
                       "AutoJoinSelfScopedWrite");
}

// `Property` stands last, with value 3, yet it is what `OntologyProperty::kind` starts from; a
// value-initialized enumerator would be `ObjectProperty` instead.
enum class OntologyPropertyKind : std::uint8_t { ObjectProperty, DatatypeProperty, AnnotationProperty, Property };
constexpr auto wire_variants(OntologyPropertyKind) {
  return variant_table("OntologyPropertyKind", "ObjectProperty", "DatatypeProperty",
                       "AnnotationProperty", "Property");
}

namespace retention {
// Carries no fields, so any two are equal and the name alone is the whole wire form. It is also
// the first alternative of `RetentionPolicy`, which makes it the state of a default-constructed
// policy.
struct AlwaysLoaded {
  friend bool operator==(const AlwaysLoaded&, const AlwaysLoaded&) = default;
  static constexpr auto wire() { return unit_variant("AlwaysLoaded"); }
};
// The idle time in whole seconds.
struct OnDemand {
  // The zero is only a starting value: the field is required, so a decoded policy has stated its
  // idle time. A stated 0 is not told apart from the starting value, and no lower limit is
  // declared here.
  std::uint64_t idle_ttl = 0;
  friend bool operator==(const OnDemand&, const OnDemand&) = default;
  static constexpr auto wire() { return struct_variant("OnDemand", required("idle_ttl", &OnDemand::idle_ttl)); }
};
}  // namespace retention

// "AlwaysLoaded" or {"OnDemand": {"idle_ttl": seconds}}.
struct RetentionPolicy {
  using AlwaysLoaded = retention::AlwaysLoaded;
  using OnDemand = retention::OnDemand;
  // A default-constructed policy holds the first alternative, `AlwaysLoaded`, and not the
  // 300-second policy of `default_retention_policy()`. Code that wants the usual policy must call
  // that function; swapping the alternatives would silently change what an unset policy means.
  std::variant<AlwaysLoaded, OnDemand> value;
  friend bool operator==(const RetentionPolicy&, const RetentionPolicy&) = default;
  // `exact_forms_only()` holds the reader to the two forms shown above: a name without fields for
  // `AlwaysLoaded`, a map entry with its fields for `OnDemand`.
  static constexpr auto wire() { return enumeration("RetentionPolicy", &RetentionPolicy::value).exact_forms_only(); }
};

// The policy of a workspace that names none, and the one a stored policy reads back as: the
// graph keeps only the variant, never the idle time.
inline constexpr std::uint64_t kDefaultIdleTtlSeconds = 300;
// Gives `OnDemand` with 300 seconds, which `retention_policy_text` shows as "OnDemand(300s)".
[[nodiscard]] inline RetentionPolicy default_retention_policy() {
  return {RetentionPolicy::OnDemand{kDefaultIdleTtlSeconds}};
}

// "AlwaysLoaded" or "OnDemand(<whole seconds>s)", the form logs and messages show.
[[nodiscard]] inline std::string retention_policy_text(const RetentionPolicy& policy) {
  // `get_if` gives null for the other alternative, so the fall-through below stands for
  // `AlwaysLoaded`. A third alternative would also end up there and be shown under the wrong name,
  // so it needs a branch of its own.
  if (const auto* on_demand = std::get_if<RetentionPolicy::OnDemand>(&policy.value)) {
    return "OnDemand(" + std::to_string(on_demand->idle_ttl) + "s)";
  }
  return "AlwaysLoaded";
}

// On demand after `idle` without use; a fraction of a second is dropped.
[[nodiscard]] inline RetentionPolicy retention_on_demand(std::chrono::nanoseconds idle) {
  // The cast to whole seconds truncates toward zero: 1,500 ms gives 1 and 999 ms gives 0. The
  // count then becomes unsigned, so `idle` is expected not to be negative.
  return {RetentionPolicy::OnDemand{static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(idle).count())}};
}

// ---------------------------------------------------------------------------------------
// Requests.

// The alternatives of `WorkspaceOperation`, also reachable as WorkspaceOperation::Info and so on.
namespace workspace_op {

// The first alternative of the operation variant, and so what a default-constructed
// `WorkspaceOperation` or `WorkspaceRequest` holds.
struct List {
  WorkspaceFilter filter;
  friend bool operator==(const List&, const List&) = default;
  static constexpr auto wire() {
    // `defaulted` without an omit rule is what makes the filter optional on read but present in
    // what is written: a missing "filter" leaves a default `WorkspaceFilter`.
    return struct_variant("List", defaulted("filter", &List::filter));
  }
};
struct Info {
  // The placeholder is needed because a workspace id has no default value of its own. A decoded
  // `Info` never keeps it, but one built in code does until it is assigned: encoding it would send
  // the all-zero UUID as if it were a real id. The same holds for the id members of the operations
  // below.
  core::WorkspaceId workspace_id = unset_workspace_id();
  friend bool operator==(const Info&, const Info&) = default;
  static constexpr auto wire() {
    return struct_variant("Info", required("workspace_id", &Info::workspace_id));
  }
};
struct Create {
  // Kept exactly as received. Unlike `WorkspaceProfile::name`, it is not made into a slug on read,
  // so "My Space" and an empty text both decode unchanged.
  std::string name;
  WorkspaceKind workspace_type = WorkspaceKind::Workspace;
  std::optional<std::string> caller_did;
  friend bool operator==(const Create&, const Create&) = default;
  static constexpr auto wire() {
    // In the array form the order of this list gives the meaning: name, type, claimed caller. To
    // claim a caller there without choosing the position wrongly, the type must stand between the
    // two; moving an entry would change what existing arrays mean.
    return struct_variant("Create", required("name", &Create::name),
                          defaulted("workspace_type", &Create::workspace_type),
                          defaulted("caller_did", &Create::caller_did).omit_when_absent());
  }
};
// Has the same single field as `Info`. Only the variant's type in memory and its name on the wire
// separate a query from a deletion, so code that handles operations must choose by alternative and
// not by shape.
struct Delete {
  core::WorkspaceId workspace_id = unset_workspace_id();
  friend bool operator==(const Delete&, const Delete&) = default;
  static constexpr auto wire() {
    return struct_variant("Delete", required("workspace_id", &Delete::workspace_id));
  }
};
struct Invite {
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::string invitee_did;
  // Text rather than `MemberRole`, so a role this library does not know still decodes, and
  // refusing it is left to the executor.
  std::string role;
  friend bool operator==(const Invite&, const Invite&) = default;
  static constexpr auto wire() {
    // The last two fields are both free text. An array that gives them in the wrong order, [id,
    // role, did], therefore decodes without an error, so their order here must not change.
    return struct_variant("Invite", required("workspace_id", &Invite::workspace_id),
                          required("invitee_did", &Invite::invitee_did),
                          required("role", &Invite::role));
  }
};
struct Members {
  core::WorkspaceId workspace_id = unset_workspace_id();
  friend bool operator==(const Members&, const Members&) = default;
  static constexpr auto wire() {
    return struct_variant("Members", required("workspace_id", &Members::workspace_id));
  }
};
// No field tells who accepts, because the caller comes from the session. The same is true of
// `DeclineInvite`.
struct AcceptInvite {
  core::WorkspaceId workspace_id = unset_workspace_id();
  friend bool operator==(const AcceptInvite&, const AcceptInvite&) = default;
  static constexpr auto wire() {
    return struct_variant("AcceptInvite", required("workspace_id", &AcceptInvite::workspace_id));
  }
};
struct DeclineInvite {
  core::WorkspaceId workspace_id = unset_workspace_id();
  friend bool operator==(const DeclineInvite&, const DeclineInvite&) = default;
  static constexpr auto wire() {
    return struct_variant("DeclineInvite", required("workspace_id", &DeclineInvite::workspace_id));
  }
};
struct Suspend {
  core::WorkspaceId workspace_id = unset_workspace_id();
  // The member acted on, as opposed to the caller, who is not named in the record. `Reactivate`
  // and `Revoke` use the same pair of fields.
  std::string target_did;
  friend bool operator==(const Suspend&, const Suspend&) = default;
  static constexpr auto wire() {
    return struct_variant("Suspend", required("workspace_id", &Suspend::workspace_id),
                          required("target_did", &Suspend::target_did));
  }
};
struct Reactivate {
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::string target_did;
  friend bool operator==(const Reactivate&, const Reactivate&) = default;
  static constexpr auto wire() {
    return struct_variant("Reactivate", required("workspace_id", &Reactivate::workspace_id),
                          required("target_did", &Reactivate::target_did));
  }
};
// Identical in fields to `Suspend` and `Reactivate`, but a separate type, so that the variant
// keeps them apart and equality between two operations never matches across them.
struct Revoke {
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::string target_did;
  friend bool operator==(const Revoke&, const Revoke&) = default;
  static constexpr auto wire() {
    return struct_variant("Revoke", required("workspace_id", &Revoke::workspace_id),
                          required("target_did", &Revoke::target_did));
  }
};
// Carries only the workspace id: no key, old or new, travels in this request.
struct RotateKey {
  core::WorkspaceId workspace_id = unset_workspace_id();
  friend bool operator==(const RotateKey&, const RotateKey&) = default;
  static constexpr auto wire() {
    return struct_variant("RotateKey", required("workspace_id", &RotateKey::workspace_id));
  }
};
struct Owner {
  core::WorkspaceId workspace_id = unset_workspace_id();
  friend bool operator==(const Owner&, const Owner&) = default;
  static constexpr auto wire() {
    return struct_variant("Owner", required("workspace_id", &Owner::workspace_id));
  }
};
struct Rename {
  core::WorkspaceId workspace_id = unset_workspace_id();
  // Plain text like `Create::name`; an empty or unusual name decodes and is judged by the
  // executor. Only where a name is read back in a profile does the slug rule apply.
  std::string new_name;
  friend bool operator==(const Rename&, const Rename&) = default;
  static constexpr auto wire() {
    return struct_variant("Rename", required("workspace_id", &Rename::workspace_id),
                          required("new_name", &Rename::new_name));
  }
};
struct SetRetention {
  core::WorkspaceId workspace_id = unset_workspace_id();
  // Starts as `AlwaysLoaded`, the policy's first alternative. An operation built in code without
  // setting it would therefore ask for the workspace to stay loaded; on read the field is
  // required.
  RetentionPolicy policy;
  friend bool operator==(const SetRetention&, const SetRetention&) = default;
  static constexpr auto wire() {
    return struct_variant("SetRetention", required("workspace_id", &SetRetention::workspace_id),
                          required("policy", &SetRetention::policy));
  }
};
struct Load {
  core::WorkspaceId workspace_id = unset_workspace_id();
  friend bool operator==(const Load&, const Load&) = default;
  static constexpr auto wire() {
    return struct_variant("Load", required("workspace_id", &Load::workspace_id));
  }
};
struct Unload {
  core::WorkspaceId workspace_id = unset_workspace_id();
  friend bool operator==(const Unload&, const Unload&) = default;
  static constexpr auto wire() {
    return struct_variant("Unload", required("workspace_id", &Unload::workspace_id));
  }
};
struct Hosts {
  core::WorkspaceId workspace_id = unset_workspace_id();
  friend bool operator==(const Hosts&, const Hosts&) = default;
  static constexpr auto wire() {
    return struct_variant("Hosts", required("workspace_id", &Hosts::workspace_id));
  }
};
struct Mount {
  // Both ids are checked one by one on read and have the same type, so neither the compiler nor
  // the decoder notices if the two are exchanged. Nothing here compares them either: two equal ids
  // decode.
  core::WorkspaceId wallet_id = unset_workspace_id();
  core::WorkspaceId child_workspace_id = unset_workspace_id();
  friend bool operator==(const Mount&, const Mount&) = default;
  static constexpr auto wire() {
    return struct_variant("Mount", required("wallet_id", &Mount::wallet_id),
                          required("child_workspace_id", &Mount::child_workspace_id));
  }
};
// Takes the same two ids in the same order as `Mount`, so the array form of the one fits the
// other.
struct Unmount {
  core::WorkspaceId wallet_id = unset_workspace_id();
  core::WorkspaceId child_workspace_id = unset_workspace_id();
  friend bool operator==(const Unmount&, const Unmount&) = default;
  static constexpr auto wire() {
    return struct_variant("Unmount", required("wallet_id", &Unmount::wallet_id),
                          required("child_workspace_id", &Unmount::child_workspace_id));
  }
};
struct ListMounts {
  core::WorkspaceId workspace_id = unset_workspace_id();
  friend bool operator==(const ListMounts&, const ListMounts&) = default;
  static constexpr auto wire() {
    return struct_variant("ListMounts", required("workspace_id", &ListMounts::workspace_id));
  }
};
struct Tree {
  core::WorkspaceId workspace_id = unset_workspace_id();
  friend bool operator==(const Tree&, const Tree&) = default;
  static constexpr auto wire() {
    return struct_variant("Tree", required("workspace_id", &Tree::workspace_id));
  }
};
struct ListNamespaces {
  core::WorkspaceId workspace_id = unset_workspace_id();
  // An id or a name in one text. By the rules of its codec a name such as "Main" is held, and
  // written back, as "main". An absent reference stays absent: this record does not put a default
  // branch in its place.
  std::optional<core::BranchRef> branch_ref;
  friend bool operator==(const ListNamespaces&, const ListNamespaces&) = default;
  static constexpr auto wire() {
    return struct_variant("ListNamespaces", required("workspace_id", &ListNamespaces::workspace_id),
                          defaulted("branch_ref", &ListNamespaces::branch_ref).omit_when_absent());
  }
};
struct SetNamespace {
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::optional<core::BranchRef> branch_ref;
  NamespaceEntry entry;
  friend bool operator==(const SetNamespace&, const SetNamespace&) = default;
  static constexpr auto wire() {
    // The optional field stands in the middle, which matters for the array form: without a branch
    // it is [id, null, entry]. Leaving the null out would put the entry where the branch reference
    // is read.
    return struct_variant("SetNamespace", required("workspace_id", &SetNamespace::workspace_id),
                          defaulted("branch_ref", &SetNamespace::branch_ref).omit_when_absent(),
                          required("entry", &SetNamespace::entry));
  }
};
struct DeleteNamespace {
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::optional<core::BranchRef> branch_ref;
  // Text that is not checked on read, so an empty prefix decodes as an empty string and differs
  // from a missing one, which fails the record.
  std::string prefix;
  friend bool operator==(const DeleteNamespace&, const DeleteNamespace&) = default;
  static constexpr auto wire() {
    return struct_variant("DeleteNamespace", required("workspace_id", &DeleteNamespace::workspace_id),
                          defaulted("branch_ref", &DeleteNamespace::branch_ref).omit_when_absent(),
                          required("prefix", &DeleteNamespace::prefix));
  }
};
struct ScanNamespaces {
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::optional<core::BranchRef> branch_ref;
  friend bool operator==(const ScanNamespaces&, const ScanNamespaces&) = default;
  static constexpr auto wire() {
    return struct_variant("ScanNamespaces", required("workspace_id", &ScanNamespaces::workspace_id),
                          defaulted("branch_ref", &ScanNamespaces::branch_ref).omit_when_absent());
  }
};
struct ApplyNamespaces {
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::optional<core::BranchRef> branch_ref;
  // Required, so the key must be there even for no entries. It has no `omit_when_empty`, and
  // adding one would produce requests that the reader refuses.
  std::vector<NamespaceEntry> entries;
  friend bool operator==(const ApplyNamespaces&, const ApplyNamespaces&) = default;
  static constexpr auto wire() {
    return struct_variant("ApplyNamespaces", required("workspace_id", &ApplyNamespaces::workspace_id),
                          defaulted("branch_ref", &ApplyNamespaces::branch_ref).omit_when_absent(),
                          required("entries", &ApplyNamespaces::entries));
  }
};
// The request only; the figures come back as the `NamespaceStatsResult` payload, whose entries
// have a type of their own.
struct NamespaceStats {
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::optional<core::BranchRef> branch_ref;
  friend bool operator==(const NamespaceStats&, const NamespaceStats&) = default;
  static constexpr auto wire() {
    return struct_variant("NamespaceStats", required("workspace_id", &NamespaceStats::workspace_id),
                          defaulted("branch_ref", &NamespaceStats::branch_ref).omit_when_absent());
  }
};
struct ListShapes {
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::optional<core::BranchRef> branch_ref;
  friend bool operator==(const ListShapes&, const ListShapes&) = default;
  static constexpr auto wire() {
    return struct_variant("ListShapes", required("workspace_id", &ListShapes::workspace_id),
                          defaulted("branch_ref", &ListShapes::branch_ref).omit_when_absent());
  }
};
struct GetShape {
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::optional<core::BranchRef> branch_ref;
  // A string and not an `iri::Iri`, so a malformed value gets through decoding and is reported, if
  // at all, by the executor rather than as a decode error.
  std::string shape_iri;
  friend bool operator==(const GetShape&, const GetShape&) = default;
  static constexpr auto wire() {
    return struct_variant("GetShape", required("workspace_id", &GetShape::workspace_id),
                          defaulted("branch_ref", &GetShape::branch_ref).omit_when_absent(),
                          required("shape_iri", &GetShape::shape_iri));
  }
};
struct ListOntologies {
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::optional<core::BranchRef> branch_ref;
  friend bool operator==(const ListOntologies&, const ListOntologies&) = default;
  static constexpr auto wire() {
    return struct_variant("ListOntologies", required("workspace_id", &ListOntologies::workspace_id),
                          defaulted("branch_ref", &ListOntologies::branch_ref).omit_when_absent());
  }
};
struct GetOntology {
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::optional<core::BranchRef> branch_ref;
  // Text here, while `Ontology::graph` in an answer is a parsed IRI. Code that compares the two
  // must compare texts or parse this one first.
  std::string graph_iri;
  friend bool operator==(const GetOntology&, const GetOntology&) = default;
  static constexpr auto wire() {
    return struct_variant("GetOntology", required("workspace_id", &GetOntology::workspace_id),
                          defaulted("branch_ref", &GetOntology::branch_ref).omit_when_absent(),
                          required("graph_iri", &GetOntology::graph_iri));
  }
};

}  // namespace workspace_op

// The alternatives stand in a namespace before this struct because they have default member
// initializers. The language does not allow those of a nested class to be used before the
// enclosing class is complete, and the variant member needs them earlier. A new operation needs
// its struct, its alias and its place in the variant.
struct WorkspaceOperation {
  using List = workspace_op::List;
  using Info = workspace_op::Info;
  using Create = workspace_op::Create;
  using Delete = workspace_op::Delete;
  using Invite = workspace_op::Invite;
  using Members = workspace_op::Members;
  using AcceptInvite = workspace_op::AcceptInvite;
  using DeclineInvite = workspace_op::DeclineInvite;
  using Suspend = workspace_op::Suspend;
  using Reactivate = workspace_op::Reactivate;
  using Revoke = workspace_op::Revoke;
  using RotateKey = workspace_op::RotateKey;
  using Owner = workspace_op::Owner;
  using Rename = workspace_op::Rename;
  using SetRetention = workspace_op::SetRetention;
  using Load = workspace_op::Load;
  using Unload = workspace_op::Unload;
  using Hosts = workspace_op::Hosts;
  using Mount = workspace_op::Mount;
  using Unmount = workspace_op::Unmount;
  using ListMounts = workspace_op::ListMounts;
  using Tree = workspace_op::Tree;
  using ListNamespaces = workspace_op::ListNamespaces;
  using SetNamespace = workspace_op::SetNamespace;
  using DeleteNamespace = workspace_op::DeleteNamespace;
  using ScanNamespaces = workspace_op::ScanNamespaces;
  using ApplyNamespaces = workspace_op::ApplyNamespaces;
  using NamespaceStats = workspace_op::NamespaceStats;
  using ListShapes = workspace_op::ListShapes;
  using GetShape = workspace_op::GetShape;
  using ListOntologies = workspace_op::ListOntologies;
  using GetOntology = workspace_op::GetOntology;

  // The names on the wire come from each alternative's own `wire()`, so the order here does not
  // affect the encoding. It does decide `index()` and the default value, which is why `List`, an
  // operation that needs no field set, is well placed at the front.
  std::variant<List, Info, Create, Delete, Invite, Members, AcceptInvite, DeclineInvite, Suspend, Reactivate, Revoke, RotateKey, Owner, Rename, SetRetention, Load, Unload, Hosts, Mount, Unmount, ListMounts, Tree, ListNamespaces, SetNamespace, DeleteNamespace, ScanNamespaces, ApplyNamespaces, NamespaceStats, ListShapes, GetShape, ListOntologies, GetOntology> value;

  friend bool operator==(const WorkspaceOperation&, const WorkspaceOperation&) = default;
  static constexpr auto wire() {
    // Without `exact_forms_only()` the refusals described at the top of the file would not be
    // asked for. They matter because an operation is followed by other keys of the request, such
    // as "session_token", which must not be read as part of it.
    return enumeration("WorkspaceOperation", &WorkspaceOperation::value).exact_forms_only();
  }
};

// {"version", "operation", "session_token"?}: the token last, left out when absent.
struct WorkspaceRequest {
  // Required on read, so the 1 serves only requests built in code. The declaration sets no
  // accepted value: a request with version 2 decodes and keeps the 2 for the code that handles it.
  std::uint32_t version = 1;
  WorkspaceOperation operation;
  std::optional<std::string> session_token;

  // The token takes part in the comparison, so the same operation sent in two sessions gives two
  // unequal requests.
  friend bool operator==(const WorkspaceRequest&, const WorkspaceRequest&) = default;
  static constexpr auto wire() {
    return record("WorkspaceRequest", required("version", &WorkspaceRequest::version),
                  required("operation", &WorkspaceRequest::operation),
                  optional("session_token", &WorkspaceRequest::session_token).omit_when_absent().secret());
  }
};

// ---------------------------------------------------------------------------------------
// Workspace descriptions.

// 10 to 18 entries: the optional ones only when present (never as null), `owner_dids` only
// when not empty, `source` only when it is not "local"; shortest heads, no tags, definite
// lengths. Only `workspace_id`, `name` and `kind` are required on read; every other field
// missing takes its default. `workspace_id` and `parent_id` are parsed on read, the parser's
// text being the message; `name` is read as a workspace name (an empty text is "unnamed",
// any other is made into its slug, and a slug that is no valid name fails the record).
struct WorkspaceProfile {
  core::WorkspaceId workspace_id = unset_workspace_id();
  core::WorkspaceName name = core::default_workspace_name();
  WorkspaceKind kind = WorkspaceKind::Workspace;
  Visibility visibility = Visibility::Private;
  // An empty list is not written and a missing one reads as empty, so the two mean the same and a
  // profile survives a round trip unchanged.
  std::vector<std::string> owner_dids;
  std::optional<MemberRole> caller_role;
  // A missing count reads as 0, so a reader cannot tell "none" from "not stated". The page, branch
  // and mount counts behave alike; they are written even when 0.
  std::uint32_t member_count = 0;
  std::optional<JoinPolicy> join_policy;
  // Absent means that the profile states no policy; the reader does not fill in the 300-second
  // default.
  std::optional<RetentionPolicy> retention_policy;
  // This initial value has two roles: it is what a missing "source" reads as and the value at
  // which the key is left out. Both sides must agree on it, or an omitted source would be read as
  // another one.
  AddrSource source = AddrSource::Local;
  std::optional<Instant> last_seen;
  std::optional<Instant> last_verified;
  std::uint64_t page_count = 0;
  std::uint32_t branch_count = 0;
  std::uint32_t mount_count = 0;
  bool is_active = false;
  bool is_loaded = false;
  std::optional<core::WorkspaceId> parent_id;

  // Compares the changing figures too, such as `last_seen` and `page_count`. Two descriptions of
  // one workspace taken at different times are usually unequal; to ask whether they mean the same
  // workspace, compare `workspace_id`.
  friend bool operator==(const WorkspaceProfile&, const WorkspaceProfile&) = default;
  static constexpr auto wire() {
    using P = WorkspaceProfile;
    // The list holds 18 fields, 8 of them with an omit rule, which gives the 10 entries of the
    // smallest profile. One with a single owner and a parent, and nothing else optional, has 12. A
    // new field should be optional or defaulted, since a required one would make profiles without
    // it unreadable.
    return record("WorkspaceProfile", required("workspace_id", &P::workspace_id),
                  required("name", &P::name), required("kind", &P::kind),
                  defaulted("visibility", &P::visibility),
                  defaulted("owner_dids", &P::owner_dids).omit_when_empty(),
                  optional("caller_role", &P::caller_role).omit_when_absent(),
                  defaulted("member_count", &P::member_count),
                  optional("join_policy", &P::join_policy).omit_when_absent(),
                  optional("retention_policy", &P::retention_policy).omit_when_absent(),
                  defaulted("source", &P::source).omit_when_default(),
                  optional("last_seen", &P::last_seen).omit_when_absent(),
                  optional("last_verified", &P::last_verified).omit_when_absent(),
                  defaulted("page_count", &P::page_count),
                  defaulted("branch_count", &P::branch_count),
                  defaulted("mount_count", &P::mount_count), defaulted("is_active", &P::is_active),
                  defaulted("is_loaded", &P::is_loaded),
                  optional("parent_id", &P::parent_id).omit_when_absent());
  }
};

struct WorkspaceListResponse {
  std::string scope;
  // Text, not a `WorkspaceId`, so it is not validated on read, unlike the ids inside `workspaces`.
  std::optional<std::string> active_workspace_id;
  std::vector<WorkspaceProfile> workspaces;
  WorkspaceApiCapabilities capabilities;

  friend bool operator==(const WorkspaceListResponse&, const WorkspaceListResponse&) = default;
  static constexpr auto wire() {
    using L = WorkspaceListResponse;
    return record("WorkspaceListResponse", required("scope", &L::scope),
                  optional("active_workspace_id", &L::active_workspace_id),
                  required("workspaces", &L::workspaces), required("capabilities", &L::capabilities));
  }
};

// A class a graph declares; IRI fields are parsed on read ("failed to parse as Iri: {}").
struct OntologyClass {
  iri::Iri iri = unset_iri();
  std::optional<std::string> label;
  std::optional<std::string> comment;
  // Required, so a class without parents must still send an empty list. Each entry goes through
  // the IRI parser, whereas `label` and `comment` are free text.
  std::vector<iri::Iri> super_classes;

  friend bool operator==(const OntologyClass&, const OntologyClass&) = default;
  static constexpr auto wire() {
    return record("OntologyClass", required("iri", &OntologyClass::iri),
                  optional("label", &OntologyClass::label),
                  optional("comment", &OntologyClass::comment),
                  required("super_classes", &OntologyClass::super_classes));
  }
};

struct OntologyProperty {
  iri::Iri iri = unset_iri();
  // Only a placeholder on read, since "kind" is required.
  OntologyPropertyKind kind = OntologyPropertyKind::Property;
  std::optional<std::string> label;
  std::optional<std::string> comment;
  // Holds at most one IRI, as does `range`, so a property with several domains cannot be expressed
  // in this record.
  std::optional<iri::Iri> domain;
  std::optional<iri::Iri> range;

  friend bool operator==(const OntologyProperty&, const OntologyProperty&) = default;
  static constexpr auto wire() {
    using O = OntologyProperty;
    return record("OntologyProperty", required("iri", &O::iri), required("kind", &O::kind),
                  optional("label", &O::label), optional("comment", &O::comment),
                  optional("domain", &O::domain), optional("range", &O::range));
  }
};

// What one named graph declares. `namespace` is present only beside `prefix`.
struct Ontology {
  iri::Iri graph = unset_iri();
  std::optional<iri::Iri> ontology_iri;
  std::optional<std::string> prefix;
  // Named differently from its wire key "namespace" because that word is reserved in C++. The
  // codec declares it apart from `prefix`, so the code that fills the record has to keep the two
  // together.
  std::optional<iri::Iri> namespace_iri;
  std::vector<OntologyClass> classes;
  std::vector<OntologyProperty> properties;

  friend bool operator==(const Ontology&, const Ontology&) = default;
  static constexpr auto wire() {
    return record("Ontology", required("graph", &Ontology::graph),
                  optional("ontology_iri", &Ontology::ontology_iri),
                  optional("prefix", &Ontology::prefix),
                  optional("namespace", &Ontology::namespace_iri),
                  required("classes", &Ontology::classes),
                  required("properties", &Ontology::properties));
  }
};

// A record of one field rather than a bare list, so its wire form is a map with the key
// "ontologies", also when it stands inside a payload.
struct OntologyRegistry {
  std::vector<Ontology> ontologies;

  friend bool operator==(const OntologyRegistry&, const OntologyRegistry&) = default;
  static constexpr auto wire() {
    return record("OntologyRegistry", required("ontologies", &OntologyRegistry::ontologies));
  }
};

// ---------------------------------------------------------------------------------------
// Responses.

namespace workspace_payload {
// Success with nothing to report. As the first alternative it is also the default value of
// `WorkspacePayload`.
struct Ack {
  friend bool operator==(const Ack&, const Ack&) = default;
  static constexpr auto wire() { return unit_variant("Ack"); }
};
}  // namespace workspace_payload

// The quoted name in each `Newtype` is what travels, not the alias: `Ontologies` is written as
// "OntologyRegistry". The name also makes the types distinct, so `WorkspaceDetail` and `Created`
// can both carry a `WorkspaceProfile` and still be told apart by type in the variant.
struct WorkspacePayload {
  using Ack = workspace_payload::Ack;
  using WorkspaceList = Newtype<"WorkspaceList", WorkspaceListResponse>;
  using WorkspaceDetail = Newtype<"WorkspaceDetail", WorkspaceProfile>;
  using Created = Newtype<"Created", WorkspaceProfile>;
  using Members = Newtype<"Members", std::vector<MemberEntry>>;
  using OwnerDid = Newtype<"OwnerDid", std::string>;
  using MountList = Newtype<"MountList", std::vector<MountEntry>>;
  using WorkspaceTree = Newtype<"WorkspaceTree", std::vector<TreeEntry>>;
  using Namespaces = Newtype<"Namespaces", std::vector<NamespaceEntry>>;
  using NamespaceSuggestions = Newtype<"NamespaceSuggestions", std::vector<NamespaceScanSuggestion>>;
  using NamespaceStatsResult = Newtype<"NamespaceStatsResult", std::vector<NamespaceStatsEntry>>;
  using ShapeSchema = Newtype<"ShapeSchema", Schema>;
  using Ontologies = Newtype<"OntologyRegistry", OntologyRegistry>;
  using Hosts = Newtype<"Hosts", std::vector<WorkspaceHosting>>;

  std::variant<Ack, WorkspaceList, WorkspaceDetail, Created, Members, OwnerDid, MountList,
               WorkspaceTree, Namespaces, NamespaceSuggestions, NamespaceStatsResult, ShapeSchema,
               Ontologies, Hosts>
      value;

  friend bool operator==(const WorkspacePayload&, const WorkspacePayload&) = default;
  // Unlike `WorkspaceOperation`, this enumeration does not ask for `exact_forms_only()`, so the
  // strict rules for operations should not be assumed for answers.
  static constexpr auto wire() { return enumeration("WorkspacePayload", &WorkspacePayload::value); }
};

// `code` is open text rather than an enumeration, so a reader must be ready for a code it does not
// know.
struct WorkspaceError {
  std::string code;
  std::string message;
  friend bool operator==(const WorkspaceError&, const WorkspaceError&) = default;
  static constexpr auto wire() {
    return record("WorkspaceError", required("code", &WorkspaceError::code),
                  required("message", &WorkspaceError::message));
  }
};

struct WorkspaceResult {
  using Ok = Newtype<"Ok", WorkspacePayload>;
  using Error = Newtype<"Error", WorkspaceError>;
  // The first alternative is `Ok`, so a result that nobody sets reports success with `Ack`. Code
  // on a failure path must assign an `Error` explicitly.
  std::variant<Ok, Error> value;
  friend bool operator==(const WorkspaceResult&, const WorkspaceResult&) = default;
  static constexpr auto wire() { return enumeration("WorkspaceResult", &WorkspaceResult::value); }
};

struct WorkspaceResponse {
  // A default response therefore encodes as {"version": 1, "result": {"Ok": "Ack"}}. As in the
  // request, a decoded version is kept as it came and not compared with 1.
  std::uint32_t version = 1;
  WorkspaceResult result;

  friend bool operator==(const WorkspaceResponse&, const WorkspaceResponse&) = default;
  static constexpr auto wire() {
    return record("WorkspaceResponse", required("version", &WorkspaceResponse::version),
                  required("result", &WorkspaceResponse::result));
  }
};

// Appends the profile's CBOR map to `out`.
void encode_workspace_profile(const WorkspaceProfile& profile, std::vector<std::uint8_t>& out);
[[nodiscard]] Decoded<WorkspaceProfile> decode_workspace_profile(
    std::span<const std::uint8_t> payload);

// The request's codec, instantiated once in the library.
[[nodiscard]] std::vector<std::uint8_t> encode_workspace_request(const WorkspaceRequest& request);
// Expects the payload to be the request itself; an error comes back in the result and there is no
// partly filled request to use.
[[nodiscard]] Decoded<WorkspaceRequest> decode_workspace_request(
    std::span<const std::uint8_t> payload);
// One operation as a whole input, and one at the reader's position (the reader left after it).
[[nodiscard]] std::vector<std::uint8_t> encode_workspace_operation(
    const WorkspaceOperation& operation);
[[nodiscard]] Decoded<WorkspaceOperation> decode_workspace_operation(
    std::span<const std::uint8_t> payload);
[[nodiscard]] Decoded<WorkspaceOperation> decode_workspace_operation(CborReader& reader);
// The one-line text for logs; the session token left out.
[[nodiscard]] std::string workspace_request_text(const WorkspaceRequest& request);
// The operation's debug form for logs ("Info { workspace_id: \"urn:...\" }").
[[nodiscard]] std::string workspace_operation_text(const WorkspaceOperation& operation);
// Gives the CBOR payload alone; the next function is the one to call for bytes that include the
// frame.
[[nodiscard]] std::vector<std::uint8_t> encode_workspace_response(const WorkspaceResponse& response);
// The whole frame of type 101 ("CBOR encode error: {}" when the payload cannot be expressed
// in a frame length).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ProtocolError> encode_workspace_response_frame(
    const WorkspaceResponse& response);
[[nodiscard]] inline Decoded<WorkspaceResponse> decode_workspace_response(
    std::span<const std::uint8_t> payload) {
  // Treats the span as one whole response. For a value inside a larger CBOR item use a reader, as
  // the next function does.
  return decode<WorkspaceResponse>(payload);
}
[[nodiscard]] inline Decoded<WorkspacePayload> decode_workspace_payload(CborReader& reader) {
  // Starts where the reader stands and leaves it after the payload, so the caller can go on with
  // what follows in the same input.
  return decode_at<WorkspacePayload>(reader);
}

// Their codecs are compiled once, in the protocol library.
ZINQ_PROTOCOL_EXTERN_CODEC(RetentionPolicy);
// These declarations stop each including file from compiling the codec itself, so every type
// listed needs a matching `ZINQ_PROTOCOL_INSTANTIATE_CODEC` in one library source, or programs
// that use it fail to link. They must stay below the complete definitions of the types.
ZINQ_PROTOCOL_EXTERN_CODEC(WorkspaceOperation);
ZINQ_PROTOCOL_EXTERN_CODEC(WorkspaceRequest);
ZINQ_PROTOCOL_EXTERN_CODEC(WorkspaceProfile);
ZINQ_PROTOCOL_EXTERN_CODEC(WorkspacePayload);
ZINQ_PROTOCOL_EXTERN_CODEC(WorkspaceResponse);

}  // namespace zinq::protocol
