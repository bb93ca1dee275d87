// Replays the did:key fuzz target's seeds and a few edge inputs through its entry point.

#include "fuzz_replay.hpp"

#define LLVMFuzzerTestOneInput did_fuzz_entry
#include "../fuzz/did_fuzz.cpp"  // NOLINT: the entry point under test
#undef LLVMFuzzerTestOneInput

namespace {

TEST(DidFuzzReplay, SeedsAndEdges) {
  zinq::core::testing::replay_fuzz_seeds(did_fuzz_entry, "did_fuzz");
  const std::string long_body = "did:key:z" + std::string(5000, '2');
  for (std::string_view input : {std::string_view(""), std::string_view("did:key:"),
                                 std::string_view("did:key:z"), std::string_view("did:key:\xFF"),
                                 std::string_view(long_body)}) {
    EXPECT_EQ(zinq::core::testing::run_fuzz_entry(did_fuzz_entry, input), 0);
  }
}

}  // namespace
