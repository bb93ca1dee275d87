/*
 * Exercises the blocking file helpers and AtomicFile on a real disk, and checks the kind, path and
 * text of the errors they return. The tests that touch files start from a fresh TempDir, arrange
 * it with put or std::filesystem, call a helper, and then look at the result through slurp,
 * names_in and mode_of, which do not go through the code under test. The atomic-write tests hold
 * to one rule: the target has either its old contents or its new ones, and the temporary lies
 * beside it under a name that starts with the target's name and ".tmp".
 */
#include "zinq/fs/file_ops.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include "temp_dir.hpp"
#include "zinq/fs/atomic_file.hpp"

namespace zinq::fs {
namespace {

using testing::TempDir;
namespace fsys = std::filesystem;

std::string slurp(const fsys::path& p) {
  // A missing file reads as an empty string, so a comparison with expected text fails instead of
  // throwing.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fsys::path& p, const std::string& text) {
  // The unnamed stream closes at the end of this statement, so the bytes are written out before
  // the next call looks at the file.
  std::ofstream(p, std::ios::binary) << text;
}

// Every name in `dir` other than the ones given.
std::vector<std::string> names_in(const fsys::path& dir) {
  std::vector<std::string> names;
  // Dot files and leftover temporaries are included, which lets a test compare the whole directory
  // with one expected list.
  for (const auto& e : fsys::directory_iterator(dir)) names.push_back(e.path().filename());
  // Directory iteration has no set order, so the names are sorted before tests compare or index
  // them.
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const fsys::path& p) {
  // Zeroed first, so a failed stat yields mode 0, which matches none of the expected modes.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits and keeps the permissions: a regular file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

TEST(FsErrorTest, DisplayTexts) {
  EXPECT_EQ(FsError::read("/a", "x").to_string(), "file read error: /a: x");
  EXPECT_EQ(FsError::write("/a", "x").to_string(), "file write error: /a: x");
  EXPECT_EQ(FsError::dir("/a", "x").to_string(), "directory error: /a: x");
  EXPECT_EQ(FsError::lock("/a", "x").to_string(), "lock error: /a: x");
  EXPECT_EQ(FsError::path_resolution("no home").to_string(), "path resolution error: no home");
  EXPECT_EQ(FsError::read("/a", "x").debug_string(), R"(Read { path: "/a", detail: "x" })");
}

TEST(FileOpsTest, ListDir) {
  TempDir tmp;
  // A directory that does not exist lists as empty. A path that exists but is not a directory is
  // an error, as the next call shows.
  auto missing = blocking::fs_list_dir(tmp / "nope");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  put(tmp / "file", "x");
  auto on_file = blocking::fs_list_dir(tmp / "file");
  ASSERT_FALSE(on_file.has_value());
  EXPECT_EQ(on_file.error().kind, FsError::Kind::Dir);
  EXPECT_EQ(on_file.error().path, (tmp / "file").string());

  fsys::create_directory(tmp / "sub");
  // The link leads to a directory but must be listed with is_dir false, so the entry's type is
  // that of the link and not of its target.
  fsys::create_directory_symlink(tmp / "sub", tmp / "link-to-sub");
  put(tmp / ".hidden.tmp", "");
  auto listed = blocking::fs_list_dir(tmp.path());
  ASSERT_TRUE(listed.has_value());
  // Collected in a map so that the comparison does not depend on the order of the listing.
  std::map<std::string, bool> seen;
  for (const auto& e : *listed) {
    seen[e.name] = e.is_dir;
    EXPECT_EQ(e.path, tmp / e.name);
  }
  EXPECT_EQ(seen,
            (std::map<std::string, bool>{
                {".hidden.tmp", false}, {"file", false}, {"link-to-sub", false}, {"sub", true}}));
}

TEST(FileOpsTest, DirSizeCountsRegularFilesAndSkipsLinks) {
  TempDir tmp;
  EXPECT_EQ(blocking::fs_dir_size(tmp / "missing"), 0u);

  fsys::create_directories(tmp / "tree/a/b");
  // The three sizes fill different decimal digits, 10 + 200 + 3000 = 3210, so a wrong total shows
  // which file was missed: without "two" it would be 3010. Following link-to-big would add
  // 1048576.
  put(tmp / "tree/one", std::string(10, 'x'));
  put(tmp / "tree/a/two", std::string(200, 'x'));
  put(tmp / "tree/a/b/three", std::string(3000, 'x'));
  put(tmp / "big", std::string(1 << 20, 'x'));
  fsys::create_symlink(tmp / "big", tmp / "tree/link-to-big");
  fsys::create_directory_symlink(tmp.path(), tmp / "tree/a/link-to-root");  // a loop if followed
  EXPECT_EQ(blocking::fs_dir_size(tmp / "tree"), 3210u);
}

TEST(FileOpsTest, ReadMissingAndInvalidUtf8) {
  TempDir tmp;
  const auto missing = tmp / "missing";
  // The outer result says whether the read worked and the inner optional whether the file was
  // there. Absence counts as success here, but as a Read error in fs_read and
  // fs_read_to_string_required.
  auto absent = blocking::fs_read_to_string(missing);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  const std::string expected =
      "file read error: " + missing.string() + ": No such file or directory";
  auto bytes = blocking::fs_read(missing);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().to_string(), expected);
  auto required = blocking::fs_read_to_string_required(missing);
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(required.error().to_string(), expected);

  // The byte 0xE9 opens a three-byte UTF-8 sequence that never continues, so both text readers
  // must refuse the file, the optional one included. fs_read does not decode and returns all 4
  // bytes.
  put(tmp / "latin1", "caf\xe9");
  auto optional_text = blocking::fs_read_to_string(tmp / "latin1");
  ASSERT_FALSE(optional_text.has_value());
  EXPECT_EQ(optional_text.error().kind, FsError::Kind::Read);
  auto required_text = blocking::fs_read_to_string_required(tmp / "latin1");
  ASSERT_FALSE(required_text.has_value());
  EXPECT_EQ(required_text.error().kind, FsError::Kind::Read);
  auto raw = blocking::fs_read(tmp / "latin1");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 4u);
}

TEST(FileOpsTest, RemoveIsIdempotent) {
  TempDir tmp;
  put(tmp / "f", "x");
  fsys::create_directories(tmp / "d/e");
  put(tmp / "d/e/f", "x");
  // The second round finds both paths already gone and must still report success.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(blocking::fs_remove_file(tmp / "f").has_value());
    EXPECT_TRUE(blocking::fs_remove_dir_all(tmp / "d").has_value());
  }
  EXPECT_FALSE(blocking::fs_exists(tmp / "f"));
  EXPECT_FALSE(blocking::fs_exists(tmp / "d"));
}

