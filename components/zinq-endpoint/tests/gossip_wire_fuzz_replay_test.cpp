// Replays the seeds of the gossip_wire fuzz target as an ordinary test, so that the target's
// own checks run in every build, and pins the reader's verdict on each seed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

// The target's source is compiled into this test, with its entry point renamed to the name called
// below. The macro is removed right after, so it touches nothing else.
#define LLVMFuzzerTestOneInput gossip_wire_fuzz_one
#include "../fuzz/gossip_wire_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> seed(const std::string& name) {
  const auto dir = std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() /
                   "fuzz" / "seeds" / "gossip_wire_fuzz";
  std::ifstream in(dir / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(GossipWireFuzz, SeedsReplayAndGiveTheirVerdicts) {
  const auto dir = std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() /
                   "fuzz" / "seeds" / "gossip_wire_fuzz";
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto data = seed(entry.path().filename().string());
    EXPECT_EQ(gossip_wire_fuzz_one(data.data(), data.size()), 0) << entry.path();
    // Also runs every shorter prefix, from 0 bytes to one less than the whole, so input may break
    // off at any point.
    for (std::size_t n = 0; n < data.size(); ++n) (void)gossip_wire_fuzz_one(data.data(), n);
    ++seen;
  }
  // Guards against a directory with few or no seeds, where the loop would pass without testing
  // much.
  EXPECT_GE(seen, 8u);

  const std::map<std::string, std::string> errors{
      {"too_large", "gossip frame too large: 4098 bytes (max 4097)"},
      {"empty_frame", "gossip frame is empty"},
      {"short_hello", "gossip hello of 31 bytes (expected 32)"},
      {"unknown_type", "unknown gossip frame type: 9"},
      {"empty_message", "gossip message is empty"},
  };
  for (const auto& [name, text] : errors) {
    // A new reader for each seed, so no bytes or error carry over.
    zinq::endpoint::GossipWireReader reader;
    const auto data = seed(name);
    reader.feed(data);
    auto got = reader.next();
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), text);
  }
  zinq::endpoint::GossipWireReader reader;
  const auto frames = seed("hello_then_messages");
  reader.feed(frames);
  std::size_t count = 0;
  // Two layers: a missing result is a wire error, an empty one means more bytes are needed. Both
  // end the loop, so the count of 3 shows how far it got.
  while (auto got = reader.next()) {
    if (!*got) break;
    ++count;
  }
  EXPECT_EQ(count, 3u);
  const auto cut = seed("cut_short");
  zinq::endpoint::GossipWireReader waiting;
  waiting.feed(cut);
  auto pending = waiting.next();
  // A frame cut short is no error: the reader succeeds with nothing to give yet.
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->has_value());
}

}  // namespace
