#include "zinq/zivurerav_service/actor.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "zinq/protocol/records/custody.hpp"
#include "zinq/runtime/blocking.hpp"
#include "zinq/runtime/notify.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/runtime/time.hpp"
#include "zinq/telemetry/log.hpp"
#include "zinq/zivurerav/compaction.hpp"

namespace zinq::zivurerav_service {
namespace {

using zivurerav::CustodyStore;

constexpr std::string_view kTarget = "zinq_zivurerav::actor";

std::unexpected<ZivureravError> stopped(std::string text) {
  return std::unexpected(ZivureravError(ZivureravError::ActorStopped{std::move(text)}));
}

ZivureravError blocking_failed(const runtime::RuntimeError& error) {
  return ZivureravError::Write{error.to_string()};
}

// Sends one command with a fresh reply channel and waits for the answer. Takes everything by
// value: the handle that asked may be gone before the coroutine first runs.
template <class T, class Build>
asio::awaitable<StoreResult<T>> ask(runtime::Sender<ActorCommand> sender, Build build) {
  // Commands are built outside the co_await expressions: GCC 12 destroys braced temporaries
  // inside them twice.
  auto [tx, rx] = runtime::make_oneshot<StoreResult<T>>();
  ActorCommand command = build(std::move(tx));
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return stopped("send failed");
  auto answer = co_await rx.recv();
  if (!answer) co_return stopped("reply dropped");
  co_return std::move(*answer);
}

template <class T>
void answer(Reply<T>& reply, StoreResult<T> value) {
  (void)std::move(reply).send(std::move(value));
}

// Two tasks share the actor: the intake receives commands from the channel into a backlog,
// in arrival order, and keeps receiving while the store works; the worker takes the backlog's
// front run (the puts queued one behind another, the gets likewise, or one command of another
// kind) and runs it on the blocking pool. So the puts that arrive while a group's data and
// index are being synced all wait in the backlog and share the next group's syncs, however
// many they are (within the group's bounds), instead of trickling into groups of a few as
// the channel hands them over. Store work still runs one run at a time, in arrival order.
class Actor {
 public:
  Actor(CustodyStore store, runtime::Receiver<ActorCommand> rx, ActorOptions options)
      : store_(std::move(store)), rx_(std::move(rx)), options_(std::move(options)) {}

  // Receives until every sender is gone, then lets the worker finish the backlog.
  asio::awaitable<void> intake() {
    ZINQ_INFO(kTarget, "zivurerav actor started");
    for (;;) {
      while (!has_room()) co_await space_.notified();
      auto command = co_await rx_.recv();
      if (!command) break;
      push(std::move(*command));
      // Whatever else is ready joins the backlog before the worker is woken.
      while (has_room()) {
        auto queued = rx_.try_recv();
        if (!queued) break;
        push(std::move(*queued));
      }
      if (options_.on_queued) options_.on_queued(backlog_length());
      work_.notify_one();
    }
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    work_.notify_one();
  }

  asio::awaitable<void> worker() {
    for (;;) {
      std::optional<Run> run = take_run();
      if (!run) {
        if (drained()) break;
        co_await work_.notified();
        continue;
      }
      space_.notify_one();
      if (!run->puts.empty()) {
        co_await put_group(std::move(run->puts));
      } else if (!run->gets.empty()) {
        co_await get_group(std::move(run->gets));
      } else {
        co_await handle(std::move(*run->other));
      }
    }
    ZINQ_INFO(kTarget, "zivurerav actor stopped");
  }

 private:
  // What the backlog holds beyond one group of each bound; past it the intake stops receiving
  // and the channel's senders wait, as they would for a busy actor.
  static constexpr std::size_t kBacklogGroups = 2;

  // The front of the backlog that runs as one store call.
  struct Run {
    std::vector<ActorCommand::Put> puts;
    std::vector<ActorCommand::Get> gets;
    std::optional<ActorCommand> other;
  };

  static std::size_t put_bytes(const ActorCommand& command) {
    const auto* put = std::get_if<ActorCommand::Put>(&command.value);
    return put ? put->data.size() : 0;
  }

  // An empty backlog always takes the next command, whatever the bounds (a byte bound of 0
  // still lets one put through at a time).
  bool has_room() {
    std::lock_guard lock(mutex_);
    return backlog_.empty() || backlog_.size() < kBacklogGroups * std::max<std::size_t>(options_.max_group_puts, 1) &&
           backlog_bytes_ < kBacklogGroups * options_.max_group_bytes;
  }

