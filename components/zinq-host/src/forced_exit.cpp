#include <zinq/host/forced_exit.hpp>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include <csignal>
#include <memory>

#include <zinq/telemetry/log.hpp>

namespace zinq::host {
namespace {

// A plain function, not a capturing lambda: its parameter lives in the coroutine frame.
asio::awaitable<void> watch(std::shared_ptr<asio::signal_set> signals) {
  std::error_code wait_error;
  co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, wait_error));
  if (wait_error) co_return;  // cancelled: the runtime is going away
  ZINQ_WARN("zinq_host::serve", "hard shutdown — forcing exit");
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace

void spawn_forced_exit_watcher(asio::any_io_executor executor) {
  auto signals = std::make_shared<asio::signal_set>(executor);
  std::error_code ec;
  signals->add(SIGINT, ec);
  if (ec) {
    ZINQ_ERROR("zinq_host::serve", "failed to install Ctrl-C handler",
               field("error", ec.message()));
    return;
  }
  asio::co_spawn(executor, watch(std::move(signals)), asio::detached);
}

}  // namespace zinq::host
