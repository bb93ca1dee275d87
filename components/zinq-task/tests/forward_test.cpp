// Forwarding one task's events as TaskEvent frames on a QUIC stream over loopback: which
// events become frames and how, that frames stay whole beside the handler's own frames and
// precede its answer, that the done signal wins over queued events, and that a broken stream
// does not end the forwarder. The frames' payloads are also read back with python3-cbor2.
#include "zinq/task/forward.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <functional>
#include <map>
#include <thread>

#include "support.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/runtime/time.hpp"
#include "zinq/task/registry.hpp"

namespace zinq::task {
namespace {

using endpoint::BiStream;
using protocol::MessageType;
using protocol::TaskEvent;
using protocol::TaskEventKind;
using testing::id_n;
using testing::origin_of;

// The server registers its handler under this name and the client dials with it; the two must
// match for the connection to reach the script.
constexpr const char* kAlpn = "zinq/task-forward-test/1";

// Called once for the server and once for the client, so each gets its own random key. Port 0 lets
// the system pick a free port, which keeps parallel runs from colliding.
endpoint::EndpointOptions loopback() {
  endpoint::EndpointOptions o;
  o.secret_key = security::Secret32::random();
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  o.transport.initial_rtt = std::chrono::milliseconds(10);
  o.transport.dial_timeout = std::chrono::milliseconds(3000);
  return o;
}

// Serves each stream with the test's script.
class ScriptHandler final : public endpoint::ProtocolHandler {
 public:
  using Script = std::function<asio::awaitable<void>(BiStream)>;
  explicit ScriptHandler(Script script) : script_(std::move(script)) {}
  // Serves a single stream per connection. Waiting for closed() keeps the connection object alive
  // in this coroutine until the client has read the answer and closed.
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    auto stream = co_await connection.accept_bi();
    if (stream) co_await script_(std::move(*stream));
    co_await connection.closed();
  }

 private:
  Script script_;
};

// Runs `step(0)` .. `step(n - 1)` one after another. (Recursion, not a loop: g++ 12 destroys
// temporaries of a co_await inside a loop body twice.)
asio::awaitable<void> repeat(int n, std::function<asio::awaitable<void>(int)> step, int i = 0) {
  if (i >= n) co_return;
  // The step has to finish before the function object is moved on below, because a coroutine made
  // from a lambda still uses that lambda's captures.
  co_await step(i);
  co_await repeat(n, std::move(step), i + 1);
}

// Holds the lock for the whole frame, which keeps frames of different writers from mixing. The
// text is taken by reference and must outlive the write.
asio::awaitable<void> write_locked(SharedSendStream& send, MessageType type, const std::string& v) {
  auto guard = co_await send.lock.lock();
  (void)co_await endpoint::write_frame(send.stream, type, v);
}

// The handler's end of a request: its answer, written after the forwarder has ended.
asio::awaitable<void> answer(SharedSendStream& send) {
  // One guard covers both the answer and the finish, so no other writer can slip a frame in
  // between.
  auto guard = co_await send.lock.lock();
  (void)co_await endpoint::write_frame(send.stream, MessageType::BranchMgmtResponse,
                                       std::string("answer"));
  (void)co_await send.stream.finish();
}

// Reads frames until the handler's answer or the end of the stream.
asio::awaitable<void> read_until_answer(endpoint::RecvStream& recv,
                                        std::vector<protocol::TypedFrame>& got,
                                        const std::function<void(const protocol::TypedFrame&)>& on_frame) {
  auto frame = co_await endpoint::read_frame(recv);
  // The end of the stream and a failed read both stop here without an answer, so tests look at the
  // last frame to tell whether it came.
  if (!frame) co_return;
  // Must run before the frame is moved into the list.
  on_frame(*frame);
  got.push_back(std::move(*frame));
  if (got.back().type == MessageType::BranchMgmtResponse) co_return;
  co_await read_until_answer(recv, got, on_frame);
}

class ForwardTest : public ::testing::Test {
 protected:
  // Opens one stream to a server running `script`, and reads frames until the handler's
  // answer or the end; `on_frame` sees each frame as it arrives.
  std::vector<protocol::TypedFrame> exchange(
      ScriptHandler::Script script,
      std::function<void(const protocol::TypedFrame&)> on_frame = [](const auto&) {}) {
    auto server = endpoint::Endpoint::bind(rt.executor(), loopback());
    auto client = endpoint::Endpoint::bind(rt.executor(), loopback());
    EXPECT_TRUE(server && client);
    // EXPECT_TRUE records a failure but goes on, so this return keeps a failed bind from being
    // dereferenced.
    if (!server || !client) return {};
    server->register_handler(kAlpn, std::make_shared<ScriptHandler>(std::move(script)));
    // The address list is filled from the bound addresses, since the port is not known before the
    // bind.
    endpoint::EndpointAddr addr{server->node_id(), {}};
    for (const auto& a : server->bound_addrs()) addr.addrs.emplace_back(a);
    // The lambda captures nothing and takes parameters instead, because parameters are kept in the
    // coroutine's frame while captures stay in the temporary closure.
    auto frames = testing::run(rt, [](endpoint::Endpoint& client, endpoint::EndpointAddr addr,
                                      std::function<void(const protocol::TypedFrame&)> on_frame)
                                       -> asio::awaitable<std::vector<protocol::TypedFrame>> {
      std::vector<protocol::TypedFrame> got;
      auto conn = co_await client.connect(addr, kAlpn);
      if (!conn) co_return got;
      auto s = co_await conn->open_bi();
      if (!s) co_return got;
      // Opening a QUIC stream sends nothing by itself: the server's accept_bi can complete only
      // once some data for the stream arrives.
      std::uint8_t hello = 1;
      (void)co_await s->send.write_all(std::span(&hello, 1));
      (void)co_await s->send.finish();
      co_await read_until_answer(s->recv, got, on_frame);
      // Lets the handler's wait for closed() end.
      conn->close(0, "done");
      co_return got;
    }(*client, addr, std::move(on_frame)));
    server->close();
    client->close();
    return frames;
  }

