// Blocking file and directory operations with errors as values. These are the bodies that the
// asynchronous operations run on the runtime's pool for blocking work; code that is not on a
// runtime thread (command-line tools, tests, start-up) may call them directly.
//
// Every function is thread-safe in the sense that it keeps no shared state; two callers that
// touch the same path at once see whatever the file system makes of it. Paths are taken by
// reference and not retained.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/fs/fs_error.hpp"

namespace zinq::fs {

// One entry of a directory listing.
struct FsDirEntry {
  std::string name;            // the entry's file name, invalid UTF-8 replaced by U+FFFD
  std::filesystem::path path;  // the listed directory joined with the entry's name
  bool is_dir = false;         // a real directory; a symbolic link to one is not

  friend bool operator==(const FsDirEntry&, const FsDirEntry&) = default;
};

// Whether a state file may hold a secret (identity, env, wallet, credential or key files).
// Secret files are written with mode 0600 and the directories created for them with 0700;
// other files keep the mode of the file they replace.
enum class FileSecrecy { Public, Secret };

// The path as shown in messages: its bytes, with invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

namespace blocking {

// Creates the directory and every missing parent; an existing directory is success. Levels it
// creates get `mode` (subject to the umask). Fails with `Dir` naming `dir`.
[[nodiscard]] std::expected<void, FsError> fs_create_dir_all(const std::filesystem::path& dir,
                                                             unsigned mode = 0777);

// As fs_create_dir_all, and every level it creates is made durable: the directory holding it is
// synced (as fs_sync_dir) once the levels exist. Fails with `Dir`, naming `dir` when a level
// cannot be made, or the directory whose sync failed.
[[nodiscard]] std::expected<void, FsError> fs_create_dir_all_synced(
    const std::filesystem::path& dir, unsigned mode = 0777);

// The entries of `dir` in the order the system yields them, "." and ".." left out. A missing
// directory gives an empty list; any other failure is `Dir` naming `dir`.
[[nodiscard]] std::expected<std::vector<FsDirEntry>, FsError> fs_list_dir(
    const std::filesystem::path& dir);

// Total size in bytes of the regular files below `dir`, symbolic links neither followed nor
// counted. Never fails: 0 when the directory is missing or any part of the walk fails.
[[nodiscard]] std::uint64_t fs_dir_size(const std::filesystem::path& dir);

// The whole content of a file. A missing file is a `Read` error.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, FsError> fs_read(
    const std::filesystem::path& file);

// The whole content as UTF-8 text; absent when the file is missing. Content that is not valid
// UTF-8 is a `Read` error.
[[nodiscard]] std::expected<std::optional<std::string>, FsError> fs_read_to_string(
    const std::filesystem::path& file);

// As fs_read_to_string, but a missing file is a `Read` error.
[[nodiscard]] std::expected<std::string, FsError> fs_read_to_string_required(
    const std::filesystem::path& file);

// Creates or truncates the file and writes the contents; not atomic. Fails with `Write`.
[[nodiscard]] std::expected<void, FsError> fs_write(const std::filesystem::path& file,
                                                    std::span<const std::uint8_t> contents);

// Replaces `file` atomically: the contents go to a fresh temporary file beside it (a unique
// name starting with the file's name and ".tmp", created exclusively and never through a
// symbolic link), are forced to disk, renamed over the target, and the directory is synced.
// After a crash the target holds either the old or the new contents. A failure before the
// rename is `Write` naming the temporary path; a failed rename is `Write` naming the target with
// the detail "atomic rename failed: {}". The temporary file is removed on every failure.
[[nodiscard]] std::expected<void, FsError> fs_write_atomic(
    const std::filesystem::path& file, std::span<const std::uint8_t> contents,
    FileSecrecy secrecy = FileSecrecy::Public);

// fs_create_dir_all_synced on the parent (0700 for secret files), then fs_write_atomic.
[[nodiscard]] std::expected<void, FsError> fs_write_atomic_create_parent(
    const std::filesystem::path& file, std::span<const std::uint8_t> contents,
    FileSecrecy secrecy = FileSecrecy::Public);

// Forces the entries of `dir` (files created, renamed or removed in it) to the disk. File
// systems that cannot sync a directory (EINVAL) count as done. Fails with `Dir`.
[[nodiscard]] std::expected<void, FsError> fs_sync_dir(const std::filesystem::path& dir);

// Removes a file; a missing file is success. Fails with `Write`.
[[nodiscard]] std::expected<void, FsError> fs_remove_file(const std::filesystem::path& file);

// Removes a directory with everything inside it, without following symbolic links; a missing
// directory is success. Fails with `Dir`.
[[nodiscard]] std::expected<void, FsError> fs_remove_dir_all(const std::filesystem::path& dir);

// True exactly when the path's metadata can be read (following links).
[[nodiscard]] bool fs_exists(const std::filesystem::path& path);

}  // namespace blocking

// Convenience for text contents.
[[nodiscard]] inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace zinq::fs
