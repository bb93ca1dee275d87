// A child process is killed with SIGKILL at each named step of put and of compaction; the
// parent then reopens the store: every acknowledged block must read back byte for byte, and a
// block that was never acknowledged is either whole or absent, never damaged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>

#include "step_hook.hpp"
#include "store_test_support.hpp"
#include "zinq/zivurerav/compaction.hpp"
#include "zinq/zivurerav/pack_entry.hpp"

namespace zinq::zivurerav::crash_test {
namespace {

using testing::random_bytes;

constexpr std::string_view kWs = "urn:zinq:workspace:crash";
constexpr std::string_view kWallet = "did:key:z6Mkcrash";
constexpr StoreOptions kSmallSegments{.max_segment_bytes = 8192};

// The step and the occurrence of it at which the child dies.
const char* g_kill_step = nullptr;
int g_kill_hit = 0;

void kill_at_step(const char* step) {
  if (std::strcmp(step, g_kill_step) == 0 && --g_kill_hit == 0) ::raise(SIGKILL);
}

struct Block {
  std::vector<std::uint8_t> cid;
  std::vector<std::uint8_t> data;
};

std::vector<Block> make_blocks(std::size_t count, std::uint32_t seed) {
  std::vector<Block> blocks;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto data = random_bytes(1000 + 700 * (i % 5), seed + i);
    blocks.push_back({testing::cid_of(data), std::move(data)});
  }
  return blocks;
}

// Runs `body` in a child killed at the given step; answers the bytes the child wrote to its
// pipe before it died, and whether it was killed (rather than finishing).
std::pair<std::string, bool> run_child(const char* step, int hit,
                                       const std::function<void(int fd)>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    g_kill_step = step;
    g_kill_hit = hit;
    detail::step_hook.store(&kill_at_step);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string acks;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
    acks.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {acks, WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL};
}

// Every segment file of the workspace is a lane's first segment or one that a record names.
void expect_no_orphans(CustodyStore& store) {
  WorkspaceEngine& engine = **store.open_workspace_engine(workspace_hash(kWs));
  std::set<std::uint32_t> referenced;
  auto records = engine.index().meta_list_all();
  ASSERT_TRUE(records);
  for (const KeyedRecord& r : *records) {
    referenced.insert(r.record.pack_location.packfile_id);
  }
  for (const auto& entry : std::filesystem::directory_iterator(engine.dir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".compact")) << name;
    if (auto id = parse_packfile_file_name(name); id && *id >= kWriterLanes) {
      EXPECT_TRUE(referenced.contains(*id)) << name;
    }
  }
}

TEST(CrashTest, EveryAcknowledgedPutSurvivesAKillAtAnyStep) {
  const std::vector<Block> blocks = make_blocks(12, 1);
  const std::pair<const char*, int> plans[] = {
      {"put appended", 1}, {"put appended", 4}, {"put synced", 2}, {"put committed", 1},
      {"put committed", 5}, {"put appended", 10}, {"put synced", 7}, {"put committed", 7}};
  for (const auto& [step, hit] : plans) {
    SCOPED_TRACE(::testing::Message() << step << " #" << hit);
    testing::TempDir dir;
    auto [acks, killed] = run_child(step, hit, [&](int fd) {
      auto store = CustodyStore::open(dir.path(), kSmallSegments);
      if (!store) return;
      // Six puts one by one, then six as one batch.
      for (std::uint8_t i = 0; i < 6; ++i) {
        if (store->store_put_block(kWs, kWallet, blocks[i].cid, blocks[i].data)) {
          (void)!::write(fd, &i, 1);
        }
      }
      std::vector<PutBlock> batch;
      for (std::size_t i = 6; i < blocks.size(); ++i) {
        batch.push_back({kWs, kWallet, blocks[i].cid, blocks[i].data});
      }
      auto results = store->store_put_blocks(batch);
      for (std::uint8_t i = 0; i < results.size(); ++i) {
        std::uint8_t index = i + 6;
        if (results[i]) (void)!::write(fd, &index, 1);
      }
    });
    EXPECT_TRUE(killed);

    auto store = CustodyStore::open(dir.path(), kSmallSegments);
    ASSERT_TRUE(store);
    const std::set<char> acked(acks.begin(), acks.end());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      auto got = store->store_get_block(kWs, blocks[i].cid);
      if (acked.contains(static_cast<char>(i))) {
        ASSERT_TRUE(got) << i << ": " << got.error().to_string();
        EXPECT_EQ(*got, blocks[i].data) << i;
      } else if (!got) {
        EXPECT_TRUE(got.error().get_if<ZivureravError::BlockNotFound>()) << got.error().to_string();
      } else {
        EXPECT_EQ(*got, blocks[i].data) << i;
      }
    }
    expect_no_orphans(*store);
    // The store goes on working over whatever the crash left.
    for (const Block& b : blocks) ASSERT_TRUE(store->store_put_block(kWs, kWallet, b.cid, b.data));
    for (const Block& b : blocks) EXPECT_EQ(store->store_get_block(kWs, b.cid), b.data);
  }
}

