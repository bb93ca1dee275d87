/*
 * Checks the awaitable file operations by running one coroutine that writes, reads, measures,
 * lists and removes files in a temporary directory, and checks separately how a file error
 * converts to the general system error.
 */
#include "zinq/fs/async_file_ops.hpp"

#include <gtest/gtest.h>

#include <zinq/core/system_error.hpp>
#include <zinq/runtime/runtime.hpp>

#include "temp_dir.hpp"

namespace zinq::fs {
namespace {

// The operations through the pool give what their blocking bodies give.
TEST(AsyncFileOpsTest, RoundTripOnThePool) {
  testing::TempDir tmp;
  runtime::Runtime rt(2);
  // ASSERT macros contain a plain return, which a coroutine can't have, so each failed step
  // returns its own text for the check after block_on. The path is passed by value and lives in
  // the coroutine frame.
  auto result = rt.block_on([](std::filesystem::path root) -> asio::awaitable<std::string> {
    const auto file = root / "a/b/state.json";
    const std::string text = "{\"x\":1}";
    if (!co_await fs_write_atomic_create_parent(file, as_bytes(text))) co_return "write failed";
    auto read = co_await fs_read_to_string(file);
    if (!read || !*read || **read != text) co_return "read back differs";
    // state.json is still the one file under the root, so the total is its 7 bytes.
    if (co_await fs_dir_size(root) != text.size()) co_return "size differs";
    auto listed = co_await fs_list_dir(root / "a");
    if (!listed || listed->size() != 1 || !(*listed)[0].is_dir) co_return "listing differs";
    auto missing = co_await fs_read(root / "missing");
    if (missing || missing.error().kind != FsError::Kind::Read) co_return "missing file read";

    IdentityManifest manifest;
    manifest.meta.version = 3;
    if (!co_await write_identity_manifest(root / "cfg", manifest)) co_return "manifest write";
    auto back = co_await read_identity_manifest(root / "cfg");
    if (!back || !*back || **back != manifest) co_return "manifest read";

    if (!co_await fs_remove_dir_all(root / "a")) co_return "remove failed";
    if (co_await fs_exists(root / "a")) co_return "still there";
    co_return "ok";
  }(tmp.path()));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "ok");
}

TEST(AsyncFileOpsTest, FsErrorIsASystemErrorOfTheFsCategory) {
  // Converts implicitly; get_if below recovers the original FsError with its fields.
  const core::SystemError error = FsError::write("/x", "disk full");
  EXPECT_EQ(error.category(), core::ErrorCategory::Fs);
  EXPECT_EQ(error.to_string(), "file write error: /x: disk full");
  ASSERT_NE(error.get_if<FsError>(), nullptr);
  EXPECT_EQ(error.get_if<FsError>()->detail, "disk full");
}

}  // namespace
}  // namespace zinq::fs
