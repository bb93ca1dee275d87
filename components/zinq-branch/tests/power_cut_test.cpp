// Branch files on a file layer that forgets, at a simulated power cut, every write and every
// directory entry that was never synced. The power goes after each possible number of file
// calls in turn; after the cut the registry reopens from its directory: every snapshot whose
// flush completed without a warning is there (or the snapshot of the one flush that was cut
// short), every removal that completed stays removed, and no file is left that does not
// decode.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include <zinq/branch/branch_file.hpp>
#include <zinq/branch/branch_manager.hpp>
#include <zinq/branch/open.hpp>
#include <zinq/branch/persist.hpp>
#include <zinq/fs/fault_injecting_file_layer.hpp>
#include <zinq/telemetry/capture.hpp>

#include "branch_test_util.hpp"

namespace zinq::branch::power_cut_test {
namespace {

using test::cid_of;

BranchName name_of(std::string_view text) { return core::branch_name_from_text(text).value(); }

// What a branch's file holds: its snapshot, or nothing (never written, or removed).
using FileState = std::optional<BranchEntry>;

struct Outcome {
  std::map<std::string, FileState> acked;                 // by branch id
  std::map<std::string, std::set<std::string>> cut_short;  // ids of the flush the cut hit
  std::map<std::string, FileState> cut_short_state;
};

// Six rounds of changes, each flushed at once; stops after the first flush that warns (the
// power is gone from then on).
Outcome run_rounds(const std::filesystem::path& branches) {
  Outcome out;
  auto opened = test::run_sync(
      branch_manager_open(test::workspace(), branches, test::memory_store(), std::nullopt));
  if (!opened) return out;
  BranchManager& r = *opened;
  const std::vector<std::function<void()>> rounds = {
      [&] {
        r.branch_create(name_of("a"), std::nullopt, cid_of(1));
        r.branch_create(name_of("b"), std::nullopt, cid_of(1));
      },
      [&] { ASSERT_TRUE(r.branch_advance_head(name_of("a"), cid_of(1), cid_of(2))); },
      [&] {
        r.branch_create(name_of("c"), std::nullopt, cid_of(3));
        ASSERT_TRUE(r.branch_advance_head(name_of("b"), cid_of(1), cid_of(4)));
      },
      [&] { ASSERT_TRUE(r.branch_remove(name_of("b"))); },
      [&] {
        ASSERT_TRUE(r.branch_advance_head(name_of("a"), cid_of(2), cid_of(5)));
        ASSERT_TRUE(r.branch_advance_head(name_of("c"), cid_of(3), cid_of(6)));
      },
      [&] {
        ASSERT_TRUE(r.branch_remove(name_of("c")));
        r.branch_create(name_of("d"), std::nullopt, cid_of(7));
      },
  };
  for (const auto& round : rounds) {
    round();
    PendingBatch batch = r.branch_take_pending();
    std::map<std::string, FileState> states;
    for (const BranchEntry& e : batch.entries) states[e.id] = e;
    for (const BranchEntry& e : batch.removals) states[e.id] = std::nullopt;
    telemetry::LogCapture log("warn");
    test::run_sync(branch_flush_pending(std::move(batch)));
    std::set<std::string> failed;
    for (const auto& event : log.events()) failed.insert(event.text("branch_id").value_or("?"));
    for (const auto& [id, state] : states) {
      if (failed.contains(id)) {
        out.cut_short_state[id] = state;
      } else {
        out.acked[id] = state;
      }
    }
    if (!failed.empty()) break;
  }
  return out;
}

std::map<std::string, BranchEntry> files_of(const std::filesystem::path& branches) {
  std::map<std::string, BranchEntry> out;
  if (!std::filesystem::exists(branches)) return out;
  for (const auto& file : std::filesystem::directory_iterator(branches)) {
    if (file.path().extension() != ".cbor") continue;
    auto entry = deserialize_branch_entry(test::read_file(file.path()), file.path().string());
    EXPECT_TRUE(entry) << file.path() << " does not decode";
    if (entry) out[entry->id] = *entry;
  }
  return out;
}

TEST(PowerCut, EveryFlushedBranchFileSurvivesAPowerCutAfterAnyFileCall) {
  std::uint64_t total = 0;
  {
    test::TempDir dir;
    fs::FaultInjectingFileLayer layer(dir.path());
    fs::ScopedFileLayer scope(layer);
    Outcome all = run_rounds(dir.path() / "ws" / "branches");
    EXPECT_TRUE(all.cut_short_state.empty());
    EXPECT_EQ(all.acked.size(), 4u);
    total = layer.calls();
  }
  ASSERT_GT(total, 10u);

  for (std::uint64_t cut = 0; cut <= total; ++cut) {
    SCOPED_TRACE(::testing::Message() << "power lost after " << cut << " of " << total << " calls");
    test::TempDir dir;
    const auto branches = dir.path() / "ws" / "branches";
    fs::FaultInjectingFileLayer layer(dir.path());
    fs::ScopedFileLayer scope(layer);
    layer.fail_after(cut);
    const Outcome outcome = run_rounds(branches);
    auto restored = layer.power_cut();
    ASSERT_TRUE(restored) << restored.error();

    const auto files = files_of(branches);
    std::set<std::string> ids;
    for (const auto& [id, state] : outcome.acked) ids.insert(id);
    for (const auto& [id, state] : outcome.cut_short_state) ids.insert(id);
    for (const auto& [id, entry] : files) {
      EXPECT_TRUE(ids.contains(id)) << "a file of a branch never flushed: " << id;
    }
    for (const std::string& id : ids) {
      FileState on_disk;
      if (auto f = files.find(id); f != files.end()) on_disk = f->second;
      std::vector<FileState> allowed;
      if (auto a = outcome.acked.find(id); a != outcome.acked.end()) {
        allowed.push_back(a->second);
      } else {
        allowed.push_back(std::nullopt);  // its first flush was the one cut short
      }
      if (auto c = outcome.cut_short_state.find(id); c != outcome.cut_short_state.end()) {
        allowed.push_back(c->second);
      }
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), on_disk), allowed.end())
          << id << (on_disk ? " holds head " + on_disk->head.value_or("-") : " has no file");
    }
    // The registry opens over what is left, without skipping anything.
    telemetry::LogCapture log("warn");
    auto reopened = test::run_sync(
        branch_manager_open(test::workspace(), branches, test::memory_store(), std::nullopt));
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_TRUE(log.events().empty()) << log.events().front().message;
    EXPECT_EQ(reopened->entry_count(), files.size());
  }
}

}  // namespace
}  // namespace zinq::branch::power_cut_test
