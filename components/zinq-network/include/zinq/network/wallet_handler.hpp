#pragma once
// WalletHandler: the wallet service on "zinq/wallet/1". Each bidirectional stream carries one
// exchange: one WalletRequest frame (type 160) in, one WalletResponse frame (type 161) out,
// then the node finishes its side. The streams of one connection are served strictly one
// after another: the next is taken up only once the previous one has ended.
//
// One stream, in order:
//  - a first frame of another type is answered with a StatementError frame (type 12)
//    {"PROTOCOL_ERROR", "expected WalletRequest, got {type name}"};
//  - a payload that is no WalletRequest gets no answer ("failed to decode WalletRequest: {}");
//  - a token whose session the store does not hold (or holds expired) counts as no token:
//    the request runs without a caller;
//  - DEBUG "wallet request" (`caller`: the session's DID or "<anon>", `operation`: the
//    operation without its recovery phrase);
//  - `Create` and `Import` put a recovery phrase on the wire, so they are served only to a
//    peer on this machine (a node id the policy lists, or a loopback connection) unless the
//    node allows remote wallets ("FORBIDDEN"), and at most so many per peer in a window
//    ("RATE_LIMITED");
//  - with a task registry every operation is a task (wallet_create, wallet_import,
//    wallet_show) submitted for the peer node with the caller as client key and moved to
//    running; a task the registry refuses is answered "SERVER_BUSY" and not executed;
//  - the executor runs; a failure text becomes {"Error": {"INTERNAL_ERROR", text}};
//  - a recorded task ends done, or failed with an Error answer's message;
//  - the answer is written and the node's side finished. Nothing after the first frame is read.
// A stream that ends without an answer logs one ERROR "wallet stream error" with `error`.
//
// No recovery phrase and no session token reaches a log event or a failure text. The handler
// is immutable and shared by every connection; its debug form is "WalletHandler { .. }".
// Target: "zinq_network::handler::wallet".

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/core/node_id.hpp"
#include "zinq/core/system_error.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/network/service_executors.hpp"
#include "zinq/network/session_store.hpp"

namespace zinq::task {
class TaskRegistry;
}

namespace zinq::network {

inline constexpr std::string_view WALLET_ALPN = "zinq/wallet/1";
inline constexpr std::string_view WALLET_HANDLER_TARGET = "zinq_network::handler::wallet";

inline constexpr std::string_view kWalletForbidden = "FORBIDDEN";
inline constexpr std::string_view kWalletForbiddenMessage =
    "wallet creation and import are served only to clients on this machine";
inline constexpr std::string_view kWalletRateLimited = "RATE_LIMITED";
inline constexpr std::string_view kWalletRateLimitedMessage =
    "too many wallets created from this peer; try again later";

// Who may create or import a wallet here, and how often.
struct WalletPeerPolicy {
  // The node setting that serves `Create` and `Import` to any peer.
  bool allow_remote_wallets = false;
  // A connection from a loopback address counts as this machine.
  bool trust_loopback = true;
  // Node ids of this machine (its identities.toml).
  std::vector<core::NodeId> local_nodes;
  // At most this many `Create` or `Import` per peer node within `window`.
  std::uint32_t wallets_per_window = 10;
  std::chrono::steady_clock::duration window = std::chrono::minutes(1);
  // The clock of the window; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class WalletHandler final : public endpoint::ProtocolHandler {
 public:
  // `executor` must not be null; `task_registry` may be (then no task is recorded).
  WalletHandler(SessionStore sessions, std::shared_ptr<WalletExecutor> executor,
                std::shared_ptr<task::TaskRegistry> task_registry = nullptr,
                WalletPeerPolicy policy = {});
  ~WalletHandler() override;

  [[nodiscard]] asio::awaitable<void> accept(endpoint::Connection connection) override;

  [[nodiscard]] std::string debug_text() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zinq::network
