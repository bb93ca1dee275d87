// The custody group's body.

#include "zinq/cli/custody_run.hpp"

#include <utility>

#include "node/local_identity.hpp"
#include "zinq/cli/node_displays.hpp"
#include "zinq/cli/table.hpp"
#include "zinq/client_quic/service_calls.hpp"
#include "zinq/core/did_key.hpp"
#include "zinq/endpoint/endpoint_addr.hpp"
#include "zinq/endpoint/profile_addr.hpp"
#include "zinq/protocol/record.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::cli {
namespace {

using client_quic::QuicClient;
using client_quic::QuicClientError;
using TextOutcome = std::expected<std::string, std::string>;

constexpr std::string_view kCustodyLogTarget = "zinq_cli::custody";
// 24 * 60 * 60. The offer divides by it in whole numbers, so 2592000 seconds show as 30 days,
// 90000 as 1 day, and anything under 86400 as 0 days.
constexpr std::uint64_t kSecondsPerDay = 86400;

// A null `env` selects the environment of the process. The result is a reference, so an
// environment set by the caller must outlive the run.
node_identity::Env& custody_run_env(const CustodyRun& run) {
  return run.env != nullptr ? *run.env : node_identity::ProcessEnv::instance();
}

// The rows are taken by value so that their strings can be moved into the cells.
std::string two_columns(std::vector<std::pair<std::string, std::string>> rows) {
  Table table = new_table();
  for (auto& [label, value] : rows) table.add_row({Cell(std::move(label)), Cell(std::move(value))});
  return table.render();
}

std::string identity_error(const std::string& why) {
  return "custody commands need the identity of a node of this machine: " + why;
}

// The exchange, with a custodian's Error answer turned into `Server`.
asio::awaitable<std::expected<protocol::CustodyResponse, QuicClientError>> ask_custodian(
    QuicClient& client, protocol::CustodyOperation operation) {
  // The operation is owned by this coroutine, but the client is held by reference and must live
  // until the answer has arrived.
  protocol::CustodyRequest request{std::move(operation)};
  // An asio awaitable starts only when awaited and can be moved but not copied, hence the
  // `std::move` on the named local. The other coroutines here follow the same pattern.
  auto asking = client_quic::custody_request(client, std::move(request));
  auto answer = co_await std::move(asking);
  // Two kinds of failure end here as one error type: an exchange that failed, and an answer that
  // itself carries an error. What is returned is therefore no error answer, though it may still be
  // of another kind than the question calls for, which each caller checks.
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto error = client_quic::answer_error(*answer)) co_return std::unexpected(std::move(*error));
  co_return std::move(*answer);
}

// For an answer that arrived intact but holds a different alternative than the command expects.
std::string unexpected_response(const protocol::CustodyResponse& answer) {
  return "unexpected response: " + protocol::diagnostic_text(answer);
}

asio::awaitable<TextOutcome> custody_status(QuicClient& client,
                                            const CustodyCommand::Status& command) {
  std::string wallet;  // empty: the calling node's own totals
  if (!command.wallet.empty()) {
    // A malformed DID ends the command before any question is sent, though the connection is
    // already open by now. What goes to the custodian is the text of the parsed DID, not the
    // argument as typed.
    auto did = core::parse_did_key(command.wallet);
    if (!did) co_return std::unexpected("invalid wallet DID: " + did.error().to_string());
    wallet = did->text();
  }
  protocol::CustodyOperation question{protocol::CustodyOperation::Usage{std::move(wallet)}};
  auto asking = ask_custodian(client, std::move(question));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected("custody status failed: " + answer.error().to_string());
  // `get_if` gives null when the answer holds another alternative, and otherwise a pointer into
  // `answer`, which stays in this coroutine's frame while the table is built.
  const auto* usage = std::get_if<protocol::CustodyResponse::UsageReport>(&answer->value);
  if (usage == nullptr) co_return std::unexpected(unexpected_response(*answer));
  co_return "Zivurerav storage usage\n" +
      two_columns({{"Blocks", std::to_string(usage->block_count)},
                   {"Total size", format_byte_size(usage->total_bytes)},
                   {"Self-custody blocks", std::to_string(usage->self_custody_blocks)},
                   {"Remote-custody blocks", std::to_string(usage->remote_custody_blocks)}});
}

// `command` is read again after the exchange, for the closing text, so it must outlive the whole
// coroutine and not just the call.
asio::awaitable<TextOutcome> custody_gc(QuicClient& client, const CustodyCommand::Gc& command) {
  protocol::CustodyOperation drop{protocol::CustodyOperation::DropWorkspace{command.workspace}};
  auto asking = ask_custodian(client, std::move(drop));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected("custody gc failed: " + answer.error().to_string());
  const auto* dropped = std::get_if<protocol::CustodyResponse::DropWorkspaceOk>(&answer->value);
  if (dropped == nullptr) co_return std::unexpected(unexpected_response(*answer));
  // The count comes from the custodian's answer; zero is reported as a success like any other
  // number.
  co_return "Deleted " + std::to_string(dropped->deleted_count) + " block(s) for " +
      command.workspace.urn();
}