  void push(ActorCommand command) {
    std::lock_guard lock(mutex_);
    backlog_bytes_ += put_bytes(command);
    backlog_.push_back(std::move(command));
  }

  std::size_t backlog_length() {
    std::lock_guard lock(mutex_);
    return backlog_.size();
  }

  bool drained() {
    std::lock_guard lock(mutex_);
    return closed_ && backlog_.empty();
  }

  // The backlog's front run, or none while the backlog is empty.
  std::optional<Run> take_run() {
    std::lock_guard lock(mutex_);
    if (backlog_.empty()) return std::nullopt;
    Run run;
    const std::size_t max_count = std::max<std::size_t>(options_.max_group_puts, 1);
    if (std::holds_alternative<ActorCommand::Put>(backlog_.front().value)) {
      std::size_t bytes = 0;
      while (!backlog_.empty() && run.puts.size() < max_count &&
             (run.puts.empty() || bytes < options_.max_group_bytes)) {
        auto* put = std::get_if<ActorCommand::Put>(&backlog_.front().value);
        if (put == nullptr) break;
        bytes += put->data.size();
        backlog_bytes_ -= put->data.size();
        run.puts.push_back(std::move(*put));
        backlog_.pop_front();
      }
    } else if (std::holds_alternative<ActorCommand::Get>(backlog_.front().value)) {
      while (!backlog_.empty() && run.gets.size() < max_count) {
        auto* get = std::get_if<ActorCommand::Get>(&backlog_.front().value);
        if (get == nullptr) break;
        run.gets.push_back(std::move(*get));
        backlog_.pop_front();
      }
    } else {
      run.other = std::move(backlog_.front());
      backlog_.pop_front();
    }
    return run;
  }

  // One store_put_blocks for the whole group: each touched segment synced once, each
  // workspace's records committed once; every put answered only after that.
  asio::awaitable<void> put_group(std::vector<ActorCommand::Put> group) {
    std::vector<zivurerav::PutBlock> puts;
    puts.reserve(group.size());
    for (const auto& put : group) {
      ZINQ_DEBUG(kTarget, "actor: put", telemetry::field("cid_len", put.cid.size()),
                 telemetry::field("data_len", put.data.size()),
                 telemetry::field("workspace_id", put.workspace_id),
                 telemetry::field("wallet_did", put.wallet_did));
      puts.push_back({put.workspace_id, put.wallet_did, put.cid, put.data});
    }
    if (options_.on_group_commit) options_.on_group_commit(group.size());
    auto results = co_await runtime::spawn_blocking([&] { return store_.store_put_blocks(puts); });
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (!results) {
        answer<void>(group[i].reply, std::unexpected(blocking_failed(results.error())));
      } else {
        answer<void>(group[i].reply, std::move((*results)[i]));
      }
    }
  }

  // The gets of one run read in one job of the blocking pool, in order.
  asio::awaitable<void> get_group(std::vector<ActorCommand::Get> group) {
    for (const auto& get : group) {
      ZINQ_DEBUG(kTarget, "actor: get", telemetry::field("cid_len", get.cid.size()),
                 telemetry::field("workspace_id", get.workspace_id));
    }
    using Got = StoreResult<std::vector<std::uint8_t>>;
    auto results = co_await runtime::spawn_blocking([&] {
      std::vector<Got> out;
      out.reserve(group.size());
      for (const auto& get : group) out.push_back(store_.store_get_block(get.workspace_id, get.cid));
      return out;
    });
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (!results) {
        answer<std::vector<std::uint8_t>>(group[i].reply, std::unexpected(blocking_failed(results.error())));
      } else {
        answer<std::vector<std::uint8_t>>(group[i].reply, std::move((*results)[i]));
      }
    }
  }

