// The session store on a manual clock: the 300-second life counted in whole seconds and never
// extended, removal by lookups and sweeps (once, even under concurrent lookups), the sweep's
// log line, the token format, and copies that owe nothing to the store.

#include "zinq/network/session_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "net_test_support.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/telemetry/capture.hpp"

namespace zinq::network {
namespace {

using namespace std::chrono_literals;
using telemetry::LogCapture;
using telemetry::LogLevel;

// The fixed text holds 31 hex digits of the id, so `digit` must be a hex digit to complete it; ids
// made here differ in that last place alone. A text that does not parse makes value() throw.
core::WorkspaceId ws(char digit) {
  return core::parse_workspace_id(std::string("urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a4") +
                                  digit)
      .value();
}

security::Secret32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return security::Secret32(bytes);
}

// Time moves by hand. The tick count is atomic because lookups read it on the runtime's threads
// while the test thread advances it. The callable from clock() captures this object's address, so
// the clock must outlive the store that was given it.
struct ManualClock {
  std::atomic<SessionClock::rep> ticks{0};
  SessionTime now() const { return SessionTime(SessionClock::duration(ticks.load())); }
  void advance(SessionClock::duration d) { ticks.fetch_add(d.count()); }
  SessionStore::Clock clock() {
    return [this] { return now(); };
  }
};

class SessionStoreTest : public ::testing::Test {
 protected:
  Session session_now(std::string did = "did:key:z6MkUser") {
    Session s;
    s.did = std::move(did);
    s.workspace_id = ws('7');
    // The birth time comes from the manual clock, so a session is zero seconds old when made,
    // however far earlier steps have moved the clock.
    s.created_at = clock.now();
    s.user_wmks.emplace(ws('1'), key_of(0xA1));
    return s;
  }
  std::optional<Session> lookup(std::string_view token) {
    // value() unwraps what block_on returns; the optional left over says whether the token named a
    // live session.
    return rt.block_on(session_validate(store, token)).value();
  }
  void insert(std::string token, Session s) {
    rt.block_on(session_store_insert(store, std::move(token), std::move(s))).value();
  }
  std::size_t size() { return rt.block_on(store.size()).value(); }

  runtime::Runtime rt{4};
  ManualClock clock;
  // Declared after `clock`, so it is built later and destroyed first, and its clock callable never
  // points at a dead object.
  SessionStore store{clock.clock()};
};

TEST_F(SessionStoreTest, LivesThreeHundredWholeSecondsAndUseNeverExtendsIt) {
  insert("t", session_now());
  // Looked up every second: still there at 299.999 s, gone at 300 s, and gone for good.
  for (int second = 1; second < 300; ++second) {
    clock.advance(1s);
    ASSERT_TRUE(lookup("t").has_value()) << second;
  }
  // 299 steps of 1 s and then 999 ms give 299.999 s, which counts as 299 whole seconds; the next
  // millisecond makes it 300 and ends the life.
  clock.advance(999ms);
  EXPECT_TRUE(lookup("t").has_value());
  clock.advance(1ms);
  EXPECT_FALSE(lookup("t").has_value());
  // No sweep ran here, so it was the failed lookup that removed the entry. The repeated lookup
  // below finds nothing and must leave the removal count at one.
  EXPECT_EQ(size(), 0U);
  EXPECT_FALSE(lookup("t").has_value());
  EXPECT_EQ(store.expired_removals(), 1U);
}

TEST_F(SessionStoreTest, LookupsHandOutIndependentCopies) {
  insert("t", session_now());
  auto copy = lookup("t");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->did, "did:key:z6MkUser");
  EXPECT_EQ(copy->workspace_id, ws('7'));
  ASSERT_EQ(copy->user_wmks.size(), 1U);
  clock.advance(300s);
  EXPECT_FALSE(lookup("t"));
  // The copy outlives the entry, keys and all.
  EXPECT_EQ(copy->user_wmks.at(ws('1')), key_of(0xA1));
  // Tokens are keys byte for byte: another case is another token; replacing keeps one entry.
  insert("abc", session_now("did:key:first"));
  insert("abc", session_now("did:key:second"));
  EXPECT_FALSE(lookup("ABC"));
  EXPECT_EQ(lookup("abc")->did, "did:key:second");
  // The entry "t" went with the lookup at 300 s, so the one left is "abc", stored twice under the
  // same key.
  EXPECT_EQ(size(), 1U);
  EXPECT_FALSE(lookup(""));
}

