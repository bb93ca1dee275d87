#include <zinq/workspaces/capabilities/membership.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <zinq/storage/committed_state.hpp>
#include <zinq/storage/posting_list.hpp>
#include <zinq/storage/storage_utils.hpp>
#include <zinq/workspaces/system_update_text.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

#include <zinq/workspaces/system_update.hpp>
#include <zinq/workspaces/workspace_core.hpp>

#include "capabilities/bounded_cache.hpp"
#include "capabilities/cache_counts.hpp"
#include "system/read_failure.hpp"

namespace zinq::workspaces {
namespace {

namespace term = sys::term;
using sys::SysIri;
using sys::SysTerm;
using Outcome = std::expected<void, std::string>;

// The pattern of a membership node: class, identity (`who`, a variable or an IRI) and state;
// the role is optional, so that a node whose role is missing still counts for its state.
std::string rows_select(std::string_view projection, const std::string& who) {
  using sys::sys_iri;
  return "SELECT " + std::string(projection) + " WHERE { GRAPH <" +
         std::string(sys::kWorkspacesGraph) + "> { ?m <" + sys_iri(term::kIdentity) + "> " + who +
         " ; a <" + sys_iri(term::kMembership) + "> ; <" + sys_iri(term::kState) +
         "> ?state . OPTIONAL { ?m <" + sys_iri(term::kRole) + "> ?role } } }";
}

MembershipRow row_of(const sys::Solution& row, std::string identity) {
  auto role = sys::binding_as_iri(row, "role");
  auto state = sys::binding_as_iri(row, "state");
  return MembershipRow{sys::binding_as_iri(row, "m").value_or(""), std::move(identity),
                       role ? sys::member_role_from_iri(*role) : std::nullopt,
                       state ? sys::member_state_from_iri(*state) : std::nullopt};
}

std::vector<MembershipRow> rows_of(const std::vector<sys::Solution>& rows,
                                   const std::optional<std::string>& identity) {
  std::vector<MembershipRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto who = identity ? identity : sys::binding_as_iri(row, "identity");
    if (who) out.push_back(row_of(row, std::move(*who)));
  }
  return out;
}

std::string all_rows_select() { return rows_select("?m ?identity ?role ?state", "?identity"); }

// The membership rows of `state`: all of them, or those of one identity. A failed read is a
// failure here, never an empty workspace: a change decided on it could undo every membership.
asio::awaitable<std::expected<std::vector<MembershipRow>, std::string>> rows_in(
    const storage::StorageContext& state, const core::DidKey* identity) {
  // Built outside the co_await expression: GCC 12 mishandles a conditional's temporary there.
  std::string text = identity ? identity_membership_select(*identity) : all_rows_select();
  auto rows = co_await sys::system_select_in(state, std::move(text));
  if (!rows) co_return std::unexpected("reading memberships failed: " + rows.error());
  co_return rows_of(*rows, identity ? std::optional<std::string>(identity->text()) : std::nullopt);
}

// The membership rows of one identity.
asio::awaitable<std::vector<MembershipRow>> identity_rows(const WorkspaceHandle& handle,
                                                          const core::DidKey& identity) {
  auto rows = co_await sys::system_select_lenient(handle, identity_membership_select(identity),
                                                  "membership of an identity");
  co_return rows_of(rows, identity.text());
}

asio::awaitable<std::optional<MemberStanding>> standing_of(const WorkspaceHandle& handle,
                                                           const core::DidKey& identity) {
  const auto rows = co_await identity_rows(handle, identity);
  co_return member_standing(rows, identity.text());
}

// What a membership change writes, from the rows it decides on; a refusal text otherwise.
using Decide = std::function<std::expected<std::string, std::string>(
    const std::vector<MembershipRow>& rows)>;

// A membership change of the workspace: under its membership lock, decided on the rows of the
// very state the update is applied to (all rows, or those of `only`), and landed before the
// lock is let go. Every rule the decision checks thus holds against every change before it,
// whatever runs beside it.
asio::awaitable<Outcome> change_membership(const WorkspaceHandle& handle,
                                           const core::DidKey* only, Decide decide,
                                           std::string commit_message) {
  auto serialised = co_await handle.core()->membership->lock();
  // Built outside the co_await expression: GCC 12 destroys such temporaries twice.
  ComposeOnState compose = [only, &decide](const storage::StorageContext& state)
      -> asio::awaitable<std::expected<std::string, std::string>> {
    auto rows = co_await rows_in(state, only);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    co_return decide(*rows);
  };
  co_return co_await branch_per_write_compose(handle, std::move(compose),
                                              std::move(commit_message));
}

asio::awaitable<Outcome> member_action(const WorkspaceHandle& handle, MemberAction action,
                                       const core::DidKey& actor, const core::DidKey& target) {
  Decide decide = [&](const std::vector<MembershipRow>& rows)
      -> std::expected<std::string, std::string> {
    auto decision = decide_member_action(action, rows, actor.text(), target.text());
    if (!decision) return std::unexpected(std::move(decision.error()));
    return member_decision_text(target, *decision);
  };
  std::string message = "update membership state";
  co_return co_await change_membership(handle, nullptr, std::move(decide), std::move(message));
}

asio::awaitable<Outcome> invitation_answer(const WorkspaceHandle& handle, bool accept,
                                           const core::DidKey& identity) {
  Decide decide = [&](const std::vector<MembershipRow>& rows)
      -> std::expected<std::string, std::string> {
    auto decision = decide_invitation_answer(accept, rows, identity.text());
    if (!decision) return std::unexpected(std::move(decision.error()));
    return member_decision_text(identity, *decision);
  };
  std::string message = "update membership state";
  co_return co_await change_membership(handle, &identity, std::move(decide), std::move(message));
}

}  // namespace

