// Replays the seeds of the status-record fuzz targets through their entry points, so every
// ordinary and sanitizer run exercises the targets' checks, and checks that the seeds (written
// with Python's cbor2 and signed with PyNaCl) read as they should.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#define LLVMFuzzerTestOneInput node_profile_fuzz_entry
#include "../fuzz/node_profile_fuzz.cpp"  // NOLINT: the entry point under test
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput role_state_fuzz_entry
#include "../fuzz/role_state_fuzz.cpp"  // NOLINT
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput heartbeat_fuzz_entry
#include "../fuzz/heartbeat_fuzz.cpp"  // NOLINT
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput node_criterion_fuzz_entry
#include "../fuzz/node_criterion_fuzz.cpp"  // NOLINT
#undef LLVMFuzzerTestOneInput

namespace zinq::protocol::status_fuzz_replay_test {
namespace {

using FuzzEntry = int (*)(const std::uint8_t*, std::size_t);

// Every seed of a target by file name; each one run through the entry point.
std::map<std::string, std::vector<std::uint8_t>> replay(FuzzEntry entry, const std::string& target) {
  const auto dir = std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() / "fuzz" /
                   "seeds" / target;
  std::map<std::string, std::vector<std::uint8_t>> seeds;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(file.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(entry(bytes.data(), bytes.size()), 0) << file.path();
    // Every prefix too: inputs cut anywhere must end in an error, never a crash.
    for (std::size_t n = 0; n < bytes.size(); ++n) (void)entry(bytes.data(), n);
    seeds[file.path().filename().string()] = std::move(bytes);
  }
  EXPECT_FALSE(seeds.empty()) << dir;
  return seeds;
}

TEST(StatusFuzzReplay, SeedsReplayAndRead) {
  for (const auto& [name, bytes] : replay(node_profile_fuzz_entry, "node_profile_fuzz")) {
    auto profile = decode_node_profile(bytes);
    ASSERT_TRUE(profile.has_value()) << name << ": " << profile.error().to_string();
    if (name == "full") {
      EXPECT_EQ(profile->region->display_name, "Netherlands - Amsterdam");
      EXPECT_EQ(profile->native_mdns_addr->addrs.front(), (TransportAddr{CustomAddr{1, {1, 2}}}));
    }
    if (name == "hex_id") EXPECT_EQ(profile->name.str(), "seed-node");
  }
  for (const auto& [name, bytes] : replay(role_state_fuzz_entry, "role_state_fuzz")) {
    CborReader r(bytes);
    EXPECT_TRUE(decode_role_state(r).has_value()) << name;
  }
  for (const auto& [name, bytes] : replay(heartbeat_fuzz_entry, "heartbeat_fuzz")) {
    auto heartbeat = decode_heartbeat(bytes);
    if (name == "unsigned") {
      EXPECT_EQ(heartbeat.error().message, HEARTBEAT_SIGNATURE_FAILED);
    } else {
      EXPECT_TRUE(heartbeat.has_value()) << name << ": " << heartbeat.error().to_string();
    }
  }
  for (const auto& [name, bytes] : replay(node_criterion_fuzz_entry, "node_criterion_fuzz")) {
    if (name == "list") {
      auto list = decode<std::vector<NodeCriterion>>(bytes);
      ASSERT_TRUE(list.has_value()) << list.error().to_string();
      EXPECT_EQ(list->size(), 10u);
      EXPECT_TRUE(std::holds_alternative<NodeCriterion::Unknown>((*list)[3].value));
    } else {
      CborReader r(bytes);
      EXPECT_TRUE(decode_node_criterion(r).has_value()) << name;
    }
  }
}

}  // namespace
}  // namespace zinq::protocol::status_fuzz_replay_test
