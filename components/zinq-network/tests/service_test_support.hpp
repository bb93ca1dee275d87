#pragma once
// Shared pieces of the workspace and branch management service tests: the frames a client
// writes, everything the node sent on one stream and how the stream ended, sessions on a
// manual clock, and a gate a stub executor waits at.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/network/session_store.hpp"
#include "zinq/protocol/records/branch_mgmt.hpp"
#include "zinq/protocol/records/workspace.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/runtime/notify.hpp"
#include "zinq/task/registry.hpp"
#include "zinq/telemetry/capture.hpp"

namespace zinq::protocol {
// Answers shown by their diagnostic text when a comparison fails.
inline void PrintTo(const WorkspaceResponse& r, std::ostream* os) { *os << diagnostic_text(r); }
inline void PrintTo(const BranchMgmtResponse& r, std::ostream* os) { *os << diagnostic_text(r); }
}  // namespace zinq::protocol

namespace zinq::network::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kUserDid = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";

// A typed frame around payload bytes, whatever they hold.
inline Bytes typed_frame(protocol::MessageType type, const Bytes& payload) {
  Bytes frame(5 + payload.size());
  const auto header = protocol::frame_header(static_cast<std::uint32_t>(payload.size() + 1));
  std::copy(header.begin(), header.end(), frame.begin());
  frame[4] = protocol::to_u8(type);
  std::copy(payload.begin(), payload.end(), frame.begin() + 5);
  return frame;
}

// What the node sent on one stream, and the read failure that ended it.
struct StreamReply {
  std::vector<protocol::TypedFrame> frames;
  std::string end;
  // The node finished its side after its last frame.
  [[nodiscard]] bool finished() const {
    return end.find("finished early (0 bytes read)") != std::string::npos;
  }
};

inline asio::awaitable<void> read_replies(endpoint::RecvStream& recv, StreamReply& out) {
  auto frame = co_await endpoint::read_frame(recv);
  if (!frame) {
    out.end = frame.error().message;
    co_return;
  }
  out.frames.push_back(std::move(*frame));
  co_await read_replies(recv, out);
}

// Opens a stream, writes `bytes`, finishes the client's side and reads until the node's side
// ends.
inline asio::awaitable<StreamReply> request_reply(endpoint::Connection& conn, Bytes bytes) {
  auto stream = co_await conn.open_bi();
  if (!stream) throw std::runtime_error(stream.error().to_string());
  (void)co_await stream->send.write_all(bytes);
  (void)co_await stream->send.finish();
  StreamReply out;
  co_await read_replies(stream->recv, out);
  co_return out;
}

// A fresh temporary directory, removed with what is in it at the end of its scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zinq-network-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A session store on a clock the test moves.
struct ManualSessions {
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(0);
  SessionStore store{[s = seconds] { return SessionTime{} + std::chrono::seconds(s->load()); }};

  // A session of kUserDid stored now under `token`.
  void open(runtime::Runtime& rt, const std::string& token) {
    Session session{kUserDid, std::nullopt, store.now(), {}};
    rt.block_on(session_store_insert(store, token, std::move(session))).value();
  }
};

// Holds a stub executor until the test opens it; counts who is waiting.
struct Gate {
  runtime::Notify open;
  std::atomic<int> waiting{0};
  asio::awaitable<void> pass() {
    ++waiting;
    co_await open.notified();
  }
  void wait_for(int n) const {
    while (waiting.load() < n) std::this_thread::yield();
  }
};

// The tasks of a registry, oldest first by creation.
inline std::vector<protocol::TaskInfo> all_tasks(runtime::Runtime& rt, task::TaskRegistry& registry) {
  auto tasks = rt.block_on(registry.list_tasks(task::TaskFilter{})).value();
  std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) {
    return a.timestamps.created_at < b.timestamps.created_at;
  });
  return tasks;
}

// The events logged with `message` once there are `count` of them, or after five seconds what
// there is: a handler logs a stream's failure after the client already saw the stream end.
inline std::vector<telemetry::CapturedEvent> logged_eventually(const telemetry::LogCapture& capture,
                                                               std::string_view message,
                                                               std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto events = capture.with_message(message);
    if (events.size() >= count || std::chrono::steady_clock::now() >= deadline) return events;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace zinq::network::testing
