// The node catalog actor: one command at a time over the peer table.

#include "zinq/node_catalog/actor.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <zinq/core/hex_text.hpp>
#include <zinq/core/node_ref.hpp>
#include <zinq/endpoint/address_book.hpp>
#include <zinq/endpoint/profile_addr.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::node_catalog {

using telemetry::field;

namespace {

// Inherits the call operators of all its lambdas, so one object can be handed to std::visit and
// overload resolution picks the handler for the alternative held. The visits below use no
// catch-all lambda, so a new alternative without a handler stops the build instead of being
// ignored.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base types from the constructor arguments, since lambda types have no names a caller
// could write out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Log lines carry bare keys as hex under "peer_id" and node ids as did:key text under "node_id";
// searching the log for one peer may need both forms.
std::string key_text(const core::Ed25519PublicKey& key) { return core::lower_hex(key); }

// The outcome of the send is dropped, so no handler changes course when a reply cannot be
// delivered. T is deduced from both arguments, so the value must already have exactly the reply's
// type.
template <class T>
void answer(Reply<T>& reply, T value) {
  (void)std::move(reply).send(std::move(value));
}

// The storage figures of whichever role the state holds.
std::optional<protocol::StorageMetrics>& storage_metrics_of(protocol::RoleState& state) {
  // The explicit return type makes this a reference into the state and not a copy, which callers
  // rely on to assign through it. The generic lambda requires a storage_metrics member in every
  // role type. The reference is good only until the state changes role.
  return std::visit([](auto& role) -> std::optional<protocol::StorageMetrics>& {
    return role.storage_metrics;
  }, state.value);
}

}  // namespace

// Named outside the anonymous namespace: the actor's coroutine frame holds one.
class ActorCore {
 public:
  // Peers the state already holds are given to the address book before the first command, so they
  // can be dialled without waiting for an update. This only fills the book; nothing is written to
  // the store and no event is sent.
  explicit ActorCore(NodeCatalogActor state) : s_(std::move(state)) {
    for (const auto& [id, entry] : s_.peers) sync_address_book(id, entry.profile);
  }

  // Picks the `on` overload for the command held. Handlers never suspend, so each runs to its end
  // before the next command is read, and the table, the neighbour set and `pushed_` need no lock.
  // The command is passed as mutable because handlers move its contents out; it must not be
  // handled twice.
  void handle(CatalogCommand& command) {
    std::visit([this](auto& c) { on(c); }, command);
  }

 private:
  // Shared steps.
  void persist(const core::NodeId& id, const NodeEntry& entry) {
    // Comes before the store check, so the address book is kept current even when the catalog
    // lives in memory only.
    sync_address_book(id, entry.profile);
    if (!s_.store) return;
    // A failed write is logged and the entry in memory stands. The whole entry is written each
    // time, so the next successful persist of this peer makes up for it.
    if (auto put = s_.store->put_peer(id, entry); !put) {
      ZINQ_WARN(kLogTarget, "failed to persist peer to LMDB", field("node_id", id.did()),
                field("error", put.error().to_string()));
      return;
    }
    (void)s_.store->flush();
  }

  // Takes the peer out of the table, the address book and the store, but sends no event; callers
  // follow it with announce_eviction. `id` must not refer to the key inside the table, because the
  // erase would destroy it while the later steps still use it. References to the peer's entry are
  // dead afterwards.
  void forget(const core::NodeId& id) {
    s_.peers.erase(id);
    // The book is told to remove only a peer it was given, which `pushed_` records.
    if (s_.address_book && pushed_.erase(id) > 0) s_.address_book->remove(id);
    if (!s_.store) return;
    if (auto removed = s_.store->delete_peer(id); !removed) {
      ZINQ_WARN(kLogTarget, "failed to remove peer from LMDB", field("node_id", id.did()),
                field("error", removed.error().to_string()));
      return;
    }
    (void)s_.store->flush();
  }

