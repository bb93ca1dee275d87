/*
 * Builds a BranchManager, either from the .cbor files of a directory or with no directory behind
 * it. Loading goes in passes: list the directory, read the files, decode them, then check each ID
 * and name and insert the entry. A file that cannot be read or decoded is logged and passed over,
 * whereas a decoded entry with a bad ID or name ends the whole open with an error. Both openings
 * finish with the same step for an empty registry.
 */
#include <zinq/branch/open.hpp>

#include <zinq/branch/branch_file.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/fs/async_file_ops.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::branch {
namespace {

bool ends_with_cbor(std::string_view name) { return name.ends_with(".cbor"); }

// Step shared by both openings: an empty registry gets "main" at the starting head.
void create_main_if_empty(BranchManager& registry, const std::optional<Cid>& starting_head) {
  // With no starting head there is nothing for the branch to point at, so the registry stays
  // empty.
  if (registry.entry_count() == 0 && starting_head) {
    registry.branch_create(core::default_branch_name(), std::nullopt, *starting_head);
  }
}

}  // namespace

asio::awaitable<BranchResult<BranchManager>> branch_manager_open(
    core::WorkspaceId workspace, std::optional<std::filesystem::path> branches_dir,
    blockstore::BlockStore storage, std::optional<Cid> starting_head) {
  BranchManager registry(std::move(workspace), branches_dir, std::move(storage));
  // Without a directory the disk is not touched and the result matches that of the in-memory
  // opening.
  if (branches_dir) {
    const std::filesystem::path& dir = *branches_dir;
    // A branch file is no safer than the directories that name it: every level this open
    // makes is synced into the one holding it.
    if (auto made = co_await fs::fs_create_dir_all_synced(dir); !made) {
      co_return std::unexpected(core::StorageError::Write{
          "failed to create branches directory: " + made.error().to_string()});
    }
    auto listing = co_await fs::fs_list_dir(dir);
    if (!listing) {
      co_return std::unexpected(core::StorageError::Read{"failed to read branches directory " +
                                                         fs::display_path(dir) + ": " +
                                                         listing.error().to_string()});
    }
    struct Kept {
      std::string stem;
      std::vector<std::uint8_t> content;
    };
    std::vector<Kept> kept;
    for (const fs::FsDirEntry& item : *listing) {
      // Subdirectories are not searched, and files with other endings are ignored without a
      // warning.
      if (item.is_dir || !ends_with_cbor(item.name)) continue;
      auto content = co_await fs::fs_read(item.path);
      if (!content) {
        const std::string message = "skipping unreadable branch file " +
                                    fs::display_path(item.path) + ": " +
                                    content.error().to_string();
        ZINQ_WARN("zinq_fs::branches_dir", message);
        continue;
      }
      // The 5 is the length of ".cbor", which the filter above guarantees: "main.cbor" gives
      // "main". The stem serves to rebuild the path for messages; the branch's name comes from the
      // file's content.
      kept.push_back({item.name.substr(0, item.name.size() - 5), std::move(*content)});
    }
    std::vector<BranchEntry> decoded;
    for (const Kept& file : kept) {
      const std::string path = fs::display_path(dir / (file.stem + ".cbor"));
      auto entry = deserialize_branch_entry(file.content, path);
      if (!entry) {
        const std::string error = entry.error().to_string();
        ZINQ_WARN("zinq_branch::persist", "skipping unparseable branch file", field("path", path),
                  field("error", error));
        continue;
      }
      decoded.push_back(std::move(*entry));
    }
    for (BranchEntry& entry : decoded) {
      auto id = core::parse_branch_id(entry.id);
      if (!id) {
        // The registry is a local, so entries inserted before the bad one go with it and the
        // caller never gets a half-filled one.
        co_return std::unexpected(
            core::StorageError::Read{"invalid branch ID in file: " + id.error().to_string()});
      }
      auto name = core::branch_name_from_text(entry.name);
      if (!name) {
        co_return std::unexpected(
            core::StorageError::Read{"invalid branch name in file: " + name.error().to_string()});
      }
      // The ID and name were parsed from the entry's own fields, so the entry may be moved only
      // now that both are done.
      registry.insert_loaded(std::move(*id), *name, std::move(entry));
    }
  }
  create_main_if_empty(registry, starting_head);
  co_return std::move(registry);
}

// Does no I/O, so it needs neither a coroutine nor an error result.
BranchManager branch_manager_open_in_memory(core::WorkspaceId workspace,
                                            blockstore::BlockStore storage,
                                            std::optional<Cid> starting_head) {
  BranchManager registry(std::move(workspace), std::nullopt, std::move(storage));
  create_main_if_empty(registry, starting_head);
  return registry;
}

}  // namespace zinq::branch