asio::awaitable<TextOutcome> custody_offer(QuicClient& client) {
  protocol::CustodyOperation question{protocol::CustodyOperation::Offer{}};
  auto asking = ask_custodian(client, std::move(question));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected("custody offer failed: " + answer.error().to_string());
  const auto* offered = std::get_if<protocol::CustodyResponse::OfferResponse>(&answer->value);
  if (offered == nullptr) co_return std::unexpected(unexpected_response(*answer));
  // Capacity is formatted as a byte size, the price is printed as a bare number of tokens, and the
  // pin duration is cut down to whole days.
  co_return "Zivurerav offer\n" +
      two_columns({{"Available capacity", format_byte_size(offered->available_bytes)},
                   {"Price per GiB/month",
                    std::to_string(offered->price_per_gib_month) + " tokens"},
                   {"Max pin duration",
                    std::to_string(offered->max_pin_duration_secs / kSecondsPerDay) + " days"}});
}

}  // namespace

// Tries a custodian on this machine first and falls back to a search over mDNS. A caller gets
// either a connected client or one error text.
asio::awaitable<std::expected<QuicClient, std::string>> connect_zivurerav(const CustodyRun& run) {
  auto discovering = discovery_socket::discover_local_nodes(run.discovery);
  const auto found = co_await std::move(discovering);
  // Null when no local custodian was found, in which case the first road is skipped.
  const discovery_socket::DiscoveredSocket* custodian =
      discovery_socket::select_zivurerav(found, std::nullopt);
  // The custodian serves only the nodes it knows: both roads below dial with the local node's
  // key, read before anything is sent; never with a throw-away key.
  auto identity = local_node_identity(std::nullopt, true, custody_run_env(run));
  // Without an identity neither road is tried, even when a local custodian was found.
  if (!identity) co_return std::unexpected(identity_error(identity.error()));
  if (custodian != nullptr) {
    endpoint::EndpointAddr target = endpoint::localize_unspecified_addrs(
        endpoint::endpoint_addr_from_peer_address(
            protocol::node_profile_to_endpoint_addr(custodian->profile)));
    // The identity is passed without a move because its secret is needed again below if this
    // connection fails.
    auto making = client_as_local_node(*identity, std::move(target));
    auto client = co_await std::move(making);
    // A failed connection is not returned as an error: its reason is dropped and control goes on
    // to the mDNS search.
    if (client) {
      ZINQ_INFO(kCustodyLogTarget, "connected to local custodian via discovery socket",
                telemetry::field("key_id", custodian->key_id),
                telemetry::field("node_id", custodian->profile.node_id.did()));
      co_return std::move(*client);
    }
  }
  // No local custodian (or no endpoint for it): one on the local network, the search, its node
  // query and the client all with that key.
  auto alpn = std::string(client_quic::kCustodyAlpn);
  // `run` is const, so the options are copied before the key is set. The local node's secret
  // replaces whatever key the caller's options held.
  auto options = run.mdns;
  options.secret_key = identity->secret;
  auto searching = client_quic::discover_node_mdns(std::move(alpn), std::move(options));
  auto discovered = co_await std::move(searching);
  if (!discovered) {
    co_return std::unexpected(
        "no reachable Zivurerav found: " + discovered.error().to_string() +
        "\nIs a custodian running? Start one with `zinq install --custodian-only`.");
  }
  ZINQ_INFO(kCustodyLogTarget, "connected to custodian via mDNS",
            telemetry::field("node_id", discovered->target().id.did()));
  co_return std::move(*discovered);
}

// Connects, then runs the one body that fits the command. Both parameters are references held
// across suspensions, so the caller must keep them alive until the awaitable completes.
asio::awaitable<TextOutcome> run_custody(const CustodyCommand& command, const CustodyRun& run) {
  auto connecting = connect_zivurerav(run);
  auto client = co_await std::move(connecting);
  if (!client) co_return std::unexpected(client.error());
  if (const auto* s = std::get_if<CustodyCommand::Status>(&command.value)) {
    auto running = custody_status(*client, *s);
    // The body is awaited here and not handed back to the caller, because it refers to the client
    // that lives in this frame.
    co_return co_await std::move(running);
  }
  if (const auto* g = std::get_if<CustodyCommand::Gc>(&command.value)) {
    auto running = custody_gc(*client, *g);
    co_return co_await std::move(running);
  }
  // Everything that is neither `Status` nor `Gc` is run as an offer, so a new alternative needs
  // its own test above this line.
  auto running = custody_offer(*client);
  co_return co_await std::move(running);
}

}  // namespace zinq::cli