  // The address book follows the dial address of every known peer; a peer with nothing to
  // dial is taken out of it.
  void sync_address_book(const core::NodeId& id, const protocol::NodeProfile& profile) {
    if (!s_.address_book) return;
    auto dial = endpoint::dial_addr_of_profile(profile);
    auto it = pushed_.find(id);
    if (dial.addrs.empty()) {
      if (it != pushed_.end()) {
        pushed_.erase(it);
        s_.address_book->remove(id);
      }
      return;
    }
    // An unchanged address is not sent again: an update that alters only the region, say, leaves
    // the book alone.
    if (it != pushed_.end() && it->second == dial) return;
    // The book is set first because the next line moves `dial` away.
    s_.address_book->set(dial);
    pushed_.insert_or_assign(id, std::move(dial));
  }

  // Handlers call this after persist, so the address book already has the peer's address when
  // subscribers hear of it.
  void announce(const protocol::NodeProfile& profile) {
    s_.events.send(PeerEvent{peer_event::Upserted{profile}});
  }
  void announce_eviction(const core::NodeId& id) {
    s_.events.send(PeerEvent{peer_event::Evicted{id}});
  }

  // Without a gossip sender the request is dropped, not queued; once there is one, GossipRefresh
  // asks for the known peers that are not neighbours. Failure can show in two ways: the request is
  // refused at once, or the callback reports it later. The callback captures the key by value so
  // that it does not depend on this call's locals.
  void add_to_gossip(const core::Ed25519PublicKey& key) {
    if (!s_.neighbors.empty() && s_.neighbors.contains(key)) return;
    if (!s_.gossip_sender) return;
    auto queued = s_.gossip_sender->join_peers({key}, [key](const endpoint::GossipError& e) {
      ZINQ_WARN(kLogTarget, "failed to add peer to gossip swarm", field("peer_id", key_text(key)),
                field("error", e.to_string()));
    });
    if (!queued) {
      ZINQ_WARN(kLogTarget, "failed to add peer to gossip swarm", field("peer_id", key_text(key)),
                field("error", queued.error().to_string()));
    }
  }
  // Every NodeId holds a valid key, so there is nothing to refuse here.
  void join_gossip_by_id(const core::NodeId& id) { add_to_gossip(id.bytes()); }

  // The activity time must be set here, because EvictStale treats an entry without one as stale.
  NodeEntry new_entry(protocol::NodeProfile profile) {
    NodeEntry entry;
    entry.profile = std::move(profile);
    entry.last_activity = s_.clock();
    entry.health_score = kFullHealth;
    return entry;
  }

  // Whether a peer not yet known may be added; a full table takes only peers of this machine.
  bool admit(const core::NodeId& id, bool found_locally) {
    // Local peers can push the table past its limit. With max_peers 2 and two peers known, an
    // Upsert carrying a socket address makes three, and the next remote newcomer is dropped. Only
    // Upsert can claim a local peer; the other handlers pass false.
    if (s_.peers.size() < s_.max_peers || found_locally) return true;
    ZINQ_DEBUG(kLogTarget, "peer table full, new peer dropped", field("node_id", id.did()),
               field("max_peers", static_cast<std::uint64_t>(s_.max_peers)));
    return false;
  }

  static protocol::NodeProfile bare_profile(const core::NodeId& id, core::NodeName name) {
    auto profile = protocol::node_profile_new(id, std::move(name));
    profile.addr = protocol::PeerAddress{id, {}};
    return profile;
  }

