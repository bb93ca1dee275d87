// Opening a branch registry: from the branch files that earlier runs left in a workspace's
// branches directory, or in memory. Nothing is written while opening; a "main" created here is
// queued and reaches the directory at the owner's next flush.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include <asio/awaitable.hpp>

#include <zinq/branch/branch_manager.hpp>

namespace zinq::branch {

// With a directory: creates it if missing ("failed to create branches directory: {}", Storage
// Write), lists it ("failed to read branches directory {}: {}", Storage Read) and reads every
// regular file whose name ends in ".cbor", one at a time in listing order. A file that cannot
// be read is skipped with the warning "skipping unreadable branch file {}: {}" (target
// zinq_fs::branches_dir); one that does not decode with "skipping unparseable branch file"
// (target zinq_branch::persist, fields path and error). A decoded entry whose id is no branch
// id or whose name is no branch name fails the whole opening ("invalid branch ID in file: {}",
// "invalid branch name in file: {}", Storage Read). Later files win on a repeated name or id.
// When no entry was read and `starting_head` is given, "main" is created at it.
[[nodiscard]] asio::awaitable<BranchResult<BranchManager>> branch_manager_open(
    core::WorkspaceId workspace, std::optional<std::filesystem::path> branches_dir,
    blockstore::BlockStore storage, std::optional<Cid> starting_head);

// An empty registry without directory ("main" at `starting_head` when given). Cannot fail.
[[nodiscard]] BranchManager branch_manager_open_in_memory(core::WorkspaceId workspace,
                                                          blockstore::BlockStore storage,
                                                          std::optional<Cid> starting_head);

}  // namespace zinq::branch
