#pragma once
// The probe and peer-exchange loops: clients of the node-query protocol ("zinq/node-query/1")
// that ask the reachable peers, one after another, for their own profile (every 15 s after a
// first pass at 10 s) and for a sample of up to 10 profiles they know (every 60 s after 30 s).
//
// A probe's answer counts only when it describes the peer that was asked (the connection
// proves who answered): another node's profile counts as a failure of the asked peer and
// changes nothing else. An exchange hands what it received to the actor as `AddForwarded`,
// which only adds peers it does not know yet (at most 10 an exchange) and never touches a
// known one. Every failed or timed-out query costs the peer one `RecordFailure`.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <zinq/endpoint/endpoint.hpp>
#include <zinq/node_catalog/commands.hpp>
#include <zinq/node_catalog/start.hpp>

namespace zinq::node_catalog {

inline constexpr const char* kNodeQueryAlpn = "zinq/node-query/1";
inline constexpr std::chrono::seconds kProbeFirstDelay{10};
inline constexpr std::chrono::seconds kProbePause{15};
inline constexpr std::chrono::seconds kProbeLimit{10};
inline constexpr std::chrono::seconds kExchangeFirstDelay{30};
inline constexpr std::chrono::seconds kExchangePause{60};
inline constexpr std::chrono::seconds kExchangeLimit{15};
inline constexpr std::uint16_t kExchangeSample = 10;
// Items one answer may carry before the query is given up.
inline constexpr std::size_t kMaxAnswerItems = 64;

struct ProbeTarget {
  core::NodeId node_id;
  endpoint::EndpointAddr addr;
};

struct ProbeMeasurement {
  PathType path = PathType::Relay;
  std::optional<std::chrono::nanoseconds> rtt;
};

struct ProbeAnswer {
  protocol::NodeProfile profile = protocol::unset_node_profile();
  ProbeMeasurement measurement;
};

// The reachable peers that have at least one address, in the actor's order.
[[nodiscard]] asio::awaitable<std::vector<ProbeTarget>> probe_targets(CommandSender commands);

// One probe: the last profile the peer sent, with the selected path of the connection.
[[nodiscard]] asio::awaitable<std::expected<ProbeAnswer, std::string>> probe_peer_profile(
    endpoint::Endpoint endpoint, endpoint::EndpointAddr addr);
// One exchange: the profiles received go to the actor; gives how many were received.
[[nodiscard]] asio::awaitable<std::expected<std::uint32_t, std::string>> exchange_peers(
    CommandSender commands, endpoint::Endpoint endpoint, endpoint::EndpointAddr addr);

// One peer of a pass, under its time limit, with its log line and commands.
[[nodiscard]] asio::awaitable<void> probe_one(endpoint::Endpoint endpoint, CommandSender commands,
                                              ProbeTarget target,
                                              Clock::duration limit = kProbeLimit);
[[nodiscard]] asio::awaitable<void> exchange_one(endpoint::Endpoint endpoint,
                                                 CommandSender commands, ProbeTarget target,
                                                 Clock::duration limit = kExchangeLimit);

[[nodiscard]] asio::awaitable<void> run_probe_loop(endpoint::Endpoint endpoint,
                                                   CommandSender commands, Sleep sleep);
[[nodiscard]] asio::awaitable<void> run_peer_exchange_loop(endpoint::Endpoint endpoint,
                                                           CommandSender commands, Sleep sleep);

}  // namespace zinq::node_catalog
