// Prints "ready" once SIGINT is watched, takes the first SIGINT as the stop cause, starts the
// forced-exit watcher and prints "watching", then plays a graceful shutdown that lasts until
// standard input closes and ends with status 0.
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <zinq/host/forced_exit.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/telemetry/setup.hpp>

int main() {
  (void)zinq::telemetry::init_host_telemetry(zinq::telemetry::DEFAULT_WARN_FILTER);
  zinq::runtime::Runtime rt(2);
  auto stop_cause = [&]() -> asio::awaitable<void> {
    asio::signal_set interrupt(rt.executor(), SIGINT);
    std::printf("ready\n");
    std::fflush(stdout);
    co_await interrupt.async_wait(asio::use_awaitable);
  };
  (void)rt.block_on(stop_cause());
  zinq::host::spawn_forced_exit_watcher(rt.executor());
  std::printf("watching\n");
  std::fflush(stdout);
  // A read interrupted by the signal (EINTR) is not the end of the input.
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  std::printf("graceful shutdown complete\n");
  return 0;
}
