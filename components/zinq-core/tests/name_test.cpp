/*
 * Pins down the rules for branch, workspace and node names and the exact errors and texts they
 * give. Branch names are split at slashes, lower-cased and held to a strict format, while
 * workspace and node names are first turned into slugs and then measured. Most checks run from
 * tables, whose rows often break two rules at once to fix which one is reported. The last tests
 * build errors by hand and compare their display text, kind, source and debug form.
 */
#include <zinq/core/name.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "printable.hpp"

namespace zinq::core {

// Lets GoogleTest show a NameError by its fields.
void PrintTo(const NameError& error, std::ostream* os) { *os << error.debug_string(); }

}  // namespace zinq::core

namespace zinq::core::name_test {
namespace {

using E = NameError;

struct FormatCase {
  std::string_view text;
  std::optional<NameError> error;  // nullopt: passes
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << test_support::printable(c.text); }

class CheckNameFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CheckNameFormatTest, ReportsFirstFailingTest) {
  const FormatCase& c = GetParam();
  auto result = check_name_format(c.text, "branch");
  if (!c.error) {
    // The streamed part is evaluated only when the expectation fails, so error() is not read from
    // a result that holds success.
    EXPECT_TRUE(result.has_value()) << c.text << ": " << result.error().debug_string();
  } else {
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), *c.error) << result.error().debug_string();
  }
}

// The row "--" breaks two rules and must report the boundary hyphen, so that test comes before the
// one for consecutive hyphens. Offsets count bytes, while the character is the decoded code point:
// C3 A9 after one letter is U+00E9 at 1, and the malformed byte FF reads as U+FFFD. Capitals fail
// here, since this check does no lower-casing.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckNameFormatTest,
    ::testing::Values(
        FormatCase{"", E::Empty{"branch"}},
        FormatCase{"-", E::SegmentBoundaryHyphen{"-", "branch"}},
        FormatCase{"ab-", E::SegmentBoundaryHyphen{"ab-", "branch"}},
        FormatCase{"-ab", E::SegmentBoundaryHyphen{"-ab", "branch"}},
        FormatCase{"a--b", E::ConsecutiveHyphens{"branch"}},
        FormatCase{"--", E::SegmentBoundaryHyphen{"--", "branch"}},
        FormatCase{"ab_c", E::InvalidCharacter{U'_', 2, "branch"}},
        FormatCase{"a\xC3\xA9", E::InvalidCharacter{U'\u00E9', 1, "branch"}},
        FormatCase{"Ab", E::InvalidCharacter{U'A', 0, "branch"}},
        FormatCase{"a/b", E::InvalidCharacter{U'/', 1, "branch"}},
        FormatCase{"ab\xFF", E::InvalidCharacter{U'\uFFFD', 2, "branch"}},
        FormatCase{"a-b-c9", std::nullopt}, FormatCase{"0", std::nullopt},
        FormatCase{"main", std::nullopt}));

struct SlugCase {
  std::string_view input;
  std::string_view slug;
};

void PrintTo(const SlugCase& c, std::ostream* os) { *os << test_support::printable(c.input); }

class SlugifyTest : public ::testing::TestWithParam<SlugCase> {};

TEST_P(SlugifyTest, Slugifies) { EXPECT_EQ(slugify(GetParam().input), GetParam().slug); }

// A run of other characters becomes one hyphen, and none is left at either end: in the row giving
// "t-2024" the leading accented letter vanishes, while the second one and the blank share a
// hyphen. In the last row the literal is split before b because b is a hex digit and would
// otherwise extend the \x94 escape.
INSTANTIATE_TEST_SUITE_P(
    Table, SlugifyTest,
    ::testing::Values(SlugCase{"Hello,  World!!", "hello-world"}, SlugCase{"My Data!", "my-data"},
                    SlugCase{"snake_case-and--dash", "snake-case-and-dash"},
                    SlugCase{"\xC3\x89t\xC3\xA9 2024", "t-2024"}, SlugCase{"!!!", ""},
                    SlugCase{"", ""}, SlugCase{"  --a--  ", "a"}, SlugCase{"ABC123", "abc123"},
                    SlugCase{"a\xE2\x80\x94\xE2\x80\x94" "b", "a-b"}));

