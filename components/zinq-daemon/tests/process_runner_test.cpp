// The real runner against small shell programs, and the fakes' answering rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zinq/daemon/process_runner.hpp"

namespace zinq::daemon {
namespace {

using Args = std::vector<std::string>;

// Both streams are trimmed at both ends: the two leading blanks and two newlines around "out" go,
// as do the tab, blank and newline around "err". Exit status 3 still gives a value; the error side
// is kept for a program that could not be run.
TEST(PosixProcessRunner, CapturesBothStreamsTrimmedWithTheExitCode) {
  PosixProcessRunner runner;
  auto out = runner.run("sh", Args{"-c", "printf '  out\\n\\n'; printf '\\terr \\n' >&2; exit 3"});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->stdout_text, "out");
  EXPECT_EQ(out->stderr_text, "err");
}

// A shell on the way would split "a b", expand $HOME, strip the quotes from 'q' and replace * with
// file names, so each bracketed line shows one argument untouched. The final newline is missing
// from the expected text because the runner trims it.
TEST(PosixProcessRunner, PassesEachArgumentWholeWithoutAShell) {
  PosixProcessRunner runner;
  // printf repeats its format for each argument: one line per argument as received.
  auto out = runner.run("printf", Args{"[%s]\\n", "a b", "$HOME", "'q'", "*"});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_text, "[a b]\n[$HOME]\n['q']\n[*]");
}

TEST(PosixProcessRunner, DecodesInvalidUtf8WithReplacementAndDrainsLargeOutput) {
  PosixProcessRunner runner;
  auto bad = runner.run("printf", Args{"a\\377b"});
  ASSERT_TRUE(bad.has_value());
  // The byte 0xFF is never valid UTF-8 and becomes U+FFFD, three bytes long. The literal is split
  // because "\xBDb" would be read as one longer hex escape.
  EXPECT_EQ(bad->stdout_text,
            "a\xEF\xBF\xBD"
            "b");
  // More than a pipe holds on both streams at once: the child must not block.
  auto big = runner.run("sh", Args{"-c",
                                   "head -c 300000 /dev/zero | tr '\\0' x; "
                                   "head -c 300000 /dev/zero | tr '\\0' y >&2"});
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->stdout_text.size(), 300000U);
  EXPECT_EQ(big->stderr_text.size(), 300000U);
}

