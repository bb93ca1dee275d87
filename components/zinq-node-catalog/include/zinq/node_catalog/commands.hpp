#pragma once
// The node catalog actor's vocabulary: the commands on its bounded channel (`CatalogCommand`,
// one alternative per request, in declaration order), the field updates that heartbeats and
// DNS records carry (`ProfileUpdate`), the changes of the node's own status
// (`LocalStatusUpdate`) and what the actor announces to its subscribers (`PeerEvent`).
//
// A command that expects an answer carries a one-shot reply sender; the actor answers it once,
// after the command's work is done, and drops the answer when the asker has gone. Everything
// else is fire-and-forget. Plain values; moved into the channel.
//
// This header pulls in the runtime's channels: code that only talks to the catalog includes
// node_catalog.hpp instead.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <zinq/core/name.hpp>
#include <zinq/core/node_id.hpp>
#include <zinq/endpoint/gossip.hpp>
#include <zinq/node_catalog/store.hpp>
#include <zinq/protocol/instant.hpp>
#include <zinq/protocol/records/node_profile.hpp>
#include <zinq/runtime/channel.hpp>
#include <zinq/runtime/oneshot.hpp>

namespace zinq::node_catalog {

// Capacities of the command channel, the peer-event broadcast and the local status channel.
inline constexpr std::size_t kCommandCapacity = 256;
inline constexpr std::size_t kPeerEventCapacity = 64;
inline constexpr std::size_t kLocalStatusCapacity = 256;
// The most peers the table holds; new ones beyond are dropped unless found on this machine.
inline constexpr std::size_t kMaxPeers = 4096;
// New peers one `AddForwarded` may add.
inline constexpr std::size_t kMaxForwardedPeers = 10;

// One field of a peer's profile, replaced.
namespace profile_update {
struct Addr { protocol::PeerAddress addr; };  // a key-only address keeps the known ones
struct Kind { protocol::NodeKind kind; };
struct Name { std::string name; };
struct Reachable { bool reachable; };
struct Region { protocol::Region region; };
struct Source { protocol::AddrSource source; };
struct UpSince { protocol::Instant up_since; };
struct BinaryVersion { std::string version; };
struct BuildNumber { std::uint64_t build_number; };
struct RoleState { protocol::RoleState role_state; };
// The storage figures of the current role state, whatever its kind.
struct StorageMetrics { protocol::StorageMetrics metrics; };
}  // namespace profile_update

using ProfileUpdate =
    std::variant<profile_update::Addr, profile_update::Kind, profile_update::Name,
                 profile_update::Reachable, profile_update::Region, profile_update::Source,
                 profile_update::UpSince, profile_update::BinaryVersion,
                 profile_update::BuildNumber, profile_update::RoleState,
                 profile_update::StorageMetrics>;

// A change of the node's own status. All but `Name` apply only while the role state is a
// host's.
namespace local_status {
struct PageCount { std::uint64_t pages; };
struct DictionarySize { std::uint64_t size; };
struct StoragePressure { protocol::StoragePressure pressure; };
struct WorkspaceCounts { std::uint32_t hosted; std::uint32_t loaded; };
struct Memory { std::uint64_t estimated_bytes; std::optional<std::uint64_t> budget_bytes; };
struct HostWorkspaceName { std::optional<std::string> name; };
struct Name { std::string name; };
}  // namespace local_status

using LocalStatusUpdate =
    std::variant<local_status::PageCount, local_status::DictionarySize,
                 local_status::StoragePressure, local_status::WorkspaceCounts,
                 local_status::Memory, local_status::HostWorkspaceName, local_status::Name>;

namespace peer_event {
struct Upserted { protocol::NodeProfile profile; };
struct Evicted { core::NodeId node_id; };
}  // namespace peer_event

using PeerEvent = std::variant<peer_event::Upserted, peer_event::Evicted>;

template <class T>
using Reply = runtime::OneshotSender<T>;

namespace command {
struct ListEndpointAddrs { Reply<std::vector<protocol::PeerAddress>> reply; };
struct ListPeers { Reply<std::vector<protocol::NodeProfile>> reply; };
struct GetPeer { core::NodeId node_id; Reply<std::optional<protocol::NodeProfile>> reply; };
struct FindByName { std::string name; Reply<std::optional<protocol::NodeProfile>> reply; };
struct Upsert {
  std::optional<RttDuration> rtt;
  PathType path = PathType::Direct;  // meaningful only with a round-trip time
  protocol::NodeProfile profile;
};
struct PartialUpdate { core::NodeId node_id; std::vector<ProfileUpdate> updates; };
struct RecordFailure { core::NodeId node_id; };
struct ListReachable { Reply<std::vector<protocol::NodeProfile>> reply; };
struct GetEntry { core::NodeId node_id; Reply<std::optional<NodeEntry>> reply; };
struct ListEntries { Reply<std::vector<NodeEntry>> reply; };
struct MdnsDiscovered { core::NodeId node_id; protocol::PeerAddress addr; };
struct MdnsExpired { core::NodeId node_id; };
struct NativeMdnsDiscovered {
  core::NodeId node_id;
  std::optional<core::NodeName> name;
  protocol::PeerAddress addr;
  std::optional<protocol::NodeKind> kind;
};
struct NativeMdnsExpired { core::NodeId node_id; };
struct EvictStale {};
struct GetLocalProfile { Reply<protocol::NodeProfile> reply; };
struct UpdateLocalStatus { LocalStatusUpdate update; };
struct ListPublicKeys { Reply<std::vector<core::Ed25519PublicKey>> reply; };
struct GossipRefresh {};
struct JoinGossip { core::Ed25519PublicKey key; };
struct BroadcastHeartbeat { std::vector<std::uint8_t> bytes; };
struct NeighborUp { core::Ed25519PublicKey key; };
struct NeighborDown { core::Ed25519PublicKey key; };
struct SetGossipSender { endpoint::GossipSender sender; };
// Profiles another peer passed on (a peer exchange): only peers not known yet are added, at
// most kMaxForwardedPeers of them, with source forwarded; known peers stay as they are.
struct AddForwarded { std::vector<protocol::NodeProfile> profiles; };
}  // namespace command

using CatalogCommand =
    std::variant<command::ListEndpointAddrs, command::ListPeers, command::GetPeer,
                 command::FindByName, command::Upsert, command::PartialUpdate,
                 command::RecordFailure, command::ListReachable, command::GetEntry,
                 command::ListEntries, command::MdnsDiscovered, command::MdnsExpired,
                 command::NativeMdnsDiscovered, command::NativeMdnsExpired,
                 command::EvictStale, command::GetLocalProfile, command::UpdateLocalStatus,
                 command::ListPublicKeys, command::GossipRefresh, command::JoinGossip,
                 command::BroadcastHeartbeat, command::NeighborUp, command::NeighborDown,
                 command::SetGossipSender, command::AddForwarded>;
static_assert(std::variant_size_v<CatalogCommand> == 25);

using CommandSender = runtime::Sender<CatalogCommand>;
using CommandReceiver = runtime::Receiver<CatalogCommand>;
using LocalStatusSender = runtime::Sender<LocalStatusUpdate>;
using LocalStatusReceiver = runtime::Receiver<LocalStatusUpdate>;

// Applies one update to a profile (the actor's rule; also used by tests as the reference).
void apply_profile_update(protocol::NodeProfile& profile, const ProfileUpdate& update);
// Applies one status change to the node's own profile.
void apply_local_status(protocol::NodeProfile& profile, const LocalStatusUpdate& update);

}  // namespace zinq::node_catalog
