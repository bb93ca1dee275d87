/*
 * Awaitable forms of the blocking file, directory and manifest operations. A function here wraps
 * the blocking function of the same name in a lambda and awaits it through on_pool, or through
 * on_pool_or where the result has no room for an error. The lambdas capture by reference, which
 * works because the path parameters are taken by value and live in the coroutine frame until the
 * awaited job is done. Byte spans are only views, so the memory behind them must outlive the whole
 * await.
 */
#include "zinq/fs/async_file_ops.hpp"

#include <utility>
#include <zinq/runtime/blocking.hpp>

namespace zinq::fs {
namespace {

// Runs `job` on the blocking pool; a failed job becomes an error of `kind` about `path`.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(F job, FsError::Kind kind,
                                                  const std::filesystem::path& path) {
  // The result has two layers: the outer one says whether the job ran to its end, the inner one is
  // what the blocking function returned.
  auto result = co_await runtime::spawn_blocking(std::move(job));
  if (!result) {
    // Only a failure of the job itself is built here, so `kind` and `path` serve just this case.
    co_return std::unexpected(FsError{kind, display_path(path), result.error().to_string()});
  }
  // Removes the outer layer only, so an FsError from the blocking function reaches the caller with
  // its own kind, path and detail.
  co_return std::move(*result);
}

// For the operations that cannot fail: the job's failure gives `fallback`.
template <class F, class T>
asio::awaitable<T> on_pool_or(F job, T fallback) {
  auto result = co_await runtime::spawn_blocking(std::move(job));
  // The caller cannot tell the fallback from a real result of the same value.
  co_return result ? *result : fallback;
}

}  // namespace

asio::awaitable<FsResult<void>> fs_create_dir_all(std::filesystem::path dir) {
  co_return co_await on_pool([&] { return blocking::fs_create_dir_all(dir); }, FsError::Kind::Dir,
                             dir);
}

asio::awaitable<FsResult<void>> fs_create_dir_all_synced(std::filesystem::path dir) {
  co_return co_await on_pool([&] { return blocking::fs_create_dir_all_synced(dir); },
                             FsError::Kind::Dir, dir);
}

asio::awaitable<FsResult<std::vector<FsDirEntry>>> fs_list_dir(std::filesystem::path dir) {
  co_return co_await on_pool([&] { return blocking::fs_list_dir(dir); }, FsError::Kind::Dir, dir);
}

asio::awaitable<std::uint64_t> fs_dir_size(std::filesystem::path dir) {
  // The zero is typed so that T becomes std::uint64_t, the type this coroutine returns. A size of
  // 0 can therefore also mean that the job failed.
  co_return co_await on_pool_or([&] { return blocking::fs_dir_size(dir); }, std::uint64_t{0});
}

asio::awaitable<FsResult<std::vector<std::uint8_t>>> fs_read(std::filesystem::path file) {
  co_return co_await on_pool([&] { return blocking::fs_read(file); }, FsError::Kind::Read, file);
}

asio::awaitable<FsResult<std::optional<std::string>>> fs_read_to_string(
    std::filesystem::path file) {
  co_return co_await on_pool([&] { return blocking::fs_read_to_string(file); }, FsError::Kind::Read,
                             file);
}

asio::awaitable<FsResult<std::string>> fs_read_to_string_required(std::filesystem::path file) {
  co_return co_await on_pool([&] { return blocking::fs_read_to_string_required(file); },
                             FsError::Kind::Read, file);
}

asio::awaitable<FsResult<void>> fs_write(std::filesystem::path file,
                                         std::span<const std::uint8_t> contents) {
  // The job reads `contents` on a pool thread, so the caller must neither free nor change those
  // bytes until this await returns.
  co_return co_await on_pool([&] { return blocking::fs_write(file, contents); },
                             FsError::Kind::Write, file);
}

asio::awaitable<FsResult<void>> fs_write_atomic(std::filesystem::path file,
                                                std::span<const std::uint8_t> contents,
                                                FileSecrecy secrecy) {
  co_return co_await on_pool([&] { return blocking::fs_write_atomic(file, contents, secrecy); },
                             FsError::Kind::Write, file);
}

asio::awaitable<FsResult<void>> fs_write_atomic_create_parent(
    std::filesystem::path file, std::span<const std::uint8_t> contents, FileSecrecy secrecy) {
  co_return co_await on_pool(
      [&] { return blocking::fs_write_atomic_create_parent(file, contents, secrecy); },
      FsError::Kind::Write, file);
}

asio::awaitable<FsResult<void>> fs_remove_file(std::filesystem::path file) {
  co_return co_await on_pool([&] { return blocking::fs_remove_file(file); }, FsError::Kind::Write,
                             file);
}

asio::awaitable<FsResult<void>> fs_sync_dir(std::filesystem::path dir) {
  co_return co_await on_pool([&] { return blocking::fs_sync_dir(dir); }, FsError::Kind::Dir, dir);
}

asio::awaitable<FsResult<void>> fs_remove_dir_all(std::filesystem::path dir) {
  co_return co_await on_pool([&] { return blocking::fs_remove_dir_all(dir); }, FsError::Kind::Dir,
                             dir);
}

asio::awaitable<bool> fs_exists(std::filesystem::path path) {
  // A failed job is reported as false, the same answer as for an absent path.
  co_return co_await on_pool_or([&] { return blocking::fs_exists(path); }, false);
}

asio::awaitable<FsResult<void>> ensure_config_dir(std::filesystem::path dir) {
  co_return co_await on_pool([&] { return blocking::ensure_config_dir(dir); }, FsError::Kind::Dir,
                             dir);
}

asio::awaitable<FsResult<std::optional<IdentityManifest>>> read_identity_manifest(
    std::filesystem::path dir) {
  // A job failure names the manifest file instead of `dir`. The temporary path bound to the
  // reference parameter of on_pool lives until the end of this full expression, thus past the
  // co_await.
  co_return co_await on_pool([&] { return blocking::read_identity_manifest(dir); },
                             FsError::Kind::Read, identity_manifest_path(dir));
}

asio::awaitable<FsResult<void>> write_identity_manifest(std::filesystem::path dir,
                                                        IdentityManifest manifest) {
  // The job reads the manifest held in this coroutine's frame, so later changes to the caller's
  // object cannot reach it.
  co_return co_await on_pool([&] { return blocking::write_identity_manifest(dir, manifest); },
                             FsError::Kind::Write, identity_manifest_path(dir));
}

}  // namespace zinq::fs
