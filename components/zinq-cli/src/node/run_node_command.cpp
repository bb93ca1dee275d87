// The `node` group's bodies: status, version, logs, rename and list.

#include "zinq/cli/node_run.hpp"

#include <unistd.h>

#include <utility>
#include <vector>

#include "node/local_identity.hpp"
#include "zinq/cli/listing_filters.hpp"
#include "zinq/cli/node_displays.hpp"
#include "zinq/client_quic/exchange.hpp"
#include "zinq/client_quic/node_queries.hpp"
#include "zinq/client_quic/service_calls.hpp"
#include "zinq/protocol/record.hpp"
#include "zinq/telemetry/log_event.hpp"
#include "zinq/telemetry/remote_log.hpp"

namespace zinq::cli {
namespace {

using client_quic::fetch_node_profile;
using client_quic::open_node_query_stream;
using client_quic::QuicClient;
using client_quic::QuicClientError;
using client_quic::read_node_query_item;
using TextOutcome = std::expected<std::string, std::string>;

// Passed along with the query by list_nodes, whose reading loop does not count against it.
constexpr std::uint16_t kListMaxResults = 100;
// Applies when the user gives no tail and does not follow; see node_logs_request.
constexpr std::uint64_t kDefaultLogTail = 100;

// Returns a reference, so an environment set in the run must stay alive for as long as the command
// uses it.
node_identity::Env& node_run_env(const NodeRun& run) {
  return run.env != nullptr ? *run.env : node_identity::ProcessEnv::instance();
}

asio::awaitable<std::expected<QuicClient, std::string>> connect_target_node(const NodeRun& run) {
  // Works on a copy, because the run is shared and const. Whether the user gave a port is known
  // from the target, not from the connect options, and is filled in here.
  auto options = run.connect;
  options.port_given = run.target.port_given;
  auto connecting = client_quic::connect_to_node(run.target.target, std::move(options));
  co_return co_await std::move(connecting);
}

// Maps by position in the variant: string, debug text, signed, unsigned, bool. The order of the
// alternatives in protocol::LogValue and these cases must change together. The default stands for
// index 4, and std::get<4> throws if the variant holds anything else.
telemetry::LogValue local_value(const protocol::LogValue& v) {
  switch (v.value.index()) {
    case 0: return telemetry::LogValue::str(std::get<0>(v.value).value);
    case 1: return telemetry::LogValue::debug(std::get<1>(v.value).value);
    case 2: return telemetry::LogValue::of_i64(std::get<2>(v.value).value);
    case 3: return telemetry::LogValue::of_u64(std::get<3>(v.value).value);
    default: return telemetry::LogValue::of_bool(std::get<4>(v.value).value);
  }
}

// The wire event as this process's own event record (levels share their order).
telemetry::LogEvent local_event(const protocol::LogEvent& event) {
  telemetry::LogEvent out;
  out.timestamp_us = event.timestamp_us;
  const auto& m = event.event.metadata;
  // The values are matched by position, so their order here must follow that of
  // telemetry::LogMetadata.
  out.event.metadata = telemetry::LogMetadata{
      m.name, m.target, static_cast<telemetry::LogLevel>(static_cast<std::uint8_t>(m.level)),
      m.file, m.line, m.module_path};
  for (const auto& field : event.event.fields) {
    out.event.fields.push_back(telemetry::LogField{field.name, local_value(field.value)});
  }
  // Spans that are absent on the wire stay absent, while an empty list becomes an empty list, so
  // the two remain distinct.
  if (event.spans) {
    std::vector<telemetry::LogSpan> spans;
    for (const auto& span : *event.spans) {
      telemetry::LogSpan local{span.name, {}};
      for (const auto& field : span.fields) {
        // Span fields are passed on as strings; the typed conversion of local_value is for the
        // event's own fields.
        local.fields.push_back(
            telemetry::LogField{field.key, telemetry::LogValue::str(field.value)});
      }
      spans.push_back(std::move(local));
    }
    out.spans = std::move(spans);
  }
  out.trace_id = event.trace_id;
  return out;
}

// Status and version differ in rendering alone: both connect and fetch the whole profile, so `node
// version` also needs a node that can be reached.
asio::awaitable<TextOutcome> show_profile(const NodeRun& run, bool version) {
  auto connecting = connect_target_node(run);
  auto client = co_await std::move(connecting);
  if (!client) co_return std::unexpected(client.error());
  auto fetching = fetch_node_profile(*client);
  auto profile = co_await std::move(fetching);
  if (!profile) {
    co_return std::unexpected("failed to query node status: " + profile.error().to_string());
  }
  if (version) co_return render_node_version(*profile, run.long_ids);
  co_return render_node_status(*profile, "Node status", run.long_ids);
}

// Connects, switches to the operator's client where that applies, sends the request and sorts the
// answer: Renamed is the success, Error carries the node's refusal, and anything else, such as
// Accepted, is reported as a protocol error.
asio::awaitable<TextOutcome> rename_node(const NodeCommand::Rename& rename, const NodeRun& run) {
  auto connecting = connect_target_node(run);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    co_return std::unexpected("cannot connect to running node: " + connected.error() +
                              "\n(is the node running? start it with `zinq host start` or "
                              "`zinq gateway start`)");
  }
  // Administration is the node operator's: on this machine the client dials with the node's key.
  auto making = as_operator_when_local(std::move(*connected), node_run_env(run));
  // `connected` has been moved from; from here on `client` is the connection to use.
  auto client = co_await std::move(making);
  if (!client) co_return std::unexpected(client.error().to_string());
  protocol::AdminRequest request{protocol::AdminRequest::Rename{rename.name}};
  auto sending = send_admin_request(*client, std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(answer.error().to_string());
  if (const auto* renamed = std::get_if<protocol::AdminResponse::Renamed>(&answer->value)) {
    // Shows the name from the node's answer, not the one typed.
    co_return "Node renamed to \"" + renamed->name + "\"";
  }
  if (const auto* error = std::get_if<protocol::AdminResponse::Error>(&answer->value)) {
    co_return std::unexpected(QuicClientError::server(error->code, error->message).to_string());
  }
  co_return std::unexpected(
      QuicClientError::protocol(kAdminAlpn, "expected Renamed, got " +
                                                protocol::diagnostic_text(*answer))
          .to_string());
}

// The flush brings text out at once: the progress line has no newline to push it, and a reader on
// a pipe gets each JSON line as its node is found.
void write_now(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Settles the filters, connects, and reads nodes from one query stream until it ends. In JSON mode
// each profile is written as it arrives and nothing is collected; otherwise the profiles are
// gathered and returned as one table.
asio::awaitable<TextOutcome> list_nodes(const NodeCommand::List& list, const NodeRun& run) {
  std::optional<std::string> owner = list.owner;
  // --mine replaces an owner given alongside it with the active wallet's DID. A run without the
  // wallet callback fails in the same way as a wallet that cannot be read.
  if (list.mine) {
    auto did = run.active_wallet_did
                   ? run.active_wallet_did()
                   : std::expected<std::string, std::string>(std::unexpected("no wallet store"));
    if (!did) co_return std::unexpected("--mine requires an active wallet: " + did.error());
    owner = std::move(*did);
  }
  // Checked before connecting, so a filter that cannot be used is reported even when no node is
  // running.
  auto criteria = node_list_criteria(list.kind, list.capability, list.workspace, owner);
  if (!criteria) co_return std::unexpected(criteria.error());
  auto connecting = connect_target_node(run);
  auto client = co_await std::move(connecting);
  if (!client) {
    co_return std::unexpected(client.error() +
                              "\n(is a node running? start one with `zinq host start`)");
  }
  const std::uint8_t ttl = list.all ? 2 : 0;
  auto opening = open_node_query_stream(*client, std::move(*criteria), kListMaxResults, ttl);
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected("discovery failed: " + stream.error().to_string());
  // Output that is not a terminal switches to JSON lines without --json, so a script that pipes
  // the listing does not get the table.
  const bool json_lines = run.json || !run.out_is_terminal;
  // The progress line is for a person watching a terminal.
  const bool progress = !json_lines && ::isatty(::fileno(run.err)) == 1;
  std::vector<protocol::NodeProfile> profiles;
  for (;;) {
    auto reading = read_node_query_item(*stream);
    auto item = co_await std::move(reading);
    if (!item) {
      // "\r" goes back to the first column and "\x1b[K" erases to the end of the line, so the
      // error does not land behind the progress text. JSON lines written before the failure stay
      // written.
      if (progress) write_now(run.err, "\r\x1b[K");
      co_return std::unexpected("stream error: " + item.error().to_string());
    }
    // An item without a value marks the regular end of the stream.
    if (!*item) break;
    if (json_lines) {
      auto line = node_profile_json(**item);
      if (!line) co_return std::unexpected("serialization failed: " + line.error());
      *line += '\n';
      write_now(run.out, *line);
      continue;
    }
    profiles.push_back(std::move(**item));
    if (progress) {
      const std::size_t n = profiles.size();
      // "\r" lets each text overwrite the one before. The count just grows, so a new text is not
      // shorter than the last and leaves no stray characters.
      write_now(run.err, "\rDiscovering... " + std::to_string(n) + " node" + (n > 1 ? "s" : ""));
    }
  }
  // The lines are already out, so there is no text left to return. Finding no nodes in this mode
  // gives empty output, not the sentence below.
  if (json_lines) co_return std::string();
  if (progress) write_now(run.err, "\r\x1b[K");
  if (profiles.empty()) co_return std::string("No nodes discovered on the network.");
  co_return render_node_list(profiles, run.long_ids);
}

}  // namespace

// Sends one admin request and reads one answer; `node destroy` uses it too. The error side covers
// a failed exchange. A refusal by the node arrives as a value, AdminResponse::Error, so callers
// must look into the answer before they take it for success.
asio::awaitable<std::expected<protocol::AdminResponse, QuicClientError>> send_admin_request(
    QuicClient& client, protocol::AdminRequest request) {
  auto exchanging = client_quic::request_exchange<protocol::AdminResponse>(
      client, kAdminAlpn, protocol::MessageType::AdminRequest, request,
      protocol::MessageType::AdminResponse);
  co_return co_await std::move(exchanging);
}

// No word gives an empty optional, which is a success and means no level filter. The words are
// matched exactly in lower case, so "WARN" is an error.
std::expected<std::optional<protocol::LogLevel>, std::string> parse_log_level(
    const std::optional<std::string>& word) {
  using L = protocol::LogLevel;
  if (!word) return std::optional<L>{};
  if (*word == "trace") return L::Trace;
  if (*word == "debug") return L::Debug;
  if (*word == "info") return L::Info;
  if (*word == "warn") return L::Warn;
  if (*word == "error") return L::Error;
  return std::unexpected("unknown log level: " + *word);
}

protocol::LogsRequest node_logs_request(bool follow, std::optional<std::uint64_t> tail,
                                        std::optional<protocol::LogLevel> level,
                                        std::optional<std::string> target) {
  protocol::LogsRequest request;
  request.follow = follow;
  // A given tail is used whether or not the user follows. Without one, a plain read asks for the
  // last 100 events, and following leaves the field unset.
  if (tail) {
    request.tail = tail;
  } else if (!follow) {
    request.tail = kDefaultLogTail;
  }
  request.level = level;
  request.target_filter = std::move(target);
  return request;
}

// Serves `node logs` with and without following; the difference lies in the request alone. The
// events come out through this process's logging, so the text returned on success is empty.
asio::awaitable<TextOutcome> follow_node_logs(std::optional<std::uint64_t> tail,
                                          std::optional<std::string> target, bool follow,
                                          const NodeRun& run) {
  // Parsed before connecting, so a mistyped level fails without touching the network.
  auto level = parse_log_level(run.level);
  if (!level) co_return std::unexpected(level.error());
  auto connecting = connect_target_node(run);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(connected.error());
  // Has to run before the client is moved into as_operator_when_local on the way to the operator's
  // connection. The callback is optional.
  if (run.add_session_token) run.add_session_token(*connected);
  // A node's log names its callers: on this machine the client reads it with the node's key.
  auto making = as_operator_when_local(std::move(*connected), node_run_env(run));
  auto client = co_await std::move(making);
  if (!client) {
    co_return std::unexpected("failed to connect to node logs: " + client.error().to_string());
  }
  const protocol::LogsRequest request = node_logs_request(follow, tail, *level, std::move(target));
  auto relaying = relay_log_stream(*client, request, "failed to connect to node logs: ");
  co_return co_await std::move(relaying);
}

// Reads batches until the stream ends and feeds each event to the local telemetry. `client` and
// `open_failure` are not copied and are used after a suspension, so the caller must keep both
// alive until this finishes; follow_node_logs passes a literal.
asio::awaitable<TextOutcome> relay_log_stream(QuicClient& client, protocol::LogsRequest request,
                                              std::string_view open_failure) {
  auto opening = client_quic::open_log_stream(client, request);
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected(std::string(open_failure) + stream.error().to_string());
  for (;;) {
    auto reading = client_quic::read_log_event_batch(*stream);
    auto batch = co_await std::move(reading);
    if (!batch) co_return std::unexpected("log stream error: " + batch.error().to_string());
    // A missing batch is the end of the stream. A batch that is present but empty just leads to
    // the next read.
    if (!*batch) co_return std::string();
    for (const auto& event : **batch) telemetry::reinject_remote_log_event(local_event(event));
  }
}

// Picks the body by the type held in the command. The command and the run are references used
// across suspensions, so they must outlive the coroutine.
asio::awaitable<TextOutcome> run_node_command(const NodeCommand& command, const NodeRun& run) {
  using N = NodeCommand;
  const bool status = std::holds_alternative<N::Status>(command.value);
  if (status || std::holds_alternative<N::Version>(command.value)) {
    auto showing = show_profile(run, !status);
    co_return co_await std::move(showing);
  }
  if (const auto* logs = std::get_if<N::Logs>(&command.value)) {
    auto following = follow_node_logs(logs->tail, logs->target, logs->follow, run);
    co_return co_await std::move(following);
  }
  if (const auto* rename = std::get_if<N::Rename>(&command.value)) {
    auto renaming = rename_node(*rename, run);
    co_return co_await std::move(renaming);
  }
  if (const auto* list = std::get_if<N::List>(&command.value)) {
    auto listing = list_nodes(*list, run);
    co_return co_await std::move(listing);
  }
  // Ticket and destroy are handled elsewhere. Reaching either of these returns means the command
  // was sent here by mistake, so they answer with an internal error and do nothing.
  if (std::holds_alternative<N::Ticket>(command.value)) {
    co_return std::unexpected(
        std::string("internal error: `node ticket` is answered by the program"));
  }
  co_return std::unexpected(std::string("internal error: `node destroy` has its own body"));
}

}  // namespace zinq::cli
