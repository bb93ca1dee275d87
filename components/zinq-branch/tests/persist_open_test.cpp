// Branch files on disk: the flush of pending batches (in take order, failures logged and
// skipped) and the opening of a registry from its branches directory.

#include <zinq/branch/persist.hpp>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <zinq/branch/branch_file.hpp>
#include <zinq/branch/branch_manager.hpp>
#include <zinq/branch/open.hpp>
#include <zinq/telemetry/capture.hpp>

#include "branch_test_util.hpp"
#include "flush_hook.hpp"

namespace zinq::branch::persist_open_test {
namespace {

using test::cid_of;

// value() throws when the text is rejected as a branch name, so callers pass only valid literals.
BranchName name_of(std::string_view text) { return core::branch_name_from_text(text).value(); }

const BranchName kMain = core::default_branch_name();

BranchManager open_dir(const std::filesystem::path& dir, std::optional<Cid> head = std::nullopt) {
  auto r = test::run_sync(branch_manager_open(test::workspace(), dir, test::memory_store(), head));
  // ADD_FAILURE records the error text but does not return, and an ASSERT macro cannot be used in
  // a function that returns a value. After an error the value() below therefore throws, which ends
  // the test with the reason already logged.
  if (!r) ADD_FAILURE() << r.error().to_string();
  return std::move(r).value();
}

// Takes and flushes in one step, so the batch holds just what was queued since the last take.
// Tests that need to look at a batch, or hold it back, take it themselves instead.
void flush(BranchManager& registry) { test::run_sync(branch_flush_pending(registry.branch_take_pending())); }

BranchEntry read_entry(const std::filesystem::path& path) {
  auto bytes = test::read_file(path);
  auto entry = deserialize_branch_entry(bytes, path.string());
  if (!entry) ADD_FAILURE() << entry.error().to_string();
  // An entry that does not decode becomes a default one, so the caller's comparison still runs and
  // fails beside the recorded error instead of throwing.
  return entry.value_or(BranchEntry{});
}

std::filesystem::path file_of(const std::filesystem::path& dir, const BranchId& id) {
  // The file name comes from the id and not from the branch name, so two branches of the same name
  // have separate files.
  return dir / branch_file_name(id.urn());
}

std::vector<std::string> dir_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  // The directory iterator gives names in no specified order; sorting makes the vectors comparable
  // with ==.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Flush, WithoutDirectoryWritesNothing) {
  BranchManager registry =
      branch_manager_open_in_memory(test::workspace(), test::memory_store(), cid_of(1));
  EXPECT_EQ(registry.branch_head(kMain), cid_of(1));
  PendingBatch batch = registry.branch_take_pending();
  // Making main at the starting head queues its snapshot even in a registry without a directory.
  // The batch then carries no branches_dir, and flushing it only has to complete.
  EXPECT_EQ(batch.entries.size(), 1U);
  EXPECT_FALSE(batch.branches_dir);
  test::run_sync(branch_flush_pending(std::move(batch)));
}

TEST(Flush, LastSnapshotWinsAndRemovalsComeLast) {
  test::TempDir dir;
  telemetry::LogCapture capture("warn");
  BranchManager registry = open_dir(dir.path());
  // A removal whose file never existed is quiet.
  registry.branch_create(name_of("txn/u"), std::nullopt, std::nullopt);
  (void)registry.branch_take_pending();
  // The take above discarded the creation of txn/u unflushed, so this removal is queued for a file
  // that was never written. The empty capture at the end shows that a missing file gives no
  // warning.
  ASSERT_TRUE(registry.branch_remove(name_of("txn/u")));
  const BranchName dev = name_of("dev");
  BranchId id = registry.branch_create(dev, std::nullopt, std::nullopt);
  // Two changes of dev now wait for the same flush: its creation without a head and this move to
  // cid 5. The file must end up equal to the registry's current entry, not to the first snapshot.
  ASSERT_TRUE(registry.branch_compare_and_swap_head(dev, std::nullopt, cid_of(5)));
  // This branch is created and removed before any take, so one batch covers its whole life. Its
  // file must be gone after the flush, whether or not it was written on the way.
  BranchId temp = registry.branch_create(name_of("txn/t"), std::nullopt, cid_of(5));
  ASSERT_TRUE(registry.branch_remove(name_of("txn/t")));
  flush(registry);

  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{branch_file_name(id.urn())});
  EXPECT_EQ(read_entry(file_of(dir.path(), id)), *registry.lookup_branch_by_ref(id));
  EXPECT_FALSE(std::filesystem::exists(file_of(dir.path(), temp)));
  EXPECT_TRUE(capture.events().empty());
}

