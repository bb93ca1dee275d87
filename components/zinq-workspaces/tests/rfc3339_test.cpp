// The RFC 3339 reader against python3's datetime.fromisoformat: random date-times and mutations
// of them, each read by both. Where the text has the RFC 3339 shape (python reads only an
// upper-case "T" and "Z", no year 0 and offset minutes past 59: the first are handed to it in
// that form, the others left out), both accept
// or both refuse, with the same UTC instant to the microsecond; anything else is refused here.
#include <zinq/workspaces/rfc3339.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace zinq::workspaces {
namespace {

using namespace std::chrono;

std::int64_t micros(const UtcTime& t) { return t.time_since_epoch().count(); }

TEST(Rfc3339, ReadsTheFormsTheRegistryMeets) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> micros;  // since the epoch, UTC
  };
  const std::int64_t base = 1'797'506'036'000'000;  // 2026-12-17T11:13:56Z
  const Case cases[] = {
      {"2026-12-17T11:13:56Z", base},
      {"2026-12-17t11:13:56z", base},
      {"2026-12-17 11:13:56+00:00", base},
      {"2026-12-17T16:43:56+05:30", base},
      {"2026-12-17T11:13:56.25Z", base + 250'000},
      {"2026-12-17T11:13:56.1234569Z", base + 123'456},  // digits past the microsecond dropped
      {"2026-12-17T06:13:56-05:00", base},
      {"2024-02-29T00:00:00Z", 1'709'164'800'000'000},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-12-17T23:59:60Z", std::nullopt},
      {"2026-12-17T24:00:00Z", std::nullopt},
      {"2026-12-17T11:13:56", std::nullopt},
      {"2026-12-17T11:13:56.Z", std::nullopt},
      {"2026-12-17T11:13Z", std::nullopt},
      {"2026-12-17T11:13:56+0530", std::nullopt},
      {"2026-12-17T11:13:56+24:00", std::nullopt},
      {"2026-12-17T11:13:56Z ", std::nullopt},
      {"2026-12-17", std::nullopt},
      {"not a date", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_rfc3339_utc(c.text);
    ASSERT_EQ(parsed.has_value(), c.micros.has_value()) << c.text;
    if (parsed) EXPECT_EQ(micros(*parsed), *c.micros) << c.text;
  }
}

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// A date-time with fields somewhat beyond their ranges now and then, then sometimes mutated.
std::string candidate(std::mt19937& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  char year[8];
  std::snprintf(year, sizeof year, "%04d", pick(0, 20) == 0 ? pick(0, 9999) : pick(1900, 2100));
  std::string text = std::string(year) + "-" + two(pick(1, 12) + (pick(0, 30) == 0 ? 1 : 0)) +
                     "-" + two(pick(1, 31)) + " Tt"[pick(0, 6) == 0 ? pick(0, 2) : 1] +
                     two(pick(0, 23) + (pick(0, 30) == 0 ? 1 : 0)) + ":" + two(pick(0, 59)) + ":" +
                     two(pick(0, 60));
  if (pick(0, 2) == 0) {
    text += '.';
    for (int n = pick(1, 12); n > 0; --n) text += static_cast<char>('0' + pick(0, 9));
  }
  switch (pick(0, 3)) {
    case 0: text += "Z"; break;
    case 1: text += "z"; break;
    default:
      text += pick(0, 1) == 0 ? '+' : '-';
      text += two(pick(0, 24)) + ":" + two(pick(0, 60));
  }
  if (pick(0, 4) == 0) {  // one byte changed, dropped or added
    const std::string alphabet = "0123456789-:.+TtZz x";
    const std::size_t at = pick(0, static_cast<int>(text.size()) - 1);
    const char c = alphabet[pick(0, static_cast<int>(alphabet.size()) - 1)];
    switch (pick(0, 2)) {
      case 0: text[at] = c; break;
      case 1: text.erase(at, 1); break;
      default: text.insert(at, 1, c);
    }
  }
  return text;
}

TEST(Rfc3339, AgreesWithPythonFromIsoformat) {
  if (std::system("/usr/bin/python3 -c 'import datetime' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 is not installed";
  }
  const std::regex shape(
      R"(\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2}))");
  std::mt19937 rng(3339);
  std::vector<std::string> texts;
  std::vector<std::string> for_python;
  for (int i = 0; i < 3000; ++i) {
    std::string text = candidate(rng);
    if (!std::regex_match(text, shape)) {
      EXPECT_FALSE(parse_rfc3339_utc(text)) << text;
      continue;
    }
    if (text.starts_with("0000")) continue;  // RFC 3339 has a year 0; python has not
    const char zone = text[text.size() - 6];
    if ((zone == '+' || zone == '-') && text.substr(text.size() - 2) > "59") {
      EXPECT_FALSE(parse_rfc3339_utc(text)) << text;  // python reads offset minutes up to 99
      continue;
    }
    std::string asked = text;
    asked[10] = asked[10] == 't' ? 'T' : asked[10];
    if (asked.back() == 'z') asked.back() = 'Z';
    texts.push_back(text);
    for_python.push_back(asked);
  }
  ASSERT_GT(texts.size(), 1000u);

  const auto dir = std::filesystem::temp_directory_path() /
                   ("zinq-rfc3339-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream in(dir / "in.txt");
    for (const auto& t : for_python) in << t << '\n';
  }
  std::ofstream(dir / "oracle.py") <<
      "import sys\n"
      "from datetime import datetime, timezone\n"
      "epoch = datetime(1970, 1, 1, tzinfo=timezone.utc)\n"
      "for line in sys.stdin:\n"
      "    try:\n"
      "        d = datetime.fromisoformat(line.rstrip('\\n'))\n"
      "        print((d - epoch) // __import__('datetime').timedelta(microseconds=1))\n"
      "    except (ValueError, OverflowError):\n"
      "        print('-')\n";
  const std::string command = "/usr/bin/python3 " + (dir / "oracle.py").string() + " < " +
                              (dir / "in.txt").string() + " > " + (dir / "out.txt").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream out(dir / "out.txt");
  std::vector<std::string> answers;
  for (std::string line; std::getline(out, line);) answers.push_back(line);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(answers.size(), texts.size());

  int accepted = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto ours = parse_rfc3339_utc(texts[i]);
    if (answers[i] == "-") {
      EXPECT_FALSE(ours) << texts[i];
      continue;
    }
    ASSERT_TRUE(ours) << texts[i];
    EXPECT_EQ(std::to_string(micros(*ours)), answers[i]) << texts[i];
    ++accepted;
  }
  EXPECT_GT(accepted, 500);
}

}  // namespace
}  // namespace zinq::workspaces