TEST(FileOpsTest, CreateDirAllAndExists) {
  TempDir tmp;
  EXPECT_TRUE(blocking::fs_create_dir_all(tmp / "a/b/c").has_value());
  EXPECT_TRUE(blocking::fs_create_dir_all(tmp / "a/b/c").has_value());
  EXPECT_TRUE(fsys::is_directory(tmp / "a/b/c"));
  put(tmp / "file", "");
  // A regular file stands where a parent directory is needed. The error carries the whole
  // requested path, not the component that blocks it.
  auto under_file = blocking::fs_create_dir_all(tmp / "file/x");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().kind, FsError::Kind::Dir);
  EXPECT_EQ(under_file.error().path, (tmp / "file/x").string());
  // fs_exists follows links, so a link whose target is missing counts as absent.
  fsys::create_symlink(tmp / "nowhere", tmp / "dangling");
  EXPECT_FALSE(blocking::fs_exists(tmp / "dangling"));
  EXPECT_TRUE(blocking::fs_exists(tmp / "a"));
}

TEST(AtomicWriteTest, ReplacesAndLeavesNoTemporary) {
  TempDir tmp;
  const auto target = tmp / "identities.toml";
  ASSERT_TRUE(blocking::fs_write_atomic(target, as_bytes("first")).has_value());
  // The second write has to replace an existing target, and the listing below shows that neither
  // write left a temporary.
  ASSERT_TRUE(blocking::fs_write_atomic(target, as_bytes("second")).has_value());
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"identities.toml"});
}