std::string identity_membership_select(const core::DidKey& identity) {
  return rows_select("?m ?role ?state", "<" + identity.text() + ">");
}

std::string update_membership_state_text(const core::DidKey& identity, MemberState from,
                                         MemberState to) {
  const SysIri graph = sys::known_iri(sys::kWorkspacesGraph);
  const SysTerm m = *SysTerm::variable("m");
  const SysIri state = sys::vocab(term::kState);
  return sys::compose_system_text(
      "DELETE { GRAPH {} { {} {} {} } } INSERT { GRAPH {} { {} {} {} } } WHERE { GRAPH {} { {} a "
      "{} ; {} {} ; {} {} . } }",
      {graph, m, state, sys::vocab(from), graph, m, state, sys::vocab(to), graph, m,
       sys::vocab(term::kMembership), sys::vocab(term::kIdentity), SysIri::of(identity), state,
       sys::vocab(from)});
}

std::string member_decision_text(const core::DidKey& identity, const MemberDecision& decision) {
  std::string text;
  for (const auto& change : decision.changes) {
    for (MemberState from : change.from) {
      if (!text.empty()) text += " ;\n";
      text += update_membership_state_text(identity, from, change.to);
    }
  }
  return text;
}

std::string invite_member_text(std::string_view node_id, const core::DidKey& inviter,
                               const core::DidKey& invitee, MemberRole role,
                               std::string_view now) {
  const SysIri node = sys::vocab(std::string(sys::kMembershipNodePrefix) + std::string(node_id));
  return sys::compose_system_text(
      "INSERT DATA { GRAPH {} { {} a {} ; {} {} ; {} {} ; {} {} ; {} {} ; {} {} . } }",
      {sys::known_iri(sys::kWorkspacesGraph), node, sys::vocab(term::kMembership),
       sys::vocab(term::kIdentity), SysIri::of(invitee), sys::vocab(term::kRole),
       sys::vocab(role), sys::vocab(term::kState), sys::vocab(MemberState::PendingInvitation),
       sys::vocab(term::kInvitedBy), SysIri::of(inviter), sys::vocab(term::kCreatedAt),
       SysTerm::typed_literal(now, sys::known_iri(sys::kXsdDateTime))});
}