  // Commands.
  void on(command::ListEndpointAddrs& c) {
    std::vector<protocol::PeerAddress> out;
    out.reserve(s_.peers.size());
    for (const auto& [id, entry] : s_.peers) {
      out.push_back(protocol::node_profile_to_endpoint_addr(entry.profile));
    }
    answer(c.reply, std::move(out));
  }
  void on(command::ListPeers& c) {
    std::vector<protocol::NodeProfile> out;
    out.reserve(s_.peers.size());
    for (const auto& [id, entry] : s_.peers) out.push_back(entry.profile);
    answer(c.reply, std::move(out));
  }
  void on(command::GetPeer& c) {
    // An unknown peer still gets an answer, holding an empty optional, so the asker can tell it
    // from an actor that has ended.
    auto it = s_.peers.find(c.node_id);
    answer(c.reply, it == s_.peers.end() ? std::optional<protocol::NodeProfile>()
                                         : std::optional(it->second.profile));
  }
  void on(command::FindByName& c) {
    // Nothing here keeps names unique. The comparison is exact, and the first match in the table's
    // order wins.
    std::optional<protocol::NodeProfile> found;
    for (const auto& [id, entry] : s_.peers) {
      if (entry.profile.name.as_str() == c.name) {
        found = entry.profile;
        break;
      }
    }
    answer(c.reply, std::move(found));
  }

  void on(command::Upsert& c) {
    // Copied because both branches below move the profile out of the command.
    const core::NodeId id = c.profile.node_id;
    auto it = s_.peers.find(id);
    const bool is_new = it == s_.peers.end();
    if (is_new) {
      // A socket address is what marks the peer as one of this machine. A refused peer leaves no
      // trace: no store write, no gossip join and no event.
      if (!admit(id, c.profile.socket_addr.has_value())) return;
      it = s_.peers.emplace(id, new_entry(std::move(c.profile))).first;
    } else {
      auto& stored = it->second.profile;
      // The three local addresses are set aside before the profile is replaced, then put back
      // where the new one has none. A peer known at a socket and over mDNS that sends a profile
      // with a new socket address gets the new socket and keeps its mDNS address.
      auto socket = std::move(stored.socket_addr);
      auto mdns = std::move(stored.mdns_addr);
      auto native = std::move(stored.native_mdns_addr);
      stored = std::move(c.profile);
      if (!stored.socket_addr) stored.socket_addr = std::move(socket);
      if (!stored.mdns_addr) stored.mdns_addr = std::move(mdns);
      if (!stored.native_mdns_addr) stored.native_mdns_addr = std::move(native);
    }
    auto& entry = it->second;
    // Round-trip time and path are replaced together, so the path belongs to the same measurement;
    // an upsert without a time keeps both old values.
    if (c.rtt) {
      entry.last_rtt = c.rtt;
      entry.path_type = c.path;
    }
    entry.last_activity = s_.clock();
    // One upsert wipes out all earlier failures. Whether the peer counts as reachable is taken
    // from the new profile, not from the score.
    entry.health_score = kFullHealth;
    persist(id, entry);
    // Runs after persist, so the address book holds any dial address before gossip is asked to
    // join the peer.
    if (is_new) join_gossip_by_id(id);
    announce(entry.profile);
  }

  void on(command::PartialUpdate& c) {
    auto it = s_.peers.find(c.node_id);
    const bool is_new = it == s_.peers.end();
    if (is_new) {
      if (!admit(c.node_id, false)) return;
      auto profile = bare_profile(c.node_id, placeholder_node_name(c.node_id));
      it = s_.peers.emplace(c.node_id, new_entry(std::move(profile))).first;
    }
    auto& entry = it->second;
    // Applied in the order given, so the later of two updates to the same field wins.
    for (const auto& update : c.updates) apply_profile_update(entry.profile, update);
    // Activity is renewed but the health score is left alone: a known peer at 4 stays at 4, and
    // further failures count down from there.
    entry.last_activity = s_.clock();
    persist(c.node_id, entry);
    if (is_new) {
      join_gossip_by_id(c.node_id);
      ZINQ_INFO(kLogTarget, "discovered peer via partial update",
                field("node_id", c.node_id.did()));
    }
    announce(entry.profile);
  }

