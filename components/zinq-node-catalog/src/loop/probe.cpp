// The probe and peer-exchange loops and their node-query client.

#include "zinq/node_catalog/probe.hpp"

#include <fmt/format.h>

#include <utility>

#include <zinq/core/uuid.hpp>
#include <zinq/endpoint/frame_io.hpp>
#include <zinq/endpoint/profile_addr.hpp>
#include <zinq/protocol/message_type.hpp>
#include <zinq/protocol/records/node_query.hpp>
#include <zinq/runtime/oneshot.hpp>
#include <zinq/runtime/time.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::node_catalog {

using telemetry::field;

namespace {

// The measurement keeps its default unless the caller asked for one and the connection had a
// selected path.
struct QueryAnswer {
  ProbeMeasurement measurement;
  std::vector<protocol::NodeProfile> items;
};

// Closes the connection however the query ends, a cut at its time limit included.
struct CloseWhenDone {
  std::optional<endpoint::Connection> connection;
  ~CloseWhenDone() {
    if (connection) connection->close(0, "done");
  }
};

const char* path_text(PathType path) { return path == PathType::Direct ? "direct" : "relay"; }

// Each call makes a fresh random request id. A probe passes no criterion and asks for one profile;
// a peer exchange adds the random-sample criterion.
protocol::NodeQueryStreamRequest request_of(std::uint16_t max_results, bool sample) {
  protocol::NodeQueryStreamRequest request;
  request.version = 1;
  const auto id = core::uuid_v4();
  std::copy(id.bytes.begin(), id.bytes.end(), request.request_id.begin());
  if (sample) {
    request.criteria.push_back(protocol::NodeCriterion{protocol::NodeCriterion::RandomSample{}});
  }
  request.ttl = 0;
  request.max_results = max_results;
  return request;
}

// Runs one query on a connection of its own: connect, measure if asked, send the request, then
// read item frames until the end frame. Only the end frame gives success, so items read before a
// failure are dropped. The parameters are taken by value because they must live in the coroutine
// frame across suspensions, and each error text names the step that failed.
asio::awaitable<std::expected<QueryAnswer, std::string>> node_query(
    endpoint::Endpoint endpoint, endpoint::EndpointAddr addr,
    protocol::NodeQueryStreamRequest request, bool measure) {
  std::string alpn = kNodeQueryAlpn;
  auto connecting = endpoint.connect(std::move(addr), alpn);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected("connect: " + connected.error().to_string());
  // The guard is set up before anything else can fail, so every return below closes the
  // connection. The reference after it points into the guard and is valid only as long as the
  // guard is.
  CloseWhenDone guard{*connected};
  endpoint::Connection& connection = *guard.connection;
  QueryAnswer answer;
  if (measure) {
    auto listing = connection.paths();
    auto paths = co_await std::move(listing);
    // The first selected path is the one recorded, as it stands before the query stream is opened.
    // A remote that is not a socket address counts as a relay.
    for (const auto& path : paths) {
      if (!path.selected) continue;
      const bool direct = std::holds_alternative<endpoint::SocketAddr>(path.remote);
      answer.measurement.path = direct ? PathType::Direct : PathType::Relay;
      answer.measurement.rtt = path.rtt;
      break;
    }
  }
  auto opening = connection.open_bi();
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected("open_bi: " + opened.error().to_string());
  auto writing = endpoint::write_frame(opened->send, protocol::MessageType::NodeQueryStreamRequest,
                                       request);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected("write request: " + written.error().message);
  // Finishing closes only the sending half, which tells the peer that the request is complete; the
  // answer still arrives on the receiving half.
  auto finishing = opened->send.finish();
  auto finished = co_await std::move(finishing);
  if (!finished) co_return std::unexpected("finish: " + finished.error().text);
  for (;;) {
    auto reading = endpoint::read_frame(opened->recv);
    auto frame = co_await std::move(reading);
    if (!frame) co_return std::unexpected("read frame: " + frame.error().message);
    if (frame->type == protocol::MessageType::NodeQueryStreamItem) {
      auto item = protocol::decode_node_query_stream_item(frame->payload);
      if (!item) co_return std::unexpected("decode item: " + item.error().to_string());
      // Tested before the item is stored: with a limit of N, item N + 1 fails the whole query.
      // This bounds the memory used whatever number of results the request asked for.
      if (answer.items.size() >= kMaxAnswerItems) {
        co_return std::unexpected(fmt::format("peer sent more than {} items", kMaxAnswerItems));
      }
      answer.items.push_back(std::move(item->profile));
      continue;
    }
    if (frame->type == protocol::MessageType::NodeQueryStreamEnd) {
      // The end frame is decoded only to check that it is well formed; nothing in it is used.
      auto end = protocol::decode_node_query_stream_end(frame->payload);
      if (!end) co_return std::unexpected("decode end: " + end.error().to_string());
      co_return answer;
    }
    // Any other frame type fails the query instead of being skipped.
    co_return std::unexpected(fmt::format("unexpected message type: {}",
                                          protocol::message_type_name(frame->type)));
  }
}

asio::awaitable<void> send_to_actor(CommandSender& commands, CatalogCommand command) {
  auto sending = commands.send(std::move(command));
  (void)co_await std::move(sending);  // a gone actor is not a reason to stop
}

RttDuration rtt_of(std::chrono::nanoseconds rtt) {
  // A negative time is raised to 0, because the unsigned cast would turn it into a huge value.
  // Then 1'500'000'000 ns split into 1 second and 500'000'000 ns, and the remainder fits in 32
  // bits.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(rtt.count(), 0));
  return RttDuration{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

}  // namespace

// Asks the actor for the reachable peers and turns them into dial targets. Without a reply the
// list is empty, so the loops treat a gone actor as nothing to do and carry on.
asio::awaitable<std::vector<ProbeTarget>> probe_targets(CommandSender commands) {
  auto [tx, rx] = runtime::make_oneshot<std::vector<protocol::NodeProfile>>();
  CatalogCommand ask{command::ListReachable{std::move(tx)}};
  auto sending = commands.send(std::move(ask));
  (void)co_await std::move(sending);
  auto receiving = rx.recv();
  auto profiles = co_await std::move(receiving);
  std::vector<ProbeTarget> targets;
  if (!profiles) co_return targets;
  for (const auto& profile : *profiles) {
    auto addr = endpoint::dial_addr_of_profile(profile);
    // A peer with no address to dial is left out, which also keeps it from being recorded as a
    // failure on each pass.
    if (addr.addrs.empty()) continue;
    targets.push_back(ProbeTarget{profile.node_id, std::move(addr)});
  }
  co_return targets;
}

// Returns whatever profile the peer sent, without checking whom it describes; `probe_one` makes
// that comparison. If several items came, the last one is taken.
asio::awaitable<std::expected<ProbeAnswer, std::string>> probe_peer_profile(
    endpoint::Endpoint endpoint, endpoint::EndpointAddr addr) {
  auto asking = node_query(std::move(endpoint), std::move(addr), request_of(1, false), true);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->items.empty()) co_return std::unexpected(std::string("peer returned no profile"));
  co_return ProbeAnswer{std::move(answer->items.back()), answer->measurement};
}

asio::awaitable<std::expected<std::uint32_t, std::string>> exchange_peers(
    CommandSender commands, endpoint::Endpoint endpoint, endpoint::EndpointAddr addr) {
  auto asking =
      node_query(std::move(endpoint), std::move(addr), request_of(kExchangeSample, true), false);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Counted before the items are moved into the command, after which their size would say nothing.
  // It is the number received, not the number that the actor keeps.
  const auto count = static_cast<std::uint32_t>(answer->items.size());
  if (count > 0) {
    CatalogCommand add{command::AddForwarded{std::move(answer->items)}};
    auto telling = send_to_actor(commands, std::move(add));
    co_await std::move(telling);
  }
  co_return count;
}

// Each probe ends in exactly one command to the actor, either an Upsert with the profile or a
// RecordFailure for the target.
asio::awaitable<void> probe_one(endpoint::Endpoint endpoint, CommandSender commands,
                                ProbeTarget target, Clock::duration limit) {
  auto probing = probe_peer_profile(std::move(endpoint), target.addr);
  // One limit covers the whole query from connecting to the end frame. The result has two layers:
  // an empty outer one means the time ran out, an error in the inner one means the query failed.
  auto limited = runtime::timeout(limit, std::move(probing));
  auto result = co_await std::move(limited);
  std::optional<CatalogCommand> command;
  if (!result) {
    ZINQ_DEBUG(kLogTarget, "profile probe timed out", field("node_id", target.node_id.did()));
  } else if (!*result) {
    ZINQ_DEBUG(kLogTarget, "profile probe failed", field("node_id", target.node_id.did()),
               field("error", result->error()));
  } else if ((*result)->profile.node_id != target.node_id) {
    // The connection proved who answered; a profile of anyone else is not taken.
    ZINQ_DEBUG(kLogTarget, "profile probe answered with another node's profile",
               field("node_id", target.node_id.did()),
               field("answered", (*result)->profile.node_id.did()));
  } else {
    auto& answer = **result;
    ZINQ_INFO(kLogTarget, "enriched peer profile via node-query probe",
              field("node_id", target.node_id.did()), field("name", answer.profile.name.as_str()),
              field("version", answer.profile.binary_version),
              field("path", path_text(answer.measurement.path)));
    // The round-trip time may be missing although the path is known; the Upsert then carries the
    // path alone.
    std::optional<RttDuration> rtt;
    if (answer.measurement.rtt) rtt = rtt_of(*answer.measurement.rtt);
    command.emplace(command::Upsert{rtt, answer.measurement.path, std::move(answer.profile)});
  }
  // A time-out, a failed query and a profile of another node all arrive here without a command.
  // The failure is charged to the peer that was dialled, not to the node named in the profile.
  if (!command) command.emplace(command::RecordFailure{target.node_id});
  auto telling = send_to_actor(commands, std::move(*command));
  co_await std::move(telling);
}

// On success nothing is sent from here, because `exchange_peers` has already passed the profiles
// on. That hand-over runs under the same limit as the query.
asio::awaitable<void> exchange_one(endpoint::Endpoint endpoint, CommandSender commands,
                                   ProbeTarget target, Clock::duration limit) {
  auto exchanging = exchange_peers(commands, std::move(endpoint), target.addr);
  auto limited = runtime::timeout(limit, std::move(exchanging));
  auto result = co_await std::move(limited);
  // These tests ask about the time-out and the query error, not the count: a peer that returns no
  // profiles is still a success.
  if (result && *result) {
    ZINQ_DEBUG(kLogTarget, "peer exchange complete", field("peer_id", target.node_id.did()),
               field("received", static_cast<std::uint64_t>(**result)));
    co_return;
  }
  if (!result) {
    ZINQ_DEBUG(kLogTarget, "peer exchange timed out", field("peer_id", target.node_id.did()));
  } else {
    ZINQ_DEBUG(kLogTarget, "peer exchange failed", field("peer_id", target.node_id.did()),
               field("error", result->error()));
  }
  CatalogCommand failure{command::RecordFailure{target.node_id}};
  auto telling = send_to_actor(commands, std::move(failure));
  co_await std::move(telling);
}

namespace {

using TargetStep = asio::awaitable<void> (*)(endpoint::Endpoint, CommandSender, ProbeTarget,
                                             Clock::duration);

// After `first`, `step` for every reachable peer in turn, then `pause`, for ever.
asio::awaitable<void> every_reachable_peer(endpoint::Endpoint endpoint, CommandSender commands,
                                           Sleep sleep, Clock::duration first,
                                           Clock::duration pause, TargetStep step,
                                           Clock::duration limit) {
  auto waiting = sleep(first);
  co_await std::move(waiting);
  for (;;) {
    auto listing = probe_targets(commands);
    auto targets = co_await std::move(listing);
    // Peers are handled one after another from a list taken at the start of the pass. With 50
    // peers a pass can last up to about 50 times the limit, and peers that become reachable
    // meanwhile wait for the next one.
    for (auto& target : targets) {
      // The endpoint and the sender are copied since later steps need them too; a target is used
      // once and can be moved.
      auto stepping = step(endpoint, commands, std::move(target), limit);
      co_await std::move(stepping);
    }
    // Destroys the used targets now, so that they are not kept through the pause.
    targets.clear();
    auto resting = sleep(pause);
    co_await std::move(resting);
  }
}

}  // namespace

// Shares its loop with the peer exchange; the two differ only in delay, pause, limit and the step
// function, which must match `TargetStep`. It has no end of its own, so it runs until its owner
// stops it.
asio::awaitable<void> run_probe_loop(endpoint::Endpoint endpoint, CommandSender commands,
                                     Sleep sleep) {
  auto looping = every_reachable_peer(std::move(endpoint), std::move(commands), std::move(sleep),
                                      kProbeFirstDelay, kProbePause, &probe_one, kProbeLimit);
  co_await std::move(looping);
}

asio::awaitable<void> run_peer_exchange_loop(endpoint::Endpoint endpoint, CommandSender commands,
                                             Sleep sleep) {
  auto looping = every_reachable_peer(std::move(endpoint), std::move(commands), std::move(sleep),
                                      kExchangeFirstDelay, kExchangePause, &exchange_one,
                                      kExchangeLimit);
  co_await std::move(looping);
}

}  // namespace zinq::node_catalog
