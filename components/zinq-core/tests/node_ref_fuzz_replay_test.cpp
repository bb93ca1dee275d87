// Replays the node-reference fuzz target's seeds and a few edge inputs through its entry point.

#include "fuzz_replay.hpp"

#define LLVMFuzzerTestOneInput node_ref_fuzz_entry
#include "../fuzz/node_ref_fuzz.cpp"  // NOLINT: the entry point under test
#undef LLVMFuzzerTestOneInput

namespace {

TEST(NodeRefFuzzReplay, SeedsAndEdges) {
  zinq::core::testing::replay_fuzz_seeds(node_ref_fuzz_entry, "node_ref_fuzz");
  for (std::string_view input :
       {std::string_view(""), std::string_view(":"), std::string_view("-"),
        std::string_view("a-\xFF\xFF\xFF\xFF"), std::string_view("x:99999999999999999999")}) {
    EXPECT_EQ(zinq::core::testing::run_fuzz_entry(node_ref_fuzz_entry, input), 0);
  }
}

}  // namespace