asio::awaitable<std::vector<WorkspaceMember>> list_workspace_members(
    const WorkspaceHandle& handle) {
  using sys::sys_iri;
  const std::string text =
      "SELECT ?identity ?role ?state\nWHERE {\n  GRAPH <" + std::string(sys::kWorkspacesGraph) +
      "> {\n    ?m a <" + sys_iri(term::kMembership) + "> ;\n       <" +
      sys_iri(term::kIdentity) + "> ?identity ;\n       <" + sys_iri(term::kRole) +
      "> ?role ;\n       <" + sys_iri(term::kState) + "> ?state .\n  }\n}";
  auto rows = co_await sys::system_select_lenient(handle, text, "workspace members");
  std::vector<WorkspaceMember> members;
  for (const auto& row : rows) {
    auto identity = sys::binding_as_iri(row, "identity");
    auto role = sys::binding_as_iri(row, "role");
    auto state = sys::binding_as_iri(row, "state");
    if (!identity || !role || !state) continue;
    auto did = core::parse_did_key(*identity);
    auto role_value = sys::member_role_from_iri(*role);
    auto state_value = sys::member_state_from_iri(*state);
    if (!did || !role_value || !state_value) continue;
    members.push_back(WorkspaceMember{std::move(*did), *role_value, *state_value});
  }
  co_return members;
}

asio::awaitable<std::optional<MemberState>> membership_state_of(const WorkspaceHandle& handle,
                                                                const core::DidKey& identity) {
  auto standing = co_await standing_of(handle, identity);
  if (!standing) co_return std::nullopt;
  co_return standing->state;
}

asio::awaitable<bool> is_active_admin_or_owner(const WorkspaceHandle& handle,
                                               const core::DidKey& identity) {
  const auto standing = co_await standing_of(handle, identity);
  co_return standing_grants(standing, MemberRole::Admin);
}

asio::awaitable<bool> is_workspace_owner(const WorkspaceHandle& handle,
                                         const core::DidKey& identity) {
  const auto standing = co_await standing_of(handle, identity);
  co_return standing_grants(standing, MemberRole::Owner);
}

asio::awaitable<std::optional<core::DidKey>> workspace_owner(const WorkspaceHandle& handle,
                                                             const core::WorkspaceId& workspace) {
  const std::string text = "SELECT ?owner WHERE { GRAPH <" + std::string(sys::kWorkspacesGraph) +
                           "> { <" + workspace.urn() + "> <" + sys::sys_iri(term::kOwner) +
                           "> ?owner } }";
  auto rows = co_await sys::system_select_lenient(handle, text, "workspace owner");
  if (rows.empty()) co_return std::nullopt;
  auto owner = sys::binding_as_iri(rows.front(), "owner");
  if (!owner) co_return std::nullopt;
  auto did = core::parse_did_key(*owner);
  if (!did) co_return std::nullopt;
  co_return std::move(*did);
}

namespace {

using blockstore::Cid;
using blockstore::TermId;

template <class Key, class Value, class Map = std::map<Key, Value, std::less<>>>
using BoundedCache = capabilities_cache::BoundedCache<Key, Value, 16'384, Map>;

// The standing at a head, looked up with one hash of its texts: a listing asks it of every open
// workspace, where the two ordered caches below would compare the texts down two trees.
struct HeadStandingHash {
  using is_transparent = void;
  template <class Tuple>
  std::size_t operator()(const Tuple& key) const {
    const std::hash<std::string_view> text;
    std::size_t h = text(std::get<0>(key));
    const std::optional<Cid>& head = std::get<1>(key);
    if (head) h = h * 31 + blockstore::CidHash{}(*head);
    return h * 31 + text(std::get<2>(key));
  }
};

struct HeadStandingEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::get<0>(a) == std::get<0>(b) && std::get<1>(a) == std::get<1>(b) &&
           std::get<2>(a) == std::get<2>(b);
  }
};

// What a standing rests on: the quads of the system graph. It is named by the digest of every
// subject the graph lists with the block of that subject's page; a page is rewritten into a
// new block whenever one of its quads changes, so any change of a membership node, a node
// added or removed, whichever road wrote it, names another state. A commit that leaves the
// system graph alone keeps the name, and the standings read under it stay good.
using StateName = Cid;

// Standings by (workspace, name of the system graph's state, DID).
using StandingKey = std::tuple<std::string, StateName, std::string>;
// The name of the system graph's state at a head of "main", by (workspace, head): computed
// once per head. The head is kept as its bytes: a listing makes one key per open workspace.
using HeadKey = std::tuple<std::string, std::optional<Cid>>;
// The keys as looked up: views of the texts the caller holds.
using HeadRef = std::tuple<const std::string&, const std::optional<Cid>&>;
using StandingRef = std::tuple<const std::string&, const StateName&, const std::string&>;

