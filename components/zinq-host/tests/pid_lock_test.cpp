/*
 * Exercises a lock file that carries its holder's process id, on real files in a throwaway
 * directory. One test walks a path through its states in order: held, released, absent, then left
 * over from earlier, and reads the file back between them. The other puts a symbolic link where
 * the lock file would go, which both ways of acquiring must refuse.
 */
#include <zinq/host/pid_lock.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace zinq::host {
namespace {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zinq-pid-lock-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PidFileLock, OneHolderAtATimeAndTheFileGoesWithIt) {
  TempDir dir;
  const auto file = dir.path / "zinq.pid";
  {
    auto held = PidFileLock::acquire(file).value();
    EXPECT_EQ(read(file), std::to_string(::getpid()) + "\n");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The holder is this same process, so the lock has to conflict even between two acquisitions
    // within one process.
    auto second = PidFileLock::acquire(file);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), file.string() + " is locked by another process");
    EXPECT_FALSE(PidFileLock::acquire_existing(file).has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(file));  // released and removed
  // A missing file is a success that holds nothing, not an error.
  auto absent = PidFileLock::acquire_existing(file).value();
  EXPECT_FALSE(absent.holds_file());
  EXPECT_FALSE(std::filesystem::exists(file));  // never created
  std::ofstream(file) << "abc";
  {
    auto stale = PidFileLock::acquire_existing(file).value();
    EXPECT_TRUE(stale.holds_file());
    EXPECT_FALSE(PidFileLock::acquire(file).has_value());  // held while a destroy runs
  }
  EXPECT_EQ(read(file), "abc");  // a lock that wrote nothing removes nothing
}

TEST(PidFileLock, RefusesASymbolicLink) {
  TempDir dir;
  // Creates the target, so the link resolves to a real file.
  std::ofstream(dir.path / "target") << "";
  std::filesystem::create_symlink(dir.path / "target", dir.path / "zinq.pid");
  EXPECT_FALSE(PidFileLock::acquire(dir.path / "zinq.pid").has_value());
  EXPECT_FALSE(PidFileLock::acquire_existing(dir.path / "zinq.pid").has_value());
}

}  // namespace
}  // namespace zinq::host
