#include "zinq/merge_pool/hydrator.hpp"

#include <zinq/storage/load_state.hpp>
#include <zinq/telemetry/log.hpp>

#include "log_target.hpp"

namespace zinq::merge_pool {

asio::awaitable<std::expected<storage::StorageContext, core::SystemError>>
Hydrator::hydrate_state_for_write(blockstore::Cid commit) const {
  const auto span = ZINQ_SPAN(telemetry::LogLevel::Info, kLogTarget, "hydrate_state_for_write",
                              field("commit", blockstore::cid_hex(commit)));
  const auto entered = span.enter();
  co_return co_await storage::load_state_root(store_, commit, true);
}

}  // namespace zinq::merge_pool