TEST(CrashTest, CompactionKilledAtAnyStepLosesNoLiveBlock) {
  // Blocks 0-5 go to lane 0, 6-11 to lane 1; in each, the first four are then deleted.
  std::vector<Block> placed;
  for (std::uint32_t i = 0; i < 12; ++i) {
    auto t = testing::lane_block(i < 6 ? 0 : 1, 1000 + 300 * (i % 6), 100 + i);
    placed.push_back({t.cid, t.data});
  }
  auto is_dead = [](std::size_t i) { return i % 6 < 4; };
  const std::pair<const char*, int> plans[] = {
      {"compaction written", 1}, {"compaction synced", 1}, {"compaction committed", 1},
      {"compaction removed", 1}, {"compaction written", 2}, {"compaction committed", 2},
      {"compaction removed", 2}};
  for (const auto& [step, hit] : plans) {
    SCOPED_TRACE(::testing::Message() << step << " #" << hit);
    testing::TempDir dir;
    {
      auto store = CustodyStore::open(dir.path());
      for (const Block& b : placed) {
        ASSERT_TRUE(store->store_put_block(kWs, kWallet, b.cid, b.data));
      }
    }
    auto roll_lanes = [&](CustodyStore& store, std::uint32_t seed) {
      for (std::uint8_t lane : {0, 1}) {
        auto t = testing::lane_block(lane, 10, seed * 2 + lane);
        EXPECT_TRUE(store.store_put_block(kWs, kWallet, t.cid, t.data));
      }
    };
    {
      auto store = CustodyStore::open(dir.path(), {.max_segment_bytes = 1});
      roll_lanes(*store, 500);
      MetadataIndex& index = (*store->open_workspace_engine(workspace_hash(kWs)))->index();
      for (std::size_t i = 0; i < placed.size(); ++i) {
        if (!is_dead(i)) continue;
        auto record = index.meta_get(placed[i].cid);
        (*record)->status = {BlockStatus::Deleted{now_utc()}};
        ASSERT_TRUE(index.meta_put(placed[i].cid, **record));
      }
    }
    auto [ignored, killed] = run_child(step, hit, [&](int) {
      auto store = CustodyStore::open(dir.path(), {.max_segment_bytes = 1});
      roll_lanes(*store, 501);
      (void)compaction_sweep(*store);
    });
    EXPECT_TRUE(killed);

    auto store = CustodyStore::open(dir.path(), {.max_segment_bytes = 1});
    ASSERT_TRUE(store);
    auto check = [&] {
      for (std::size_t i = 0; i < placed.size(); ++i) {
        auto got = store->store_get_block(kWs, placed[i].cid);
        if (is_dead(i)) {
          ASSERT_FALSE(got);
          EXPECT_TRUE(got.error().get_if<ZivureravError::BlockNotFound>());
        } else {
          ASSERT_TRUE(got) << i << ": " << got.error().to_string();
          EXPECT_EQ(*got, placed[i].data) << i;
        }
      }
    };
    check();
    expect_no_orphans(*store);
    // A later compaction finishes the job.
    roll_lanes(*store, 502);
    auto swept = compaction_sweep(*store);
    ASSERT_TRUE(swept) << swept.error().to_string();
    check();
    auto count = (*store->open_workspace_engine(workspace_hash(kWs)))->index().meta_scan_all();
    EXPECT_EQ(count, 4u + 6u);  // the live blocks and the lane-rolling ones
  }
}

}  // namespace
}  // namespace zinq::zivurerav::crash_test