  // Runs a store call (which answers a StoreResult) on the blocking pool.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> on_pool(F f) {
    auto result = co_await runtime::spawn_blocking(std::move(f));
    if (!result) co_return std::unexpected(blocking_failed(result.error()));
    co_return std::move(*result);
  }

  asio::awaitable<void> handle(ActorCommand command) {
    if (auto* has = std::get_if<ActorCommand::Has>(&command.value)) {
      ZINQ_DEBUG(kTarget, "actor: has", telemetry::field("cid_len", has->cid.size()),
                 telemetry::field("workspace_id", has->workspace_id));
      auto found = co_await on_pool([&] { return store_.store_has_block(has->workspace_id, has->cid); });
      (void)std::move(has->reply).send(found && *found);
    } else if (auto* drop = std::get_if<ActorCommand::DropWorkspace>(&command.value)) {
      ZINQ_DEBUG(kTarget, "actor: drop_workspace",
                 telemetry::field("workspace_id", drop->workspace_id));
      auto dropped =
          co_await on_pool([&] { return store_.store_drop_workspace(drop->workspace_id); });
      answer<std::uint64_t>(drop->reply, std::move(dropped));
    } else if (auto* pin = std::get_if<ActorCommand::Pin>(&command.value)) {
      ZINQ_DEBUG(kTarget, "actor: pin (stub)", telemetry::field("cid_len", pin->cid.size()),
                 telemetry::field("wallet_did", pin->wallet_did),
                 telemetry::field("duration_secs", pin->duration_secs));
      answer<std::string>(pin->reply, pin_expiry(pin->duration_secs));
    } else if (auto* unpin = std::get_if<ActorCommand::Unpin>(&command.value)) {
      ZINQ_DEBUG(kTarget, "actor: unpin (stub)", telemetry::field("cid_len", unpin->cid.size()));
      answer<void>(unpin->reply, {});
    } else if (auto* usage = std::get_if<ActorCommand::Usage>(&command.value)) {
      ZINQ_DEBUG(kTarget, "actor: usage (stub)", telemetry::field("wallet_did", usage->wallet_did));
      answer<UsageRecord>(usage->reply, UsageRecord{});
    } else if (auto* offer = std::get_if<ActorCommand::Offer>(&command.value)) {
      ZINQ_DEBUG(kTarget, "actor: offer (stub)");
      answer<OfferRecord>(offer->reply, OfferRecord{});
    } else {
      co_await compaction_tick();
    }
  }

  // Now plus `duration_secs`, or Write when that lies beyond what the clock can count.
  static StoreResult<std::string> pin_expiry(std::uint64_t duration_secs) {
    using namespace std::chrono;
    const auto now = time_point_cast<nanoseconds>(system_clock::now());
    const auto room = duration_cast<seconds>(nanoseconds::max() - now.time_since_epoch()).count();
    if (duration_secs >= static_cast<std::uint64_t>(room)) {
      return std::unexpected(ZivureravError(ZivureravError::Write{
          "pin duration of " + std::to_string(duration_secs) + " s is out of range"}));
    }
    return protocol::format_pin_expiry(now + seconds(static_cast<std::int64_t>(duration_secs)));
  }

  asio::awaitable<void> compaction_tick() {
    ZINQ_DEBUG(kTarget, "actor: compaction tick");
    auto swept = co_await on_pool([&] { return zivurerav::compaction_sweep(store_); });
    if (!swept) {
      const std::string text = swept.error().to_string();
      ZINQ_ERROR(kTarget, "compaction tick failed", telemetry::field("error", text));
    } else if (*swept > 0) {
      ZINQ_INFO(kTarget, "compaction tick purged dead entries", telemetry::field("purged", *swept));
    }
  }

  CustodyStore store_;
  runtime::Receiver<ActorCommand> rx_;
  ActorOptions options_;
  std::mutex mutex_;
  std::deque<ActorCommand> backlog_;  // guarded by mutex_
  std::size_t backlog_bytes_ = 0;     // guarded by mutex_: block bytes of the queued puts
  bool closed_ = false;               // guarded by mutex_: the channel has ended
  runtime::Notify work_;              // the backlog gained commands, or the channel ended
  runtime::Notify space_;             // the backlog has room again
};

asio::awaitable<void> compaction_ticker(runtime::Sender<ActorCommand> sender,
                                        std::chrono::milliseconds period) {
  runtime::Interval interval(period);
  co_await interval.tick();  // the first tick comes at once: the first sweep waits a period
  for (;;) {
    co_await interval.tick();
    ActorCommand tick{ActorCommand::CompactionTick{}};
    auto sent = co_await sender.send(std::move(tick));
    if (!sent) co_return;
  }
}

}  // namespace

std::string cid_prefix_hex(std::span<const std::uint8_t> cid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < cid.size() && i < 8; ++i) {
    out += kDigits[cid[i] >> 4];
    out += kDigits[cid[i] & 15];
  }
  return out;
}

