// The upload's progress report: golden human lines and JSON lines, the JSON also read by jq,
// which must give each line back unchanged with `jq -c .`.

#include <gtest/gtest.h>

#include "test_dirs.hpp"
#include "zinq/cli/upload.hpp"

namespace zinq::cli {
namespace upload_reporter_test {

using testing::read_file;
using testing::TempDir;

// Runs the events through a reporter and gives (stdout, stderr).
std::pair<std::string, std::string> report(bool json, const std::vector<UploadEvent>& events,
                                           bool terminal = false) {
  // Each call gets its own directory, so a test can call this several times without one report
  // mixing with another.
  TempDir dir("zinq-report");
  std::FILE* out = std::fopen((dir.path() / "out").c_str(), "wb");
  std::FILE* err = std::fopen((dir.path() / "err").c_str(), "wb");
  {
    // The inner block ends the reporter's life before the two streams are closed, so whatever its
    // destructor may still do finds them open.
    UploadReporter reporter(json, out, err, terminal);
    for (const auto& e : events) report_upload_event(reporter, e);
  }
  // Closing flushes the stdio buffers; reading the files back before this could miss the last
  // lines.
  std::fclose(out);
  std::fclose(err);
  return {read_file(dir.path() / "out"), read_file(dir.path() / "err")};
}

// One event list feeds both the human and the JSON golden test. It is not a run that could happen,
// since it holds a completion and an error. The values sit on edges: an absent quad count beside a
// count of 0, 999 ms beside 1000 ms, and quotes and a tab in the failed file's text.
std::vector<UploadEvent> a_run() {
  return {
      UploadEvent{UploadEvent::Started{"data", 2, 1, "branch-7f3a", "main"}},
      UploadEvent{UploadEvent::FileUploaded{"a.ttl", "file://a.ttl", "text/turtle", 12345, "urn:zinq:branch:b1", 1260}},
      UploadEvent{UploadEvent::FileUploaded{"b.nt", "file://b.nt", "application/n-triples", std::nullopt, std::nullopt, 999}},
      UploadEvent{UploadEvent::FileUploaded{"c.nt", "file://c.nt", "application/n-triples", 0, std::nullopt, 1000}},
      UploadEvent{UploadEvent::FileError{"d \"q\".ttl", "server error (GSP_ERROR): bad\tturtle"}},
      UploadEvent{UploadEvent::Merging{15, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      UploadEvent{UploadEvent::Merging{20, "apply", "applying", 3, 10}},
      UploadEvent{UploadEvent::Complete{3, 4, 12345, std::nullopt, 2500}},
      UploadEvent{UploadEvent::Error{"some files failed to upload", 2600}},
  };
}

TEST(UploadReporter, HumanLines) {
  auto [out, err] = report(false, a_run());
  EXPECT_EQ(out, "");
  // Durations under 1000 ms print as whole milliseconds, others as seconds with one decimal: 1260
  // gives 1.3s and 1000 gives 1.0s. An absent quad count drops the brackets, while 0 is printed.
  // The merging and complete events leave no line here, and the tab in the error text goes out
  // raw.
  EXPECT_EQ(err,
            "Uploading 2 files from data -> main\n"
            "  staging: branch-7f3a\n"
            "  + a.ttl (12,345 quads) [1.3s]\n"
            "  + b.nt [999ms]\n"
            "  + c.nt (0 quads) [1.0s]\n"
            "  x d \"q\".ttl: server error (GSP_ERROR): bad\tturtle\n"
            "  error: some files failed to upload\n");
  // One file takes the singular, and without a staging branch the second line is left out.
  auto one = report(false, {UploadEvent{UploadEvent::Started{"a.ttl", 1, 0, std::nullopt, "main"}}});
  EXPECT_EQ(one.second, "Uploading 1 file from a.ttl -> main\n");
}

TEST(UploadReporter, SpinnerOnATerminalOnlyAndOnlyForAPhase) {
  const UploadEvent started{UploadEvent::Started{"a.ttl", 1, 0, std::nullopt, "main"}};
  // A message alone does not count as a phase, so this event must not start the spinner.
  const UploadEvent no_phase{UploadEvent::Merging{1, std::nullopt, "m", std::nullopt, std::nullopt}};
  const UploadEvent phase{UploadEvent::Merging{2, "apply", std::nullopt, std::nullopt, std::nullopt}};
  const UploadEvent complete{UploadEvent::Complete{1, 1, 1, std::nullopt, 3}};
  // The spinner draws its text at once, and finishing erases its line.
  auto [out, err] = report(false, {started, no_phase, phase, complete}, true);
  EXPECT_EQ(out, "");
  // Searching backwards from position 0 can match at the start only, which makes this a prefix
  // test. The bytes after the first line are a carriage return and the terminal sequence that
  // erases the line.
  EXPECT_EQ(err.rfind("Uploading 1 file from a.ttl -> main\n\r\x1b[2K", 0), 0u) << err;
  EXPECT_NE(err.find(" merging: apply"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("\r\x1b[2K")) << err;
  // No phase, no spinner; and none when standard error is no terminal.
  EXPECT_EQ(report(false, {started, no_phase, complete}, true).second, "Uploading 1 file from a.ttl -> main\n");
  EXPECT_EQ(report(false, {started, phase, complete}, false).second, "Uploading 1 file from a.ttl -> main\n");
  // JSON mode writes the phase-less event and never draws.
  auto json_mode = report(true, {no_phase}, true);
  EXPECT_EQ(json_mode.first, R"({"event":"merging","elapsed_ms":1,"message":"m"})" "\n");
  EXPECT_EQ(json_mode.second, "");
}

TEST(UploadReporter, JsonLinesAreCompactAndLeaveAbsentMembersOut) {
  auto [out, err] = report(true, a_run());
  EXPECT_EQ(err, "");
  // Inside the raw literals \" and \t are the two characters of a JSON escape, though the event
  // held a real quote and a real tab; the "\n" after each literal is a true newline. File b.nt
  // shows absent members left out, and c.nt shows that a count of 0 is still written.
  const std::string want =
      R"({"event":"started","path":"data","file_count":2,"sparql_file_count":1,"staging_branch":"branch-7f3a","target_branch":"main"})" "\n"
      R"({"event":"file_uploaded","file":"a.ttl","graph_iri":"file://a.ttl","content_type":"text/turtle","quad_count":12345,"branch_id":"urn:zinq:branch:b1","elapsed_ms":1260})" "\n"
      R"({"event":"file_uploaded","file":"b.nt","graph_iri":"file://b.nt","content_type":"application/n-triples","elapsed_ms":999})" "\n"
      R"({"event":"file_uploaded","file":"c.nt","graph_iri":"file://c.nt","content_type":"application/n-triples","quad_count":0,"elapsed_ms":1000})" "\n"
      R"({"event":"file_error","file":"d \"q\".ttl","error":"server error (GSP_ERROR): bad\tturtle"})" "\n"
      R"({"event":"merging","elapsed_ms":15})" "\n"
      R"({"event":"merging","elapsed_ms":20,"phase":"apply","message":"applying","processed":3,"total":10})" "\n"
      R"({"event":"complete","files_uploaded":3,"files_total":4,"total_quads":12345,"elapsed_ms":2500})" "\n"
      R"({"event":"error","error":"some files failed to upload","elapsed_ms":2600})" "\n";
  EXPECT_EQ(out, want);

  // The golden comparison above has already run by now, so a machine without jq loses only the
  // second check.
  if (testing::run_shell("command -v jq >/dev/null") != 0) GTEST_SKIP() << "jq missing";
  TempDir dir("zinq-report");
  // The temporary stream is destroyed at the end of this statement, which writes the file out
  // before jq opens it.
  std::ofstream(dir.path() / "lines") << out;
  const auto back = dir.path() / "back";
  // jq parses and prints each line again in its compact form, so equal bytes show that the
  // spacing, member order and escapes already match what it would write.
  ASSERT_EQ(testing::run_shell("jq -c . < " + (dir.path() / "lines").string() + " > " + back.string()), 0);
  EXPECT_EQ(read_file(back), out);
}

TEST(UploadReporter, SummaryAndNumbers) {
  UploadReporter human(false, stdout, stderr, false);
  // The commit is cut to its first eight characters, and the text ends without a newline.
  EXPECT_EQ(upload_summary_text(human, 3, 3, 1234567, std::string("0123456789abcdef"), 999),
            "Done.\n"
            "  Files:     3/3 uploaded\n"
            "  Quads:     1,234,567\n"
            "  Commit:    01234567\n"
            "  Elapsed:   999ms");
  // Seconds are not turned into minutes: 61,050 ms stays 61.0s. With no commit, its line
  // disappears instead of standing empty.
  EXPECT_EQ(upload_summary_text(human, 1, 1, 0, std::nullopt, 61'050),
            "Done.\n  Files:     1/1 uploaded\n  Quads:     0\n  Elapsed:   61.0s");
  // A commit shorter than eight characters is shown whole.
  EXPECT_NE(upload_summary_text(human, 1, 1, 0, std::string("abc"), 5).find("\n  Commit:    abc\n"), std::string::npos);
  UploadReporter json(true, stdout, stderr, false);
  // In JSON mode the summary is empty, because the complete event already carries these numbers.
  EXPECT_EQ(upload_summary_text(json, 3, 3, 5, std::string("c"), 1), "");
  // The value 100000 guards against a comma before a full leading group, and 999 and 1000 stand on
  // either side of the first comma.
  for (auto [n, text] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {100000, "100,000"}}) {
    EXPECT_EQ(format_thousands(n), text);
  }
  // The full merge commit stays in the JSON object.
  EXPECT_EQ(upload_event_json(UploadEvent{UploadEvent::Complete{1, 1, 2, "0123456789abcdef", 3}}),
            R"({"event":"complete","files_uploaded":1,"files_total":1,"total_quads":2,"merge_commit":"0123456789abcdef","elapsed_ms":3})");
}

}  // namespace upload_reporter_test
}  // namespace zinq::cli
