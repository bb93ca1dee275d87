// HostWorkspaceExecutor: the node's answer to every operation of the workspace service
// ("zinq/workspace/1"). It carries out creation, member listing, listing, detail, load,
// unload, hosts, the four mount operations, the six membership operations, owner, rename,
// retention, deletion, key rotation and the six namespace operations; the shape and ontology
// operations answer "NOT_IMPLEMENTED" "{operation} is not available on this node yet" on this
// node for now.
//
// Who acts. The caller is what the workspace service verified: the session's DID and the
// connection's node key, never a DID written in a request. The creator of a workspace is the
// session's DID (its Active Owner and the genesis commit's author). Members, Info, ListMounts,
// Tree, Hosts and Load need an Active Reader membership in the workspace (an owner named in the
// host's description counts as Owner); Unload needs Admin or Owner, or the node's operator (the
// node's own DID as the session, or the node's own key as the peer). List goes by the session
// too: a private workspace is listed only to its owners and Active members, an anonymous caller
// sees public ones only. Mount and Unmount work on the caller's own wallet only, for a child
// the caller may read. Invite, Suspend, Reactivate and Revoke are acted by the session's DID
// and decided by the membership rules; AcceptInvite and DeclineInvite answer the session's own
// invitation (without a session, the node operator's answer for the node identity's own).
// Revoke also rotates the workspace's master key. Owner needs Reader; Rename and SetRetention
// Admin or Owner; RotateKey the workspace's Owner; Delete the workspace's Owner (for a
// workspace the node cannot open and knows nothing of, or a replica that cannot open, the
// operator). A Load of a workspace not
// held here, from an authenticated caller, first pulls it from a host the catalog lists
// (pull_workspace_for_load); the Reader check then runs on the copy. Once the Owner has
// deleted a workspace held here, every other host the catalog lists is sent the same Delete
// without a session (propagate_delete_to_replicas), and the catalog forgets the workspace.
// Such a Delete is taken from a peer only for a replica this node holds and only when this
// node's own catalog lists that peer as a host of it; the replica is then removed, the
// catalog forgets it, and nobody further is told. Either deletion also removes the
// workspace's mounts in other workspaces; the deletion of a workspace that began here asks the
// custodian to drop its blocks (a drop that fails is logged and the deletion stands), that of
// a replica leaves them, since the nodes of one machine share their custodian. Anything else
// without a session keeps the Owner rule.
// Namespace reads need Reader, namespace writes Writer.
//
// Keys. A new workspace's master key is random; it goes to the creator's wallet keyring and to
// the host keyring (the node reopens the workspace after a restart from there), both system
// graphs that client queries never see, and no copy of it outlives the operation or reaches a
// log event or an answer. A rotation (RotateKey, Revoke) draws a new random key: the host
// keyring keeps the earlier ones as retired keys, blocks are sealed under the newest from then
// on (the live workspace's block client switches at once) and read under whichever key sealed
// them, so nothing written before a rotation is lost and an earlier key opens nothing written
// after it.
//
// Creation checks the creator's wallet before it lays anything down, and runs from the name
// check to the registration one creation at a time, so two creations of one name give one
// "CONFLICT". A failure after genesis removes the directory and the keys it stored, so a retry
// is a clean creation. After registration the mount table is rebuilt, so the new workspace
// opens through the bouncer and answers queries at once.
//
// Every answer carries the request's version; the operation never fails as a whole. Requests
// run side by side; the executor's only shared state is the creation lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/core/did_key.hpp>
#include <zinq/core/node_id.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/host/node_state.hpp>
#include <zinq/host/registration.hpp>
#include <zinq/host/replica_delete.hpp>
#include <zinq/host/workspace_pull.hpp>
#include <zinq/network/admin_services.hpp>
#include <zinq/network/service_executors.hpp>
#include <zinq/protocol/records/workspace.hpp>
#include <zinq/runtime/mutex.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/capabilities/membership_rules.hpp>

namespace zinq::node_identity {
class Identity;
}
namespace zinq::storage {
class StorageContext;
}

