// `zinq bench generate` as a user runs it: the real program in a child process, in a scratch
// working directory and HOME; its status, standard output (always empty) and standard error.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "zinq/test_data/byte_writer.hpp"
#include "zinq/test_data/lubm_generator.hpp"

namespace zinq::cli {
namespace {

namespace stdfs = std::filesystem;

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as empty,
// so a missing output shows up as a difference in content.
std::string read_whole_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A status of -1 stands for a run with no normal exit; real exit codes are 0 to 255.
struct ChildRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Each test gets its own scratch directory, which serves as working directory, holds HOME, and
// receives the captured output.
class BenchGenerate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; clearing the directory
    // first removes what an earlier run with the same id may have left.
    dir_ = stdfs::temp_directory_path() / ("zinq-bench-generate-" + std::to_string(::getpid()));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ / "home");
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // `zinq bench generate ARGS` (or other words) run with `dir_` as its working directory.
  ChildRun zinq(const std::string& args) {
    // args goes into the shell line as it stands, so it can hold several words, and callers quote
    // the paths in it themselves. The HOME assignment applies to the program alone.
    const std::string command = "cd '" + dir_.string() + "' && HOME='" + (dir_ / "home").string() +
                                "' '" + ZINQ_PROGRAM + "' " + args + " > '" +
                                (dir_ / "stdout").string() + "' 2> '" + (dir_ / "stderr").string() +
                                "' < /dev/null";
    ChildRun run;
    const int raw = std::system(command.c_str());
    // This is the exit state of the shell. If the program dies from a signal, the shell normally
    // exits with 128 plus its number, so a segmentation fault shows as 139, not -1.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = read_whole_file(dir_ / "stdout");
    run.err = read_whole_file(dir_ / "stderr");
    return run;
  }

  stdfs::path dir_;
};

// The expected content comes from the generator library, called directly with the same parameters.
// The settings take the seed first, the reverse of this function's order: (1, 3) means one
// university with seed 3.
std::string generated_in_memory(std::uint32_t universities, std::uint64_t seed) {
  std::string text;
  test_data::StringWriter writer(text);
  EXPECT_TRUE(test_data::write_lubm_ntriples({seed, universities, 0}, writer));
  return text;
}