  static std::vector<TaskEvent> task_events(const std::vector<protocol::TypedFrame>& frames) {
    std::vector<TaskEvent> out;
    for (const auto& f : frames) {
      if (f.type != MessageType::TaskEvent) continue;
      auto ev = protocol::decode_task_event(f.payload);
      // A frame that does not decode fails the test and is left out, and the remaining ones are
      // still compared.
      EXPECT_TRUE(ev) << (ev ? "" : ev.error().to_string());
      if (ev) out.push_back(*ev);
    }
    return out;
  }

  runtime::Runtime rt{2};
  testing::ManualClock clock;
  // Runs on the hand-moved clock, so event timestamps can be compared exactly.
  std::shared_ptr<TaskRegistry> reg =
      std::make_shared<TaskRegistry>(RegistryOptions{.clock = clock.fn()});
  const TaskId task = id_n(1);
  // Its events run through the same registry and must not reach the stream.
  const TaskId other = id_n(2);
};

TEST_F(ForwardTest, EventsOfTheTaskBecomeWholeFramesBeforeTheAnswer) {
  clock.now->store(42);
  // Large enough to take many QUIC packets, so writers that interleaved would leave visibly broken
  // frames.
  const std::string big_phase(100'000, 'p');
  const std::string big_frame(200'000, 'x');
  // "Rows" and "pages" are not known unit names, and the match is case sensitive: both are
  // expected to arrive as items, while "rows" stays rows.
  const char* units[] = {"quads", "bytes", "rows", "Rows", "items", "pages"};
  // One phase, six progress reports, the move to Running, the large phase and the move to Failed.
  // Submitting the task and setting its error yield no frame.
  constexpr std::size_t kExpectedEvents = 10;
  runtime::Notify client_saw_all;
  std::size_t seen = 0;

  auto frames = exchange(
      [&](BiStream s) -> asio::awaitable<void> {
        auto send = std::make_shared<SharedSendStream>(std::move(s.send));
        auto done = std::make_shared<runtime::Notify>();
        auto ex = co_await asio::this_coro::executor;
        // subscribe() is evaluated before the forwarder is spawned and before the first
        // submission, so no event can come too early for it.
        auto forwarder = runtime::spawn(ex, forward_task_events(task, reg->subscribe(), done, send));
        // The handler writes large frames of its own while events are forwarded.
        auto own_frames = runtime::spawn(ex, [](std::shared_ptr<SharedSendStream> send,
                                                std::string v) -> asio::awaitable<void> {
          // The inner lambda refers to this coroutine's own send and v, which stay alive because
          // repeat is awaited right here.
          co_await repeat(3, [&](int) { return write_locked(*send, MessageType::TaskResponse, v); });
        }(send, big_frame));
        (void)co_await reg->submit_task(task, origin_of("a"), std::nullopt, TaskKind::BranchMerge);
        (void)co_await reg->submit_task(other, origin_of("b"), std::nullopt, TaskKind::BranchMerge);
        (void)co_await reg->set_task_phase(task, "executing");
        (void)co_await reg->set_task_phase(other, "not mine");
        co_await repeat(6, [&](int i) {
          return reg->record_task_event(task, ActivityEvent{ActivityEvent::Progress{7, std::nullopt, units[i]}});
        });
        (void)co_await reg->transition_task_state(task, TaskState::Running);
        (void)co_await reg->transition_task_state(other, TaskState::Running);
        (void)co_await reg->set_task_phase(task, big_phase);
        (void)co_await reg->set_task_error(task, "boom");
        (void)co_await reg->transition_task_state(task, TaskState::Failed);
        (void)co_await own_frames.join();
        // The done signal outranks events still queued, so raising it before the client has seen
        // the tenth event could lose the last ones.
        co_await client_saw_all.notified();
        done->notify_one();
        (void)co_await forwarder.join();
        // Written after the forwarder was joined, which is what makes the answer the last frame.
        co_await answer(*send);
      },
      [&](const protocol::TypedFrame& f) {
        // The counter moves only for TaskEvent frames, since && stops at the type test for the
        // handler's own frames.
        if (f.type == MessageType::TaskEvent && ++seen == kExpectedEvents) client_saw_all.notify_one();
      });

  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, MessageType::BranchMgmtResponse);
  std::size_t own = 0;
  for (const auto& f : frames) {
    if (f.type != MessageType::TaskResponse) continue;
    ++own;
    // A payload that does not decode becomes an empty string and so fails the comparison.
    EXPECT_EQ(protocol::decode<std::string>(f.payload).value_or(""), big_frame);
  }
  EXPECT_EQ(own, 3u);

  auto event = [&](TaskEventKind kind) {
    TaskEvent e;
    e.task_id = task.str();
    e.event_kind = kind;
    e.timestamp = 42;
    return e;
  };
  std::vector<TaskEvent> expected;
  expected.push_back(event(TaskEventKind::PhaseChange));
  expected.back().phase = "executing";
  // The last three come from "Rows", "items" and "pages".
  for (ProgressUnit u : {ProgressUnit::Quads, ProgressUnit::Bytes, ProgressUnit::Rows,
                         ProgressUnit::Items, ProgressUnit::Items, ProgressUnit::Items}) {
    expected.push_back(event(TaskEventKind::Progress));
    expected.back().progress = TaskProgress{7, std::nullopt, u};
  }
  expected.push_back(event(TaskEventKind::StateChange));
  expected.back().new_status = TaskState::Running;
  expected.push_back(event(TaskEventKind::PhaseChange));
  expected.back().phase = big_phase;
  expected.push_back(event(TaskEventKind::StateChange));
  expected.back().new_status = TaskState::Failed;
  // The error was set before the transition, and the state change is expected to carry it.
  expected.back().error = "boom";
  EXPECT_EQ(task_events(frames), expected);

  // By now the C++ checks have run; without the Python library just the independent reading of the
  // payloads is skipped.
  if (!testing::cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases;
  const std::string id = "'" + task.str() + "'";
  // The keys are positions among the task's events: 0 is the first phase, 4 the progress sent as
  // "Rows", 7 the move to Running and 9 the failure.
  const std::map<std::size_t, std::string> literal = {
      {0, "{'task_id': " + id + ", 'event_kind': 'phase_change', 'phase': 'executing', "
          "'timestamp': 42, 'visibility': 'user'}"},
      {4, "{'task_id': " + id + ", 'event_kind': 'progress', 'progress': {'processed': 7, "
          "'total': None, 'unit': 'items'}, 'timestamp': 42, 'visibility': 'user'}"},
      {7, "{'task_id': " + id + ", 'event_kind': 'state_change', 'new_status': 'running', "
          "'timestamp': 42, 'visibility': 'user'}"},
      {9, "{'task_id': " + id + ", 'event_kind': 'state_change', 'new_status': 'failed', "
          "'error': 'boom', 'timestamp': 42, 'visibility': 'user'}"},
  };
  std::size_t n = 0;
  for (const auto& f : frames) {
    if (f.type != MessageType::TaskEvent) continue;
    // n counts event frames alone, because other types were skipped above, so it lines up with the
    // keys.
    if (auto it = literal.find(n++); it != literal.end()) cases.push_back({f.payload, it->second});
  }
  ASSERT_EQ(cases.size(), literal.size());
  for (const auto& line : testing::cbor2_check(cases)) EXPECT_EQ(line, "ok");
}

TEST_F(ForwardTest, TheDoneSignalWinsOverQueuedEvents) {
  auto frames = exchange([&](BiStream s) -> asio::awaitable<void> {
    auto send = std::make_shared<SharedSendStream>(std::move(s.send));
    auto done = std::make_shared<runtime::Notify>();
    // Subscribing before the submission makes the six calls below leave events waiting in the
    // queue.
    auto events = reg->subscribe();
    (void)co_await reg->submit_task(task, origin_of("a"), std::nullopt, TaskKind::BranchMerge);
    co_await repeat(5, [&](int) -> asio::awaitable<void> {
      (void)co_await reg->set_task_phase(task, "queued");
    });
    done->notify_one();  // raised before the forwarder looks: a stored permit
    auto ex = co_await asio::this_coro::executor;
    (void)co_await runtime::spawn(ex, forward_task_events(task, std::move(events), done, send)).join();
    co_await answer(*send);
  });
  // Even one forwarded event would make this two frames.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, MessageType::BranchMgmtResponse);
}

TEST_F(ForwardTest, ABrokenStreamDoesNotEndTheForwarder) {
  std::atomic<bool> ran_on{false}, ended{false}, script_over{false};
  // The client sees the reset at once and returns; the script goes on in the server.
  (void)exchange([&](BiStream s) -> asio::awaitable<void> {
    auto send = std::make_shared<SharedSendStream>(std::move(s.send));
    auto done = std::make_shared<runtime::Notify>();
    auto ex = co_await asio::this_coro::executor;
    (void)co_await reg->submit_task(task, origin_of("a"), std::nullopt, TaskKind::BranchMerge);
    auto forwarder = runtime::spawn(ex, forward_task_events(task, reg->subscribe(), done, send));
    {
      // Taking the lock means the reset cannot fall into the middle of a frame being written.
      auto guard = co_await send->lock.lock();
      send->stream.reset(7);  // every later write fails
    }
    co_await repeat(20, [&](int) -> asio::awaitable<void> {
      (void)co_await reg->set_task_phase(task, "lost");
    });
    // Gives the forwarder time to meet the failing writes before it is asked whether it still
    // runs.
    co_await runtime::sleep_for(std::chrono::milliseconds(50));
    ran_on = !forwarder.is_finished();
    done->notify_one();
    ended = (co_await forwarder.join()).has_value();
    // Set last, so that once the test thread sees it, the other two results are already stored.
    script_over = true;
  });
  // exchange() returns as soon as the client's side is over, while the script still uses this
  // test's locals. Waits at least 5000 steps of a millisecond before giving up.
  for (int i = 0; i < 5000 && !script_over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(script_over);
  EXPECT_TRUE(ran_on);
  EXPECT_TRUE(ended);
}

TEST(TaskEventFromJournal, CreatedIsNotForwardedAndAbsentValuesStayAbsent) {
  ActivityRecord created{id_n(1).str(), {ActivityEvent::Created{TaskKind::Query, TaskVisibility::Operator, "c", "w"}}, 5, 0};
  EXPECT_EQ(task_event_from_journal_event(created), std::nullopt);
  ActivityRecord done{id_n(1).str(), {ActivityEvent::StateChange{TaskState::Done, std::nullopt}}, 5, 1};
  auto ev = task_event_from_journal_event(done);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->error, std::nullopt);
  // A state change record carries no visibility of its own, so the event shows the user level.
  EXPECT_EQ(ev->visibility, TaskVisibility::User);
  EXPECT_EQ(ev->session_id, std::nullopt);
  EXPECT_EQ(ev->timestamp, 5u);
  ActivityRecord progress{id_n(1).str(), {ActivityEvent::Progress{1, 9, "bytes"}}, 5, 2};
  // The journal keeps the unit as text, and the event has it as an enum value.
  EXPECT_EQ(task_event_from_journal_event(progress)->progress,
            (TaskProgress{1, 9, ProgressUnit::Bytes}));
}

}  // namespace
}  // namespace zinq::task
