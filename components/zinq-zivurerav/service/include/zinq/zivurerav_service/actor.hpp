// The custodian actor: the one owner of the custody store while the service runs. Every custody
// request (put, get, has, drop a workspace, and the pin, unpin, usage and offer stubs) and the
// hourly compaction sweep reach it as an ActorCommand over one bounded channel (256 commands)
// and are answered on a one-shot reply channel of their own. Store calls run on the blocking
// pool, one at a time, so the store's files and indexes see one writer and need no lock.
//
// Group commit: the actor keeps taking commands off the channel into a backlog while the store
// works, and the store runs the backlog's front: a put together with the puts queued right
// behind it (up to `max_group_puts` of them and `max_group_bytes` of block data) in one
// store_put_blocks call, which syncs each touched segment once and commits each workspace's
// index once for the whole group. So every put that arrives while a group is being synced
// joins the next group. Each put is answered only once its group's data and records are on
// disk, in order; a put whose group's sync or commit fails gets that failure. A command of
// another kind ends the group and runs after it. Gets queued behind a get are read in one job
// of the blocking pool the same way. The backlog holds at most two groups' worth; beyond it
// the channel fills and senders wait.
//
// A ZivureravHandle is the cheap, copyable sending side; any thread may use it. When the actor
// is gone a handle answers ActorStopped "send failed" (the command could not be delivered) or
// "reply dropped" (the actor went away without answering); has answers false instead.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zinq/protocol/records/replication.hpp"
#include "zinq/runtime/channel.hpp"
#include "zinq/runtime/oneshot.hpp"
#include "zinq/zivurerav/custody_store.hpp"
#include "zinq/zivurerav/zivurerav_error.hpp"

namespace zinq::zivurerav_service {

using zivurerav::StoreResult;
using zivurerav::ZivureravError;

inline constexpr std::size_t kActorChannelCapacity = 256;
inline constexpr std::chrono::seconds kCompactionPeriod{3600};

struct UsageRecord {
  std::uint64_t block_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t self_custody_blocks = 0;
  std::uint64_t remote_custody_blocks = 0;
  bool operator==(const UsageRecord&) const = default;
};

struct OfferRecord {
  std::uint64_t available_bytes = 0;
  std::uint64_t price_per_gib_month = 0;
  std::uint64_t max_pin_duration_secs = 0;
  bool operator==(const OfferRecord&) const = default;
};

template <class T>
using Reply = runtime::OneshotSender<StoreResult<T>>;

// One request to the actor; the variant order is the protocol's operation order.
struct ActorCommand {
  struct Put {
    protocol::Cid cid{};
    std::vector<std::uint8_t> data;
    std::string workspace_id;
    std::string wallet_did;
    Reply<void> reply;
  };
  struct Get {
    protocol::Cid cid{};
    std::string workspace_id;
    Reply<std::vector<std::uint8_t>> reply;
  };
  struct Has {
    protocol::Cid cid{};
    std::string workspace_id;
    runtime::OneshotSender<bool> reply;
  };
  struct DropWorkspace {
    std::string workspace_id;
    Reply<std::uint64_t> reply;
  };
  struct Pin {
    protocol::Cid cid{};
    std::string wallet_did;
    std::uint64_t duration_secs = 0;
    Reply<std::string> reply;
  };
  struct Unpin {
    protocol::Cid cid{};
    Reply<void> reply;
  };
  struct Usage {
    std::string wallet_did;
    Reply<UsageRecord> reply;
  };
  struct Offer {
    Reply<OfferRecord> reply;
  };
  struct CompactionTick {};

  std::variant<Put, Get, Has, DropWorkspace, Pin, Unpin, Usage, Offer, CompactionTick> value;
};

class ZivureravHandle {
 public:
  explicit ZivureravHandle(runtime::Sender<ActorCommand> sender) : sender_(std::move(sender)) {}

  [[nodiscard]] asio::awaitable<StoreResult<void>> put(protocol::Cid cid,
                                                       std::vector<std::uint8_t> data,
                                                       std::string workspace_id,
                                                       std::string wallet_did) const;
  [[nodiscard]] asio::awaitable<StoreResult<std::vector<std::uint8_t>>> get(
      protocol::Cid cid, std::string workspace_id) const;
  [[nodiscard]] asio::awaitable<bool> has(protocol::Cid cid, std::string workspace_id) const;
  [[nodiscard]] asio::awaitable<StoreResult<std::uint64_t>> drop_workspace(
      std::string workspace_id) const;
  [[nodiscard]] asio::awaitable<StoreResult<std::string>> pin(protocol::Cid cid,
                                                              std::string wallet_did,
                                                              std::uint64_t duration_secs) const;
  [[nodiscard]] asio::awaitable<StoreResult<void>> unpin(protocol::Cid cid) const;
  [[nodiscard]] asio::awaitable<StoreResult<UsageRecord>> usage(std::string wallet_did) const;
  [[nodiscard]] asio::awaitable<StoreResult<OfferRecord>> offer() const;

  [[nodiscard]] const runtime::Sender<ActorCommand>& sender() const { return sender_; }

 private:
  runtime::Sender<ActorCommand> sender_;
};

struct ActorOptions {
  // Limits of one group: puts (and gets), and bytes of block data (puts).
  std::size_t max_group_puts = 4096;
  std::size_t max_group_bytes = 64 * 1024 * 1024;
  // Period of the compaction ticker; zero starts no ticker (tests).
  std::chrono::milliseconds compaction_period = kCompactionPeriod;
  // Told the size of every group commit before it runs (tests, statistics).
  std::function<void(std::size_t)> on_group_commit;
  // Told how many commands wait in the backlog whenever commands joined it (tests).
  std::function<void(std::size_t)> on_queued;
};

// Starts the actor (owning `store`) and the compaction ticker on `executor`; neither is joined.
// The actor ends when every handle and the ticker are gone; the ticker when a send fails.
[[nodiscard]] ZivureravHandle spawn_zivurerav_actor(const asio::any_io_executor& executor,
                                                    zivurerav::CustodyStore store,
                                                    ActorOptions options = {});

// The first min(8, length) bytes of `cid` in lower-case hex.
[[nodiscard]] std::string cid_prefix_hex(std::span<const std::uint8_t> cid);

}  // namespace zinq::zivurerav_service