TEST_F(BenchGenerate, WritesTheGeneratedFileUnderMissingDirectories) {
  // Neither data nor deep exists yet, so the program has to create both.
  const stdfs::path output = dir_ / "data" / "deep" / "lubm.nt";
  const ChildRun run =
      zinq("bench generate --universities 1 --seed 3 --output '" + output.string() + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  const std::string file = read_whole_file(output);
  EXPECT_EQ(file, generated_in_memory(1, 3));

  // The whole of standard error must match. Group 1 is the time unit, 2 the triple count, 3 the
  // path and 4 the size; the escaped bytes are the UTF-8 micro sign.
  const std::regex shape(
      "Generating LUBM data: 1 universities, seed 3\n"
      "Done in [0-9]+\\.[0-9]{2}(s|ms|\xC2\xB5s|ns):\n"
      "  Triples: ([0-9]+)\n"
      "  File:    (.*) \\(([0-9]+\\.[0-9]) MiB\\)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(run.err, m, shape)) << run.err;
  EXPECT_EQ(m[3].str(), output.string());
  char mib[32];
  // Recomputes the size from the file with one decimal: 1572864 bytes would give 1.5.
  std::snprintf(mib, sizeof mib, "%.1f", static_cast<double>(file.size()) / 1048576.0);
  EXPECT_EQ(m[4].str(), mib);

  // The count printed is what an outside N-Triples reader counts in the file.
  if (std::system("command -v rapper > /dev/null 2>&1") != 0) {
    // The skip comes after the other checks, so without rapper the file and the report have still
    // been tested.
    GTEST_SKIP() << "rapper not installed (raptor2-utils)";
  }
  // Standard error is merged in because rapper prints its count there; sed keeps only the number
  // from that line.
  const std::string count_command = "rapper -i ntriples -c '" + output.string() +
                                    "' 2>&1 | sed -n 's/.*returned \\([0-9]*\\) triples.*/\\1/p'";
  FILE* pipe = ::popen(count_command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char counted[64] = {};
  const std::size_t n = std::fread(counted, 1, sizeof counted - 1, pipe);
  ::pclose(pipe);
  // sed ends its line with a newline, hence the one added to the captured count.
  EXPECT_EQ(std::string(counted, n), m[2].str() + "\n");
}

// The cases share one scratch directory, so the file written by the first is still there for the
// check after the loop.
TEST_F(BenchGenerate, EdgeCases) {
  stdfs::create_directories(dir_ / "a-directory");
  // A regular file in the place of a parent directory makes creating anything below it fail.
  std::ofstream(dir_ / "a-file") << "x";
  struct Case {
    const char* name;
    std::string args;
    int status;
    std::string err_pattern;  // a regex the whole standard error matches
  };
  const std::string dir = dir_.string();
  // Status 1 marks a failure while running and 2 a refused command line. The directory cases
  // expect no "Generating" line, so the output must be opened before that line is printed, while
  // /dev/full opens and fails only on writing. In these patterns a dot does not match a newline,
  // hence the (.|\n)* in the last one.
  const Case cases[] = {
      {"a bare file name lands in the working directory", "--universities 0 --output lubm.nt", 0,
       "Generating LUBM data: 0 universities, seed 0\nDone in .*:\n  Triples: 11\n"
       "  File:    lubm\\.nt \\(0\\.0 MiB\\)\n"},
      {"an output that is a directory", "--universities 0 --output '" + dir + "/a-directory'", 1,
       "Failed to create " + dir + "/a-directory: Is a directory\n"},
      {"a parent that is a file", "--universities 0 --output '" + dir + "/a-file/x/lubm.nt'", 1,
       "Failed to create directory " + dir + "/a-file/x: .+\n"},
      {"a write that fails", "--universities 1 --output /dev/full", 1,
       "Generating LUBM data: 1 universities, seed 0\n"
       "Generation failed: write /dev/full: No space left on device\n"},
      {"a count out of range", "--universities -1", 2, "(.|\n)*--universities(.|\n)*"},
  };
  for (const auto& c : cases) {
    // A system without this device skips the one case that needs it.
    if (c.args.find("/dev/full") != std::string::npos && !stdfs::exists("/dev/full")) continue;
    const ChildRun run = zinq("bench generate " + c.args);
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_TRUE(std::regex_match(run.err, std::regex(c.err_pattern))) << c.name << ": " << run.err;
  }
  // The first case passes no seed, so this also checks that the default seed is 0.
  EXPECT_EQ(read_whole_file(dir_ / "lubm.nt"), generated_in_memory(0, 0));
  EXPECT_FALSE(stdfs::exists(dir_ / "a-file" / "x"));
}

TEST_F(BenchGenerate, GroupAndHelp) {
  // Requested help goes to standard output with status 0, while the bare group further down is an
  // error with status 2 and writes to standard error.
  const ChildRun help = zinq("bench generate --help");
  EXPECT_EQ(help.status, 0);
  for (const char* option :
       {"--universities", "--seed", "--output", "components/zinq-bench/data/generated/lubm.nt"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option << " missing from\n" << help.out;
  }
  const ChildRun run = zinq("bench run --universities 1 --ticket not-a-ticket");
  EXPECT_EQ(run.status, 1);
  // The leading newline in the search text requires the message to start a line of its own, after
  // some earlier output on standard error.
  EXPECT_NE(run.err.find("\nInvalid ticket: "), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  const ChildRun bare = zinq("bench");
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.err.find("generate"), std::string::npos) << bare.err;
}

}  // namespace
}  // namespace zinq::cli