TEST(Flush, AFailedWriteIsLoggedAndTheNextStillWritten) {
  test::TempDir dir;
  telemetry::LogCapture capture("warn");
  BranchManager registry = open_dir(dir.path());
  // The branch that will fail is created before the one that will succeed, so the test covers a
  // write that follows a failure.
  BranchId blocked = registry.branch_create(name_of("a"), std::nullopt, std::nullopt);
  BranchId fine = registry.branch_create(name_of("b"), std::nullopt, std::nullopt);
  // A directory where the file should go: the rename over it fails.
  std::filesystem::create_directory(file_of(dir.path(), blocked));
  // The entry inside makes the directory non-empty, so a plain remove could not clear it out of
  // the way either.
  std::filesystem::create_directory(file_of(dir.path(), blocked) / "x");
  flush(registry);

  EXPECT_TRUE(std::filesystem::is_regular_file(file_of(dir.path(), fine)));
  auto events = capture.with_message("failed to persist branch entry");
  // An ASSERT, because the lines below index events[0].
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].target, "zinq_branch::manager");
  EXPECT_EQ(events[0].level, telemetry::LogLevel::Warn);
  EXPECT_EQ(events[0].text("branch_id"), blocked.urn());
  const std::string error = events[0].text("error").value_or("");
  // Only the prefix is compared; the text after it is left open and printed on failure.
  EXPECT_TRUE(error.starts_with("block store write error: failed to save branch file: "
                                "file write error: ")) << error;
}

// Records the steps of every flush as "<step> <head of its first snapshot>" and yields a few
// times at each, so that any other flush that may run does run right there.
std::vector<std::string> g_flush_steps;

