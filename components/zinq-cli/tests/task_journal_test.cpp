// The `task` and `journal` groups: their grammar, the task table with the elapsed times, and the
// journal line.

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zinq/cli/journal_command.hpp"
#include "zinq/cli/task_command.hpp"

namespace zinq::cli {
namespace task_journal_test {

using protocol::TaskState;
using protocol::TaskTimestamps;

// Binary mode keeps the bytes as they are. A file that can't be opened reads as empty, which shows
// up as a failed comparison.
std::string golden_text(const std::string& name) {
  std::ifstream in(std::string(ZINQ_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Regenerate with ZINQ_UPDATE_GOLDEN=1 and read the diff before committing.
void expect_golden_text(const std::string& name, const std::string& actual) {
  // When the variable is set, the file is rewritten first and the comparison below then reads the
  // new text, so such a run can't show a difference in the output.
  if (std::getenv("ZINQ_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(std::string(ZINQ_TEST_DATA_DIR) + "/" + name, std::ios::binary) << actual;
  }
  EXPECT_EQ(actual, golden_text(name)) << actual;
}

// --- Grammar -----------------------------------------------------------------------------

template <class Args, class FromMatches>
auto parse_group(Args args, FromMatches from, std::vector<std::string> words)
    -> std::variant<decltype(from(std::declval<const CLI::App&>())), std::string> {
  // Each call builds its own parser, so no option value is left over from an earlier case. The
  // args function adds the options to the group, and the from function reads them back once the
  // words are parsed.
  CLI::App app("test");
  auto* group = app.add_subcommand("group");
  args(*group);
  group->require_subcommand(1);
  words.insert(words.begin(), "group");
  // This overload of CLI11's parse takes its words from the back of the vector, so they go in
  // reversed, with "group" last.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // ParseError is the base of CLI11's parse failures, so a string in the result means that the
    // words were refused. The call to from stands outside the try: what it throws is not turned
    // into a refusal.
    return std::string(e.what());
  }
  return from(*group);
}

// The two wrappers differ only in the pair of functions they pass, so both groups run through the
// same parser setup.
auto parse_task(std::vector<std::string> words) {
  return parse_group(task_command_args, task_command_from_matches, std::move(words));
}
auto parse_journal(std::vector<std::string> words) {
  return parse_group(journal_command_args, journal_command_from_matches, std::move(words));
}

TEST(TaskCommandGrammar, SubcommandsAndTheirValues) {
  auto plain = parse_task({"list"});
  ASSERT_TRUE(std::holds_alternative<TaskCommand>(plain)) << std::get<std::string>(plain);
  const auto& list = std::get<TaskCommand::List>(std::get<TaskCommand>(plain).value);
  EXPECT_EQ(list.limit, 20U);
  // The status and kind filters must be empty when they are not given, which is different from
  // holding an empty text.
  EXPECT_FALSE(list.live || list.status || list.kind);

  auto full = parse_task({"list", "--status", "Nonsense", "--kind", "whatever", "-n", "+5",
                          "--live"});
  ASSERT_TRUE(std::holds_alternative<TaskCommand>(full)) << std::get<std::string>(full);
  const auto& f = std::get<TaskCommand::List>(std::get<TaskCommand>(full).value);
  EXPECT_EQ(f.status, "Nonsense");  // free text
  EXPECT_EQ(f.kind, "whatever");
  EXPECT_EQ(f.limit, 5U);
  EXPECT_TRUE(f.live);
  // Zero is a limit of its own and not a word for "no limit": the table test below shows the
  // header alone for it.
  auto limit = parse_task({"list", "--limit", "0"});
  ASSERT_TRUE(std::holds_alternative<TaskCommand>(limit));
  EXPECT_EQ(std::get<TaskCommand::List>(std::get<TaskCommand>(limit).value).limit, 0U);

  // The bare id here and the urn form below both come through unchanged; the grammar neither adds
  // nor strips the prefix.
  auto status = parse_task({"status", "0123456789abcdef"});
  ASSERT_TRUE(std::holds_alternative<TaskCommand>(status));
  EXPECT_EQ(std::get<TaskCommand::Status>(std::get<TaskCommand>(status).value).id,
            "0123456789abcdef");
  auto cancel = parse_task({"cancel", "urn:zinq:task:0123456789abcdef"});
  ASSERT_TRUE(std::holds_alternative<TaskCommand>(cancel));
  EXPECT_EQ(std::get<TaskCommand::Cancel>(std::get<TaskCommand>(cancel).value).id,
            "urn:zinq:task:0123456789abcdef");

  // 18446744073709551616 is 2 to the power of 64, one more than 64 bits can hold, and must be
  // refused and not wrapped to 0. A flag given twice and a group without a subcommand are refused
  // as well.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {}, {"status"}, {"cancel"}, {"list", "-n", "-1"}, {"list", "-n", "x"},
           {"list", "--limit", "18446744073709551616"}, {"list", "--live", "--live"},
           {"stop", "x"}}) {
    auto got = parse_task(words);
    EXPECT_TRUE(std::holds_alternative<std::string>(got))
        << (words.empty() ? "(nothing)" : words.back()) << " accepted";
  }
}

TEST(JournalCommandGrammar, ShowAndItsOptions) {
  // The journal's default limit is 50, where the task list has 20.
  auto plain = parse_journal({"show"});
  ASSERT_TRUE(std::holds_alternative<JournalCommand>(plain)) << std::get<std::string>(plain);
  const auto& show = std::get<JournalCommand::Show>(std::get<JournalCommand>(plain).value);
  EXPECT_EQ(show.limit, 50U);
  EXPECT_FALSE(show.follow);
  EXPECT_FALSE(show.workspace);

  auto full = parse_journal({"show", "-n", "+7", "-f", "--workspace", "My Space"});
  ASSERT_TRUE(std::holds_alternative<JournalCommand>(full)) << std::get<std::string>(full);
  const auto& f = std::get<JournalCommand::Show>(std::get<JournalCommand>(full).value);
  EXPECT_EQ(f.limit, 7U);
  EXPECT_TRUE(f.follow);
  EXPECT_EQ(f.workspace, "My Space");  // unchanged
  auto follow = parse_journal({"show", "--follow", "--limit", "3"});
  ASSERT_TRUE(std::holds_alternative<JournalCommand>(follow));
  EXPECT_TRUE(std::get<JournalCommand::Show>(std::get<JournalCommand>(follow).value).follow);

  // The same kinds of refusal as for tasks: no subcommand, a limit that is no number, a negative
  // one, and an unknown subcommand.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {}, {"show", "-n", "many"}, {"show", "--limit", "-2"}, {"tail"}}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_journal(words)));
  }
}

// --- Elapsed time ------------------------------------------------------------------------

TEST(FormatTaskDuration, UnitsRoundingAndClocksThatRunBackwards) {
  // The timestamps stand in the order created, started, completed, all in milliseconds, and now
  // stands for the clock.
  struct Case {
    TaskTimestamps t;
    std::uint64_t now;
    std::string want;
  };
  const std::uint64_t s = 1'700'000'000'000;
  // Finished tasks get a now of 0: if the clock were used in place of the completion time, they
  // would all come out as "0ms". 150,000 ms divided by 60,000 gives "2.5m". The unit is chosen
  // before rounding, so 59,999 ms stays in seconds as "60.0s". Where the end lies before the
  // start, an unsigned difference would wrap to a huge number, so the result has to stop at zero.
  // The arrow at the end marks a task that is still open.
  const std::vector<Case> cases = {
      {{0, std::nullopt, std::nullopt}, s, "\xE2\x80\x94"},
      {{0, std::nullopt, s}, s, "\xE2\x80\x94"},  // never started
      {{0, s, s + 250}, 0, "250ms"},
      {{0, s, s + 999}, 0, "999ms"},
      {{0, s, s + 1'000}, 0, "1.0s"},
      {{0, s, s + 1'500}, 0, "1.5s"},
      {{0, 1'000, 60'999}, 0, "60.0s"},  // 59,999 ms rounds up within the seconds form
      {{0, 1'000, 61'000}, 0, "1.0m"},
      {{0, s, s + 150'000}, 0, "2.5m"},
      {{0, s, s + 5'400'000}, 0, "90.0m"},
      {{0, s, s + 864'000'000'000ULL}, 0, "14400000.0m"},  // no unit above minutes
      {{0, s, s - 5}, 0, "0ms"},                           // completed before it started
      {{0, s, std::nullopt}, s + 999, "999ms\xE2\x86\xBB"},
      {{0, s, std::nullopt}, s + 61'000, "1.0m\xE2\x86\xBB"},
      {{0, s, std::nullopt}, s - 10'000, "0ms\xE2\x86\xBB"},  // a start in the future
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_task_duration(c.t, c.now), c.want) << c.want;
  }
  // By the wall clock: an open task that started at the epoch has run a long time.
  EXPECT_TRUE(format_task_duration(TaskTimestamps{0, 0, std::nullopt}).ends_with("m\xE2\x86\xBB"));
}

// --- Task table --------------------------------------------------------------------------

protocol::TaskInfo task(std::string id, protocol::TaskKind kind, TaskState state,
                        std::uint64_t created, std::optional<std::uint64_t> started = {},
                        std::optional<std::uint64_t> completed = {}) {
  // Phase and caller are left at their defaults; the tests set them afterwards where they need
  // them.
  protocol::TaskInfo t;
  t.id = std::move(id);
  t.kind = kind;
  t.status = state;
  t.timestamps = {created, started, completed};
  return t;
}

// This is 100 seconds after the first sample was created and started. That task is still running,
// so its elapsed time depends on this value, and a change here changes the golden files.
constexpr std::uint64_t kNow = 1'700'000'100'000;

std::vector<protocol::TaskInfo> sample_tasks() {
  using K = protocol::TaskKind;
  // Six rows with six different states, so the colour test can find each state's colour in one
  // table. They are sent oldest first, except for the last, which goes back to the creation time
  // of the second.
  std::vector<protocol::TaskInfo> out;
  auto a = task("urn:zinq:task:00000000000000a1", K::Query, TaskState::Running, 1'700'000'000'000,
                1'700'000'000'000);
  a.phase = "scan";
  a.origin.caller = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw";
  out.push_back(a);
  auto b = task("urn:zinq:task:00000000000000b2", K::GspWrite, TaskState::Done, 1'700'000'050'000,
                1'700'000'050'000, 1'700'000'051'500);
  b.origin.caller = "did:key:abcdefghij";  // ten characters after "did:key:"
  out.push_back(b);
  // This id has 20 characters and the next one 21, the two sides of the length at which ids are
  // cut. The third task also ends 999 ms after its start, just below the seconds form.
  auto c = task("task-of-twenty-chars", K::BranchMerge, TaskState::Failed, 1'700'000'060'000,
                1'700'000'060'000, 1'700'000'060'999);
  c.origin.caller = "did:key:abcdefghijk";  // eleven
  out.push_back(c);
  auto d = task("task-of-twenty-one-ch", K::WorkspaceAcceptInvite, TaskState::Cancelled,
                1'700'000'070'000, 1'700'000'070'000, 1'700'000'160'000);
  // The prefix stands twice in this caller and not at the start, so the golden text also fixes how
  // such a value is shortened.
  d.origin.caller = "x did:key:did:key:y";
  out.push_back(d);
  out.push_back(task("urn:zinq:task:00000000000000e5", K::Admin, TaskState::Queued,
                     1'700'000'080'000));
  out.push_back(task("urn:zinq:task:00000000000000f6", K::Import, TaskState::Admitted,
                     1'700'000'050'000));  // same creation time as b: after it
  return out;
}

TEST(RenderTaskTable, GoldenWithAndWithoutColour) {
  const auto tasks = sample_tasks();
  // The clock is passed in, because the running task's duration would otherwise differ from run to
  // run and never match a stored file.
  const auto plain = render_task_table(tasks, 20, TaskTableLook{false, kNow, std::nullopt});
  expect_golden_text("task_table_plain.txt", plain);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  const auto colour = render_task_table(tasks, 20, TaskTableLook{true, kNow, std::nullopt});
  expect_golden_text("task_table_colour.txt", colour);
  // The colours by state: 256-colour palette indices, the done state an explicit reset.
  for (const char* cell : {"\x1b[38;5;10mrunning\x1b[39m", "\x1b[39mdone\x1b[39m",
                           "\x1b[38;5;9mfailed\x1b[39m", "\x1b[38;5;1mcancelled\x1b[39m",
                           "\x1b[38;5;11mqueued\x1b[39m", "\x1b[38;5;11madmitted\x1b[39m"}) {
    // Adding 1 skips the leading escape byte, so a failure message shows the colour code as text.
    EXPECT_NE(colour.find(cell), std::string::npos) << cell + 1;
  }
}

TEST(RenderTaskTable, NewestFirstStableAndLimited) {
  std::vector<protocol::TaskInfo> tasks;
  // 25 tasks sent oldest first, two of them created at the same time as a neighbour.
  for (int i = 0; i < 25; ++i) {
    // The prefix has 14 characters and the number is padded to 16, so with the closing zero 31 of
    // the 40 bytes are used.
    char id[40];
    std::snprintf(id, sizeof id, "urn:zinq:task:%016x", i);
    // Task 24 gets the creation time of task 23, which makes the one tie that the order below
    // depends on.
    const std::uint64_t created = 1'000 * static_cast<std::uint64_t>(i == 24 ? 23 : i);
    tasks.push_back(task(id, protocol::TaskKind::Query, TaskState::Queued, created));
  }
  const auto table = render_task_table(tasks, 20, TaskTableLook{false, kNow, std::nullopt});
  std::vector<std::string> shown;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    // A cut id shows an ellipsis and its last 12 characters. The ellipsis takes 3 bytes and 10
    // more characters are skipped, which leaves the last two hex digits: "17" for task 23. Borders
    // and the header hold no ellipsis and add nothing.
    if (const auto at = line.find("\xE2\x80\xA6"); at != std::string::npos) {
      shown.push_back(line.substr(at + 3 + 10, 2));
    }
  }
  // 23 then 24: equal creation times keep the order the node sent.
  std::vector<std::string> want;
  // Two tied tasks and then 22 down to 5 make up the limit of 20. Tasks 0 to 4, the oldest, fall
  // away although they were sent first, so the sorting has to come before the limit.
  for (int i : {23, 24, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5}) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", i);
    want.emplace_back(hex);
  }
  EXPECT_EQ(shown, want);

  // Limit 0: the header row alone.
  const auto empty = render_task_table(tasks, 0, TaskTableLook{false, kNow, std::nullopt});
  // The two tables are equal to the byte, so rows cut off by the limit must not widen the columns
  // either.
  EXPECT_EQ(empty, render_task_table({}, 20, TaskTableLook{false, kNow, std::nullopt}));
  EXPECT_NE(empty.find("ID"), std::string::npos);
  EXPECT_NE(empty.find("Duration"), std::string::npos);
  EXPECT_EQ(empty.find("urn"), std::string::npos);
  // Four lines with three newlines: the text ends without one.
  EXPECT_EQ(std::count(empty.begin(), empty.end(), '\n'), 3);  // top, header, rule, bottom
}

// --- Journal line ------------------------------------------------------------------------

protocol::ActivityRecord entry(std::string task_id, std::uint64_t ms, protocol::ActivityEvent e) {
  // The event comes last here, unlike in the record, so that the long nested events below can
  // close the call.
  return protocol::ActivityRecord{std::move(task_id), std::move(e), ms, 1};
}

TEST(RenderJournalEntry, TheExampleByteForByteAndEachDetail) {
  using E = protocol::ActivityEvent;
  using K = protocol::TaskKind;
  const std::string id = "urn:zinq:task:00000000000000ab";
  struct Case {
    protocol::ActivityRecord record;
    std::string want;
  };
  // The time is the time of day in UTC, with the date dropped: 86,400,000 + 3,723,004 ms is one
  // day and 01:02:03.004. The event name is padded to 8 columns. A long caller keeps its prefix
  // and last four characters, while one with 12 characters after the prefix stays whole. A
  // workspace of 30 characters stays whole too, and a longer one is cut to its first 30 and an
  // ellipsis.
  const std::vector<Case> cases = {
      {entry(id, 1'700'000'000'123, E{E::StateChange{TaskState::Done, std::nullopt}}),
       "22:13:20.123 0000000000ab state    done"},
      {entry(id, 0, E{E::StateChange{TaskState::Failed, "timeout"}}),
       "00:00:00.000 0000000000ab state    failed: timeout"},
      {entry(id, 86'399'999, E{E::PhaseChange{"merge"}}),
       "23:59:59.999 0000000000ab phase    \xE2\x86\x92 merge"},
      {entry(id, 86'400'000 + 3'723'004, E{E::Progress{5, std::nullopt, "files"}}),
       "01:02:03.004 0000000000ab progress 5 files"},
      {entry(id, 0, E{E::Progress{5, 10, "files"}}),
       "00:00:00.000 0000000000ab progress 5/10 files"},
      {entry(id, 0, E{E::Created{K::Query, protocol::TaskVisibility::User, {}, {}}}),
       "00:00:00.000 0000000000ab created  query created"},
      {entry(id, 0,
             E{E::Created{K::GspWrite, protocol::TaskVisibility::User,
                          "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw",
                          "urn:zinq:workspace:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f"}}),
       "00:00:00.000 0000000000ab created  gsp_write created by did:key:\xE2\x80\xA6MMsw in "
       "urn:zinq:workspace:6f0c2d7e-1b\xE2\x80\xA6"},
      {entry(id, 0,
             E{E::Created{K::Admin, protocol::TaskVisibility::Operator, "did:key:abcdefghijkl",
                          "urn:zinq:workspace:6f0c2d7e-1b"}}),
       "00:00:00.000 0000000000ab created  admin created by did:key:abcdefghijkl in "
       "urn:zinq:workspace:6f0c2d7e-1b"},
      // Short task ids are padded to 12; 20 characters are shown whole; 21 are cut.
      {entry("t-1", 0, E{E::PhaseChange{"a"}}),
       "00:00:00.000 t-1          phase    \xE2\x86\x92 a"},
      {entry("task-of-twenty-chars", 0, E{E::PhaseChange{"a"}}),
       "00:00:00.000 task-of-twenty-chars phase    \xE2\x86\x92 a"},
      {entry("task-of-twenty-one-ch", 0, E{E::PhaseChange{"a"}}),
       "00:00:00.000 wenty-one-ch phase    \xE2\x86\x92 a"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_journal_entry(c.record), c.want);
}

// A node's texts reach the terminal escaped: no terminal sequence, no line of its own.
TEST(RenderJournalEntry, NodeTextsAreEscapedForTheTerminal) {
  using E = protocol::ActivityEvent;
  struct Case {
    protocol::ActivityRecord record;
    std::string want;
  };
  const std::vector<Case> cases = {
      {entry("t\x1b", 0, E{E::StateChange{TaskState::Failed, "bad\x1b[2J\nfake line\r"}}),
       R"(00:00:00.000 t\u{1b}      state    failed: bad\u{1b}[2J\nfake line\r)"},
      {entry("t", 0, E{E::PhaseChange{"a\tb \xC2\x9B" "1m \xFF \x7F \xC3\xA9"}}),
       "00:00:00.000 t            phase    \xE2\x86\x92 a\tb \\u{9b}1m \\xff \\u{7f} \xC3\xA9"},
      {entry("t", 0, E{E::Progress{1, std::nullopt, "rows\n"}}),
       R"(00:00:00.000 t            progress 1 rows\n)"},
      {entry("t", 0,
             E{E::Created{protocol::TaskKind::Query, protocol::TaskVisibility::User, "\x1b]0;x\a",
                          "ws\x1b"}}),
       R"(00:00:00.000 t            created  query created by \u{1b}]0;x\u{07} in ws\u{1b})"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_journal_entry(c.record), c.want);
}

TEST(RenderTaskTable, NodeTextsAreEscapedForTheTerminal) {
  auto t = task("t\x1b[31m", protocol::TaskKind::Query, TaskState::Done, 1);
  t.phase = "\x1b[2Jphase\nline";
  t.origin.caller = "did:key:\x9b\x1b";
  const std::vector<protocol::TaskInfo> tasks = {t};
  const auto table = render_task_table(tasks, 20, TaskTableLook{false, kNow, std::nullopt});
  // Colour is off, so an escape byte in the table could only come from the task's own texts.
  EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
  // Top, header, rule, row and bottom make five lines with four newlines; a raw newline from the
  // phase would add to the count.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 4) << table;  // one row, one line
  EXPECT_NE(table.find(R"(\u{1b}[2Jphase\nline)"), std::string::npos) << table;
  EXPECT_NE(table.find(R"(\x9b\u{1b})"), std::string::npos) << table;
  EXPECT_NE(table.find(R"(t\u{1b}[31m)"), std::string::npos) << table;
}

}  // namespace task_journal_test
}  // namespace zinq::cli
