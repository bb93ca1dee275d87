// The custodian actor over a real store in a temporary directory: many puts at once are grouped
// and every one is answered and reads back; drop counts and removes; the stubs answer fixed
// values; a handle whose actor is gone answers "send failed" or "reply dropped" (has: false);
// puts queued behind a group's sync share the next group and share its failure.

#include "zinq/zivurerav_service/actor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "store_test_support.hpp"
#include "zinq/fs/fault_injecting_file_layer.hpp"
#include "zinq/fs/file_layer.hpp"
#include "zinq/core/blake3.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/telemetry/capture.hpp"
#include "zinq/zivurerav/workspace_hash.hpp"

namespace zinq::zivurerav_service {
namespace {

using zivurerav::testing::random_bytes;
using zivurerav::testing::TempDir;

constexpr const char* kWorkspace = "urn:zinq:workspace:0b7e8c1a-3f5d-4b6e-9a2c-1d4e5f607182";
constexpr const char* kWallet = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";

class ActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = zivurerav::CustodyStore::open(dir_.path());
    ASSERT_TRUE(store);
    ActorOptions options;
    options.compaction_period = std::chrono::milliseconds(0);
    options.on_group_commit = [this](std::size_t n) {
      std::lock_guard lock(mu_);
      groups_.push_back(n);
    };
    handle_.emplace(spawn_zivurerav_actor(rt_.executor(), std::move(*store), options));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = rt_.block_on(std::move(task));
    EXPECT_TRUE(result);
    return std::move(*result);
  }

  TempDir dir_;
  runtime::Runtime rt_{4};
  std::optional<ZivureravHandle> handle_;
  std::mutex mu_;
  std::vector<std::size_t> groups_;
};

TEST_F(ActorTest, ConcurrentPutsAreGroupedAndReadBack) {
  constexpr int kBlocks = 200;
  std::vector<std::vector<std::uint8_t>> blocks;
  for (int i = 0; i < kBlocks; ++i) blocks.push_back(random_bytes(1024 + i * 37, i + 1));
  const ZivureravHandle actor = *handle_;
  auto outcome = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<runtime::JoinHandle<StoreResult<void>>> puts;
    const auto executor = co_await asio::this_coro::executor;
    for (const auto& data : blocks) {
      puts.push_back(runtime::spawn(executor, actor.put(core::blake3(data), data, kWorkspace, kWallet)));
    }
    std::vector<std::string> failures;
    for (auto& put : puts) {
      auto done = co_await put.join();
      if (!done || !*done) failures.push_back(done ? done->error().to_string() : "join failed");
    }
    co_return failures;
  }());
  EXPECT_TRUE(outcome.empty()) << outcome.front();
  {
    std::lock_guard lock(mu_);
    std::size_t total = 0;
    for (std::size_t n : groups_) total += n;
    EXPECT_EQ(total, static_cast<std::size_t>(kBlocks));
    EXPECT_LT(groups_.size(), static_cast<std::size_t>(kBlocks)) << "no put was grouped";
  }
  for (const auto& data : blocks) {
    auto got = run(actor.get(core::blake3(data), kWorkspace));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, data);
    EXPECT_TRUE(run(actor.has(core::blake3(data), kWorkspace)));
  }

  // A block whose bytes do not hash to its id is refused, alone.
  auto forged = run(actor.put(core::blake3(blocks[0]), blocks[1], kWorkspace, kWallet));
  ASSERT_FALSE(forged);
  EXPECT_TRUE(forged.error().get_if<ZivureravError::Write>());

  // Missing blocks and workspaces: BlockNotFound with the id's full hex, has false, nothing made.
  const auto missing = core::blake3(std::string_view("never stored"));
  auto absent = run(actor.get(missing, kWorkspace));
  ASSERT_FALSE(absent);
  ASSERT_TRUE(absent.error().get_if<ZivureravError::BlockNotFound>());
  EXPECT_EQ(absent.error().get_if<ZivureravError::BlockNotFound>()->detail.size(), 64u);
  constexpr const char* kOther = "urn:zinq:workspace:9b7e8c1a-3f5d-4b6e-9a2c-1d4e5f607182";
  EXPECT_FALSE(run(actor.has(missing, kOther)));
  EXPECT_FALSE(std::filesystem::exists(
      zivurerav::workspace_dir_path(dir_.path() / "workspace", zivurerav::workspace_hash(kOther))));

  // Drop answers the record count and removes the directory; the blocks are gone.
  const auto ws_dir =
      zivurerav::workspace_dir_path(dir_.path() / "workspace", zivurerav::workspace_hash(kWorkspace));
  ASSERT_TRUE(std::filesystem::is_directory(ws_dir));
  auto dropped = run(actor.drop_workspace(kWorkspace));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, static_cast<std::uint64_t>(kBlocks));
  EXPECT_FALSE(std::filesystem::exists(ws_dir));
  EXPECT_FALSE(run(actor.has(core::blake3(blocks[0]), kWorkspace)));
  auto again = run(actor.drop_workspace(kWorkspace));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST_F(ActorTest, StubsAnswerFixedValues) {
  const ZivureravHandle actor = *handle_;
  const auto cid = core::blake3(std::string_view("x"));
  auto now = run(actor.pin(cid, kWallet, 0));
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->ends_with("+00:00")) << *now;
  auto later = run(actor.pin(cid, kWallet, 86400));
  ASSERT_TRUE(later);
  EXPECT_GT(*later, *now);
  // Beyond what the clock can count: an error, and the actor goes on.
  auto too_far = run(actor.pin(cid, kWallet, std::numeric_limits<std::uint64_t>::max()));
  ASSERT_FALSE(too_far);
  EXPECT_TRUE(too_far.error().get_if<ZivureravError::Write>());
  EXPECT_TRUE(run(actor.unpin(cid)));
  EXPECT_EQ(run(actor.usage(kWallet)), UsageRecord{});
  EXPECT_EQ(run(actor.offer()), OfferRecord{});
}

