#pragma once
// The session store: the node's in-memory table from session token to the `Session` of the
// caller who completed a handshake. A session lives 300 seconds from its creation (use never
// extends it); a lookup that finds an expired one removes it, and a sweep every 60 seconds
// removes the rest. Nothing is persisted: a restarted node knows no sessions.
//
// Ownership and threads: `SessionStore` is a shared handle (copies share one table) guarded by
// one asynchronous read-write lock: lookups read, insertion, removal and the sweep write, and
// nothing else is awaited under it. Every lookup hands out an independent deep copy. Any
// thread may use a handle.
//
// Secrets: tokens are credentials and the workspace master keys are secrets; neither appears
// in a log line or a debug text (`Session::debug_text`, `SessionStore::debug_text` show counts
// only). The keys wipe themselves when a copy is destroyed.
//
// The clock is injectable (tests run the 300 seconds on a manual clock); it must be monotonic.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zinq/core/workspace_id.hpp"
#include "zinq/network/schedule.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/security/secret.hpp"

namespace zinq::network {

inline constexpr std::chrono::seconds SESSION_LIFETIME{300};
inline constexpr std::chrono::seconds SESSION_SWEEP_INTERVAL{60};
inline constexpr std::size_t SESSION_TOKEN_BYTES = 32;
inline constexpr std::string_view SESSION_STORE_TARGET = "zinq_network::session_store";

using SessionClock = std::chrono::steady_clock;
using SessionTime = SessionClock::time_point;

// A user's workspace master keys by workspace.
using WorkspaceKeys = std::map<core::WorkspaceId, security::Secret32>;

struct Session {
  std::string did;                          // the caller's did:key text, as it sent it
  std::optional<core::WorkspaceId> workspace_id;
  SessionTime created_at{};                 // when it was stored; never updated
  WorkspaceKeys user_wmks;

  // "Session { did: "...", workspace_id: ..., user_wmks: <2 keys> }": no key bytes.
  [[nodiscard]] std::string debug_text() const;
};

// At least 300 whole seconds have passed since `created_at` (299.9 s is still valid).
[[nodiscard]] bool session_is_expired(const Session& session, SessionTime now);

class SessionStore {
 public:
  using Clock = std::function<SessionTime()>;

  // An empty store on the steady clock.
  SessionStore();
  // An empty store on `clock`.
  explicit SessionStore(Clock clock);

  [[nodiscard]] SessionTime now() const;
  // Sessions removed because they had expired, by lookups and sweeps together.
  [[nodiscard]] std::uint64_t expired_removals() const;
  // Entries held now (takes the read lock).
  [[nodiscard]] asio::awaitable<std::size_t> size() const;
  // "SessionStore { .. }".
  [[nodiscard]] std::string debug_text() const;

  struct State;
  [[nodiscard]] State& state() const { return *state_; }

 private:
  std::shared_ptr<State> state_;
};

// An empty store on the steady clock.
[[nodiscard]] SessionStore session_store_new();

// Stores `session` under `token` (write lock); an entry under the same token is replaced.
[[nodiscard]] asio::awaitable<void> session_store_insert(const SessionStore& store,
                                                         std::string token, Session session);

// A copy of the token's session when it is known and not expired. An expired one is removed
// under the write lock (whatever the token maps to by then) and counts as unknown. Tokens are
// compared byte for byte; their form is not checked.
[[nodiscard]] asio::awaitable<std::optional<Session>> session_validate(const SessionStore& store,
                                                                      std::string_view token);

// One sweep: removes every expired session under the write lock and returns how many; logs
// DEBUG "session eviction sweep" with `evicted` when that is at least one.
[[nodiscard]] asio::awaitable<std::size_t> session_store_sweep(const SessionStore& store);

// Spawns the sweep loop on `executor`: a sweep at every tick of a 60-second schedule, the
// first at once. The task runs until aborted; the caller keeps (or drops) the handle.
[[nodiscard]] runtime::JoinHandle<void> session_store_spawn_eviction(
    const SessionStore& store, const asio::any_io_executor& executor,
    const ScheduleFactory& schedules = steady_schedules());

// 64 lower-case hexadecimal digits of 32 bytes from the secure random generator.
[[nodiscard]] std::string generate_session_token();

// Appends two lower-case hexadecimal digits per byte, most significant first.
void hex_encode(std::span<const std::uint8_t> bytes, std::string& out);

}  // namespace zinq::network
