// Writing a registry's queued branch changes, without the files a removal in the same batch
// deletes again.
#pragma once

#include <algorithm>
#include <utility>

#include <zinq/branch/pending_batch.hpp>
#include <zinq/branch/persist.hpp>

namespace zinq::workspaces {

// The batch without the snapshots of branches it also removes: such a file, replaced and then
// deleted by one flush, ends as it ends without being written (gone), and a crash in between
// leaves at most the branch's older file, as a crash before the flush does.
[[nodiscard]] inline branch::PendingBatch without_superseded(branch::PendingBatch batch) {
  if (batch.removals.empty()) return batch;
  std::erase_if(batch.entries, [&](const branch::BranchEntry& entry) {
    return std::any_of(batch.removals.begin(), batch.removals.end(),
                       [&](const branch::BranchEntry& removed) { return removed.id == entry.id; });
  });
  return batch;
}

[[nodiscard]] inline asio::awaitable<void> flush_branch_changes(branch::PendingBatch batch) {
  branch::PendingBatch kept = without_superseded(std::move(batch));
  co_await branch::branch_flush_pending(std::move(kept));
}

}  // namespace zinq::workspaces
