// Shared by the page loader and the full scan.
#pragma once

#include <functional>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/quad_block.hpp>
#include <zinq/executor/execute.hpp>

namespace zinq::executor {

// The parsed block: the store's error unchanged, storage BlockNotFound (the Cid's 64 hex
// digits) when it is not stored, storage Page "block decode error: ..." when it does not parse.
[[nodiscard]] asio::awaitable<ExecResult<blockstore::ParsedBlock>> fetch_parsed_block(
    const blockstore::BlockStore& store, const blockstore::Cid& cid);

// Yields to the runtime once.
[[nodiscard]] asio::awaitable<void> yield_once();

// A long loop's step counter: every kCancellationStride steps it tests the token and fails
// with "query cancelled" when set, otherwise yields once.
class CancellationCheckpoint {
 public:
  explicit CancellationCheckpoint(const runtime::CancellationToken& token) : token_(token) {}
  // Counts one step; true when the caller should call `pause` now.
  [[nodiscard]] bool step() noexcept { return ++count_ % kCancellationStride == 0; }
  [[nodiscard]] asio::awaitable<ExecResult<void>> pause() const;

 private:
  const runtime::CancellationToken& token_;
  std::uint32_t count_ = 0;
};

[[nodiscard]] core::SystemError cancelled_error();

// Receives each solution of a full scan in scan order; answers whether the scan goes on, or an
// error that ends it.
using ScanSink = std::function<ExecResult<bool>(Solution&&)>;
// `scan_all_blocks`, handing each match to `sink` instead of a list.
[[nodiscard]] asio::awaitable<ExecResult<void>> scan_all_blocks_with(
    const algebra::TriplePattern& pattern, const Solution& solution,
    const ExecutionContext& context, const ScanSink& sink);

// What a full scan reads: every block that holds a current page, once each in page-table order,
// and the block of each subject's current page. A block may still hold quads of subjects whose
// page has moved to a newer block; those quads are not current.
struct CurrentPages {
  std::unordered_map<blockstore::TermId, blockstore::Cid, blockstore::TermIdHash> page_of;
  std::vector<blockstore::Cid> blocks;

  [[nodiscard]] bool is_current(const blockstore::TermId& subject,
                                const blockstore::Cid& block) const {
    const auto found = page_of.find(subject);
    return found != page_of.end() && found->second == block;
  }
};
// Counts a full scan in the context's statistics and reads the page table.
[[nodiscard]] asio::awaitable<ExecResult<CurrentPages>> current_pages(
    const ExecutionContext& context);

}  // namespace zinq::executor