  void on(command::RecordFailure& c) {
    auto it = s_.peers.find(c.node_id);
    // A failure can arrive after the peer was evicted; it must not bring the peer back.
    if (it == s_.peers.end()) return;
    auto& entry = it->second;
    const std::uint8_t old = entry.health_score;
    // The score is unsigned, so taking one from 0 would wrap to 255; it stays at 0.
    entry.health_score = old == 0 ? 0 : static_cast<std::uint8_t>(old - 1);
    // Scores 0 and 1 both end in eviction. `entry` dangles once forget returns, so what follows
    // uses the command's own id.
    if (old <= 1) {
      forget(c.node_id);
      ZINQ_INFO(kLogTarget, "evicted peer — health score reached zero",
                field("node_id", c.node_id.did()));
      announce_eviction(c.node_id);
      return;
    }
    // From a score of 10, the fourth failure gives 6 and marks the peer unreachable; the tenth
    // evicts it. A marked peer drops out of list_reachable, and so out of the loops that probe
    // reachable peers. The check on `reachable` keeps the log line to the moment of change.
    if (entry.health_score < 7 && entry.profile.reachable) {
      entry.profile.reachable = false;
      ZINQ_INFO(kLogTarget, "peer marked unreachable", field("node_id", c.node_id.did()),
                field("health_score", static_cast<std::uint64_t>(entry.health_score)));
    }
  }

  void on(command::ListReachable& c) {
    std::vector<protocol::NodeProfile> out;
    for (const auto& [id, entry] : s_.peers) {
      if (entry.profile.reachable) out.push_back(entry.profile);
    }
    answer(c.reply, std::move(out));
  }
  void on(command::GetEntry& c) {
    auto it = s_.peers.find(c.node_id);
    answer(c.reply, it == s_.peers.end() ? std::optional<NodeEntry>() : std::optional(it->second));
  }
  void on(command::ListEntries& c) {
    std::vector<NodeEntry> out;
    out.reserve(s_.peers.size());
    for (const auto& [id, entry] : s_.peers) out.push_back(entry);
    answer(c.reply, std::move(out));
  }

  void on(command::MdnsDiscovered& c) {
    auto it = s_.peers.find(c.node_id);
    const bool is_new = it == s_.peers.end();
    if (is_new) {
      if (!admit(c.node_id, false)) return;
      // The command brings an address but no name, so the peer gets a generated one until an
      // update supplies its own.
      auto profile = bare_profile(c.node_id, core::generate_node_name());
      profile.source = protocol::AddrSource::Mdns;
      it = s_.peers.emplace(c.node_id, new_entry(std::move(profile))).first;
    }
    auto& entry = it->second;
    entry.profile.mdns_addr = std::move(c.addr);
    entry.last_activity = s_.clock();
    entry.health_score = kFullHealth;
    // A socket address outranks mDNS as the recorded source, so the source changes only when there
    // is none.
    if (!entry.profile.socket_addr) entry.profile.source = protocol::AddrSource::Mdns;
    persist(c.node_id, entry);
    // A repeated sighting renews activity, health and the stored address without an event;
    // subscribers hear only of the new peer.
    if (is_new) {
      join_gossip_by_id(c.node_id);
      ZINQ_INFO(kLogTarget, "discovered peer via mDNS", field("node_id", c.node_id.did()));
      announce(entry.profile);
    }
  }

  void on(command::MdnsExpired& c) {
    auto it = s_.peers.find(c.node_id);
    if (it == s_.peers.end()) return;
    auto& entry = it->second;
    entry.profile.mdns_addr.reset();
    // A socket address keeps the peer in the catalog, and the entry is stored again without its
    // mDNS address.
    if (entry.profile.socket_addr) {
      persist(c.node_id, entry);
      ZINQ_DEBUG(kLogTarget, "mDNS expired but peer still known via socket",
                 field("node_id", c.node_id.did()));
      return;
    }
    forget(c.node_id);
    ZINQ_INFO(kLogTarget, "peer expired from mDNS", field("node_id", c.node_id.did()));
    announce_eviction(c.node_id);
  }

