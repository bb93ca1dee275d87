// The forced exit of a shutting-down node: once the serve loop has logged its stop cause it
// starts this watcher, and the next console interrupt ends the process at once with status 1
// (warning "hard shutdown — forcing exit", target zinq_host::serve), skipping the rest of the
// graceful shutdown. Interrupts delivered before the call are not seen.
#pragma once

#include <asio/any_io_executor.hpp>

namespace zinq::host {

// Registers for SIGINT before it returns, then waits in a detached task. A registration that
// fails is logged as "failed to install Ctrl-C handler" and the shutdown goes on without it.
void spawn_forced_exit_watcher(asio::any_io_executor executor);

}  // namespace zinq::host
