// The asynchronous file operations: each runs its blocking body (file_ops.hpp,
// identity_manifest.hpp) as one job on the runtime's pool for blocking work, so no runtime
// thread ever waits on the file system. The awaiting coroutine resumes on its own executor.
//
// Arguments are copied into the coroutine, except `contents`, which the caller keeps alive
// until the operation completes (awaiting it at once does). Cancelling the wait does not stop a
// job that already started. When the job itself fails (it threw, or the pool shut down) the
// operation fails with its usual error variant, the argument path and the detail
// "background task failed".
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zinq/fs/file_ops.hpp"
#include "zinq/fs/fs_error.hpp"
#include "zinq/fs/identity_manifest.hpp"

namespace zinq::fs {

template <class T>
using FsResult = std::expected<T, FsError>;

[[nodiscard]] asio::awaitable<FsResult<void>> fs_create_dir_all(std::filesystem::path dir);
[[nodiscard]] asio::awaitable<FsResult<void>> fs_create_dir_all_synced(std::filesystem::path dir);
[[nodiscard]] asio::awaitable<FsResult<std::vector<FsDirEntry>>> fs_list_dir(
    std::filesystem::path dir);
[[nodiscard]] asio::awaitable<std::uint64_t> fs_dir_size(std::filesystem::path dir);
[[nodiscard]] asio::awaitable<FsResult<std::vector<std::uint8_t>>> fs_read(
    std::filesystem::path file);
[[nodiscard]] asio::awaitable<FsResult<std::optional<std::string>>> fs_read_to_string(
    std::filesystem::path file);
[[nodiscard]] asio::awaitable<FsResult<std::string>> fs_read_to_string_required(
    std::filesystem::path file);
[[nodiscard]] asio::awaitable<FsResult<void>> fs_write(std::filesystem::path file,
                                                       std::span<const std::uint8_t> contents);
[[nodiscard]] asio::awaitable<FsResult<void>> fs_write_atomic(
    std::filesystem::path file, std::span<const std::uint8_t> contents,
    FileSecrecy secrecy = FileSecrecy::Public);
[[nodiscard]] asio::awaitable<FsResult<void>> fs_write_atomic_create_parent(
    std::filesystem::path file, std::span<const std::uint8_t> contents,
    FileSecrecy secrecy = FileSecrecy::Public);
[[nodiscard]] asio::awaitable<FsResult<void>> fs_remove_file(std::filesystem::path file);
[[nodiscard]] asio::awaitable<FsResult<void>> fs_sync_dir(std::filesystem::path dir);
[[nodiscard]] asio::awaitable<FsResult<void>> fs_remove_dir_all(std::filesystem::path dir);
[[nodiscard]] asio::awaitable<bool> fs_exists(std::filesystem::path path);

[[nodiscard]] asio::awaitable<FsResult<void>> ensure_config_dir(std::filesystem::path dir);
[[nodiscard]] asio::awaitable<FsResult<std::optional<IdentityManifest>>> read_identity_manifest(
    std::filesystem::path dir);
// `manifest` is copied into the job.
[[nodiscard]] asio::awaitable<FsResult<void>> write_identity_manifest(std::filesystem::path dir,
                                                                      IdentityManifest manifest);

}  // namespace zinq::fs