  void on(command::NativeMdnsDiscovered& c) {
    auto it = s_.peers.find(c.node_id);
    const bool is_new = it == s_.peers.end();
    if (is_new) {
      if (!admit(c.node_id, false)) return;
      auto profile = protocol::node_profile_new(c.node_id, core::generate_node_name());
      profile.source = protocol::AddrSource::NativeMdns;
      it = s_.peers.emplace(c.node_id, new_entry(std::move(profile))).first;
    }
    auto& entry = it->second;
    entry.profile.native_mdns_addr = std::move(c.addr);
    entry.profile.source = protocol::AddrSource::NativeMdns;
    // A sighting makes the peer reachable again, undoing the mark RecordFailure may have set.
    entry.profile.reachable = true;
    entry.last_activity = s_.clock();
    entry.health_score = kFullHealth;
    // Name and kind are optional in the command; when absent, the known values stay, or for a new
    // peer the generated name.
    if (c.name) entry.profile.name = std::move(*c.name);
    if (c.kind) entry.profile.kind = *c.kind;
    persist(c.node_id, entry);
    if (is_new) {
      join_gossip_by_id(c.node_id);
      ZINQ_INFO(kLogTarget, "discovered peer via native mDNS", field("node_id", c.node_id.did()));
      announce(entry.profile);
    }
  }

  void on(command::NativeMdnsExpired& c) {
    auto it = s_.peers.find(c.node_id);
    if (it == s_.peers.end()) return;
    auto& entry = it->second;
    entry.profile.native_mdns_addr.reset();
    // Either remaining local address is enough to keep the peer.
    if (entry.profile.socket_addr || entry.profile.mdns_addr) {
      persist(c.node_id, entry);
      ZINQ_DEBUG(kLogTarget, "native mDNS expired but peer still known via other source",
                 field("node_id", c.node_id.did()));
      return;
    }
    forget(c.node_id);
    ZINQ_INFO(kLogTarget, "peer expired from native mDNS", field("node_id", c.node_id.did()));
    announce_eviction(c.node_id);
  }

  void on(command::EvictStale&) {
    const auto now = s_.clock();
    // Ids are copied out first: forget erases from the table, which must not happen while the loop
    // walks it, and it needs an id that outlives the erased entry.
    std::vector<core::NodeId> stale;
    for (const auto& [id, entry] : s_.peers) {
      // The age is cut to whole seconds before comparing. With the 300 s named in the log line,
      // 299.9 s counts as 299 and the peer stays, while 300.0 s evicts it.
      if (!entry.last_activity ||
          std::chrono::duration_cast<std::chrono::seconds>(now - *entry.last_activity) >=
              kStaleAfter) {
        stale.push_back(id);
      }
    }
    for (const auto& id : stale) forget(id);
    for (const auto& id : stale) {
      ZINQ_INFO(kLogTarget, "evicted stale peer (no activity for 300s)",
                field("node_id", id.did()));
      announce_eviction(id);
    }
  }

  void on(command::GetLocalProfile& c) {
    // The watcher's current address goes only into the copy; the stored local profile keeps its
    // own address.
    auto copy = s_.local_profile;
    if (s_.address_watcher) copy.addr = s_.address_watcher();
    answer(c.reply, std::move(copy));
  }
  void on(command::UpdateLocalStatus& c) { apply_local_status(s_.local_profile, c.update); }
  void on(command::ListPublicKeys& c) {
    std::vector<core::Ed25519PublicKey> out;
    out.reserve(s_.peers.size());
    for (const auto& [id, entry] : s_.peers) out.push_back(id.bytes());
    answer(c.reply, std::move(out));
  }