// Every operation once: the failures' texts, and has as "true" or "false".
asio::awaitable<std::vector<std::string>> ask_everything(ZivureravHandle actor, protocol::Cid cid) {
  std::vector<std::string> out;
  out.push_back((co_await actor.put(cid, std::vector<std::uint8_t>(1, 1), kWorkspace, kWallet)).error().to_string());
  out.push_back((co_await actor.get(cid, kWorkspace)).error().to_string());
  out.push_back((co_await actor.drop_workspace(kWorkspace)).error().to_string());
  out.push_back((co_await actor.pin(cid, kWallet, 1)).error().to_string());
  out.push_back((co_await actor.unpin(cid)).error().to_string());
  out.push_back((co_await actor.usage(kWallet)).error().to_string());
  out.push_back((co_await actor.offer()).error().to_string());
  out.push_back((co_await actor.has(cid, kWorkspace)) ? "true" : "false");
  co_return out;
}

asio::awaitable<std::pair<std::string, bool>> get_and_has(ZivureravHandle actor, protocol::Cid cid) {
  auto get = co_await actor.get(cid, kWorkspace);
  const bool has = co_await actor.has(cid, kWorkspace);
  co_return std::pair{get.error().to_string(), has};
}

TEST(ActorHandleTest, StoppedActor) {
  runtime::Runtime rt(2);
  const auto cid = core::blake3(std::string_view("x"));
  const std::string kSendFailed = "zivurerav actor stopped: send failed";
  const std::string kReplyDropped = "zivurerav actor stopped: reply dropped";

  // No receiver: every command fails to send.
  auto [tx, rx] = runtime::make_channel<ActorCommand>(4);
  { auto gone = std::move(rx); }
  const ZivureravHandle closed(tx);
  auto texts = rt.block_on(ask_everything(closed, cid));
  ASSERT_TRUE(texts);
  std::vector<std::string> expected(7, kSendFailed);
  expected.push_back("false");
  EXPECT_EQ(*texts, expected);

  // A receiver that takes each command and drops it unanswered.
  auto [tx2, rx2] = runtime::make_channel<ActorCommand>(4);
  runtime::spawn_detached(rt.executor(), [](runtime::Receiver<ActorCommand> r) -> asio::awaitable<void> {
    while (auto command = co_await r.recv()) {
    }
  }(std::move(rx2)));
  const ZivureravHandle dropping(tx2);
  auto dropped = rt.block_on(get_and_has(dropping, cid));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->first, kReplyDropped);
  EXPECT_FALSE(dropped->second);
}

