// Branch records: time texts, v7 ids, head texts, state transitions and the error texts.

#include <zinq/branch/branch_entry.hpp>

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include <zinq/core/error/network_error.hpp>
#include <zinq/core/system_error.hpp>

#include "branch_test_util.hpp"

namespace zinq::branch {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// The fraction is the shortest of none, three, six or nine digits that loses nothing: 589'000'000
// ns gives .589, 589'793'000 ns gives .589793, and a single nanosecond needs all nine digits,
// zeros included.
TEST(EntryTime, FractionHasZeroThreeSixOrNineDigits) {
  // 2025-03-14T09:26:53Z
  const auto base = system_clock::time_point(std::chrono::seconds(1741944413));
  struct Case {
    std::int64_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "2025-03-14T09:26:53+00:00"},
      {589'000'000, "2025-03-14T09:26:53.589+00:00"},
      {5'000'000, "2025-03-14T09:26:53.005+00:00"},
      {589'793'000, "2025-03-14T09:26:53.589793+00:00"},
      {1'000, "2025-03-14T09:26:53.000001+00:00"},
      {589'793'238, "2025-03-14T09:26:53.589793238+00:00"},
      {1, "2025-03-14T09:26:53.000000001+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_entry_time(base + nanoseconds(c.nanos)), c.text) << c.nanos;
  }
}

TEST(EntryTime, PythonReadsOurTextsAsTheSameInstant) {
  if (!test::cbor2_available()) GTEST_SKIP() << "python3 not available";
  // Python's datetime resolves microseconds, so the sample is a whole number of them; a nanosecond
  // remainder could not be compared.
  const auto t = system_clock::time_point(std::chrono::seconds(1741944413)) + nanoseconds(589'793'000);
  const std::string out = test::run_python(
      "import sys, datetime\n"
      "d = datetime.datetime.fromisoformat(sys.stdin.read().strip())\n"
      "print(d.utcoffset().total_seconds(), int(d.timestamp()), d.microsecond)\n",
      format_entry_time(t));
  EXPECT_EQ(out, "0.0 1741944413 589793\n");
}

TEST(BranchIds, MadeLaterSortAfterAsTextsAndUuids) {
  std::vector<BranchId> ids;
  // This many ids made in a tight loop are likely to share milliseconds, so the order has to hold
  // among equal timestamps too.
  for (int i = 0; i < 10'000; ++i) ids.push_back(new_branch_id());
  for (std::size_t i = 1; i < ids.size(); ++i) {
    ASSERT_LT(ids[i - 1].uuid(), ids[i].uuid()) << i;
    ASSERT_LT(ids[i - 1].urn(), ids[i].urn()) << i;
  }
  const BranchId& id = ids.front();
  // 16 characters of "urn:zinq:branch:" plus 36 of a hyphenated UUID make 52.
  EXPECT_EQ(id.urn().size(), 52U);
  // The version is the high nibble of byte 6; the variant is the top two bits of byte 8, binary
  // 10, hence the 2 below.
  EXPECT_EQ(id.uuid().bytes[6] >> 4, 7) << "version";
  EXPECT_EQ(id.uuid().bytes[8] >> 6, 2) << "variant";
  auto parsed = core::parse_branch_id(id.urn());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->urn(), id.urn());
}

TEST(BranchIds, PythonSeesVersionSevenWithTheCurrentMillisecond) {
  if (!test::cbor2_available()) GTEST_SKIP() << "python3 not available";
  // Read before the id is made, so it is a lower bound for the id's own time. In the script,
  // shifting the 128-bit value right by 80 leaves the top 48 bits, which hold the Unix time in
  // milliseconds.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          system_clock::now().time_since_epoch()).count();
  const std::string uuid = uuid_v7().to_string();
  const std::string out = test::run_python(
      "import sys, uuid\n"
      "u = uuid.UUID(sys.stdin.read().strip())\n"
      "print(u.version, u.variant == uuid.RFC_4122, u.int >> 80)\n",
      uuid);
  std::istringstream in(out);
  int version = 0;
  std::string rfc;
  long long ms = 0;
  in >> version >> rfc >> ms;
  EXPECT_EQ(version, 7);
  EXPECT_EQ(rfc, "True");
  EXPECT_GE(ms, before);
  // One minute of slack lets a slow machine pass, while a timestamp in the wrong unit or position
  // would still fail.
  EXPECT_LT(ms, before + 60'000);
}

TEST(HeadText, ReadsExactlySixtyFourHexDigitsOfEitherCase) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  EXPECT_EQ(parse_head_text(lower), test::cid_of(0xaa));
  EXPECT_EQ(parse_head_text(upper), test::cid_of(0xaa));
  // The bad texts are one digit short, one too long, empty, or 64 characters long with a "g" or a
  // blank among the digits.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(),
                                 std::string(63, 'a') + "g", std::string(62, 'a') + " a"}) {
    EXPECT_FALSE(parse_head_text(bad)) << bad;
  }
  EXPECT_EQ(head_debug(std::nullopt), "None");
  std::string ones;
  for (int i = 0; i < 32; ++i) ones += "01";
  EXPECT_EQ(head_debug(test::cid_of(0x01)), "Some(Cid(" + ones + "))");
}

