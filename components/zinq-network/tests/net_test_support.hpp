#pragma once
// Shared pieces of the network tests: loopback endpoints, a handler that gives each stream to
// the test, a manual clock with tick schedules on it, python3 oracles (nacl signatures, cbor2)
// and a flat text of captured log events for secret checks.

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "zinq/endpoint/endpoint.hpp"
#include "zinq/network/schedule.hpp"
#include "zinq/runtime/notify.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/telemetry/capture.hpp"

namespace zinq::network::testing {

inline endpoint::EndpointOptions loopback_options() {
  endpoint::EndpointOptions o;
  o.secret_key = security::Secret32::random();
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  o.transport.initial_rtt = std::chrono::milliseconds(10);
  o.transport.dial_timeout = std::chrono::milliseconds(3000);
  return o;
}

inline endpoint::EndpointAddr dial_addr(const endpoint::Endpoint& ep) {
  endpoint::EndpointAddr a{ep.node_id(), {}};
  for (const auto& b : ep.bound_addrs()) a.addrs.emplace_back(b);
  return a;
}

// A server and a client endpoint on 127.0.0.1 in one runtime; shut down at the end.
struct LoopbackPair {
  explicit LoopbackPair(runtime::Runtime& rt)
      : rt_(rt),
        server(endpoint::Endpoint::bind(rt.executor(), loopback_options()).value()),
        client(endpoint::Endpoint::bind(rt.executor(), loopback_options()).value()) {}
  ~LoopbackPair() {
    (void)rt_.block_on(client.shutdown());
    (void)rt_.block_on(server.shutdown());
  }
  asio::awaitable<endpoint::Connection> dial(std::string alpn) {
    auto conn = co_await client.connect(dial_addr(server), std::move(alpn));
    if (!conn) throw std::runtime_error(conn.error().to_string());
    co_return std::move(*conn);
  }

  runtime::Runtime& rt_;
  endpoint::Endpoint server;
  endpoint::Endpoint client;
};

// Hands the first stream of each connection to the test's script and keeps the connection
// (also in `connection`, for the test) until the peer closes it.
class ScriptHandler final : public endpoint::ProtocolHandler {
 public:
  using Script = std::function<asio::awaitable<void>(endpoint::BiStream)>;
  explicit ScriptHandler(Script script) : script_(std::move(script)) {}
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    {
      std::lock_guard lock(mu_);
      connection_ = connection;
    }
    auto stream = co_await connection.accept_bi();
    if (stream) co_await script_(std::move(*stream));
    co_await connection.closed();
    // The kept handle would hold the endpoint (and this handler) in a cycle.
    std::lock_guard lock(mu_);
    connection_.reset();
  }
  [[nodiscard]] std::optional<endpoint::Connection> connection() const {
    std::lock_guard lock(mu_);
    return connection_;
  }

 private:
  Script script_;
  mutable std::mutex mu_;
  std::optional<endpoint::Connection> connection_;  // guarded by mu_
};

// A clock that moves only when the test says so, and schedules that tick on it (first tick
// at once, missed ticks back to back, like the real ones).
class ManualTime {
 public:
  using Clock = ScheduleClock;

  [[nodiscard]] Clock::time_point now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void advance(Clock::duration d) {
    std::vector<runtime::Notify> wake;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      wake = listeners_;
    }
    for (auto& n : wake) n.notify_one();
  }
  [[nodiscard]] ScheduleFactory schedules() {
    return [this](Clock::duration period) -> std::unique_ptr<TickSchedule> {
      runtime::Notify changed;
      {
        std::lock_guard lock(mu_);
        listeners_.push_back(changed);
      }
      // Counted once made: a test that waits for the count then moves the clock must not move
      // it before the schedule has read its start.
      auto schedule = std::make_unique<Schedule>(*this, period, std::move(changed));
      ++schedules_made_;
      return schedule;
    };
  }
  [[nodiscard]] int schedules_made() const { return schedules_made_; }

 private:
  class Schedule final : public TickSchedule {
   public:
    Schedule(ManualTime& time, Clock::duration period, runtime::Notify changed)
        : time_(time), period_(period), next_(time.now()), changed_(std::move(changed)) {}
    asio::awaitable<void> tick() override {
      if (time_.now() < next_) co_await wait_until_due();
      next_ += period_;
    }

   private:
    // Recursion rather than a loop: g++ 12 mishandles a co_await in a loop here.
    asio::awaitable<void> wait_until_due() {
      co_await changed_.notified();
      if (time_.now() < next_) co_await wait_until_due();
    }

    ManualTime& time_;
    Clock::duration period_;
    Clock::time_point next_;
    runtime::Notify changed_;
  };

  mutable std::mutex mu_;
  Clock::time_point now_{};                  // guarded by mu_
  std::vector<runtime::Notify> listeners_;  // guarded by mu_
  std::atomic<int> schedules_made_{0};
};

constexpr const char* kPython = "/usr/bin/python3";

inline bool python_has(const char* module) {
  if (!std::filesystem::exists(kPython)) return false;
  const std::string command = std::string(kPython) + " -c 'import " + module + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// Runs `script` with `input` on standard input; its standard output.
inline std::string run_python(const std::string& script, const std::string& input) {
  static std::atomic<int> counter{0};
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zinq-network-py-" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1)));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "script.py") << script;
  std::ofstream(dir / "input.txt", std::ios::binary) << input;
  const std::string command = std::string(kPython) + " " + (dir / "script.py").string() + " < " +
                              (dir / "input.txt").string() + " > " + (dir / "output.txt").string();
  const int status = std::system(command.c_str());
  std::stringstream out;
  out << std::ifstream(dir / "output.txt").rdbuf();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << out.str();
  return out.str();
}

// Every captured event as one line: level, target, message and every field, spans included.
inline std::string captured_text(const telemetry::LogCapture& capture) {
  std::string out;
  for (const auto& e : capture.events()) {
    out += e.target + " " + e.message;
    for (const auto& f : e.fields) out += " " + f.name + "=" + telemetry::value_text(f.value);
    for (const auto& s : e.spans) {
      out += " [" + s.name;
      for (const auto& f : s.fields) out += " " + f.name + "=" + telemetry::value_text(f.value);
      out += "]";
    }
    out += "\n";
  }
  return out;
}

}  // namespace zinq::network::testing