// A file layer (the plain system calls) whose data syncs (a segment's fdatasync, a group's syncfs) wait at a gate the
// test opens; from the `fail_from`-th sync on (counting from 1) they fail with EIO instead of syncing.
class GatedSyncs final : public fs::FileLayer {
 public:
  explicit GatedSyncs(std::size_t fail_from) : fail_from_(fail_from) {}

  void wait_for_syncs(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void open_gate() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

  int fdatasync(int fd) override { return gated(fd, ::fdatasync); }
  int syncfs(int fd) override { return gated(fd, ::syncfs); }
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  ssize_t write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
  ssize_t pwritev(int fd, const iovec* iov, int count, off_t offset) override {
    return ::pwritev(fd, iov, count, offset);
  }
  int fsync(int fd) override { return ::fsync(fd); }
  int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }

 private:
  int gated(int fd, int (*sync)(int)) {
    std::unique_lock lock(mu_);
    const std::size_t number = ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    lock.unlock();
    if (number >= fail_from_) {
      errno = EIO;
      return -1;
    }
    return sync(fd);
  }

  const std::size_t fail_from_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t entered_ = 0;  // guarded by mu_
  bool open_ = false;        // guarded by mu_
};

// While one group's data sync is under way, more puts than the actor's channel holds queue up;
// none is answered before its own group is on disk, all of them then share the next group,
// and when that group's sync fails every put of it fails and none of its blocks is recorded.
TEST(ActorGroupTest, PutsQueuedBehindASyncShareTheNextGroup) {
  constexpr std::size_t kQueued = kActorChannelCapacity + 44;
  for (const bool fail_second_group : {false, true}) {
    SCOPED_TRACE(fail_second_group ? "the second group's sync fails" : "every sync succeeds");
    TempDir dir;
    // The first put touches one segment, so its group makes the first sync.
    GatedSyncs layer(fail_second_group ? 2 : std::numeric_limits<std::size_t>::max());
    fs::ScopedFileLayer scope(layer);
    auto store = zivurerav::CustodyStore::open(dir.path());
    ASSERT_TRUE(store);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::size_t> groups;
    std::size_t queued = 0;
    ActorOptions options;
    options.compaction_period = std::chrono::milliseconds(0);
    options.on_group_commit = [&](std::size_t n) {
      std::lock_guard lock(mu);
      groups.push_back(n);
    };
    options.on_queued = [&](std::size_t n) {
      std::lock_guard lock(mu);
      queued = n;
      cv.notify_all();
    };
    runtime::Runtime rt(4);
    const ZivureravHandle actor = spawn_zivurerav_actor(rt.executor(), std::move(*store), options);

    const auto first = random_bytes(2000, 1);
    auto first_put =
        runtime::spawn(rt.executor(), actor.put(core::blake3(first), first, kWorkspace, kWallet));
    layer.wait_for_syncs(1);
    std::vector<std::vector<std::uint8_t>> blocks;
    std::vector<runtime::JoinHandle<StoreResult<void>>> puts;
    for (std::size_t i = 0; i < kQueued; ++i) {
      blocks.push_back(random_bytes(300, static_cast<std::uint32_t>(i + 2)));
      puts.push_back(runtime::spawn(
          rt.executor(), actor.put(core::blake3(blocks.back()), blocks.back(), kWorkspace, kWallet)));
    }
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return queued == kQueued; });
    }
    EXPECT_FALSE(first_put.is_finished()) << "answered before its data was synced";
    for (const auto& put : puts) ASSERT_FALSE(put.is_finished()) << "answered before its group ran";
    layer.open_gate();

    auto done = first_put.blocking_join();
    ASSERT_TRUE(done && *done) << (done ? done->error().to_string() : done.error().to_string());
    for (std::size_t i = 0; i < kQueued; ++i) {
      auto put = puts[i].blocking_join();
      ASSERT_TRUE(put);
      EXPECT_EQ(put->has_value(), !fail_second_group) << i;
      if (!*put) {
        EXPECT_TRUE(put->error().get_if<ZivureravError::Write>()) << put->error().to_string();
      }
    }
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(groups, (std::vector<std::size_t>{1, kQueued}));
    }
    for (std::size_t i = 0; i < kQueued; ++i) {
      auto got = rt.block_on(actor.get(core::blake3(blocks[i]), kWorkspace)).value();
      if (fail_second_group) {
        ASSERT_FALSE(got) << "a block of the failed group was recorded: " << i;
        EXPECT_TRUE(got.error().get_if<ZivureravError::BlockNotFound>()) << got.error().to_string();
      } else {
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(*got, blocks[i]);
      }
    }
    EXPECT_EQ(rt.block_on(actor.get(core::blake3(first), kWorkspace)).value(), first);
  }
}

