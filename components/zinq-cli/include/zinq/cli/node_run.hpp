#pragma once
// The bodies of the `node` group (all but `ticket`, which the program answers itself, and
// `destroy`): status and version from the node's own profile, its log, rename through the admin
// service, and the list of nodes the node knows.

#include <asio/awaitable.hpp>

#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zinq/cli/node_command.hpp"
#include "zinq/client_quic/client.hpp"
#include "zinq/client_quic/connect.hpp"
#include "zinq/client_quic/error.hpp"
#include "zinq/node_identity/env.hpp"
#include "zinq/protocol/records/admin.hpp"
#include "zinq/protocol/records/logs.hpp"

namespace zinq::cli {

inline constexpr std::string_view kAdminAlpn = "zinq/admin/1";

// What a node body needs besides its parsed subcommand.
struct NodeRun {
  explicit NodeRun(client_quic::NodeTarget node) : target(std::move(node)) {}

  client_quic::NodeTarget target;
  std::string level = "warn";  // the level word of the verbosity flags
  bool long_ids = false;
  bool json = false;
  client_quic::ConnectOptions connect;
  // The session token of the working directory, put on the client before its first request.
  std::function<void(client_quic::QuicClient&)> add_session_token;
  // The active wallet's did:key text (`--mine`).
  std::function<std::expected<std::string, std::string>()> active_wallet_did;
  node_identity::Env* env = nullptr;  // none: this process's
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool out_is_terminal = false;
};

// The chosen subcommand's text, or its error text. `destroy` and `ticket` answer that they are
// not run here.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_node_command(
    const NodeCommand& command, const NodeRun& run);

// One AdminRequest on its own stream of the client's "zinq/admin/1" connection, one
// AdminResponse back; every failure after the connection is `Protocol` on that ALPN.
[[nodiscard]] asio::awaitable<std::expected<protocol::AdminResponse, client_quic::QuicClientError>>
send_admin_request(client_quic::QuicClient& client, protocol::AdminRequest request);

// None for no word; "trace", "debug", "info", "warn", "error" exactly; else "unknown log level:
// {}".
[[nodiscard]] std::expected<std::optional<protocol::LogLevel>, std::string> parse_log_level(
    const std::optional<std::string>& word);

// The request of `node logs`: the tail as given, else none when following, else 100.
[[nodiscard]] protocol::LogsRequest node_logs_request(bool follow,
                                                      std::optional<std::uint64_t> tail,
                                                      std::optional<protocol::LogLevel> level,
                                                      std::optional<std::string> target);

// Opens the log stream on `client` ("{open_failure}{error}" when it cannot) and re-emits
// every event through this process's logging until the stream ends: an empty text, or "log
// stream error: {}" when reading fails midway.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> relay_log_stream(
    client_quic::QuicClient& client, protocol::LogsRequest request,
    std::string_view open_failure);

// The log of the node: every event re-emitted through this process's logging; an empty text.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> follow_node_logs(
    std::optional<std::uint64_t> tail, std::optional<std::string> target, bool follow,
    const NodeRun& run);

}  // namespace zinq::cli
