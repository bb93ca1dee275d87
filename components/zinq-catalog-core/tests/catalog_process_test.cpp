// The store as other processes leave it: a writer killed with SIGKILL in the middle of its
// puts, and a store on a read-only mount. The child is this test program again, run with
// ZINQ_CATALOG_CHILD set, which makes CatalogChild.Run do the child's part.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zinq/catalog_core/catalog_store.hpp>
#include <zinq/telemetry/capture.hpp>

#include "catalog_test_support.hpp"

namespace zinq::catalog_core {
namespace {

using test::ScratchDir;
using test::test_key;

// Both the writer and the reopening parent use this 8 MiB map. At about 215 bytes a record, the
// 300 the parent waits for need only a small part of it.
constexpr std::size_t kProcessMap = 8 << 20;
constexpr const char* kProcessMigrating = "migrating catalog store to encrypted format — clearing old data";

std::string record_of(int i) { return "record number " + std::to_string(i) + std::string(200, 'x'); }
// Zero padding makes byte order match number order: 000009 sorts before 000010, while a bare 10
// would sort before 9. The parent relies on this when it compares the record at index i with
// id_of(i).
std::string id_of(int i) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "did:key:z6Mk%06d", i);
  return buffer;
}

std::string self_exe() {
  char buffer[4096];
  // readlink writes no terminating null, so the string is built from the returned length; a failed
  // call gives an empty string.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The child's part: "put-loop" writes records until it is killed, printing each count after
// its commit; "open" opens once and prints the outcome.
TEST(CatalogChild, Run) {
  const char* mode = std::getenv("ZINQ_CATALOG_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "runs only as the child of the process tests";
  const std::string dir = std::getenv("ZINQ_CATALOG_DIR");
  // The capture has to exist before the open, or a migration warning logged by the open would be
  // missed.
  telemetry::LogCapture log;
  auto table = open_catalog_store(dir, test_key(), "peers", kProcessMap, 1);
  // In this mode a failed open is an expected outcome, so it is printed for the parent to judge
  // and not asserted.
  if (std::strcmp(mode, "open") == 0) {
    std::printf("CHILD-RESULT %s|%s\n", table ? "opened" : table.error().c_str(),
                log.with_message(kProcessMigrating).empty() ? "kept" : "wiped");
    std::fflush(stdout);
    return;
  }
  ASSERT_TRUE(table) << table.error();
  for (int i = 0;; ++i) {
    const std::string value = record_of(i);
    ASSERT_TRUE((*table)->put(id_of(i), {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()}));
    // A printed n means records 0 to n-1 have been put, since a failed put leaves the test before
    // this line.
    std::printf("%d\n", i + 1);
    // Stdout is a pipe here and would be fully buffered; without the flush the parent would see
    // the counts late and in blocks.
    std::fflush(stdout);
  }
}

TEST(CatalogProcess, WriterKilledMidPutsReopensWithEveryRecord) {
  ScratchDir scratch;
  const std::string dir = (scratch.path() / "s").string();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::string exe = self_exe();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv("ZINQ_CATALOG_CHILD", "put-loop", 1);
    ::setenv("ZINQ_CATALOG_DIR", dir.c_str(), 1);
    ::execl(exe.c_str(), exe.c_str(), "--gtest_filter=CatalogChild.Run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Read committed counts until 300 records are in, then kill the writer mid-loop.
  FILE* from_child = ::fdopen(out[0], "r");
  int committed = 0;
  char line[256];
  while (committed < 300 && std::fgets(line, sizeof line, from_child) != nullptr) {
    // The child's gtest banner lines come down the same pipe; atoi turns them into 0 and max then
    // ignores them.
    committed = std::max(committed, std::atoi(line));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::fclose(from_child);
  // A failed exec (exit 127) or a failed assertion in the child ends it normally, which shows here
  // as not signaled.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed";
  ASSERT_GE(committed, 300);

  telemetry::LogCapture log;
  auto table = open_catalog_store(dir, test_key(), "peers", kProcessMap, 1);
  ASSERT_TRUE(table) << table.error();
  // A wiped store would open successfully too, so the log is checked as well.
  EXPECT_TRUE(log.with_message(kProcessMigrating).empty());
  auto all = (*table)->load_all();
  ASSERT_TRUE(all) << all.error();
  // The writer runs on between the last count read and the kill, so more records may be stored
  // than were counted, say 304 against 300.
  ASSERT_GE(all->size(), static_cast<std::size_t>(committed));
  for (std::size_t i = 0; i < all->size(); ++i) {
    const std::string expected = record_of(static_cast<int>(i));
    EXPECT_EQ((*all)[i].key, id_of(static_cast<int>(i)));
    EXPECT_EQ(std::string((*all)[i].value.begin(), (*all)[i].value.end()), expected);
  }
}

TEST(CatalogProcess, ReadOnlyMountGivesStoreOpenAndDeletesNothing) {
  ScratchDir scratch;
  const auto dir = scratch.path() / "s";
  {
    auto table = open_catalog_store(dir, test_key(), "peers", kProcessMap, 1);
    ASSERT_TRUE(table);
    const std::string v = "kept";
    ASSERT_TRUE((*table)->put("did:key:z6Mka", {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()}));
  }
  const std::string d = dir.string();
  const std::string child = "ZINQ_CATALOG_CHILD=open ZINQ_CATALOG_DIR=" + d + " " + self_exe() +
                            " --gtest_filter=CatalogChild.Run";
  // The bind mount of the directory onto itself gives a mount that can be made read-only by
  // itself. The && chain starts the child only when both mounts succeeded.
  const std::string inner = "mount --bind " + d + " " + d + " && mount -o remount,bind,ro " + d + " " +
                            d + " && " + child;
  std::string output;
  // Plain -m needs privilege; -rm also makes a user namespace with the caller mapped to root,
  // which may work without it.
  for (const char* flags : {"-m", "-rm"}) {
    auto [status, out] = test::run_command("unshare " + std::string(flags) + " sh -c '" + inner + "' 2>&1");
    if (out.find("CHILD-RESULT") != std::string::npos) {
      output = out;
      break;
    }
  }
  if (output.empty()) GTEST_SKIP() << "a mount namespace with a read-only bind mount is refused here";
  const auto at = output.find("CHILD-RESULT ");
  // 13 is the length of the marker with its space. With the marker at 100 and the newline at 150,
  // this takes 37 characters from 113.
  const std::string result = output.substr(at + 13, output.find('\n', at) - at - 13);
  EXPECT_TRUE(result.starts_with("failed to open LMDB at " + d + ": ")) << result;
  EXPECT_TRUE(result.ends_with("|kept")) << result;
  // Outside the namespace the store and its record are still there.
  auto table = open_catalog_store(dir, test_key(), "peers", kProcessMap, 1);
  ASSERT_TRUE(table);
  EXPECT_EQ((*table)->load_all().value().size(), 1u);
}

}  // namespace
}  // namespace zinq::catalog_core
