// Prints "ready" once SIGINT is watched, takes the first SIGINT as the stop cause, starts the
// forced-exit watcher and prints "watching", then plays a graceful shutdown that lasts until
// standard input closes and ends with status 0.
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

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
  for (std::string line; std::getline(std::cin, line);) {
  }
  std::printf("graceful shutdown complete\n");
  return 0;
}