ZivureravHandle spawn_zivurerav_actor(const asio::any_io_executor& executor,
                                      zivurerav::CustodyStore store, ActorOptions options) {
  auto [tx, rx] = runtime::make_channel<ActorCommand>(kActorChannelCapacity);
  auto actor = std::make_shared<Actor>(std::move(store), std::move(rx), options);
  runtime::spawn_detached(executor, [](std::shared_ptr<Actor> a) -> asio::awaitable<void> {
    co_await a->intake();
  }(actor));
  runtime::spawn_detached(executor, [](std::shared_ptr<Actor> a) -> asio::awaitable<void> {
    co_await a->worker();
  }(std::move(actor)));
  if (options.compaction_period.count() > 0) {
    runtime::spawn_detached(executor, compaction_ticker(tx, options.compaction_period));
  }
  return ZivureravHandle(std::move(tx));
}

asio::awaitable<StoreResult<void>> ZivureravHandle::put(protocol::Cid cid,
                                                        std::vector<std::uint8_t> data,
                                                        std::string workspace_id,
                                                        std::string wallet_did) const {
  return ask<void>(sender_, [cid, data = std::move(data), workspace_id = std::move(workspace_id),
                             wallet_did = std::move(wallet_did)](Reply<void> reply) mutable {
    return ActorCommand{ActorCommand::Put{cid, std::move(data), std::move(workspace_id),
                                          std::move(wallet_did), std::move(reply)}};
  });
}

asio::awaitable<StoreResult<std::vector<std::uint8_t>>> ZivureravHandle::get(
    protocol::Cid cid, std::string workspace_id) const {
  return ask<std::vector<std::uint8_t>>(
      sender_, [cid, workspace_id = std::move(workspace_id)](
                   Reply<std::vector<std::uint8_t>> reply) mutable {
        return ActorCommand{ActorCommand::Get{cid, std::move(workspace_id), std::move(reply)}};
      });
}

namespace {
asio::awaitable<bool> ask_has(runtime::Sender<ActorCommand> sender, protocol::Cid cid,
                              std::string workspace_id) {
  auto [tx, rx] = runtime::make_oneshot<bool>();
  ActorCommand command{ActorCommand::Has{cid, std::move(workspace_id), std::move(tx)}};
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return false;
  auto answer = co_await rx.recv();
  co_return answer && *answer;
}
}  // namespace

asio::awaitable<bool> ZivureravHandle::has(protocol::Cid cid, std::string workspace_id) const {
  return ask_has(sender_, cid, std::move(workspace_id));
}

asio::awaitable<StoreResult<std::uint64_t>> ZivureravHandle::drop_workspace(
    std::string workspace_id) const {
  return ask<std::uint64_t>(
      sender_, [workspace_id = std::move(workspace_id)](Reply<std::uint64_t> reply) mutable {
        return ActorCommand{ActorCommand::DropWorkspace{std::move(workspace_id), std::move(reply)}};
      });
}

asio::awaitable<StoreResult<std::string>> ZivureravHandle::pin(protocol::Cid cid,
                                                               std::string wallet_did,
                                                               std::uint64_t duration_secs) const {
  return ask<std::string>(sender_, [cid, wallet_did = std::move(wallet_did),
                                    duration_secs](Reply<std::string> reply) mutable {
    return ActorCommand{
        ActorCommand::Pin{cid, std::move(wallet_did), duration_secs, std::move(reply)}};
  });
}

asio::awaitable<StoreResult<void>> ZivureravHandle::unpin(protocol::Cid cid) const {
  return ask<void>(sender_, [cid](Reply<void> reply) {
    return ActorCommand{ActorCommand::Unpin{cid, std::move(reply)}};
  });
}

asio::awaitable<StoreResult<UsageRecord>> ZivureravHandle::usage(std::string wallet_did) const {
  return ask<UsageRecord>(
      sender_, [wallet_did = std::move(wallet_did)](Reply<UsageRecord> reply) mutable {
        return ActorCommand{ActorCommand::Usage{std::move(wallet_did), std::move(reply)}};
      });
}

asio::awaitable<StoreResult<OfferRecord>> ZivureravHandle::offer() const {
  return ask<OfferRecord>(sender_, [](Reply<OfferRecord> reply) {
    return ActorCommand{ActorCommand::Offer{std::move(reply)}};
  });
}

}  // namespace zinq::zivurerav_service