TEST(BranchName, LowerCasesAsciiLetters) {
  auto name = branch_name_from_text("Feature/Login");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->as_str(), "feature/login");
  EXPECT_EQ(parse_branch_name("MAIN")->as_str(), "main");
  EXPECT_EQ(default_branch_name().as_str(), "main");
}

// Owns its text, unlike the view in FormatCase, because one row is built from a temporary string
// that is gone before the test runs.
struct BranchCase {
  std::string text;
  NameError error;
};

void PrintTo(const BranchCase& c, std::ostream* os) { *os << test_support::printable(c.text); }

class BranchNameErrorTest : public ::testing::TestWithParam<BranchCase> {};

TEST_P(BranchNameErrorTest, Rejects) {
  auto name = branch_name_from_text(GetParam().text);
  ASSERT_FALSE(name.has_value()) << GetParam().text;
  EXPECT_EQ(name.error(), GetParam().error) << name.error().debug_string();
}

// Segments count from 0, and an empty one is reported before the format of an earlier one: "-x//"
// gives the empty segment 1, not the hyphen in segment 0. Character offsets start anew in each
// segment, so the underscore in "a/b_c" is at 1, not 3.
INSTANTIATE_TEST_SUITE_P(
    Table, BranchNameErrorTest,
    ::testing::Values(BranchCase{"", E::Empty{"branch"}},
                    BranchCase{"feature//x", E::EmptySegment{1, "branch"}},
                    BranchCase{"/x", E::EmptySegment{0, "branch"}},
                    BranchCase{"x/", E::EmptySegment{1, "branch"}},
                    BranchCase{"/", E::EmptySegment{0, "branch"}},
                    BranchCase{"-x//", E::EmptySegment{1, "branch"}},
                    BranchCase{"feat/-x", E::SegmentBoundaryHyphen{"-x", "branch"}},
                    BranchCase{"a/b_c", E::InvalidCharacter{U'_', 1, "branch"}},
                    BranchCase{std::string(256, 'a'), E::TooLong{256, 255, "branch"}}));

TEST(BranchName, AcceptsExactly255Bytes) {
  EXPECT_TRUE(branch_name_from_text(std::string(255, 'a')).has_value());
  std::string segments;
  while (segments.size() < 253) segments += "ab/";
  // The loop stops at 255 bytes with a trailing slash, which would be an empty last segment.
  // Cutting to 253 leaves 84 times "ab/" and an a, and the two letters added next make the last
  // segment "acd".
  segments.resize(253);
  segments += "cd";
  ASSERT_EQ(segments.size(), 255u);
  EXPECT_TRUE(branch_name_from_text(segments).has_value()) << segments;
}

TEST(WorkspaceName, SlugifiesAndLimitsTheSlug) {
  EXPECT_EQ(workspace_name_from_text("My Data!")->as_str(), "my-data");
  EXPECT_EQ(default_workspace_name().as_str(), "unnamed");

  // 100 characters whose slug is 70 bytes: 35 pairs "x " -> 35 + 34 hyphens = 69, plus padding.
  std::string long_input(70, 'a');
  // The marks leave nothing in the slug, so the error must give 70, the slug's length, and not the
  // 100 bytes of input.
  long_input += std::string(30, '!');
  ASSERT_EQ(long_input.size(), 100u);
  auto too_long = workspace_name_from_string(long_input);
  ASSERT_FALSE(too_long.has_value());
  // The outer parentheses are needed because the preprocessor would split the macro's arguments at
  // the commas inside the braces.
  EXPECT_EQ(too_long.error(), (NameError{E::TooLong{70, 63, "workspace"}}));

  // The input is longer than 63 bytes but its slug is only 60, so it must pass; the next name sits
  // exactly on the limit.
  std::string fits(60, 'b');
  fits += std::string(40, ' ');
  EXPECT_EQ(workspace_name_from_string(fits)->as_str(), std::string(60, 'b'));
  EXPECT_EQ(workspace_name_from_text(std::string(63, 'c'))->as_str().size(), 63u);

  auto empty = workspace_name_from_text("?!.");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "workspace name must not be empty");
}