BoundedCache<StandingKey, std::optional<MemberStanding>>& standing_cache() {
  static BoundedCache<StandingKey, std::optional<MemberStanding>> cache;
  return cache;
}

BoundedCache<HeadKey, StateName>& state_names() {
  static BoundedCache<HeadKey, StateName> names;
  return names;
}

// Standings by (workspace, head of "main", DID): what the two caches above answer together,
// filed when they answer or when a standing is read from a committed state.
using HeadStandingKey = std::tuple<std::string, std::optional<Cid>, std::string>;
using HeadStandingRef =
    std::tuple<const std::string&, const std::optional<Cid>&, const std::string&>;
using HeadStandingCache =
    BoundedCache<HeadStandingKey, std::optional<MemberStanding>,
                 std::unordered_map<HeadStandingKey, std::optional<MemberStanding>,
                                    HeadStandingHash, HeadStandingEqual>>;

HeadStandingCache& head_standings() {
  static HeadStandingCache cache;
  return cache;
}

std::atomic<std::uint64_t> membership_reads{0};
std::atomic<std::uint64_t> head_standing_hits{0};

const core::BranchName& main_branch() {
  static const core::BranchName name = core::default_branch_name();
  return name;
}

std::optional<Cid> main_head_of(const branch::LockedBranchManager& branches) {
  return branches.registry.branch_head(main_branch());
}

// The head of "main" under a lock found busy: the caller has tried it already (a free lock is
// taken right where the head is read, without a task of its own), so this one only waits.
asio::awaitable<std::optional<Cid>> main_head_when_busy(const WorkspaceHandle& handle) {
  auto& branches = handle.branch_manager();
  auto locking = branches.lock.lock();
  auto guard = co_await std::move(locking);
  co_return main_head_of(branches);
}

// The name of the system graph's state in `state`; none when it cannot be told from what is
// stored (a list still to be merged or changed in memory, a failed read): such a state is
// named by its head alone, as every state was before.
asio::awaitable<std::optional<StateName>> system_graph_state(const storage::StorageContext& state) {
  const TermId graph = blockstore::graph_id_or_default(sys::kWorkspacesGraph);
  const storage::RhiIndex& manifest = state.graph_manifest;
  if (manifest.awaits_merge(graph) || manifest.is_dirty(graph)) co_return std::nullopt;
  if (manifest.lazy()) {
    const std::array<storage::IndexKey, 1> keys{graph};
    auto loaded = co_await manifest.load_stored_lists(keys);
    if (!loaded) co_return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  if (const storage::PostingList* subjects = manifest.get_posting_list(graph)) {
    bytes.reserve(subjects->ids.size() * (TermId::kSize + Cid::kSize));
    for (const TermId& subject : subjects->ids) {
      auto page = co_await state.page_table.get(subject);
      if (!page) co_return std::nullopt;
      bytes.insert(bytes.end(), subject.bytes.begin(), subject.bytes.end());
      if (*page) bytes.insert(bytes.end(), (*page)->bytes.begin(), (*page)->bytes.end());
      bytes.push_back(*page ? 1 : 0);
    }
  } else if (manifest.lazy() && !manifest.stored_list_absent(graph)) {
    co_return std::nullopt;
  }
  co_return blockstore::cid_of(bytes);
}

// A head's own name, for a state whose system graph cannot be named: never equal to a
// digest of pages, since it is the digest of a marked head.
StateName head_name(const std::optional<Cid>& head) {
  std::vector<std::uint8_t> bytes{0xff};
  if (head) bytes.insert(bytes.end(), head->bytes.begin(), head->bytes.end());
  return blockstore::cid_of(bytes);
}

using Read = std::optional<MemberStanding>;

// The standing of `identity` read from `state`; none when the read fails, which answers as no
// membership.
asio::awaitable<std::optional<Read>> standing_in(const storage::StorageContext& state,
                                                 const core::DidKey& identity) {
  ++membership_reads;
  auto rows = co_await rows_in(state, &identity);
  if (!rows) {
    sys::warn_read_as_no_rows("membership of an identity", rows.error());
    co_return std::nullopt;
  }
  co_return Read(member_standing(*rows, identity.text()));
}

// The standing of `identity`, read together with the name of the state it is read from under
// one hold of the live state, so that an answer is never filed under another state's name.
asio::awaitable<std::optional<MemberStanding>> read_standing(const WorkspaceHandle& handle,
                                                             const std::string& urn,
                                                             const core::DidKey& identity) {
  auto reading = handle.handle_read_context();
  auto guard = co_await std::move(reading);
  const storage::StorageContext& state = *guard;
  // A state with changes of its own is not the state its head names: what is read from it is
  // its own, and filed under that head it would answer for the head's clean loads later.
  if (!storage::is_committed_state(state)) {
    auto own_read = standing_in(state, identity);
    std::optional<Read> own = co_await std::move(own_read);
    co_return own ? *own : std::nullopt;
  }
  HeadKey head_key{urn, state.head};
  std::optional<StateName> name = state_names().find(head_key);
  if (!name) {
    auto naming = system_graph_state(state);
    std::optional<StateName> named = co_await std::move(naming);
    name = named ? *named : head_name(state.head);
    state_names().put(std::move(head_key), *name);
  }
  StandingKey key{urn, *name, identity.text()};
  if (auto cached = standing_cache().find(key)) {
    head_standings().put(HeadStandingKey{urn, state.head, identity.text()}, *cached);
    co_return *cached;
  }
  auto first_read = standing_in(state, identity);
  std::optional<Read> standing = co_await std::move(first_read);
  if (!standing) co_return std::nullopt;  // not kept: the next check reads again
  standing_cache().put(std::move(key), *standing);
  head_standings().put(HeadStandingKey{urn, state.head, identity.text()}, *standing);
  co_return *standing;
}

}  // namespace

