// Replays the seeds of the record fuzz targets as an ordinary test, so that each target's own
// checks (decode, and on success re-encode and decode to an equal value) run on every build.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// The targets share libFuzzer's fixed entry point name, so including two of them unchanged would
// define one function twice. The macro renames the definition for the length of one include, and
// the #undef lets the next block define it afresh. Since the targets end up in one translation
// unit, their helper names must not clash either, not even inside unnamed namespaces.
#define LLVMFuzzerTestOneInput admin_wallet_fuzz_one
#include "../fuzz/admin_wallet_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput replication_fuzz_one
#include "../fuzz/replication_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput hosting_filter_fuzz_one
#include "../fuzz/hosting_filter_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput namespace_fuzz_one
#include "../fuzz/namespace_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput listing_fuzz_one
#include "../fuzz/listing_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput shacl_fuzz_one
#include "../fuzz/shacl_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput custody_fuzz_one
#include "../fuzz/custody_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput task_fuzz_one
#include "../fuzz/task_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput results_fuzz_one
#include "../fuzz/results_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput term_fuzz_one
#include "../fuzz/term_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput workspace_fuzz_one
#include "../fuzz/workspace_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput query_stream_fuzz_one
#include "../fuzz/query_stream_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput retention_policy_fuzz_one
#include "../fuzz/retention_policy_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput statement_fuzz_one
#include "../fuzz/statement_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput graph_store_fuzz_one
#include "../fuzz/graph_store_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput transaction_fuzz_one
#include "../fuzz/transaction_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput branch_mgmt_fuzz_one
#include "../fuzz/branch_mgmt_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput node_query_fuzz_one
#include "../fuzz/node_query_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput blob_download_fuzz_one
#include "../fuzz/blob_download_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput logs_fuzz_one
#include "../fuzz/logs_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

using FuzzOne = int (*)(const std::uint8_t*, std::size_t);

TEST(RecordFuzzSeeds, EveryTargetReplaysItsSeeds) {
  // The text in a row is both the seed directory's name and the label shown on failure, so it must
  // match the directory exactly. A target that is included above but has no row here would compile
  // and still not be replayed.
  const std::pair<const char*, FuzzOne> targets[] = {
      {"admin_wallet_fuzz", admin_wallet_fuzz_one}, {"replication_fuzz", replication_fuzz_one},
      {"hosting_filter_fuzz", hosting_filter_fuzz_one}, {"namespace_fuzz", namespace_fuzz_one},
      {"listing_fuzz", listing_fuzz_one},           {"shacl_fuzz", shacl_fuzz_one},
      {"custody_fuzz", custody_fuzz_one},           {"task_fuzz", task_fuzz_one},
      {"results_fuzz", results_fuzz_one},           {"term_fuzz", term_fuzz_one},
      {"workspace_fuzz", workspace_fuzz_one},       {"query_stream_fuzz", query_stream_fuzz_one},
      {"retention_policy_fuzz", retention_policy_fuzz_one}, {"statement_fuzz", statement_fuzz_one},
      {"graph_store_fuzz", graph_store_fuzz_one},   {"transaction_fuzz", transaction_fuzz_one},
      {"branch_mgmt_fuzz", branch_mgmt_fuzz_one},   {"node_query_fuzz", node_query_fuzz_one},
      {"blob_download_fuzz", blob_download_fuzz_one}, {"logs_fuzz", logs_fuzz_one},
  };
  // Two parent steps climb from the test data directory to the component: a value of /c/tests/data
  // gives /c/fuzz/seeds. A trailing slash would use up one of those steps and lead to the wrong
  // place.
  const std::filesystem::path root =
      std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() / "fuzz" / "seeds";
  for (const auto& [name, fuzz_one] : targets) {
    std::size_t replayed = 0;
    // A missing seed directory makes the iterator throw, which fails the test instead of passing
    // over the target.
    for (const auto& entry : std::filesystem::directory_iterator(root / name)) {
      std::ifstream in(entry.path(), std::ios::binary);
      // The empty braces become the end-of-stream iterator. Reading in binary mode keeps the bytes
      // as stored, since newline translation could alter a seed.
      const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
      // A seed of 3 bytes is run four times: whole here, then at lengths 0, 1 and 2. The work
      // grows with the square of the size, so large seeds are costly.
      EXPECT_EQ(fuzz_one(data.data(), data.size()), 0) << entry.path();
      // Every prefix too: truncated records must end in a refusal, not a crash.
      for (std::size_t n = 0; n < data.size(); ++n) (void)fuzz_one(data.data(), n);
      ++replayed;
    }
    // An existing but empty directory would let the loop above finish without running anything, so
    // at least one replay is demanded.
    EXPECT_GT(replayed, 0u) << name;
  }
}

}  // namespace
