// The power-cut simulation the storage tests rely on: what it keeps and what it forgets must
// match what a careful reading of fsync gives, case by case, or those tests prove nothing.

#include "zinq/fs/fault_injecting_file_layer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "temp_dir.hpp"
#include "zinq/fs/atomic_file.hpp"
#include "zinq/fs/file_ops.hpp"

namespace zinq::fs {
namespace {

using testing::TempDir;

// Tells a missing file (nullopt) from an empty one (""), a difference the power-cut tests depend
// on: a synced name with unsynced data must come back as an empty file.
std::optional<std::string> contents(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes through the standard library and not through `sys::`, so the layer gets no sync call for
// this file.
void plain_write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Opens through the layer, writes `text` at `offset`, optionally syncs, closes.
void write_at(const std::filesystem::path& path, std::uint64_t offset, const std::string& text,
              bool sync) {
  // A failed ASSERT returns from this helper alone; the calling test goes on.
  int fd = sys::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  iovec iov{const_cast<char*>(text.data()), text.size()};
  ASSERT_EQ(sys::pwritev(fd, &iov, 1, static_cast<off_t>(offset)), static_cast<ssize_t>(text.size()));
  if (sync) ASSERT_EQ(sys::fdatasync(fd), 0);
  ::close(fd);
}

void sync_dir(const std::filesystem::path& dir) {
  // Opened with the plain call; the sync goes through `sys::`, where the layer sees it and takes
  // the directory's names as durable.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sys::fsync(fd), 0);
  ::close(fd);
}

TEST(FaultInjectingFileLayer, APowerCutKeepsExactlyWhatWasSynced) {
  TempDir dir;
  const auto& d = dir.path();
  plain_write(d / "old", "before the layer");
  plain_write(d / "renamed_over", "durable");
  plain_write(d / "removed", "durable too");
  plain_write(d / "overwritten", "0123456789");
  plain_write(d / "truncated", "0123456789");
  std::filesystem::create_directory(d / "sub");
  std::filesystem::create_directory(d / "other");  // the atomic write syncs this one only

  // Files present when the layer is made count as durable, so the set-up above has to come first.
  FaultInjectingFileLayer layer(d);
  {
    ScopedFileLayer scope(layer);
    write_at(d / "synced", 0, "data and name synced", true);
    write_at(d / "unsynced_data", 0, "name synced only", false);
    // The position matters: this makes the names created so far in `d` durable, but not
    // `unsynced_name`, which is created after it.
    sync_dir(d);
    write_at(d / "unsynced_name", 0, "data synced only", true);
    write_at(d / "sub" / "in_unsynced_dir", 0, "x", true);
    std::filesystem::create_directory(d / "new_dir");  // made, never synced
    // 16 is the length of "before the layer", so this appends. The name was durable already, so
    // syncing the data is enough to keep the addition.
    write_at(d / "old", 16, " and after", true);       // appended and synced
    write_at(d / "overwritten", 2, "ab", false);        // overwritten, never synced
    {
      int fd = sys::open((d / "truncated").c_str(), O_RDWR | O_CLOEXEC);
      // The cut to three bytes is never synced, so all ten must be back after the power cut.
      ASSERT_EQ(sys::ftruncate(fd, 3), 0);
      ::close(fd);
    }
    // Neither the new name nor the rename is synced, so the cut must bring back the old target and
    // leave no `tmp`.
    plain_write(d / "tmp", "replacement");
    ASSERT_EQ(sys::rename((d / "tmp").c_str(), (d / "renamed_over").c_str()), 0);
    ASSERT_EQ(sys::unlink((d / "removed").c_str()), 0);
    // Placed in its own directory because the directory sync inside it would otherwise make the
    // unsynced names in `d` durable.
    ASSERT_TRUE(blocking::fs_write_atomic(d / "other" / "atomic", as_bytes("written atomically")));
  }
  ASSERT_EQ(contents(d / "renamed_over"), "replacement") << "the live tree is untouched";
  ASSERT_TRUE(layer.power_cut());

  const std::pair<const char*, std::optional<std::string>> expected[] = {
      {"synced", "data and name synced"},
      {"unsynced_data", ""},
      {"unsynced_name", std::nullopt},
      {"sub/in_unsynced_dir", std::nullopt},
      {"new_dir", std::nullopt},
      {"old", "before the layer and after"},
      {"overwritten", "0123456789"},
      {"truncated", "0123456789"},
      {"renamed_over", "durable"},
      {"tmp", std::nullopt},
      {"removed", "durable too"},
      {"other/atomic", "written atomically"},
  };
  for (const auto& [name, want] : expected) {
    if (std::string_view(name) == "new_dir") {
      EXPECT_FALSE(std::filesystem::exists(d / name)) << name;
      continue;
    }
    EXPECT_EQ(contents(d / name), want) << name;
  }
  // `sub` existed before the layer, so it stays although the file made in it is lost.
  EXPECT_EQ(std::filesystem::status(d / "sub").type(), std::filesystem::file_type::directory);
}

TEST(FaultInjectingFileLayer, AfterThePowerGoesNothingChanges) {
  TempDir dir;
  FaultInjectingFileLayer layer(dir.path());
  ScopedFileLayer scope(layer);
  write_at(dir / "a", 0, "one", true);  // create, write, sync: three calls
  EXPECT_EQ(layer.calls(), 3u);
  // One more counted call goes through and the next fails. The open below doesn't use up that
  // call, as it creates nothing.
  layer.fail_after(1);
  int fd = sys::open((dir / "a").c_str(), O_RDWR | O_CLOEXEC);
  iovec iov{const_cast<char*>("two"), 3};
  EXPECT_EQ(sys::pwritev(fd, &iov, 1, 0), 3);
  EXPECT_FALSE(layer.failed());
  EXPECT_EQ(sys::fdatasync(fd), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(layer.failed());
  EXPECT_EQ(sys::pwritev(fd, &iov, 1, 3), -1);
  EXPECT_EQ(sys::unlink((dir / "a").c_str()), -1);
  ::close(fd);
  // The write that was let through replaced "one" in the live file; the refused write at offset 3
  // added nothing.
  EXPECT_EQ(contents(dir / "a"), "two");
  ASSERT_TRUE(layer.power_cut());
  EXPECT_FALSE(std::filesystem::exists(dir / "a")) << "its name was never synced";
  // The cut also resets the failure, so the same layer accepts writes again.
  EXPECT_FALSE(layer.failed());
  write_at(dir / "b", 0, "after", true);
  EXPECT_EQ(contents(dir / "b"), "after");
}

TEST(FaultInjectingFileLayer, AnAtomicWriteThatMakesItsDirectoriesKeepsThemAtAPowerCut) {
  TempDir dir;
  const auto& d = dir.path();
  std::filesystem::create_directory(d / "config");
  FaultInjectingFileLayer layer(d);
  {
    ScopedFileLayer scope(layer);
    // Two new levels under an existing one, and a file directly in an existing directory.
    const auto unit = d / "config" / "systemd" / "user" / "a.service";
    // The test syncs nothing itself, so `unit` survives only if the write makes every new
    // directory's name durable too, from `systemd` down.
    ASSERT_TRUE(blocking::fs_write_atomic_create_parent(unit, as_bytes("unit")));
    ASSERT_TRUE(blocking::fs_write_atomic_create_parent(d / "config" / "b.toml", as_bytes("b")));
  }
  ASSERT_TRUE(layer.power_cut());
  EXPECT_EQ(contents(d / "config" / "systemd" / "user" / "a.service"), "unit");
  EXPECT_EQ(contents(d / "config" / "b.toml"), "b");
}

// One syncfs through any file under the root makes everything under it durable: the unsynced
// bytes and names of several files in several directories, a rename, a removal. What changes
// after it is lost again at the cut. Once the power has gone, a syncfs fails with EIO and
// makes nothing durable.
TEST(FaultInjectingFileLayer, OneSyncfsMakesEverythingUnderTheRootDurable) {
  TempDir dir;
  const auto& d = dir.path();
  plain_write(d / "overwritten", "0123456789");
  plain_write(d / "removed", "durable");
  FaultInjectingFileLayer layer(d);
  {
    ScopedFileLayer scope(layer);
    std::filesystem::create_directories(d / "a" / "b");
    std::filesystem::create_directory(d / "c");
    write_at(d / "one", 0, "first", false);
    write_at(d / "a" / "two", 0, "second", false);
    write_at(d / "a" / "b" / "three", 0, "third", false);
    write_at(d / "overwritten", 2, "ab", false);
    ASSERT_EQ(sys::unlink((d / "removed").c_str()), 0);
    plain_write(d / "c" / "tmp", "renamed");
    ASSERT_EQ(sys::rename((d / "c" / "tmp").c_str(), (d / "c" / "four").c_str()), 0);
    // A read-only descriptor on one nested file is enough to reach the files in the other
    // directories.
    int fd = sys::open((d / "a" / "two").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sys::syncfs(fd), 0);
    ::close(fd);
    // Offset 5 is the end of "first", so the cut must take the file back to those five bytes.
    write_at(d / "one", 5, " and later", false);
    // The data sync doesn't help here, as the name is newer than the syncfs.
    write_at(d / "late", 0, "data synced only", true);
    std::filesystem::create_directory(d / "late_dir");
  }
  ASSERT_TRUE(layer.power_cut());
  const std::pair<const char*, std::optional<std::string>> expected[] = {
      {"one", "first"},
      {"a/two", "second"},
      {"a/b/three", "third"},
      {"overwritten", "01ab456789"},
      {"removed", std::nullopt},
      {"c/four", "renamed"},
      {"c/tmp", std::nullopt},
      {"late", std::nullopt},
  };
  for (const auto& [name, want] : expected) EXPECT_EQ(contents(d / name), want) << name;
  EXPECT_FALSE(std::filesystem::exists(d / "late_dir"));

  ScopedFileLayer scope(layer);
  write_at(d / "after", 0, "lost", false);
  // With no calls left, the next counted one fails; the read-only open still works.
  layer.fail_after(0);
  int fd = sys::open((d / "after").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Cleared so that EIO below must come from syncfs and not from an earlier call.
  errno = 0;
  EXPECT_EQ(sys::syncfs(fd), -1);
  EXPECT_EQ(errno, EIO);
  ::close(fd);
  EXPECT_TRUE(layer.failed());
  ASSERT_TRUE(layer.power_cut());
  EXPECT_FALSE(std::filesystem::exists(d / "after"));
}

}  // namespace
}  // namespace zinq::fs