namespace zinq::host {

inline constexpr std::string_view kWorkspaceExecutorTarget = "zinq_host::executor::workspace";

using protocol::WorkspaceResponse;
using HostMetadata = std::map<std::string, protocol::WorkspaceProfile>;

// Asks the workspace catalog which nodes host a workspace.
using WorkspaceCatalogHosts =
    std::function<asio::awaitable<std::vector<protocol::WorkspaceHosting>>(core::WorkspaceId)>;

// The workspace catalog as the executor uses it; each part may be empty.
struct WorkspaceCatalogHandle {
  WorkspaceCatalogRegister upsert;
  WorkspaceCatalogHosts hosts_of;
  // Drops a deleted workspace and its hosting entries.
  std::function<asio::awaitable<void>(core::WorkspaceId)> forget;
};

// Who calls, as the workspace service verified it.
struct WorkspaceCaller {
  std::optional<std::string> did;  // the session's DID; none for an anonymous request
  std::optional<core::NodeId> peer;
};

// ---- shared helpers

// <data_dir>/workspaces/<uuid>: the UUID in its hyphenated lower-case form, whatever the kind.
[[nodiscard]] std::filesystem::path workspace_data_dir(const std::filesystem::path& data_dir,
                                                       const core::WorkspaceId& id);
// Open in the registry; else registered as hosted and its directory exists.
[[nodiscard]] asio::awaitable<bool> workspace_exists_locally(NodeState& state,
                                                             const std::filesystem::path& data_dir,
                                                             core::WorkspaceId id);
// The workspace's description: the host's entry, or (when that entry is a bare default and the
// workspace is open) the workspace's own description of itself; none when neither knows it.
[[nodiscard]] asio::awaitable<std::optional<protocol::WorkspaceProfile>> workspace_profile_for(
    NodeState& state, const HostMetadata& host_metadata, core::WorkspaceId id);
// The memberships with the owners merged in: an Owner membership of the node identity goes when
// the node identity is no owner; each owner without a membership is appended as Active Owner.
// Owner texts that are no DID are skipped.
[[nodiscard]] std::vector<workspaces::WorkspaceMember> merge_owner_members(
    std::vector<workspaces::WorkspaceMember> members, const std::vector<std::string>& owner_dids,
    const std::optional<core::DidKey>& node_identity);
// The creator's wallet when this node lists it, has it open or holds it in its hosted registry;
// none for a text that is no did:key.
[[nodiscard]] asio::awaitable<std::optional<core::WorkspaceId>> lookup_caller_wallet(
    NodeState& state, std::string_view creator_did);

// ---- creation and members

// The names and kinds the node's registration lists, as the metadata listing gives them, kept
// in memory so that a creation's name check does not read every description. Creation adds
// what it registers; every other change of the descriptions (a rename, a delete, a pull, a
// registration whose landing is not known) drops the whole index, and the next check reads
// the descriptions again. Only a read that succeeded is installed: a failed one would free
// every name. Safe from any task.
class WorkspaceNameIndex {
 public:
  using Names = std::set<std::pair<int, std::string>>;
  // Reads the names of every description in the host workspace, or why it could not.
  using Reader = std::function<asio::awaitable<std::expected<Names, std::string>>(
      const workspaces::WorkspaceHandle& host)>;

  // The host's system graph, read through a query that reports failure.
  WorkspaceNameIndex();
  explicit WorkspaceNameIndex(Reader reader);

  [[nodiscard]] const Reader& reader() const { return reader_; }
  // Whether a description of this name and kind is listed; none while the index is dropped.
  [[nodiscard]] std::optional<bool> taken(const core::WorkspaceName& name,
                                          protocol::WorkspaceKind kind) const;
  // Counts the drops: an index read before a drop is not installed after it.
  [[nodiscard]] std::uint64_t generation() const;
  // The names read at `generation`, unless the index was dropped since.
  void install(std::uint64_t generation, Names names);
  // A registration just written, as the listing will show it.
  void add(const core::WorkspaceName& name, protocol::WorkspaceKind registered_kind);
  void drop();

  // Drops the index when it goes out of scope, however the scope is left: a write of the
  // descriptions that throws or is cancelled after it landed still drops it.
  class [[nodiscard]] DropOnExit {
   public:
    explicit DropOnExit(std::shared_ptr<WorkspaceNameIndex> index) : index_(std::move(index)) {}
    ~DropOnExit() {
      if (index_) index_->drop();
    }
    DropOnExit(const DropOnExit&) = delete;
    DropOnExit& operator=(const DropOnExit&) = delete;

