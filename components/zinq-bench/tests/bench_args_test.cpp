/*
 * Pins down the argument helpers of the benchmark: the default graph name, the enum names with
 * their parsers, and the validation that settles discovery or ends the process. The naming tests
 * compare values directly, and the validation tests alter a BenchArgs step by step and call
 * validate_bench_args after each change.
 */
#include "zinq/bench/bench_args.hpp"

#include <gtest/gtest.h>

namespace zinq::bench {
namespace {

TEST(BenchArgs, DefaultGraphIriNamesDatasetAndScale) {
  struct Case {
    BenchDataset dataset;
    std::uint32_t universities;
    std::string_view want;
  };
  // The label stands for 100,000 per university, cut down to a whole number of the largest unit:
  // 15 gives 1,500,000 and so 1m, and 9999 gives 999.9 million and so 999m. The largest 32-bit
  // count guards against overflow, as its product needs 64 bits.
  const Case cases[] = {
      {BenchDataset::Lubm, 0, "urn:zinq:bench:lubm-0k"},
      {BenchDataset::Lubm, 1, "urn:zinq:bench:lubm-100k"},
      {BenchDataset::Lubm, 9, "urn:zinq:bench:lubm-900k"},
      {BenchDataset::Lubm, 10, "urn:zinq:bench:lubm-1m"},
      {BenchDataset::Lubm, 15, "urn:zinq:bench:lubm-1m"},
      {BenchDataset::Lubm, 100, "urn:zinq:bench:lubm-10m"},
      {BenchDataset::Lubm, 9999, "urn:zinq:bench:lubm-999m"},
      {BenchDataset::Lubm, 10000, "urn:zinq:bench:lubm-1b"},
      {BenchDataset::Lubm, 4294967295U, "urn:zinq:bench:lubm-429496b"},
      {BenchDataset::LubmStar, 5, "urn:zinq:bench:lubm-star-500k"},
      {BenchDataset::LubmStar, 10, "urn:zinq:bench:lubm-star-1m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_bench_graph_iri(c.dataset, c.universities), c.want) << c.universities;
  }
}

TEST(BenchArgs, DisplayNamesAreTheCommandLineValues) {
  EXPECT_EQ(bench_target_name(BenchTarget::Http), "http");
  EXPECT_EQ(bench_target_name(BenchTarget::Quic), "quic");
  EXPECT_EQ(bench_dataset_name(BenchDataset::LubmStar), "lubm-star");
  EXPECT_EQ(bench_language_name(BenchLanguage::Cypher), "cypher");
  // Round trip over the listed values: each must parse, and its name must be the same text again.
  // A value the parser refuses makes value() throw and fails the test.
  for (const auto& value : bench_target_values()) {
    EXPECT_EQ(bench_target_name(parse_bench_target(value.value).value()), value.value);
  }
  for (const auto& value : bench_dataset_values()) {
    EXPECT_EQ(bench_dataset_name(parse_bench_dataset(value.value).value()), value.value);
  }
  for (const auto& value : bench_language_values()) {
    EXPECT_EQ(bench_language_name(parse_bench_language(value.value).value()), value.value);
  }
  // Matching is exact: other letter case, or an underscore in place of the hyphen, is refused.
  EXPECT_FALSE(parse_bench_target("QUIC"));
  EXPECT_FALSE(parse_bench_dataset("lubm_star"));
  EXPECT_FALSE(parse_bench_language("Sparql"));
}

TEST(BenchArgs, DiscoveryIsOnWithoutATicket) {
  BenchArgs defaults;
  validate_bench_args(defaults);
  EXPECT_TRUE(defaults.discover);
  EXPECT_EQ(default_bench_graph_iri(defaults.dataset, defaults.universities),
            "urn:zinq:bench:lubm-1m");

  BenchArgs with_ticket;
  with_ticket.ticket = "T";
  validate_bench_args(with_ticket);
  EXPECT_FALSE(with_ticket.discover);
  // Validation must not clear a flag the caller has set, even when a ticket is present.
  with_ticket.discover = true;
  validate_bench_args(with_ticket);
  EXPECT_TRUE(with_ticket.discover);

  // Target http never turns discovery on.
  BenchArgs http;
  http.target = BenchTarget::Http;
  http.url = "http://127.0.0.1:7878";
  validate_bench_args(http);
  EXPECT_FALSE(http.discover);
}

// The refused combinations end the process: run in a child, its stderr and status checked.
TEST(BenchArgsDeathTest, RefusedCombinationsEndTheProcessWithStatusOne) {
  // In this style the child runs the test binary afresh up to the death statement instead of
  // continuing from a bare fork, which is sounder when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BenchArgs both;
  both.target = BenchTarget::Http;
  both.language = BenchLanguage::Cypher;
  both.dataset = BenchDataset::LubmStar;
  // The URL message wins; the Cypher one is not printed.
  EXPECT_EXIT(validate_bench_args(both), ::testing::ExitedWithCode(1),
              "^error: --url is required for --target http\n$");

  // With a URL the first refusal no longer applies, so the Cypher check is reached. The anchored
  // patterns cover the whole of stderr, so a second message would fail the test.
  BenchArgs cypher = both;
  cypher.url = "http://127.0.0.1:7878";
  EXPECT_EXIT(validate_bench_args(cypher), ::testing::ExitedWithCode(1),
              "^error: Cypher is not supported for the lubm-star dataset\n$");

  // Shows that the Cypher refusal does not depend on the target, and that quic needs no URL to get
  // that far.
  BenchArgs quic_star = cypher;
  quic_star.target = BenchTarget::Quic;
  quic_star.url.reset();
  EXPECT_EXIT(validate_bench_args(quic_star), ::testing::ExitedWithCode(1),
              "^error: Cypher is not supported for the lubm-star dataset\n$");
}

}  // namespace
}  // namespace zinq::bench
