// The open transactions of one workspace handle. A transaction is a write branch of the
// workspace and a working state held in memory; nothing of it is persisted but its branch.
// The table lives in the handle and is dropped with it, so a workspace loaded again knows none
// of the transactions it had.
//
// The table's mutex is held only to find, insert or remove a record. Each record has a lock of
// its own, held by the one operation working on its state: statements of one transaction run
// one after another, those of different transactions side by side.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <zinq/blockstore/cid.hpp>
#include <zinq/core/name.hpp>
#include <zinq/runtime/mutex.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::workspaces {

struct TransactionRecord {
  TransactionRecord(std::string id, std::string owner, core::BranchName target_branch, core::BranchName write,
                    std::optional<blockstore::Cid> base, storage::StorageContext working_state)
      : transaction_id(std::move(id)),
        owner_did(std::move(owner)),
        target(std::move(target_branch)),
        write_branch(std::move(write)),
        base_head(base),
        state(std::move(working_state)) {}

  const std::string transaction_id;  // 32 lower-case hexadecimal digits
  const std::string owner_did;       // the caller that began it; nobody else may use it
  const core::BranchName target;     // the branch it merges into
  const core::BranchName write_branch;
  const std::optional<blockstore::Cid> base_head;  // the target's head at the fork, if any

  runtime::AsyncMutex lock;
  storage::StorageContext state;  // guarded by lock
  bool closed = false;            // guarded by lock: committed, rolled back or expired

  // When it was last used, on the clock of its executor (nanoseconds since that clock's
  // epoch), and whether an operation is working on it now: a busy record never expires.
  std::atomic<std::int64_t> last_used{0};
  std::atomic<int> busy{0};
};

struct TransactionTable {
  runtime::AsyncMutex mutex;
  std::unordered_map<std::string, std::shared_ptr<TransactionRecord>> records;  // guarded by mutex
};

}  // namespace zinq::workspaces
