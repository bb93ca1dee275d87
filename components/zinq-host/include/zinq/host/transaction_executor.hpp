// HostTransactionExecutor: the node's side of the transaction service. A transaction is a write
// branch "txn/..." forked from its target ("main" unless Begin names one) and a working state in
// memory, kept in the workspace handle's transaction table under a random id of 32 hexadecimal
// digits; statements run on that state and commit nothing; Commit commits it and merges the
// branch into the target through the workspace's merger, waiting for the merge; Rollback drops
// it.
//
// Who may do what: Begin needs an Active membership of at least Writer ("UNAUTHORIZED"); a
// transaction belongs to the caller that began it, and anyone else's Statement, Commit or
// Rollback is answered "NOT_FOUND" "no active transaction", as for an id that is not open. A
// caller holds at most `max_open_per_caller` open transactions per workspace ("BEGIN_FAILED"
// "too many open transactions"). A transaction left idle for longer than `idle_timeout` is
// dropped with its branch when the workspace's table is next used.
//
// The write branch of a transaction that ends without landing (rolled back, expired, or whose
// commit or merge failed: "COMMIT_FAILED" with the failure's text) is removed and the branch
// files written before the answer.
//
// The table's mutex is held only to find, insert or remove a record; each record has its own
// lock, so one transaction's statements run one at a time and those of different transactions
// side by side. The executor keeps no state of its own and is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <zinq/host/node_state.hpp>
#include <zinq/network/service_executors.hpp>

namespace zinq::host {

inline constexpr std::string_view TRANSACTION_EXECUTOR_TARGET = "zinq_host::executor::transaction";

struct TransactionSettings {
  std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(10);
  std::size_t max_open_per_caller = 16;
  // The clock idleness is measured on; tests move their own.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

class HostTransactionExecutor final : public network::TransactionExecutor,
                                      public std::enable_shared_from_this<HostTransactionExecutor> {
 public:
  explicit HostTransactionExecutor(SharedNodeState state, TransactionSettings settings = {});

  [[nodiscard]] asio::awaitable<protocol::TransactionResponse> execute_transaction_request(
      protocol::TransactionRequest request, std::optional<std::string> caller_did) override;

 private:
  SharedNodeState state_;
  TransactionSettings settings_;
};

}  // namespace zinq::host