TEST(AtomicWriteTest, MissingDirectoryNamesTheTemporary) {
  TempDir tmp;
  const auto target = tmp / "no/such/dir/data";
  // The temporary is created next to the target, so a missing parent already fails there, and the
  // error carries the temporary's path instead of the target's.
  auto result = blocking::fs_write_atomic(target, as_bytes("x"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, FsError::Kind::Write);
  EXPECT_TRUE(result.error().path.starts_with(target.string() + ".tmp"));
  // Same target as above: this variant creates no/such/dir first and then succeeds.
  EXPECT_TRUE(blocking::fs_write_atomic_create_parent(target, as_bytes("x")).has_value());
  EXPECT_EQ(slurp(target), "x");
}

TEST(AtomicWriteTest, FailedRenameKeepsTheOldTarget) {
  TempDir tmp;
  // A non-empty directory cannot be replaced by a file.
  const auto target = tmp / "state";
  fsys::create_directories(target / "inside");
  // The temporary can be created and written here; only the rename fails. That is why the error
  // names the target, and the listing below checks that the temporary was removed after the
  // failure.
  auto result = blocking::fs_write_atomic(target, as_bytes("new"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().path, target.string());
  EXPECT_TRUE(result.error().detail.starts_with("atomic rename failed: ")) << result.error().detail;
  EXPECT_TRUE(fsys::is_directory(target / "inside"));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state"});
}

TEST(AtomicWriteTest, ModesOfSecretAndReplacedFiles) {
  TempDir tmp;
  const auto secret = tmp / "keys/.env.node1";
  // The directory "keys" is made by this call, so the secrecy has to apply to the new parent
  // (0700) as well as to the file (0600).
  ASSERT_TRUE(blocking::fs_write_atomic_create_parent(secret, as_bytes("S=1"), FileSecrecy::Secret)
                  .has_value());
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(mode_of(tmp / "keys"), 0700u);

  const auto shared = tmp / "shared.toml";
  put(shared, "old");
  // The mode is set explicitly because the one put creates depends on the umask. An atomic
  // replacement puts a new file in place, so 0640 survives only if it is carried over from the old
  // one.
  fsys::permissions(shared, static_cast<fsys::perms>(0640));
  ASSERT_TRUE(blocking::fs_write_atomic(shared, as_bytes("new")).has_value());
  EXPECT_EQ(mode_of(shared), 0640u);

  // A world-readable secret file becomes private on its next write.
  fsys::permissions(secret, static_cast<fsys::perms>(0644));
  ASSERT_TRUE(blocking::fs_write_atomic(secret, as_bytes("S=2"), FileSecrecy::Secret).has_value());
  EXPECT_EQ(mode_of(secret), 0600u);
}

TEST(AtomicWriteTest, DroppedWriterRemovesItsTemporary) {
  TempDir tmp;
  const auto target = tmp / "branch.json";
  put(target, "old");
  {
    // The block ends before anything moves the temporary over the target, so the destructor has to
    // clean up. The existence check inside the block proves that there was a temporary to remove.
    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write(as_bytes("half")).has_value());
    EXPECT_TRUE(fsys::exists(file->temp_path()));
  }
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"branch.json"});
}

// A process killed after writing the new contents but before the rename leaves the old file as
// it was.
TEST(AtomicWriteTest, KillBetweenWriteAndRenameKeepsOldFile) {
  TempDir tmp;
  const auto target = tmp / "identities.toml";
  put(target, "old contents");
  // The child sends one byte through this pipe once its temporary is written. The parent blocks on
  // that byte, so the kill cannot arrive too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto file = AtomicFile::create(target);
    // _exit leaves without running destructors or the test framework's exit handlers in the forked
    // copy. No byte is sent on this path, so the parent's read returns 0 and its assertion fails
    // instead of hanging.
    if (!file || !file->write(as_bytes(std::string(1 << 16, 'n')))) ::_exit(1);
    const char byte = 'w';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    for (;;) ::pause();  // killed here, between write and rename
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // SIGKILL cannot be caught, so the child's AtomicFile destructor does not run and its temporary
  // stays on disk.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Waiting reaps the child and makes sure it is gone before the directory is examined.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(slurp(target), "old contents");
  // The stray temporary stays beside it, never mistaken for the target.
  const auto names = names_in(tmp.path());
  // The target's name is a prefix of the temporary's and so sorts first, which makes names[1] the
  // temporary.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[1].starts_with("identities.toml.tmp.")) << names[1];
  // The next write goes through regardless.
  ASSERT_TRUE(blocking::fs_write_atomic(target, as_bytes("new contents")).has_value());
  EXPECT_EQ(slurp(target), "new contents");
}

TEST(FileOpsTest, PlainWriteTruncates) {
  TempDir tmp;
  // The old text is longer than the new one on purpose: without truncation the file would read
  // "shorth longer old text".
  put(tmp / "f", "a much longer old text");
  ASSERT_TRUE(blocking::fs_write(tmp / "f", as_bytes("short")).has_value());
  EXPECT_EQ(slurp(tmp / "f"), "short");
  // The plain write does not create parents either, and with no temporary involved the error names
  // the target itself.
  auto in_missing = blocking::fs_write(tmp / "no/f", as_bytes("x"));
  ASSERT_FALSE(in_missing.has_value());
  EXPECT_EQ(in_missing.error().to_string(),
            "file write error: " + (tmp / "no/f").string() + ": No such file or directory");
}

}  // namespace
}  // namespace zinq::fs