   private:
    std::shared_ptr<WorkspaceNameIndex> index_;
  };

  // The entry a description of this name and kind has in `Names`.
  [[nodiscard]] static std::pair<int, std::string> key(const core::WorkspaceName& name,
                                                       protocol::WorkspaceKind kind);

 private:
  Reader reader_;
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;  // guarded by mu_
  std::optional<Names> names_;    // guarded by mu_
};

// `creator_did` is the session's DID. Answers Created, or "BAD_REQUEST", "UNAUTHORIZED", "CONFLICT", "INTERNAL",
// "PRECONDITION_FAILED" with their texts. `create_lock` serialises the name check with the
// registration. `names`, when given, answers the name check in place of the listing of every
// description.
[[nodiscard]] asio::awaitable<WorkspaceResponse> create_workspace(
    std::filesystem::path data_dir, SharedNodeState state, core::DidKey node_identity, std::string name,
    protocol::WorkspaceKind workspace_type, std::optional<std::string> creator_did,
    std::shared_ptr<runtime::AsyncMutex> create_lock, std::uint32_t version,
    std::shared_ptr<WorkspaceNameIndex> names = nullptr);

[[nodiscard]] asio::awaitable<WorkspaceResponse> list_members(
    SharedNodeState state, std::optional<core::DidKey> node_identity, core::WorkspaceId workspace_id,
    std::uint32_t version);

// ---- listing, detail and residency

// The caller is the session's DID (none: anonymous), whatever the filter's caller_did says.
[[nodiscard]] asio::awaitable<WorkspaceResponse> list_local_workspaces(
    std::filesystem::path data_dir, SharedNodeState state, protocol::WorkspaceFilter filter,
    std::optional<std::string> caller_did, std::uint32_t version);
// workspace_detail, load_workspace, list_mount_entries and build_workspace_tree take a workspace
// the dispatcher has found on this node ("NOT_FOUND" / "LOAD_FAILED" are its answers).
[[nodiscard]] asio::awaitable<WorkspaceResponse> workspace_detail(
    SharedNodeState state, std::optional<core::DidKey> node_identity,
    core::WorkspaceId workspace_id, std::uint32_t version);
[[nodiscard]] asio::awaitable<WorkspaceResponse> load_workspace(
    SharedNodeState state, std::optional<core::DidKey> node_identity,
    core::WorkspaceId workspace_id, std::uint32_t version);
// Load of a workspace not held here: pulls it from its first hosting peer through `pull`'s
// catalog and connection (pull_workspace_from_peer), the blocks stored with the node's custody
// under the workspace's own id; the copy is registered under the host workspace (never the
// caller's wallet) with every host the catalog listed as its sources, owned by the anonymous
// DID (neither the caller nor an owner the catalog names: only the copy's own membership grants
// anything), and opened. None once it is open, else the pull's code and message. Opening needs
// the workspace's master key in a keyring of this node: nodes exchange no keys, so without it
// the answer is "LOAD_FAILED" and the copy stays registered (the operator may delete it).
[[nodiscard]] asio::awaitable<std::optional<WorkspaceResponse>> pull_workspace_for_load(
    std::filesystem::path data_dir, SharedNodeState state, WorkspacePullServices pull,
    core::WorkspaceId workspace_id, std::uint32_t version);
[[nodiscard]] asio::awaitable<WorkspaceResponse> unload_workspace(std::filesystem::path data_dir,
                                                                  SharedNodeState state,
                                                                  core::WorkspaceId workspace_id,
                                                                  std::uint32_t version);
[[nodiscard]] asio::awaitable<WorkspaceResponse> workspace_hosts(
    std::optional<WorkspaceCatalogHosts> catalog, core::WorkspaceId workspace_id, std::uint32_t version);

// ---- mounts

[[nodiscard]] asio::awaitable<WorkspaceResponse> mount_workspace(SharedNodeState state, std::uint32_t version,
                                                                 core::WorkspaceId wallet_id,
                                                                 core::WorkspaceId child_workspace_id);
[[nodiscard]] asio::awaitable<WorkspaceResponse> unmount_workspace(
    std::filesystem::path data_dir, SharedNodeState state, std::uint32_t version,
    core::WorkspaceId wallet_id, core::WorkspaceId child_workspace_id);
[[nodiscard]] asio::awaitable<WorkspaceResponse> list_mount_entries(SharedNodeState state,
                                                                    std::uint32_t version,
                                                                    core::WorkspaceId workspace_id);
[[nodiscard]] asio::awaitable<WorkspaceResponse> build_workspace_tree(SharedNodeState state,
                                                                      std::uint32_t version,
                                                                      core::WorkspaceId workspace_id);

// ---- memberships
//
// The caller acts: `actor` (the inviter, the one who suspends, reactivates or revokes) and the
// identity whose invitation is answered are the session's DID, and the membership rules decide
// on the workspace's own rows (an Admin never acts on an Owner, the last Active Owner stays, a
// second live membership is refused). Refusals and failures answer "INTERNAL" with the rule's
// text; a workspace that cannot be opened "NOT_FOUND" "workspace not found: {}".

// `role` is the word as sent ("reader" .. "owner", any case), else "BAD_REQUEST" "invalid role
// '{}'".
[[nodiscard]] asio::awaitable<WorkspaceResponse> invite_workspace_member(
    SharedNodeState state, core::WorkspaceId workspace_id, core::DidKey inviter, core::DidKey invitee,
    std::string role, std::uint32_t version);
// Accepts (to Active) or declines (to Revoked) `identity`'s own invitation. After an accept the
// workspace's key must be in the host keyring ("no WMK found for workspace {} in keyring"
// otherwise; the membership stays Active); with `wallet_did` it is copied into that DID's
// wallet keyring and the workspace mounted there. Neither step changes the answer: a failure of
// either is a warning.
[[nodiscard]] asio::awaitable<WorkspaceResponse> answer_workspace_invite(
    SharedNodeState state, core::WorkspaceId workspace_id, bool accept, core::DidKey identity,
    std::optional<std::string> wallet_did, std::uint32_t version);
// Suspend, Reactivate or Revoke `target`, acted by `actor`. A Revoke then rotates the
// workspace's master key (rotate_workspace_master_key); a failed rotation answers "INTERNAL"
// with its text and the revocation stays.
[[nodiscard]] asio::awaitable<WorkspaceResponse> change_workspace_member(
    SharedNodeState state, core::WorkspaceId workspace_id, workspaces::MemberAction action, core::DidKey actor,
    core::DidKey target, std::uint32_t version);

// ---- namespaces
//
// The reads take the workspace as its live state holds it (a branch named in the request is not
// used); "NOT_FOUND" "workspace not found: {}" when it cannot be opened.

// The declared prefixes; `source` WellKnown where the prefix is the namespace's well-known one.
[[nodiscard]] asio::awaitable<WorkspaceResponse> list_workspace_namespaces(SharedNodeState state,
                                                                           core::WorkspaceId workspace_id,
                                                                           std::uint32_t version);
[[nodiscard]] asio::awaitable<WorkspaceResponse> scan_workspace_namespaces(SharedNodeState state,
                                                                           core::WorkspaceId workspace_id,
                                                                           std::uint32_t version);
[[nodiscard]] asio::awaitable<WorkspaceResponse> workspace_namespace_stats(SharedNodeState state,
                                                                           core::WorkspaceId workspace_id,
                                                                           std::uint32_t version);
// SetNamespace, ApplyNamespaces or DeleteNamespace through the namespace registry.
[[nodiscard]] asio::awaitable<WorkspaceResponse> write_workspace_namespaces(SharedNodeState state,
                                                                            protocol::WorkspaceOperation operation,
                                                                            std::uint32_t version);
// Every namespace of the stored IRIs with its count of IRIs, largest first (ties by namespace,
// byte-wise); a namespace with a well-known prefix suggests it, the others "ns1", "ns2", ...
[[nodiscard]] std::vector<protocol::NamespaceScanSuggestion> scan_namespaces(const storage::StorageContext& context);
// Per namespace of the whole committed state: its distinct predicates, subjects and IRI objects,
// and its kind (classify_namespace_stats), in ascending byte order; or why a stored page could
// not be read.
[[nodiscard]] asio::awaitable<std::expected<std::vector<protocol::NamespaceStatsEntry>, std::string>>
namespace_stats(const storage::StorageContext& context);
// Sets `kind` and `loaded` from the namespaces declared as ontology terms (classes, properties,
// ontologies), shapes and datatypes.
void classify_namespace_stats(std::vector<protocol::NamespaceStatsEntry>& entries,
                              const std::set<std::string>& ontology, const std::set<std::string>& shape,
                              const std::set<std::string>& datatype);

// ---- owner, names, retention and deletion

// OwnerDid, or "NOT_FOUND" "no owner found for workspace {}" when the recorded owner is none
// or no did:key.
[[nodiscard]] asio::awaitable<WorkspaceResponse> workspace_owner_did(SharedNodeState state,
                                                                     core::WorkspaceId workspace_id,
                                                                     std::uint32_t version);
// Renames the workspace in its own description and in the node's registration of it (what
// List and Info show). "BAD_REQUEST" with the name error, "NOT_FOUND" "workspace {} not
// loaded", "INTERNAL" with the write's error.
[[nodiscard]] asio::awaitable<WorkspaceResponse> rename_hosted_workspace(SharedNodeState state,
                                                                         core::WorkspaceId workspace_id,
                                                                         std::string new_name,
                                                                         std::uint32_t version);
// Stores the policy's variant (an idle time is not stored).
[[nodiscard]] asio::awaitable<WorkspaceResponse> set_workspace_retention(SharedNodeState state,
                                                                         core::WorkspaceId workspace_id,
                                                                         protocol::RetentionPolicy policy,
                                                                         std::uint32_t version);
// Deletes a workspace of this node. One that opens needs `caller_did` to be its Owner; its key
// leaves the host keyring, it is unloaded and unregistered, and its directory removed last. One
// that does not open is removed, its blocks left with the custodian, only with `operator_call`
// set: a replica (a registration naming peer sources), or an orphan, of which the node has
// neither a registration nor a key; anything else that does not open answers "INTERNAL"
// "workspace {} cannot be opened now: {}" and keeps everything. `drop_blocks` as for
// remove_held_workspace, for one that opens.
[[nodiscard]] asio::awaitable<WorkspaceResponse> delete_hosted_workspace_dir(
    std::filesystem::path data_dir, SharedNodeState state, core::WorkspaceId workspace_id,
    std::optional<std::string> caller_did, bool operator_call, std::uint32_t version,
    bool drop_blocks);
// Removes a workspace this node holds, asking nobody: its key leaves the host keyring, it is
// unloaded and unregistered, its mounts in other workspaces are removed ("failed to delete
// mount entry: {}" with `parent_id` when one cannot be), with `drop_blocks` the custodian is
// asked to drop its blocks (info "zivurerav: dropped workspace blocks" with `deleted_blocks`,
// or error "zivurerav: failed to drop workspace blocks" with `error`: the deletion stands),
// and its directory is removed last. Ack, or "INTERNAL" with the failed step's text (nothing
// has changed when the key could not be removed). The blocks are kept when only this copy
// goes: the nodes of one machine share their custodian, so the origin's blocks may be the
// very same.
[[nodiscard]] asio::awaitable<WorkspaceResponse> remove_held_workspace(
    std::filesystem::path data_dir, SharedNodeState state, core::WorkspaceId workspace_id,
    std::uint32_t version, bool drop_blocks);
// The nodes this node copied the workspace from, as its hosted-workspace record names them
// (register_pulled_workspace): empty for a workspace that began here and for the host
// workspace, which are no replicas.
[[nodiscard]] asio::awaitable<std::vector<core::NodeId>> workspace_peer_sources(
    NodeState& state, core::WorkspaceId workspace_id);

// ---- key rotation

// Why a rotation failed: `no_key` when the host keyring holds no key for the workspace (its
// message "no master key for workspace {} on this node"), else a keyring read or write failed.
struct KeyRotationError {
  bool no_key = false;
  std::string message;
};
// Gives the workspace a new random master key in the host keyring, keeping the earlier ones
// there for reading, and makes `handle`'s block client seal with it; the wallets on this node of
// its Active members that keep a copy of the key get the new one the same way (their failures
// are warnings). No check of who asks.
[[nodiscard]] asio::awaitable<std::expected<void, KeyRotationError>> rotate_workspace_master_key(
    NodeState& state, const core::WorkspaceId& workspace_id, const workspaces::WorkspaceHandle& handle);
// RotateKey: "NOT_FOUND" "workspace not found: {}" when it cannot be opened; "INTERNAL" "Only a
// workspace Owner can rotate the WMK." unless `caller_did` is its Active Owner (or an owner the
// host's description names); "NOT_FOUND" "no master key for workspace {} on this node";
// "INTERNAL" with a keyring failure's text; otherwise Ack.
[[nodiscard]] asio::awaitable<WorkspaceResponse> rotate_hosted_workspace_key(SharedNodeState state,
                                                                             core::WorkspaceId workspace_id,
                                                                             std::optional<std::string> caller_did,
                                                                             std::uint32_t version);

// What the node's administration service calls when the node's name changes. Renames the host
// workspace; a name that is not a valid workspace name becomes "unnamed". "node workspace ID
// not configured" without a host workspace id, "failed to rename host workspace: {}" when the
// write fails.
using HostWorkspaceRenamer = network::HostWorkspaceRenamer;

// ---- the executor

class HostWorkspaceExecutor final : public network::WorkspaceExecutor, public HostWorkspaceRenamer {
 public:
  // `node_identity` may be null (then creation answers "INTERNAL" "workspace create requires a
  // running node daemon"); `catalog` is absent when the node runs no workspace catalog.
  // `replicas` reaches the workspace's other hosts once its Owner deleted it here (unset: no
  // one is told); `pull` finds and reaches the hosts of a workspace a Load asks for that is not
  // here (its catalog lookup and connection; unset: "NOT_FOUND").
  HostWorkspaceExecutor(std::filesystem::path data_dir, SharedNodeState state,
                        std::shared_ptr<const node_identity::Identity> node_identity,
                        std::optional<WorkspaceCatalogHandle> catalog = std::nullopt,
                        std::optional<core::WorkspaceId> host_workspace_id = std::nullopt,
                        ReplicaDeleteServices replicas = {}, WorkspacePullServices pull = {});

