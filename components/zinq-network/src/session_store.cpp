/*
 * Keeps sessions in memory by token and drops them once they reach a fixed age. Copies of a store
 * share one State through a shared_ptr, so the eviction task and the lookups work on the same map
 * and counter. A lookup takes the read lock and asks for the write lock only to erase an expired
 * entry, while inserts and sweeps take the write lock from the start. The free functions keep a
 * reference into the store they are given, so that store must outlive their co_await.
 */
#include "zinq/network/session_store.hpp"

#include <atomic>
#include <system_error>
#include <unordered_map>

#include "zinq/runtime/rwlock.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::network {

struct SessionStore::State {
  explicit State(Clock c) : clock(std::move(c)) {}

  const Clock clock;
  // Counts entries dropped by lookups and sweeps alike. It is atomic so that it can be read
  // without the lock, and relaxed because no other data is published through it.
  std::atomic<std::uint64_t> expired_removals{0};
  runtime::AsyncRwLock lock;
  std::unordered_map<std::string, Session> sessions;  // guarded by lock
};

std::string Session::debug_text() const {
  std::string out = "Session { did: \"" + did + "\", workspace_id: ";
  out += workspace_id ? "Some(\"" + workspace_id->urn() + "\")" : std::string("None");
  // Gives the number of keys but not the keys: one gives "<1 key>", none gives "<0 keys>".
  out += ", user_wmks: <" + std::to_string(user_wmks.size()) +
         (user_wmks.size() == 1 ? " key> }" : " keys> }");
  return out;
}

bool session_is_expired(const Session& session, SessionTime now) {
  // The cast drops fractions, so half a second before SESSION_LIFETIME still counts as a whole
  // second short; an age equal to the lifetime is expired.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - session.created_at);
  return age >= SESSION_LIFETIME;
}

SessionStore::SessionStore() : SessionStore(Clock([] { return SessionClock::now(); })) {}

SessionStore::SessionStore(Clock clock) : state_(std::make_shared<State>(std::move(clock))) {}

SessionTime SessionStore::now() const { return state_->clock(); }

std::uint64_t SessionStore::expired_removals() const {
  return state_->expired_removals.load(std::memory_order_relaxed);
}

asio::awaitable<std::size_t> SessionStore::size() const {
  // The copy keeps State alive across the suspension even if the store object goes away meanwhile.
  auto state = state_;
  auto guard = co_await state->lock.read();
  co_return state->sessions.size();
}

std::string SessionStore::debug_text() const { return "SessionStore { .. }"; }

SessionStore session_store_new() { return SessionStore(); }

asio::awaitable<void> session_store_insert(const SessionStore& store, std::string token,
                                           Session session) {
  SessionStore::State& state = store.state();
  auto guard = co_await state.lock.write();
  // A token already in the map gets the new session in place of the old one.
  state.sessions.insert_or_assign(std::move(token), std::move(session));
}

asio::awaitable<std::optional<Session>> session_validate(const SessionStore& store,
                                                        std::string_view token) {
  SessionStore::State& state = store.state();
  const std::string key(token);
  bool expired = false;
  {
    // This scope has to close before the write lock is requested below, or the coroutine would
    // wait for its own read lock.
    auto guard = co_await state.lock.read();
    auto it = state.sessions.find(key);
    if (it == state.sessions.end()) co_return std::nullopt;
    if (!session_is_expired(it->second, state.clock())) co_return it->second;
    expired = true;
  }
  if (expired) {
    // The read lock is gone; another lookup or the sweep may have removed it meanwhile.
    auto guard = co_await state.lock.write();
    // Counting only a real erase means two lookups racing on one expired token add one, not two.
    if (state.sessions.erase(key) != 0) {
      state.expired_removals.fetch_add(1, std::memory_order_relaxed);
    }
  }
  co_return std::nullopt;
}

asio::awaitable<std::size_t> session_store_sweep(const SessionStore& store) {
  SessionStore::State& state = store.state();
  std::size_t evicted = 0;
  {
    auto guard = co_await state.lock.write();
    // Read once, after the lock is held, so that one instant judges every entry.
    const SessionTime now = state.clock();
    evicted = std::erase_if(state.sessions,
                            [&](const auto& entry) { return session_is_expired(entry.second, now); });
  }
  if (evicted != 0) {
    state.expired_removals.fetch_add(evicted, std::memory_order_relaxed);
    ZINQ_DEBUG(SESSION_STORE_TARGET, "session eviction sweep", field("evicted", evicted));
  }
  co_return evicted;
}

namespace {

// One tick and its sweep; false once the task is asked to stop. The stop ends the pass
// here rather than unwinding the loop (g++ 12 miscompiles an exception leaving a co_await in
// a loop condition).
asio::awaitable<bool> sweep_at_next_tick(const SessionStore& store, TickSchedule& schedule) {
  try {
    co_await schedule.tick();
  } catch (const std::system_error&) {
    co_return false;  // cancelled
  }
  (void)co_await session_store_sweep(store);
  co_return true;
}

// Takes the store by value: the copy keeps the shared State alive for as long as the task runs.
asio::awaitable<void> eviction_loop(SessionStore store, ScheduleFactory schedules) {
  const std::unique_ptr<TickSchedule> schedule = schedules(SESSION_SWEEP_INTERVAL);
  while (co_await sweep_at_next_tick(store, *schedule)) {
  }
}

}  // namespace

runtime::JoinHandle<void> session_store_spawn_eviction(const SessionStore& store,
                                                       const asio::any_io_executor& executor,
                                                       const ScheduleFactory& schedules) {
  return runtime::spawn(executor, eviction_loop(store, schedules));
}

std::string generate_session_token() {
  security::SecretBytes<SESSION_TOKEN_BYTES> bytes = security::SecretBytes<SESSION_TOKEN_BYTES>::random();
  std::string token;
  token.reserve(2 * SESSION_TOKEN_BYTES);
  hex_encode(bytes.view(), token);
  return token;
}

void hex_encode(std::span<const std::uint8_t> bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    // High half first, so 0xA7 appends "a7".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
}

}  // namespace zinq::network