// A failed start is an error carrying the system's text, while death by signal is a value: $$ is
// the shell's own process id, so sh itself dies and signal 9 is reported as 137.
TEST(PosixProcessRunner, ReportsAProgramThatCannotStartAndASignal) {
  PosixProcessRunner runner;
  auto missing = runner.run("/nonexistent/zinq-no-such-program", Args{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
  auto killed = runner.run("sh", Args{"-c", "kill -9 $$"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exit_code, 128 + 9);
}

TEST(PosixProcessRunner, StartsInTheGivenDirectoryWithoutTheNamedVariables) {
  PosixProcessRunner runner;
  ::setenv("ZINQ_TEST_DROPPED", "secret", 1);
  ::setenv("ZINQ_TEST_KEPT", "kept", 1);
  RunOptions options;
  options.working_dir = "/";
  options.unset_env = {"ZINQ_TEST_DROPPED"};
  // ZINQ_TEST_KEPT is already in the parent's environment, so this entry checks that set_env
  // replaces an inherited value as well as adding new ones.
  options.set_env = {{"ZINQ_TEST_SET", "a b"}, {"ZINQ_TEST_KEPT", "replaced"}};
  // ${NAME-unset} prints "unset" only for a variable that does not exist; one left behind as empty
  // would print nothing and fail the comparison.
  auto out = runner.run_with(
      "sh", Args{"-c", "pwd; echo \"${ZINQ_TEST_DROPPED-unset} $ZINQ_TEST_KEPT $ZINQ_TEST_SET\""},
      options);
  ::unsetenv("ZINQ_TEST_DROPPED");
  ::unsetenv("ZINQ_TEST_KEPT");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_text, "/\nunset replaced a b");
  // Either an error or a non-zero exit is accepted for a missing directory; what must not happen
  // is the program running successfully somewhere else.
  options.working_dir = "/nonexistent-zinq-dir";
  auto missing = runner.run_with("sh", Args{"-c", "true"}, options);
  EXPECT_FALSE(missing.has_value() && missing->success());
}

// The pipe holds one line and its write end is closed, so a read gets "typed" once and then end of
// file. Standard input is restored before the first assertion on the results, since a failing
// ASSERT returns at once and would leave later tests with the pipe.
TEST(PosixProcessRunner, GivesTheChildThisProcesssStandardInputOnlyWhenAsked) {
  int in_pipe[2];
  ASSERT_EQ(::pipe(in_pipe), 0);
  ASSERT_EQ(::write(in_pipe[1], "typed\n", 6), 6);
  ::close(in_pipe[1]);
  const int saved_stdin = ::dup(0);
  ASSERT_GE(saved_stdin, 0);
  ::dup2(in_pipe[0], 0);
  ::close(in_pipe[0]);
  PosixProcessRunner runner;
  RunOptions options;
  // The run without inheritance comes first on purpose: if it did read this process's input it
  // would use up the line, and both expectations would fail.
  auto closed = runner.run_with("sh", Args{"-c", "read line; echo \"[$line]\""}, options);
  options.inherit_stdin = true;
  auto shared = runner.run_with("sh", Args{"-c", "read line; echo \"[$line]\""}, options);
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ASSERT_TRUE(closed.has_value()) << closed.error();
  ASSERT_TRUE(shared.has_value()) << shared.error();
  EXPECT_EQ(closed->stdout_text, "[]");
  EXPECT_EQ(shared->stdout_text, "[typed]");
}

// Rules match on leading words, and the later rule wins where two match: "systemctl show x" fits
// both and is denied, "systemctl start x" fits only the general one. A program with no rule
// succeeds, and every call is recorded with its program first, whatever the answer.
TEST(FakeProcessRunner, RecordsCallsAndAnswersFromTheLatestMatchingRule) {
  FakeProcessRunner fake;
  fake.on({"systemctl"}, FakeProcessRunner::ok("any"));
  fake.on({"systemctl", "show"}, FakeProcessRunner::fail(1, "denied"));
  fake.on({"id"}, std::unexpected(std::string("no such program")));
  EXPECT_EQ(fake.run("systemctl", Args{"show", "x"})->stderr_text, "denied");
  EXPECT_EQ(fake.run("systemctl", Args{"start", "x"})->stdout_text, "any");
  EXPECT_EQ(fake.run("id", Args{"-u"}).error(), "no such program");
  EXPECT_TRUE(fake.run("useradd", Args{})->success());
  const std::vector<Args> expected{
      {"systemctl", "show", "x"}, {"systemctl", "start", "x"}, {"id", "-u"}, {"useradd"}};
  EXPECT_EQ(fake.calls(), expected);
}

TEST(FakeSystemd, KeepsUnitStateAsSystemctlReportsIt) {
  FakeSystemd fake;
  fake.add_unit("zinq-host-a", /*active=*/true);
  auto show = [&](const char* property, const char* unit) {
    return fake.run("systemctl", Args{"--user", "show", "-p", property, "--value", unit})
        ->stdout_text;
  };
  EXPECT_EQ(show("LoadState", "zinq-host-a.service"), "loaded");
  EXPECT_EQ(show("LoadState", "zinq-host-b.service"), "not-found");
  EXPECT_EQ(show("ActiveState", "zinq-host-a.service"), "active");
  EXPECT_TRUE(fake.run("systemctl", Args{"stop", "zinq-host-a.service"})->success());
  EXPECT_FALSE(fake.is_active("zinq-host-a"));
  EXPECT_EQ(show("ActiveState", "zinq-host-a.service"), "inactive");
  auto both = [&](const char* unit) {
    return fake.run("systemctl", Args{"show", "-p", "LoadState", "-p", "ActiveState", unit})
        ->stdout_text;
  };
  // ActiveState comes first although LoadState was asked for first, so code reading this answer
  // has to go by property name and not by position.
  EXPECT_EQ(both("zinq-host-a.service"), "ActiveState=inactive\nLoadState=loaded\n");
  EXPECT_EQ(both("zinq-host-b.service"), "ActiveState=inactive\nLoadState=not-found\n");
  // Starting an unknown unit exits with 5 instead of creating it, so a caller that skips
  // installation is noticed.
  EXPECT_EQ(fake.run("systemctl", Args{"start", "zinq-host-b.service"})->exit_code, 5);
  // A rule still wins over the state.
  fake.on({"systemctl", "start"}, FakeProcessRunner::fail(1, "Job failed"));
  EXPECT_FALSE(fake.run("systemctl", Args{"start", "zinq-host-a.service"})->success());
  EXPECT_FALSE(fake.is_active("zinq-host-a"));
}

}  // namespace
}  // namespace zinq::daemon