// The ticker's first tick waits a whole period; each tick sweeps the open engines in the actor.
// Group bounds of zero still let every put through, one a group.
TEST(ActorGroupTest, ZeroGroupBoundsStillAnswerEveryPut) {
  TempDir dir;
  runtime::Runtime rt{2};
  auto store = zivurerav::CustodyStore::open(dir.path());
  ASSERT_TRUE(store);
  ActorOptions options;
  options.compaction_period = std::chrono::milliseconds(0);
  options.max_group_puts = 0;
  options.max_group_bytes = 0;
  const ZivureravHandle actor = spawn_zivurerav_actor(rt.executor(), std::move(*store), options);
  std::vector<std::vector<std::uint8_t>> blocks;
  for (int i = 0; i < 20; ++i) blocks.push_back(random_bytes(512, i + 1));
  auto failures = rt.block_on([&]() -> asio::awaitable<std::size_t> {
    std::vector<runtime::JoinHandle<StoreResult<void>>> puts;
    const auto executor = co_await asio::this_coro::executor;
    for (const auto& data : blocks) {
      puts.push_back(runtime::spawn(executor, actor.put(core::blake3(data), data, kWorkspace, kWallet)));
    }
    std::size_t failed = 0;
    for (auto& put : puts) {
      auto done = co_await put.join();
      if (!done || !*done) ++failed;
    }
    co_return failed;
  }());
  ASSERT_TRUE(failures);
  EXPECT_EQ(*failures, 0u);
}

TEST(CompactionTickerTest, FirstSweepAfterOnePeriod) {
  telemetry::LogCapture capture("trace");
  TempDir dir;
  runtime::Runtime rt(2);
  auto store = zivurerav::CustodyStore::open(dir.path());
  ASSERT_TRUE(store);
  ActorOptions options;
  options.compaction_period = std::chrono::milliseconds(400);
  const auto started = std::chrono::steady_clock::now();
  auto actor = spawn_zivurerav_actor(rt.executor(), std::move(*store), options);
  const auto data = random_bytes(100, 9);
  ASSERT_TRUE(rt.block_on(actor.put(core::blake3(data), data, kWorkspace, kWallet)).value());
  auto ticks = [&] { return capture.with_message("actor: compaction tick").size(); };
  while (ticks() == 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  EXPECT_EQ(ticks(), 1u);
  EXPECT_FALSE(capture.contains(telemetry::LogLevel::Error, "compaction tick failed"));
  // The actor still serves after a sweep.
  auto got = rt.block_on(actor.get(core::blake3(data), kWorkspace)).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data);
}

TEST(CidPrefixHexTest, FirstEightBytes) {
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {{}, ""},
      {{0x0a}, "0a"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "0001020304050607"},
  };
  for (const auto& [cid, hex] : cases) EXPECT_EQ(cid_prefix_hex(cid), hex);
}

}  // namespace
}  // namespace zinq::zivurerav_service