  void on(command::GossipRefresh&) {
    if (!s_.gossip_sender) return;
    std::uint64_t asked = 0;
    for (const auto& [id, entry] : s_.peers) {
      const auto& key = id.bytes();
      // Current neighbours are skipped, so a pass in which all peers are neighbours asks nothing
      // and logs nothing.
      if (s_.neighbors.contains(key)) continue;
      ++asked;
      auto queued = s_.gossip_sender->join_peers({key}, [key](const endpoint::GossipError& e) {
        ZINQ_DEBUG(kLogTarget, "gossip refresh: failed to join peer",
                   field("peer_id", key_text(key)), field("error", e.to_string()));
      });
      // A peer whose request fails is still counted in `asked` and is tried again on the next
      // refresh for as long as it is not a neighbour.
      if (!queued) {
        ZINQ_DEBUG(kLogTarget, "gossip refresh: failed to join peer",
                   field("peer_id", key_text(key)), field("error", queued.error().to_string()));
      }
    }
    if (asked > 0) {
      ZINQ_DEBUG(kLogTarget, "gossip refresh: re-joined non-neighbor peers",
                 field("peer_count", asked));
    }
  }

  // The key need not belong to a peer in the table.
  void on(command::JoinGossip& c) { add_to_gossip(c.key); }

  void on(command::BroadcastHeartbeat& c) {
    if (!s_.gossip_sender) return;
    auto report = [](const endpoint::GossipError& e) {
      ZINQ_WARN(kLogTarget, "failed to broadcast heartbeat", field("error", e.to_string()));
    };
    // An immediate refusal comes back in `queued`, a later failure goes to `report`; both end in
    // the same warning. The heartbeat is not kept for another try.
    auto queued = s_.gossip_sender->broadcast(std::move(c.bytes), report);
    if (!queued) {
      ZINQ_WARN(kLogTarget, "failed to broadcast heartbeat",
                field("error", queued.error().to_string()));
    }
  }

  void on(command::NeighborUp& c) {
    ZINQ_DEBUG(kLogTarget, "gossip neighbor up", field("peer_id", key_text(c.key)));
    // Neighbours are tracked apart from the peer table: the key may be of an unknown peer, and
    // evicting a peer does not remove it from this set.
    s_.neighbors.insert(c.key);
  }
  void on(command::NeighborDown& c) {
    ZINQ_DEBUG(kLogTarget, "gossip neighbor down", field("peer_id", key_text(c.key)));
    s_.neighbors.erase(c.key);
  }
  // Setting the sender joins nobody by itself; known peers are asked at the next GossipRefresh.
  void on(command::SetGossipSender& c) { s_.gossip_sender = std::move(c.sender); }

  void on(command::AddForwarded& c) {
    std::size_t added = 0;
    for (auto& profile : c.profiles) {
      // Only peers actually added count. Of 30 profiles with 25 already known, the other 5 are
      // added if the limit and the table allow.
      if (added >= kMaxForwardedPeers) break;
      // A copy, since the profile is moved into the table below. A profile repeated within one
      // command is skipped the second time, because the first has made the peer known.
      const core::NodeId id = profile.node_id;
      // A second-hand profile neither replaces what is known nor vouches for a known peer.
      if (id == s_.local_profile.node_id || s_.peers.contains(id)) continue;
      // Stops instead of skipping: nothing in this loop shrinks the table, so once it is full the
      // remaining profiles would be refused too.
      if (!admit(id, false)) break;
      // Overwrites whatever source the received profile claims.
      profile.source = protocol::AddrSource::Forwarded;
      // How the forwarding peer reached it locally says nothing about this machine.
      profile.socket_addr.reset();
      profile.mdns_addr.reset();
      profile.native_mdns_addr.reset();
      auto it = s_.peers.emplace(id, new_entry(std::move(profile))).first;
      ++added;
      // Must follow the clearing of the local addresses, or they could reach the address book and
      // the store.
      persist(id, it->second);
      join_gossip_by_id(id);
      ZINQ_DEBUG(kLogTarget, "discovered peer via peer exchange", field("node_id", id.did()));
      announce(it->second.profile);
    }
  }

  NodeCatalogActor s_;
  // What the address book was last given per peer.
  std::unordered_map<core::NodeId, endpoint::EndpointAddr> pushed_;
};

core::NodeName placeholder_node_name(const core::NodeId& id) {
  // The name derives from the id, so the same peer gets the same placeholder each time it is
  // accepted: a short id starting "AB3X" gives "node-ab3x". A shorter id simply gives fewer
  // characters.
  std::string part(core::node_id_short_id(id).substr(0, 4));
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (auto& ch : part) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (auto name = core::node_name_from_text("node-" + part)) return std::move(*name);
  return core::generate_node_name();
}

