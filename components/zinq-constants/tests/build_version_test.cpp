/*
 * Checks the running build's version, the parser's accepted and refused texts, and the precedence
 * order. Accepted texts must print back exactly, so parser and printer are tested against each
 * other. The build number and version text are pinned here and must change along with the
 * constants in the header.
 */
#include <zinq/constants/build_version.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zinq::constants {
namespace {

TEST(BuildVersionTest, RunningBuild) {
  const BuildVersion v = build_version();
  EXPECT_EQ(v.version.major, 0U);
  EXPECT_EQ(v.version.minor, 12U);
  EXPECT_EQ(v.version.patch, 3U);
  EXPECT_TRUE(v.version.pre.empty());
  EXPECT_TRUE(v.version.build.empty());
  EXPECT_EQ(v.build_number, 282U);
  EXPECT_EQ(v.version.to_string(), "0.12.3");
}

TEST(SemVerTest, ParsesAndWritesBack) {
  for (std::string_view text :
       {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92", "1.0.0+20130313144700",
        "1.0.0-beta+exp.sha.5114f85", "1.0.0+21AF26D3----117B344092BD", "0.0.0",
        "18446744073709551615.0.0", "1.0.0-alpha-a.b-c"}) {
    auto v = parse_semver(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error();
    EXPECT_EQ(v->to_string(), text);
  }
  // The last major number is one above the 64-bit maximum accepted in the list above.
  for (std::string_view text :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01",
        "1.2.3-a..b", "1.2.3+", "1.2.3+a..b", "1.2.3-a_b", "v1.2.3", " 1.2.3", "1.2.3 ",
        "18446744073709551616.0.0", "1.-2.3", "1.2.3-é"}) {
    EXPECT_FALSE(parse_semver(text).has_value()) << text;
  }
}

TEST(SemVerTest, PrecedenceChain) {
  // The ordered chain of the SemVer 2.0.0 text, then numeric fields.
  const std::vector<std::string_view> chain = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "1.10.0", "2.0.0"};
  // Every ordered pair is compared, each version with itself included, so the result must match
  // the index order in both directions.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      auto a = parse_semver(chain[i]).value();
      auto b = parse_semver(chain[j]).value();
      EXPECT_EQ(semver_precedence(a, b), i <=> j) << chain[i] << " vs " << chain[j];
    }
  }
  auto plain = parse_semver("1.0.0").value();
  auto meta = parse_semver("1.0.0+build.7").value();
  // Build metadata separates the two under == but not in precedence.
  EXPECT_EQ(semver_precedence(plain, meta), std::strong_ordering::equal);
  EXPECT_NE(plain, meta);
}

}  // namespace
}  // namespace zinq::constants