TEST_F(SessionStoreTest, OneSweepRemovesTheExpiredAndLogsTheirCountOnce) {
  LogCapture capture;
  for (const char* t : {"a", "b", "c"}) insert(t, session_now());
  clock.advance(200s);
  insert("young", session_now());
  // At 200 s nothing has reached 300, so the sweep returns zero and must stay silent. At 300 s the
  // first three are due while "young" is 100 s old and stays.
  EXPECT_EQ(rt.block_on(session_store_sweep(store)).value(), 0U);
  EXPECT_TRUE(capture.with_message("session eviction sweep").empty());
  clock.advance(100s);
  EXPECT_EQ(rt.block_on(session_store_sweep(store)).value(), 3U);
  auto events = capture.with_message("session eviction sweep");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, LogLevel::Debug);
  EXPECT_EQ(telemetry::value_text(*events[0].field("evicted")), "3");
  EXPECT_EQ(size(), 1U);
  EXPECT_TRUE(lookup("young"));
  EXPECT_EQ(store.expired_removals(), 3U);
}

// The spawned sweep runs once at once (no tick of its schedule needed), then once per tick.
TEST_F(SessionStoreTest, SpawnedSweepRunsAtOnceThenEveryInterval) {
  LogCapture capture;
  testing::ManualTime time;
  for (const char* t : {"a", "b", "c"}) insert(t, session_now());
  clock.advance(300s);
  auto task = session_store_spawn_eviction(store, rt.executor(), time.schedules());
  while (size() != 0) std::this_thread::yield();
  // Two separate times are at work: `clock` ages the sessions and `time` fires the sweep's
  // schedule. The sessions must be past their life before the tick, or that sweep would find
  // nothing and the loop below would wait for a tick that nobody sends.
  for (const char* t : {"d", "e"}) insert(t, session_now());
  clock.advance(300s);
  time.advance(60s);
  while (size() != 0) std::this_thread::yield();
  // A sweep logs after it has removed its sessions: wait (bounded) for the second line.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  auto events = capture.with_message("session eviction sweep");
  while (events.size() < 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
    events = capture.with_message("session eviction sweep");
  }
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(telemetry::value_text(*events[0].field("evicted")), "3");
  EXPECT_EQ(telemetry::value_text(*events[1].field("evicted")), "2");
  // The task works on the fixture's store, so it is stopped and joined before the test body ends
  // and the store is destroyed.
  task.abort();
  (void)rt.block_on(task.join()).value();
}

TEST_F(SessionStoreTest, ConcurrentLookupsOfAnExpiredTokenRemoveItOnce) {
  for (int round = 0; round < 20; ++round) {
    const std::string token = "t" + std::to_string(round);
    insert(token, session_now());
    clock.advance(300s);
    std::vector<runtime::JoinHandle<std::optional<Session>>> lookups;
    // Sixteen lookups race for one expired entry. Over twenty rounds the removal count must be 20,
    // not 320, so finding the entry expired and taking it out has to be one step.
    for (int i = 0; i < 16; ++i) lookups.push_back(runtime::spawn(rt.executor(), session_validate(store, token)));
    for (auto& l : lookups) EXPECT_FALSE(rt.block_on(l.join()).value().value().has_value());
  }
  EXPECT_EQ(store.expired_removals(), 20U);
  EXPECT_EQ(size(), 0U);
}

TEST(SessionToken, SixtyFourLowerHexDigitsEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string token = generate_session_token();
    ASSERT_EQ(token.size(), 64U);
    ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  // The set drops duplicates, so a size of 1000 means that no token came twice.
  EXPECT_EQ(seen.size(), 1000U);
  // The leading "x" shows that hex_encode appends to its output; 0x0A must give "0a", with its
  // zero kept.
  std::string out = "x";
  const std::uint8_t bytes[] = {0x00, 0x0A, 0xF0, 0xFF};
  hex_encode(bytes, out);
  EXPECT_EQ(out, "x000af0ff");
}

TEST(SessionDebugText, ShowsNoKeyBytes) {
  Session s;
  s.did = "did:key:z6MkUser";
  s.user_wmks.emplace(ws('1'), key_of(0xAB));
  s.user_wmks.emplace(ws('2'), key_of(0xCD));
  const std::string text = s.debug_text();
  // The whole text is compared, so a key byte added anywhere would fail; of the keys, the number
  // alone is printed.
  EXPECT_EQ(text, "Session { did: \"did:key:z6MkUser\", workspace_id: None, user_wmks: <2 keys> }");
  EXPECT_EQ(SessionStore().debug_text(), "SessionStore { .. }");
}

}  // namespace
}  // namespace zinq::network