std::uint64_t membership_reads_made() { return membership_reads.load(); }

std::uint64_t standings_found_by_head() { return head_standing_hits.load(); }

asio::awaitable<std::expected<MemberStanding, std::string>> require_member_role(
    const WorkspaceHandle& handle, std::string did, MemberRole role) {
  std::optional<MemberStanding> standing;
  if (auto identity = core::parse_did_key(did)) {
    std::vector<const WorkspaceHandle*> one = {&handle};
    auto checking = require_member_roles(std::move(one), std::move(*identity), role);
    std::vector<std::optional<MemberStanding>> granted = co_await std::move(checking);
    standing = std::move(granted.front());
  }
  if (!standing) {
    co_return std::unexpected(did + " has no " + std::string(member_role_name(role)) +
                              " membership in " + handle.workspace_id().urn());
  }
  co_return *standing;
}

asio::awaitable<std::vector<std::optional<MemberStanding>>> require_member_roles(
    std::vector<const WorkspaceHandle*> handles, core::DidKey identity, MemberRole role) {
  // The heads first, each under its own workspace's lock (a free one taken right here, without
  // a task of its own); then the standings kept by head under one hold of their cache; for
  // the rest, every kept name and standing under one hold of each cache; the store is asked
  // only for what none holds.
  std::vector<std::optional<Cid>> heads;
  heads.reserve(handles.size());
  for (const WorkspaceHandle* handle : handles) {
    branch::LockedBranchManager& branches = handle->branch_manager();
    // A free lock is taken here rather than through lock_now, which is a coroutine: a listing
    // would make a frame for each of its workspaces.
    if (auto held = branches.lock.try_lock()) {
      heads.push_back(main_head_of(branches));
      continue;
    }
    auto heading = main_head_when_busy(*handle);
    heads.push_back(co_await std::move(heading));
  }
  std::vector<HeadStandingRef> direct_keys;
  direct_keys.reserve(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    direct_keys.emplace_back(handles[i]->workspace_id().urn(), heads[i], identity.text());
  }
  const auto direct = head_standings().find_all(direct_keys);
  std::vector<std::optional<std::optional<MemberStanding>>> known(handles.size());
  std::vector<HeadRef> head_keys;
  std::vector<std::size_t> undirect;  // the handles whose standing at their head is not kept
  std::uint64_t hits = 0;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (direct[i]) {
      known[i] = direct[i];
      ++hits;
      continue;
    }
    head_keys.emplace_back(handles[i]->workspace_id().urn(), heads[i]);
    undirect.push_back(i);
  }
  head_standing_hits += hits;
  if (!undirect.empty()) {
    const std::vector<std::optional<StateName>> names = state_names().find_all(head_keys);
    std::vector<StandingRef> standing_keys;
    std::vector<std::size_t> named;  // the handles whose head has a name
    for (std::size_t k = 0; k < undirect.size(); ++k) {
      if (!names[k]) continue;
      const std::size_t i = undirect[k];
      standing_keys.emplace_back(handles[i]->workspace_id().urn(), *names[k], identity.text());
      named.push_back(i);
    }
    const auto kept = standing_cache().find_all(standing_keys);
    for (std::size_t k = 0; k < named.size(); ++k) {
      const std::size_t i = named[k];
      known[i] = kept[k];
      if (kept[k]) {
        head_standings().put(
            HeadStandingKey{handles[i]->workspace_id().urn(), heads[i], identity.text()},
            *kept[k]);
      }
    }
  }

  std::vector<std::optional<MemberStanding>> granted(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    std::optional<MemberStanding> standing;
    if (known[i]) {
      standing = *known[i];
    } else {
      auto reading = read_standing(*handles[i], handles[i]->workspace_id().urn(), identity);
      standing = co_await std::move(reading);
    }
    if (standing_grants(standing, role)) granted[i] = standing;
  }
  co_return granted;
}

