// Instants: the written RFC 3339 form, and what the reader accepts.

#include <gtest/gtest.h>

#include "test_util.hpp"
#include "zinq/protocol/instant.hpp"

namespace zinq::protocol {
namespace {

using namespace std::chrono;

// Checks instants in three settings: formatted and parsed against fixed strings, parsed from
// looser or broken text, and carried as a record field through encode and decode. The helper adds
// a time of day to a calendar day, giving the expected values without going through the parser
// under test.
Instant at(sys_days day, nanoseconds since_midnight) { return Instant(day) + since_midnight; }

TEST(Instant, WrittenForm) {
  auto day = sys_days(2026y / December / 17);
  const std::pair<nanoseconds, const char*> cases[] = {
      {11h + 13min + 56s, "2026-12-17T11:13:56Z"},
      {11h + 13min + 56s + 120ms, "2026-12-17T11:13:56.120Z"},
      {11h + 13min + 56s + 1us, "2026-12-17T11:13:56.000001Z"},
      {11h + 13min + 56s + 1ns, "2026-12-17T11:13:56.000000001Z"},
      {0ns, "2026-12-17T00:00:00Z"},
  };
  // The fraction takes none, three, six or nine digits, the shortest group that loses nothing: 120
  // ms gives .120 and 1 us gives .000001.
  for (auto [time, text] : cases) {
    EXPECT_EQ(format_instant(at(day, time)), text);
    EXPECT_EQ(parse_instant(text).value(), at(day, time));
  }
  // Before the epoch the second rounds down, so the fraction stays positive.
  EXPECT_EQ(format_instant(Instant(sys_days(1970y / January / 1)) - 1ns),
            "1969-12-31T23:59:59.999999999Z");
}

TEST(Instant, ReaderAcceptsOffsetsAndRefusesNonsense) {
  auto utc = parse_instant("2026-12-17T11:13:56Z").value();
  // Offsets are subtracted to reach UTC: 12:13:56 less +01:00 and 06:43:56 less -04:30 are both
  // 11:13:56.
  for (const char* same : {"2026-12-17T12:13:56+01:00", "2026-12-17t06:43:56-04:30",
                           "2026-12-17 11:13:56z", "2026-12-17T11:13:56.000Z"}) {
    EXPECT_EQ(parse_instant(same).value(), utc) << same;
  }
  EXPECT_EQ(parse_instant("2026-12-17T11:13:56.1234567891Z").value(),
            utc + 123456789ns);  // digits past nanoseconds are dropped
  // Well-formed text can still be out of range: 9999-12-31 is a real date but is refused.
  const std::pair<const char*, const char*> bad[] = {
      {"2026-12-17T11:13:56", "premature end of input"},
      {"2026-12-17", "premature end of input"},
      {"2026-13-17T11:13:56Z", "input is out of range"},
      {"2026-02-30T11:13:56Z", "input is out of range"},
      {"2026-12-17T24:00:00Z", "input is out of range"},
      {"2026-12-17T11:13:56+24:00", "input is out of range"},
      {"2026-12-17X11:13:56Z", "input contains invalid characters"},
      {"2026-12-17T11:13:56.Z", "input contains invalid characters"},
      {"2026-12-17T11:13:56Zx", "trailing input"},
      {"9999-12-31T00:00:00Z", "input is out of range"},
  };
  for (auto [text, message] : bad) EXPECT_EQ(parse_instant(text).error(), message) << text;
}

TEST(Instant, AsARecordField) {
  struct Stamp {
    Instant created;
    static constexpr auto wire() { return record("Stamp", required("created", &Stamp::created)); }
  };
  Stamp s{parse_instant("2026-12-17T11:13:56.5Z").value()};
  auto bytes = encode(s);
  // 0xa1 heads a map of one entry.
  EXPECT_EQ(bytes, test::concat({test::hex("a1"), test::text_item("created"),
                                 test::text_item("2026-12-17T11:13:56.500Z")}));
  EXPECT_EQ(decode<Stamp>(bytes).value().created, s.created);
  EXPECT_EQ(diagnostic_text(s), "Stamp { created: \"2026-12-17T11:13:56.500Z\" }");
  // The instant reader's message reaches the record's error unchanged.
  auto bad = test::concat({test::hex("a1"), test::text_item("created"), test::text_item("now")});
  EXPECT_EQ(decode<Stamp>(bad).error().message, "input contains invalid characters");
}

}  // namespace
}  // namespace zinq::protocol