TEST(BranchEntryLifecycle, FreshEntrySealOnceThenRefused) {
  BranchEntry e = new_branch_entry("urn:zinq:branch:x", "txn/a", std::nullopt, std::nullopt);
  EXPECT_EQ(e.state, BranchState::Active);
  EXPECT_EQ(e.created_at, e.updated_at);
  // A new entry has the default profile, and the next line shows that two of its flags start out
  // on.
  EXPECT_EQ(e.profile, BranchProfile{});
  EXPECT_TRUE(e.profile.vector_embeddings && e.profile.predicate_index);

  // This marker cannot equal a clock text, so the check after sealing proves a rewrite even if
  // both steps fall in the same clock tick.
  e.updated_at = "earlier";
  ASSERT_TRUE(seal_branch_entry(e));
  EXPECT_EQ(e.state, BranchState::Sealed);
  EXPECT_NE(e.updated_at, "earlier");

  // The copy shows that a refused transition changes nothing, updated_at included.
  const BranchEntry before = e;
  auto again = seal_branch_entry(e);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "invalid branch state transition: Sealed -> Sealed");
  EXPECT_EQ(e, before);

  // The state is set by hand to reach the other starting states without a registry.
  e.state = BranchState::Merged;
  EXPECT_EQ(seal_branch_entry(e).error().to_string(),
            "invalid branch state transition: Merged -> Sealed");
  e.state = BranchState::Deleted;
  EXPECT_EQ(seal_branch_entry(e).error().to_string(),
            "invalid branch state transition: Deleted -> Sealed");
}

TEST(BranchErrorText, CategoryBranchPrintsTheVariantAlone) {
  const core::SystemError cannot = BranchError::CannotDeleteMain{};
  EXPECT_EQ(cannot.category(), core::ErrorCategory::Branch);
  EXPECT_EQ(cannot.to_string(), "cannot delete the main branch");
  // The length of 29 confirms that nothing surrounds the text, unlike storage errors, which begin
  // with "block store read error:" or "block store write error:".
  EXPECT_EQ(cannot.to_string().size(), 29U);
  EXPECT_EQ(core::SystemError(BranchError::NotFound{"dev"}).to_string(), "branch not found: dev");
  EXPECT_EQ(core::SystemError(core::NetworkError::FinalizeQueueBackpressure{4096, 4096}).to_string(),
            "finalize queue backpressure: queue has 4096/4096 waiting entries and is full");
}

TEST(BranchStateNames, TextsAndFileNames) {
  EXPECT_EQ(branch_state_name(BranchState::Active), "Active");
  EXPECT_EQ(branch_state_name(BranchState::Deleted), "Deleted");
  // Pins the numeric value, so that moving the enumerator does not go unnoticed.
  EXPECT_EQ(static_cast<int>(BranchState::Merged), 2);
}

}  // namespace
}  // namespace zinq::branch