asio::awaitable<Outcome> require_owner_for_key_rotation(const WorkspaceHandle& handle,
                                                        const core::DidKey& identity) {
  const bool owner = co_await is_workspace_owner(handle, identity);
  Outcome result;
  if (!owner) result = std::unexpected(std::string("Only a workspace Owner can rotate the WMK."));
  co_return result;
}

asio::awaitable<Outcome> require_owner_for_delete(const WorkspaceHandle& handle,
                                                  const core::DidKey& identity) {
  const bool owner = co_await is_workspace_owner(handle, identity);
  Outcome result;
  if (!owner) {
    result = std::unexpected(std::string("Only a workspace Owner can delete the workspace."));
  }
  co_return result;
}

asio::awaitable<Outcome> update_membership_state(const WorkspaceHandle& handle,
                                                 const core::DidKey& identity, MemberState from,
                                                 MemberState to) {
  auto serialised = co_await handle.core()->membership->lock();
  co_return co_await branch_per_write_execute(handle, update_membership_state_text(identity, from, to),
                                          "update membership state");
}

asio::awaitable<Outcome> invite_member(const WorkspaceHandle& handle, const core::DidKey& inviter,
                                       const core::DidKey& invitee, MemberRole role) {
  Decide decide = [&](const std::vector<MembershipRow>& rows)
      -> std::expected<std::string, std::string> {
    auto allowed = decide_invite(rows, inviter.text(), invitee.text(), role);
    if (!allowed) return std::unexpected(std::move(allowed.error()));
    const auto now = std::chrono::system_clock::now();
    // Nanoseconds since 1970 in a signed 64-bit count (which holds them until 2262); 0 before.
    const std::int64_t node_time = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    return invite_member_text("inv-" + std::to_string(node_time), inviter, invitee, role,
                              storage::format_utc_timestamp(now));
  };
  std::string message = "workspace invite";
  co_return co_await change_membership(handle, nullptr, std::move(decide), std::move(message));
}

asio::awaitable<Outcome> accept_invitation(const WorkspaceHandle& handle,
                                           const core::DidKey& session_identity) {
  co_return co_await invitation_answer(handle, true, session_identity);
}

asio::awaitable<Outcome> decline_invitation(const WorkspaceHandle& handle,
                                            const core::DidKey& session_identity) {
  co_return co_await invitation_answer(handle, false, session_identity);
}

asio::awaitable<Outcome> suspend_member(const WorkspaceHandle& handle, const core::DidKey& actor,
                                        const core::DidKey& target) {
  co_return co_await member_action(handle, MemberAction::Suspend, actor, target);
}

asio::awaitable<Outcome> reactivate_member(const WorkspaceHandle& handle,
                                           const core::DidKey& actor, const core::DidKey& target) {
  co_return co_await member_action(handle, MemberAction::Reactivate, actor, target);
}

asio::awaitable<Outcome> revoke_member(const WorkspaceHandle& handle, const core::DidKey& actor,
                                       const core::DidKey& target) {
  co_return co_await member_action(handle, MemberAction::Revoke, actor, target);
}

}  // namespace zinq::workspaces