  [[nodiscard]] asio::awaitable<WorkspaceResponse> execute(protocol::WorkspaceRequest request,
                                                           network::RequestCaller caller) override;

  [[nodiscard]] asio::awaitable<std::expected<void, std::string>> rename_host_workspace(
      std::string new_name) override;

  // The same with the caller as the executor sees it (the peer optional).
  [[nodiscard]] asio::awaitable<WorkspaceResponse> execute_workspace_operation(
      protocol::WorkspaceRequest request, WorkspaceCaller caller);

 private:
  [[nodiscard]] bool is_operator(const WorkspaceCaller& caller) const;
  // A Delete without a session from another node: it names a workspace this node holds as a
  // replica of that very node's copy, and this node's catalog lists that node as one of its
  // hosts. The catalog alone is not enough: any peer may say it hosts a workspace.
  [[nodiscard]] asio::awaitable<bool> replica_delete_allowed(
      const WorkspaceCaller& caller, const core::WorkspaceId& workspace);
  // The Load of a workspace not held here: its pull, one at a time for each workspace (a Load
  // while one pulls is answered "PULL_FAILED" "a pull of workspace {} is under way: load it
  // again once it ends"); none once the workspace is here, else the pull's refusal.
  [[nodiscard]] asio::awaitable<std::optional<WorkspaceResponse>> pull_for_load(
      core::WorkspaceId workspace, std::uint32_t version);
  struct PullsUnderWay;

  // constant after construction
  std::filesystem::path data_dir_;
  SharedNodeState state_;
  std::shared_ptr<const node_identity::Identity> node_identity_;
  std::optional<core::DidKey> node_did_;
  std::optional<WorkspaceCatalogHandle> catalog_;
  std::optional<core::WorkspaceId> host_workspace_id_;
  ReplicaDeleteServices replicas_;
  WorkspacePullServices pull_;
  std::shared_ptr<runtime::AsyncMutex> create_lock_ = std::make_shared<runtime::AsyncMutex>();
  std::shared_ptr<WorkspaceNameIndex> names_ = std::make_shared<WorkspaceNameIndex>();
  std::shared_ptr<PullsUnderWay> pulls_;
};

}  // namespace zinq::host