// Appends the step before yielding, so an interleaved flush shows up in the vector between the two
// steps of this one. The head is cut to its first two hex digits, so cid_of(1) reads as "01"; an
// empty batch or a snapshot without a head reads as "-".
asio::awaitable<void> record_and_yield(const char* step, const PendingBatch& batch) {
  std::string head = batch.entries.empty() ? "-" : batch.entries.front().head.value_or("-");
  g_flush_steps.push_back(std::string(step) + " " + head.substr(0, 2));
  auto ex = co_await asio::this_coro::executor;
  // Each post puts this coroutine behind the work already queued on the executor, which gives
  // another runnable flush its chance to go on.
  for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// Installs the hook for one test. The hook is a global, so the destructor must reset it even when
// an ASSERT returns early. It resets to null and not to an earlier value, so these scopes must not
// be nested. The recorded steps stay readable until the next scope clears them.
struct FlushHookScope {
  FlushHookScope() {
    g_flush_steps.clear();
    detail::flush_hook = &record_and_yield;
  }
  ~FlushHookScope() { detail::flush_hook = nullptr; }
};

// Two flushes of one registry never overlap and land in the order their batches were taken,
// whichever starts first. The hook yields inside each flush, so a flush that did not wait
// for its turn (or gave it up before its files were written) interleaves on every run.
TEST(Flush, BatchesLandInTakeOrderWhateverOrderTheyAreFlushed) {
  test::TempDir dir;
  BranchManager registry = open_dir(dir.path());
  const BranchName dev = name_of("dev");
  BranchId id = registry.branch_create(dev, std::nullopt, cid_of(1));
  // Each take closes one batch, so the four differ by the head they carry: older has 1, newer 2,
  // dropped 3 and newest 4. They are flushed or destroyed below in another order than this.
  PendingBatch older = registry.branch_take_pending();
  ASSERT_TRUE(registry.branch_advance_head(dev, cid_of(1), cid_of(2)));
  PendingBatch newer = registry.branch_take_pending();
  ASSERT_TRUE(registry.branch_advance_head(dev, cid_of(2), cid_of(3)));
  PendingBatch dropped = registry.branch_take_pending();
  ASSERT_TRUE(registry.branch_advance_head(dev, cid_of(3), cid_of(4)));
  PendingBatch newest = registry.branch_take_pending();

  FlushHookScope hook;
  // The closure captures by reference and is itself a temporary. Both are fine here because
  // run_sync does not return before the coroutine has finished, within the same full expression.
  test::run_sync([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // The newer batch starts first and must wait for the older one.
    auto a = asio::co_spawn(ex, branch_flush_pending(std::move(newer)), asio::use_awaitable);
    auto b = asio::co_spawn(ex, branch_flush_pending(std::move(older)), asio::use_awaitable);
    // With use_awaitable neither flush runs at its co_spawn line; both are launched here, the left
    // operand first, which is what puts the newer batch ahead.
    co_await (std::move(a) && std::move(b));
  }());
  EXPECT_EQ(g_flush_steps, (std::vector<std::string>{"flush started 01", "flush finished 01",
                                                      "flush started 02", "flush finished 02"}));
  // Both batches write the same file, so the one taken later has to be written last: in the wrong
  // order the file would go back to head 1.
  EXPECT_EQ(read_entry(file_of(dir.path(), id)).head, test::to_hex(cid_of(2).bytes));

  // A batch that is dropped unflushed does not hold later ones back.
  { PendingBatch gone = std::move(dropped); }
  // Three batches taken earlier are out of the way by now, two flushed and one destroyed, so this
  // flush has no turn to wait for. Had the dropped batch kept its place, the call would never
  // return.
  test::run_sync(branch_flush_pending(std::move(newest)));
  // Head 3 never reached the disk, yet nothing is lost, because each snapshot is the whole entry
  // and not a difference from the one before.
  EXPECT_EQ(read_entry(file_of(dir.path(), id)).head, test::to_hex(cid_of(4).bytes));
}

// A write branch made without a file is written by no flush, whatever becomes of it, and its
// removal deletes and syncs nothing; a branch forked the usual way beside it gets its file.
TEST(Flush, AnUnwrittenWriteBranchNeverReachesTheDirectory) {
  test::TempDir dir;
  BranchManager registry = open_dir(dir.path(), cid_of(1));
  flush(registry);
  // The baseline for the checks below: main's file alone. Later writes of main reuse its name, so
  // the list stays equal even when the content changes.
  const std::vector<std::string> only_main = dir_names(dir.path());
  ASSERT_EQ(only_main.size(), 1U);

  // A change of main queued before the fork stays queued: the fork takes back its own alone.
  ASSERT_TRUE(registry.branch_compare_and_swap_head(kMain, cid_of(1), cid_of(3)));
  auto unwritten = registry.branch_fork_for_write(kMain, "workspace", BranchFile::Unwritten);
  ASSERT_TRUE(unwritten);
  PendingBatch main_moved = registry.branch_take_pending();
  // Exactly one entry proves two things at once: the fork's own snapshot is not queued, and main's
  // move from 1 to 3 was not taken back along with it.
  ASSERT_EQ(main_moved.entries.size(), 1U);
  EXPECT_EQ(main_moved.entries.front().id, registry.branch_id_of(kMain)->urn());
  EXPECT_EQ(main_moved.entries.front().head, test::to_hex(cid_of(3).bytes));
  EXPECT_TRUE(main_moved.removals.empty());
  test::run_sync(branch_flush_pending(std::move(main_moved)));
  EXPECT_EQ(dir_names(dir.path()), only_main);
  // The fork started at main's current head, so the expected value is 3 and not the 1 that main
  // was opened with. This move, the seal and the merge mark then share one flush, and none of them
  // may produce a file.
  ASSERT_TRUE(registry.branch_compare_and_swap_head(unwritten->name, cid_of(3), cid_of(2)));
  ASSERT_TRUE(registry.branch_seal(unwritten->name));
  ASSERT_TRUE(registry.branch_mark_merged(unwritten->name));
  flush(registry);
  EXPECT_EQ(dir_names(dir.path()), only_main);
  // The first registry still holds the unwritten branch in memory; a second one opened on the same
  // directory can only know what the files say.
  EXPECT_EQ(open_dir(dir.path()).entry_count(), 1U) << "a crash here finds main alone";

  // Leaving out the BranchFile argument gives the ordinary kind, whose file appears at the next
  // flush.
  auto written = registry.branch_fork_for_write(kMain, "workspace");
  ASSERT_TRUE(written);
  flush(registry);
  EXPECT_EQ(dir_names(dir.path()).size(), 2U);

  // Its removal queues nothing, as a file put there by hand under its id shows.
  const BranchId id = *registry.branch_id_of(unwritten->name);
  const std::vector<std::uint8_t> by_hand = {0x01};
  // The content does not matter, as the test only asks whether the file still exists. If the
  // removal were queued, the flush would delete it.
  test::write_file(file_of(dir.path(), id), by_hand);
  ASSERT_TRUE(registry.branch_remove(unwritten->name));
  PendingBatch removal = registry.branch_take_pending();
  EXPECT_TRUE(removal.removals.empty());
  EXPECT_TRUE(removal.entries.empty());
  test::run_sync(branch_flush_pending(std::move(removal)));
  EXPECT_TRUE(std::filesystem::exists(file_of(dir.path(), id)));

  // The first write of a headless main gets no file either.
  test::TempDir headless_dir;
  BranchManager headless = open_dir(headless_dir.path());
  auto first = headless.branch_fork_for_write(kMain, "workspace", BranchFile::Unwritten);
  ASSERT_TRUE(first);
  // Main has no head, so the fork has none either, and the flush afterwards leaves the directory
  // empty.
  EXPECT_FALSE(first->head);
  flush(headless);
  EXPECT_TRUE(dir_names(headless_dir.path()).empty());
}

TEST(Open, MissingDirectoryIsCreatedAndMainMadeAtTheStartingHead) {
  test::TempDir dir;
  // Two levels are missing, so the opening has to create the parent as well.
  const auto branches = dir.path() / "ws" / "branches";
  BranchManager empty = open_dir(branches);
  EXPECT_TRUE(std::filesystem::is_directory(branches));
  // Without a starting head no main is made, and so nothing is queued.
  EXPECT_EQ(empty.entry_count(), 0U);
  EXPECT_TRUE(empty.branch_take_pending().entries.empty());

  BranchManager with_main = open_dir(branches, cid_of(3));
  EXPECT_EQ(with_main.branch_head(kMain), cid_of(3));
  EXPECT_FALSE(with_main.lookup_branch_by_ref(kMain)->parent);
  EXPECT_TRUE(dir_names(branches).empty()) << "nothing is written while opening";
  flush(with_main);
  EXPECT_EQ(dir_names(branches).size(), 1U);
  // The starting head 9 is ignored, because the directory already holds a branch: main comes back
  // with the 3 from its file.
  BranchManager reopened = open_dir(branches, cid_of(9));
  EXPECT_EQ(reopened.branch_head(kMain), cid_of(3));
  EXPECT_EQ(reopened.entry_count(), 1U);
}

TEST(Open, DirectoryThatCannotBeCreatedFailsTheOpening) {
  test::TempDir dir;
  // A regular file used as a parent directory makes the creation fail whatever the permissions, so
  // the test also holds when run as root.
  test::write_file(dir.path() / "plain", std::vector<std::uint8_t>{1});
  auto r = test::run_sync(
      branch_manager_open(test::workspace(), dir.path() / "plain" / "b", test::memory_store(), {}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with(
      "block store write error: failed to create branches directory: directory error: "))
      << r.error().to_string();
}

TEST(Open, SkipsWhatItCannotReadOrDecodeAndIgnoresOtherNames) {
  test::TempDir dir;
  BranchManager registry = open_dir(dir.path());
  BranchId good = registry.branch_create(name_of("dev"), std::nullopt, cid_of(1));
  flush(registry);
  test::write_file(dir.path() / "junk.cbor", std::vector<std::uint8_t>{0x9f, 0x01, 0x02});
  // The name matches but the target does not exist, so this one fails at reading, while junk.cbor
  // is read and fails at decoding. The two cases are logged under different targets.
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.cbor");
  test::write_file(dir.path() / "a.cbor.tmp", std::vector<std::uint8_t>{0xff});
  test::write_file(dir.path() / "a.json", std::vector<std::uint8_t>{0xff});
  test::write_file(dir.path() / "A.CBOR", std::vector<std::uint8_t>{0xff});
  // This directory and the three files above it must be passed over without a warning: the
  // extension is matched as the last one and in lower case, and a directory is not a branch file
  // even with a fitting name.
  std::filesystem::create_directory(dir.path() / "b.cbor");

  // Starts after the set-up, so the events counted below come from this opening alone.
  telemetry::LogCapture capture("warn");
  BranchManager opened = open_dir(dir.path());
  EXPECT_EQ(opened.entry_count(), 1U);
  ASSERT_NE(opened.lookup_branch_by_ref(good), nullptr);
  EXPECT_EQ(opened.branch_head(name_of("dev")), cid_of(1));

  auto events = capture.events();
  ASSERT_EQ(events.size(), 2U);
  auto unparseable = capture.with_message("skipping unparseable branch file");
  ASSERT_EQ(unparseable.size(), 1U);
  EXPECT_EQ(unparseable[0].target, "zinq_branch::persist");
  EXPECT_EQ(unparseable[0].text("path"), (dir.path() / "junk.cbor").string());
  EXPECT_EQ(unparseable[0].text("error"),
            "block store read error: failed to deserialize branch file " +
                (dir.path() / "junk.cbor").string() +
                ": Semantic(None, \"invalid type: sequence, expected map\")");
  // The test does not fix which of the two warnings comes first, so the unreadable one is picked
  // by its target.
  const auto& unreadable = events[0].target == "zinq_fs::branches_dir" ? events[0] : events[1];
  EXPECT_EQ(unreadable.target, "zinq_fs::branches_dir");
  EXPECT_TRUE(unreadable.message.starts_with("skipping unreadable branch file " +
                                             (dir.path() / "dangling.cbor").string() +
                                             ": file read error: "))
      << unreadable.message;
}

// Writes a file without going through a registry, so a test can choose a file name unrelated to
// the id inside and store entries a registry would not make.
void write_entry(const std::filesystem::path& path, const BranchEntry& e) {
  test::write_file(path, serialize_branch_entry(e).value());
}

// Each call makes a new id, so two entries of one name stay distinct. The name is not checked
// here, which lets "bad name" through.
BranchEntry entry_named(std::string name) {
  return new_branch_entry(new_branch_id().urn(), std::move(name), std::nullopt, std::nullopt);
}

TEST(Open, ADecodedFileWithABadIdOrNameFailsTheWholeOpening) {
  test::TempDir dir;
  BranchEntry bad_id = entry_named("dev");
  bad_id.id = "urn:zinq:branch:not-a-uuid";
  // The entry is well-formed and decodes, so it is not skipped like junk bytes; the id is rejected
  // only afterwards, and that error ends the opening.
  write_entry(dir.path() / "x.cbor", bad_id);
  auto r = test::run_sync(branch_manager_open(test::workspace(), dir.path(), test::memory_store(), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "block store read error: invalid branch ID in file: invalid branch_id: invalid UUID "
            "after prefix (got: urn:zinq:branch:not-a-uuid)");

  // Overwrites the same file, so the bad id is gone and the name is the only thing left to reject.
  write_entry(dir.path() / "x.cbor", entry_named("bad name"));
  r = test::run_sync(branch_manager_open(test::workspace(), dir.path(), test::memory_store(), {}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("block store read error: invalid branch name in file: "))
      << r.error().to_string();
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"x.cbor"}) << "left as it was";
}

TEST(Open, NamesAreIndexedLowerCasedAndLaterFilesWin) {
  test::TempDir dir;
  BranchEntry feature = entry_named("Feature/X");
  write_entry(dir.path() / "f.cbor", feature);
  BranchEntry first = entry_named("twin");
  BranchEntry second = entry_named("twin");
  write_entry(dir.path() / "t1.cbor", first);
  write_entry(dir.path() / "t2.cbor", second);
  BranchManager opened = open_dir(dir.path(), cid_of(1));
  // Entries are counted by id, so both twins count although only one can be found by name:
  // Feature/X and two twins make 3. The starting head passed in has no effect here.
  EXPECT_EQ(opened.entry_count(), 3U) << "no main when the directory held branches";
  const BranchEntry* f = opened.lookup_branch_by_ref(name_of("feature/x"));
  ASSERT_NE(f, nullptr);
  // Only the lookup key is lower-cased; the entry keeps the spelling from its file.
  EXPECT_EQ(f->name, "Feature/X");
  const BranchEntry* twin = opened.lookup_branch_by_ref(name_of("twin"));
  ASSERT_NE(twin, nullptr);
  // Files are read in directory order, which is not specified, so either twin may be the later
  // one.
  EXPECT_TRUE(twin->id == first.id || twin->id == second.id);
  EXPECT_FALSE(opened.lookup_branch_by_ref(kMain));
}

TEST(Open, OnlyUndecodableFilesIsLikeAnEmptyDirectory) {
  test::TempDir dir;
  test::write_file(dir.path() / "a.cbor", std::vector<std::uint8_t>{});
  test::write_file(dir.path() / "b.cbor", std::vector<std::uint8_t>{0xa1});
  EXPECT_EQ(open_dir(dir.path()).entry_count(), 0U);
  // Both files are skipped, so the directory counts as holding no branches and the starting head
  // takes effect, unlike in the test before.
  BranchManager with_main = open_dir(dir.path(), cid_of(2));
  EXPECT_EQ(with_main.entry_count(), 1U);
  // The one queued entry is main; skipped files are not queued for rewriting.
  EXPECT_EQ(with_main.branch_take_pending().entries.size(), 1U);
}

}  // namespace
}  // namespace zinq::branch::persist_open_test
