#pragma once
// After an install started its services: a short wait in which the recent journal of each
// program tells whether its services came up (a start line), failed for good (a fatal line), or
// did not report in time. Lines are printed per service at the end; nothing here fails.

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/daemon/process_runner.hpp"
#include "zinq/daemon/service_control.hpp"

namespace zinq::cli {

struct InstalledService {
  std::string name;
  std::string node_id;  // did:key text
  std::string program;  // zinq-host, zinq-gateway or zinq-zivurerav
  daemon::ServiceRole role = daemon::ServiceRole::Node;
  bool user_mode = false;
};

struct ServiceHealth {
  enum class Kind { Healthy, Fatal, Starting, NotRunning };
  Kind kind = Kind::Starting;
  std::string message;  // of Fatal
  friend bool operator==(const ServiceHealth&, const ServiceHealth&) = default;
};

inline constexpr std::string_view kFatalMarkers[] = {"fatal error", "PANIC", "decryption error",
                                                     "block not found"};
// What the programs log once they serve: the node's start event, the custodian's ready event,
// the gateway's HTTP listener and the peer endpoint's bind.
inline constexpr std::string_view kStartMarkers[] = {"daemon started", "zivurerav ready",
                                                     "HTTP listener started", "endpoint bound"};

// Lines that contain `filter` (all lines when it is empty): the first with a fatal marker gives
// Fatal (its "error=" text, else the line, trimmed); else one with a start marker gives Healthy;
// else Starting.
[[nodiscard]] ServiceHealth classify_service_log(std::string_view text, std::string_view filter);

// "did:key:" taken off the front, when it is there.
[[nodiscard]] std::string strip_did_key_prefix(std::string_view text);

// The unit of a service: "<program>-<key id>.service".
[[nodiscard]] std::string installed_unit(const InstalledService& service);

// `journalctl [--user] -u <program>-* --since=-<seconds>s -o cat --no-pager` through the runner;
// nothing when it cannot run or fails.
[[nodiscard]] std::optional<std::string> fetch_recent_service_log(daemon::ProcessRunner& runner,
                                                                 std::string_view program,
                                                                 bool user_mode,
                                                                 std::uint64_t seconds);

struct StartVerification {
  daemon::ProcessRunner* runner = nullptr;  // none: the real runner
  std::function<void(std::string_view)> print;
  std::chrono::milliseconds limit{30'000};
  std::chrono::milliseconds interval{500};
  // The clock and the pause; none: the steady clock and the runtime's timer.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> pause;
};

[[nodiscard]] asio::awaitable<void> verify_services_started(std::vector<InstalledService> services,
                                                            StartVerification how);

}  // namespace zinq::cli