// Changes only the profile passed in; storing and announcing are left to the caller, which can
// apply a whole batch before doing either once.
void apply_profile_update(protocol::NodeProfile& p, const ProfileUpdate& update) {
  std::visit(Overloaded{
                 [&](const profile_update::Addr& u) {
                   // A record that names only the key (a DNS record) must not erase the
                   // addresses the peer is known at.
                   if (u.addr.addrs.empty() && u.addr.id == p.addr.id && !p.addr.addrs.empty()) {
                     return;
                   }
                   p.addr = u.addr;
                 },
                 [&](const profile_update::Kind& u) { p.kind = u.kind; },
                 [&](const profile_update::Name& u) {
                   // Text that is not a valid node name is ignored and the old name stays.
                   if (auto name = core::node_name_from_text(u.name)) p.name = std::move(*name);
                 },
                 [&](const profile_update::Reachable& u) { p.reachable = u.reachable; },
                 [&](const profile_update::Region& u) { p.region = u.region; },
                 [&](const profile_update::Source& u) { p.source = u.source; },
                 [&](const profile_update::UpSince& u) { p.up_since = u.up_since; },
                 [&](const profile_update::BinaryVersion& u) { p.binary_version = u.version; },
                 [&](const profile_update::BuildNumber& u) { p.build_number = u.build_number; },
                 [&](const profile_update::RoleState& u) { p.role_state = u.role_state; },
                 [&](const profile_update::StorageMetrics& u) {
                   // Writes into the role held at this moment. In one batch, metrics must come
                   // after a role state update, which would otherwise replace them along with the
                   // rest of the state.
                   storage_metrics_of(p.role_state) = u.metrics;
                 },
             },
             update);
}

void apply_local_status(protocol::NodeProfile& p, const LocalStatusUpdate& update) {
  // The name belongs to the profile whatever the role, so it is handled before the check for the
  // host role.
  if (const auto* named = std::get_if<local_status::Name>(&update)) {
    if (auto name = core::node_name_from_text(named->name)) p.name = std::move(*name);
    return;
  }
  auto* host = std::get_if<protocol::HostRoleState>(&p.role_state.value);
  // The remaining updates describe a host; for a node in another role they are dropped.
  if (host == nullptr) return;
  // Name has already been dealt with, but std::visit must cover every alternative, which is why it
  // has an empty handler here.
  std::visit(Overloaded{
                 [&](const local_status::PageCount& u) { host->page_count = u.pages; },
                 [&](const local_status::DictionarySize& u) { host->dictionary_size = u.size; },
                 [&](const local_status::StoragePressure& u) {
                   host->storage_pressure = u.pressure;
                 },
                 [&](const local_status::WorkspaceCounts& u) {
                   host->hosted_workspace_count = u.hosted;
                   host->loaded_workspace_count = u.loaded;
                 },
                 [&](const local_status::Memory& u) {
                   host->estimated_memory_bytes = u.estimated_bytes;
                   host->memory_budget_bytes = u.budget_bytes;
                 },
                 [&](const local_status::HostWorkspaceName& u) {
                   host->host_workspace_name = u.name;
                 },
                 [](const local_status::Name&) {},
             },
             update);
}

// State and receiver are taken by value, so they live in the coroutine's frame for as long as the
// actor runs.
asio::awaitable<void> run_actor(NodeCatalogActor state, CommandReceiver commands) {
  ActorCore actor(std::move(state));
  for (;;) {
    // The only place the actor suspends. An empty result means no further command will come; it
    // ends the loop, and the catalog state is destroyed with the frame.
    auto command = co_await commands.recv();
    if (!command) break;
    actor.handle(*command);
  }
  ZINQ_DEBUG(kLogTarget, "node catalog actor exiting");
}

}  // namespace zinq::node_catalog
