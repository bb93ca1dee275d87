// init_local_node: gives a node its identity and its data on this machine. It is the body of
// `zinq-host init`, and the client's `host recover` runs it in-process.
//
// The order keeps the secret safe and the custodian willing:
//   1. the identity env file is loaded, the configuration manifest read, a secret recovered from
//      the credential store for the manifest's entry on this port, and the secret resolved
//      (ZINQ_NODE_SECRET, the region-scoped variable, else fresh unless the platform's
//      bootstrap table names a key for the region);
//   2. the port check: an entry of another node on this port refuses the run before anything
//      is written (the node's own entry, met again on a re-run, does not);
//   3. the node directory, its "logs" and "identity.dat";
//   4. the secret stored: the identity env file (not on the hosting platform; its secret
//      age-sealed) and the credential store; the run fails when neither copy was written;
//   5. the manifest entry (the custodian serves only nodes of identities.toml);
//   6. only then the custodian: ZINQ_ZIVURERAV_ENDPOINT, else the discovery sockets for up to
//      30 s, the manifest's custodian preferred; dialled with the node's own key;
//   7. the host workspace "host": opened when its head file exists, else created by genesis.
//
// The secret never reaches a log event, an error text or the real process environment (Env
// keeps secret variables in its overlay).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <zinq/core/node_id.hpp>
#include <zinq/endpoint/endpoint_addr.hpp>
#include <zinq/node_identity/credential_store.hpp>
#include <zinq/node_identity/env.hpp>
#include <zinq/node_identity/identity_setup.hpp>

namespace zinq::node_init {

// Whether a manifest entry's node id names `node`, whichever spelling the entry uses (did:key
// text, key id, hex).
[[nodiscard]] bool names_node(std::string_view entry_node_id, const core::NodeId& node);

inline constexpr std::uint16_t kDefaultHostQuicPort = 4244;
inline constexpr std::string_view kHostWorkspaceName = "host";

// What `init --output json` prints and the client reads.
struct InitOutput {
  std::string node_id;  // the did:key text
  std::string key_id;   // node_id without "did:key:"
  std::string name;
};

// {"node_id":..,"key_id":..,"name":..}: compact, in this order.
[[nodiscard]] std::string init_output_to_json(const InitOutput& output);

struct InitLocalNodeResult {
  std::string summary;  // "Node initialized." and its rows, no final line feed
  InitOutput output;
};

// The wait for a local custodian: one discovery pass per attempt, a pause between attempts,
// until `limit` has passed since the start. The clock and the pause are replaceable so that
// tests run the wait without waiting.
struct CustodianWait {
  std::function<asio::awaitable<std::optional<endpoint::EndpointAddr>>()> discover;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> pause;
  std::chrono::milliseconds limit{30'000};
  std::chrono::milliseconds interval{1'000};
};

// Logs "discovered local custodian via socket discovery" {zivurerav_node_id, attempt} (the
// attempts that found nothing before it) and "waiting for custodian to become
// discoverable..." once, after the first empty attempt; fails with "no local custodian
// discovered via socket discovery after 30 s — is the custodian running? (set
// ZINQ_ZIVURERAV_ENDPOINT for remote custodians)".
[[nodiscard]] asio::awaitable<std::expected<endpoint::EndpointAddr, std::string>>
wait_for_custodian(const CustodianWait& wait);

// The real wait: the discovery sockets, the custodian `expected` preferred when given, the
// steady clock, an asynchronous timer.
[[nodiscard]] CustodianWait local_custodian_wait(std::optional<core::NodeId> expected);

struct InitLocalNodeRequest {
  std::filesystem::path host_dir;                   // its parent holds the identity env files
  std::optional<std::filesystem::path> config_dir;  // none: no manifest read or written
  std::optional<std::string> env_file_name;         // none: no env file loaded or written
  std::uint16_t quic_port = kDefaultHostQuicPort;
};

struct InitLocalNodeContext {
  node_identity::Env& env;
  const node_identity::CredentialStore& store;
  std::span<const node_identity::BootstrapKey> bootstrap = node_identity::shipped_bootstrap_keys();
  // None: local_custodian_wait with the manifest's custodian.
  std::optional<CustodianWait> custodian_wait;
};

// Runs on the caller's executor; the blocking file work is short and runs inline. Every
// failure is one line of text; what was written before it stays.
[[nodiscard]] asio::awaitable<std::expected<InitLocalNodeResult, std::string>> init_local_node(
    InitLocalNodeRequest request, InitLocalNodeContext context);

}  // namespace zinq::node_init