TEST(NodeName, SlugifiesWithNodeKind) {
  EXPECT_EQ(node_name_from_text("Happy Otter")->as_str(), "happy-otter");
  // Text with no letter or digit has an empty slug, which is refused and not replaced by a
  // default.
  auto empty = node_name_from_string("--- ...");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "node name must not be empty");
  auto too_long = node_name_from_text(std::string(64, 'z'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), (NameError{E::TooLong{64, 63, "node"}}));
}

struct DisplayCase {
  NameError error;
  std::string_view display;
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << test_support::printable(c.display); }

class NameErrorDisplayTest : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(NameErrorDisplayTest, Displays) {
  EXPECT_EQ(name_error_display(GetParam().error), GetParam().display);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NameErrorDisplayTest,
    ::testing::Values(
        DisplayCase{E::Empty{"branch"}, "branch name must not be empty"},
        DisplayCase{E::TooLong{256, 255, "branch"},
                    "branch name is 256 bytes, exceeding the maximum of 255"},
        DisplayCase{E::InvalidCharacter{U'_', 2, "branch"},
                    "character '_' at byte offset 2 is not allowed in branch names"},
        DisplayCase{E::InvalidCharacter{U'\'', 0, "node"},
                    "character '\\'' at byte offset 0 is not allowed in node names"},
        DisplayCase{E::InvalidCharacter{U'\\', 0, "node"},
                    "character '\\\\' at byte offset 0 is not allowed in node names"},
        DisplayCase{E::InvalidCharacter{U'\n', 3, "node"},
                    "character '\\n' at byte offset 3 is not allowed in node names"},
        DisplayCase{E::InvalidCharacter{U'\x1b', 3, "node"},
                    "character '\\u{1b}' at byte offset 3 is not allowed in node names"},
        DisplayCase{E::InvalidCharacter{U'"', 1, "node"},
                    "character '\"' at byte offset 1 is not allowed in node names"},
        DisplayCase{E::InvalidCharacter{U'\u00E9', 1, "workspace"},
                    "character '\xC3\xA9' at byte offset 1 is not allowed in workspace names"},
        DisplayCase{E::EmptySegment{1, "branch"}, "empty segment at position 1 in branch name"},
        DisplayCase{E::SegmentBoundaryHyphen{"-x", "branch"},
                    "segment \"-x\" must not start or end with a hyphen in branch name"},
        DisplayCase{E::SegmentBoundaryHyphen{"a\"b'-", "branch"},
                    "segment \"a\\\"b'-\" must not start or end with a hyphen in branch name"},
        DisplayCase{E::ConsecutiveHyphens{"workspace"},
                    "consecutive hyphens are not allowed in workspace names"},
        DisplayCase{E::InvalidFormat{"node_id", "xyz", "expected 64 hex characters"},
                    "invalid node_id: expected 64 hex characters (got: xyz)"},
        DisplayCase{E::InvalidIri{{7, iri::IriParseErrorKind::UnexpectedCharacter},
                                  "workspace_id"},
                    "invalid workspace_id: unexpected character or end of input at index 7"}));

// Only the error that wraps an IRI failure is expected to have a source here; the empty-name error
// gives null, so callers must test the pointer before using it.
TEST(NameError, KindAndSource) {
  const NameError iri_error = E::InvalidIri{{3, iri::IriParseErrorKind::InvalidIpv6}, "branch_id"};
  EXPECT_EQ(iri_error.kind(), "branch_id");
  ASSERT_NE(iri_error.source(), nullptr);
  EXPECT_EQ(iri_error.source()->index, 3u);
  const NameError empty = E::Empty{"node"};
  EXPECT_EQ(empty.kind(), "node");
  EXPECT_EQ(empty.source(), nullptr);
}

TEST(NameError, DebugForm) {
  EXPECT_EQ(NameError(E::TooLong{70, 63, "workspace"}).debug_string(),
            "TooLong { actual: 70, maximum: 63, kind: \"workspace\" }");
}

}  // namespace
}  // namespace zinq::core::name_test
