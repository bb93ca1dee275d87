// Installing program binaries into a temporary install directory, and the checks before an
// install: the co-location and missing-binaries texts and the services' data directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zinq/fs/dirs.hpp>

#include "temp_dir.hpp"
#include "test_files.hpp"
#include "zinq/daemon/binary_install.hpp"
#include "zinq/daemon/process_runner.hpp"

namespace zinq::daemon {
namespace {

using Argv = std::vector<std::string>;
using testing::TempDir;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// An install's temporary copy of `program` in `dir`: hidden, with a name of its own.
bool is_temporary_of(const std::string& word, const std::filesystem::path& dir,
                     const std::string& program) {
  const std::filesystem::path path(word);
  // Static, so the pattern is compiled once and not for each word tested. For "zinq-host" in `dir`
  // it accepts a name such as ".zinq-host.0123456789abcdef.tmp": sixteen lowercase hex digits
  // between two dots.
  static const std::regex unique(R"(\.[0-9a-f]{16}\.tmp)");
  const std::string name = path.filename().string();
  const std::string prefix = "." + program;
  // The starts_with test must come before the substr, which throws if the name is shorter than the
  // prefix. The whole rest has to match, so "zinq" does not claim a copy of "zinq-host": after
  // ".zinq" the rest begins with "-host", not with a dot.
  return path.parent_path() == dir && name.starts_with(prefix) &&
         std::regex_match(name.substr(prefix.size()), unique);
}

// The calls with each temporary copy named "{tmp:<program>}".
std::vector<Argv> with_temporaries_named(std::vector<Argv> calls, const std::filesystem::path& dir,
                                         const std::vector<std::string>& programs) {
  // `calls` is a copy, so renaming words here leaves the fake's own record as it was.
  for (Argv& call : calls) {
    for (std::string& word : call) {
      for (const std::string& program : programs) {
        // Words such as "root:zinq" have no parent path and stay as they are. A word already
        // renamed to "{tmp:zinq}" has none either, so a later program in the list cannot match it
        // again.
        if (is_temporary_of(word, dir, program)) word = "{tmp:" + program + "}";
      }
    }
  }
  return calls;
}

// The names in `dir`.
std::set<std::string> entries(const std::filesystem::path& dir) {
  // A set, because directory_iterator gives no fixed order. Hidden names are listed too, so a
  // leftover temporary copy or an install record shows up in a comparison.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Each script echoes its own name, so the contents differ and a program installed under the wrong
// name is noticed. Without the gateway the directory stands for an incomplete build.
void make_programs(const std::filesystem::path& dir, bool with_gateway = true) {
  std::filesystem::create_directories(dir);
  for (BinaryKind kind : kAllBinaryKinds) {
    if (kind == BinaryKind::Gateway && !with_gateway) continue;
    write_file(dir / std::string(binary_program_name(kind)),
               "#!/bin/sh\necho " + std::string(binary_program_name(kind)) + "\n");
  }
}

// A program of `size` bytes that differ from slice to slice, so a misplaced slice shows.
std::string program_bytes(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Adds a number that grows by one or two per byte and wraps within a char: seed 'a' starts
    // 'a', 'b', 'd', 'f', 'h' (offsets 0, 1, 3, 5, 7). The seed shifts the whole pattern, so two
    // seeds give files that differ at every position.
    bytes[i] = static_cast<char>(seed + static_cast<char>((i * 7919) >> 12));
  }
  return bytes;
}

timespec mtime_of(const std::filesystem::path& path) {
  // Read with lstat, so for a symbolic link this is the time of the link itself and not of its
  // target.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mtim;
}

// Returns void because ASSERT_EQ needs that. A failure is recorded but leaves only this helper;
// the calling test goes on.
void set_mtime(const std::filesystem::path& path, timespec when) {
  // utimensat takes the access time first and the modification time second. UTIME_OMIT leaves the
  // access time alone.
  const std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), 0), 0);
}

// Nanoseconds count as well, so a copy whose time was cut to whole seconds is not equal.
bool same_time(timespec a, timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

TEST(InstallBinaries, CopiesEachProgramWithItsModeAndOwner) {
  struct Case {
    BinaryKind kind;
    ServiceMode mode;
    unsigned file_mode;
    std::vector<Argv> runs;  // every program run, in order
  };
  // In system mode the client goes to root:root with 0755 and needs no account lookup, while the
  // other programs go to root:zinq with 0750 and so ask for the account first. In user mode
  // nothing is run, and the mode is 0755. "{tmp}" stands for the temporary copy, whose name is not
  // known beforehand.
  const std::vector<Case> cases = {
      {BinaryKind::Client, ServiceMode::System, 0755, {{"chown", "-h", "root:root", "{tmp}"}}},
      {BinaryKind::Host, ServiceMode::System, 0750,
       {{"id", "-u", "zinq"}, {"chown", "-h", "root:zinq", "{tmp}"}}},
      {BinaryKind::Zivurerav, ServiceMode::System, 0750,
       {{"id", "-u", "zinq"}, {"chown", "-h", "root:zinq", "{tmp}"}}},
      {BinaryKind::Gateway, ServiceMode::System, 0750,
       {{"id", "-u", "zinq"}, {"chown", "-h", "root:zinq", "{tmp}"}}},
      {BinaryKind::Client, ServiceMode::User, 0755, {}},
      {BinaryKind::Host, ServiceMode::User, 0755, {}},
  };
  for (const Case& c : cases) {
    const std::string name(binary_program_name(c.kind));
    SCOPED_TRACE(name + " " + std::string(mode_text(c.mode)));
    // A new directory for each case, so the entries checked below come from one install alone.
    TempDir dir;
    make_programs(dir / "src");
    const auto install_dir = dir / "lib" / "zinq";
    // An older copy is replaced.
    std::filesystem::create_directories(install_dir);
    write_file(install_dir / name, "old");
    // No answers are set. The lookup then counts as finding the account, which is why the table
    // expects no useradd.
    FakeProcessRunner fake;
    auto installed = install_binaries(fake, dir / "src", c.kind, c.mode, install_dir);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(*installed, install_dir / name);
    EXPECT_EQ(read_file(*installed), read_file(dir / "src" / name));
    EXPECT_EQ(mode_of(*installed), c.file_mode);
    // Beside the program only its record, private to its owner.
    EXPECT_EQ(entries(install_dir), (std::set<std::string>{name, "." + name + ".source"}));
    EXPECT_EQ(mode_of(install_dir / ("." + name + ".source")), 0600U);
    // The table is const, so its runs are copied before "{tmp}" is filled in. The result has the
    // same form that with_temporaries_named gives the recorded calls, which makes the random part
    // of the name drop out.
    std::vector<Argv> runs = c.runs;
    for (Argv& run : runs) {
      for (std::string& word : run) {
        if (word == "{tmp}") word = "{tmp:" + name + "}";
      }
    }
    EXPECT_EQ(with_temporaries_named(fake.calls(), install_dir, {name}), runs);
  }
}

TEST(InstallBinaries, MakesTheServiceAccountBeforeGivingItAProgram) {
  TempDir dir;
  make_programs(dir / "src");
  FakeProcessRunner fake;
  // A failing id means that the account does not exist. The install must then create it before the
  // chown, since root:zinq cannot be set while there is no such group.
  fake.on({"id"}, FakeProcessRunner::fail(1, "id: 'zinq': no such user"));
  auto installed =
      install_binaries(fake, dir / "src", BinaryKind::Host, ServiceMode::System, dir / "lib");
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // An assertion and not an expectation, because the next lines index into the calls.
  ASSERT_EQ(fake.calls().size(), 3U);
  EXPECT_EQ(fake.calls()[1].front(), "useradd");
  EXPECT_EQ(fake.calls()[2].front(), "chown");
}

TEST(InstallBinaries, FromTheInstallDirectoryItselfNothingIsCopied) {
  TempDir dir;
  make_programs(dir / "lib");
  // The time is taken before the install and compared after it: even a rewrite with equal bytes
  // would move it.
  const auto before = std::filesystem::last_write_time(dir / "lib" / "zinq-host");
  FakeProcessRunner fake;
  auto installed =
      install_binaries(fake, dir / "lib", BinaryKind::Host, ServiceMode::System, dir / "lib");
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, dir / "lib" / "zinq-host");
  EXPECT_EQ(std::filesystem::last_write_time(dir / "lib" / "zinq-host"), before);
  // Although this is system mode, there is neither an account lookup nor a chown: the program in
  // place keeps its owner as well as its bytes.
  EXPECT_TRUE(fake.calls().empty());
}

TEST(InstallBinaries, FailuresNameTheirStepAndKeepTheOldProgram) {
  TempDir dir;
  // The steps below share `lib` and `fake`, and their order matters. The user-mode installs come
  // first, and the failing chown is set only before the system-mode one.
  make_programs(dir / "src", /*with_gateway=*/false);
  FakeProcessRunner fake;
  const auto lib = dir / "lib";

  auto missing =
      install_binaries(fake, dir / "src", BinaryKind::Gateway, ServiceMode::User, lib);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "zinq-gateway not found at " + (dir / "src" / "zinq-gateway").string() +
                                 " \u2014 all binaries (zinq, zinq-host, zinq-gateway, "
                                 "zinq-zivurerav) must be co-located");

  // A directory where the program should go: the rename fails, the old entry stays.
  std::filesystem::create_directories(lib / "zinq-host" / "busy");
  // rename(2) does not put a regular file over a directory, so the copy succeeds and only the last
  // step fails.
  auto renamed = install_binaries(fake, dir / "src", BinaryKind::Host, ServiceMode::User, lib);
  ASSERT_FALSE(renamed.has_value());
  const std::string rename_text = "failed to install " + (dir / "src" / "zinq-host").string() +
                                  " to " + (lib / "zinq-host").string() + ": rename from ";
  // Asserted, because the substr after it relies on the error being at least as long as this text.
  ASSERT_TRUE(renamed.error().starts_with(rename_text)) << renamed.error();
  // What is left reads "<lib>/.zinq-host.<16 hex digits>.tmp failed: <reason>". Cutting at "
  // failed: " gives the path alone, which is checked by its form since the digits change from run
  // to run.
  const std::string temporary = renamed.error().substr(rename_text.size());
  EXPECT_TRUE(is_temporary_of(temporary.substr(0, temporary.find(" failed: ")), lib, "zinq-host"))
      << renamed.error();
  EXPECT_TRUE(std::filesystem::is_directory(lib / "zinq-host" / "busy"));
  // The failed install has removed its temporary copy and has written no record.
  EXPECT_EQ(entries(lib), std::set<std::string>{"zinq-host"});

  // The owner cannot be set: nothing is renamed into place.
  write_file(lib / "zinq", "old");
  // Matches any call whose first word is chown. Only the system-mode install below gets there, as
  // user mode runs no chown.
  fake.on({"chown"}, FakeProcessRunner::fail(1, "chown: changing ownership: Operation not permitted"));
  auto owned = install_binaries(fake, dir / "src", BinaryKind::Client, ServiceMode::System, lib);
  ASSERT_FALSE(owned.has_value());
  EXPECT_NE(owned.error().find("chown: changing ownership: Operation not permitted"),
            std::string::npos);
  EXPECT_EQ(read_file(lib / "zinq"), "old");

  // The install directory cannot be made.
  write_file(dir / "file", "x");
  // A regular file stands where a parent directory is needed, so creating the directory fails
  // before anything is copied.
  auto created =
      install_binaries(fake, dir / "src", BinaryKind::Host, ServiceMode::User, dir / "file" / "lib");
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().starts_with("failed to create " + (dir / "file" / "lib").string() + ": "))
      << created.error();
}

TEST(InstallBinaries, ALeftoverTemporaryLinkIsReplacedNotFollowed) {
  TempDir dir;
  make_programs(dir / "src");
  std::filesystem::create_directories(dir / "lib");
  write_file(dir / "victim", "keep");
  // The link leads to a file with known text. An install that wrote through it would change
  // "keep", which is what the check on the victim looks for.
  std::filesystem::create_symlink(dir / "victim", dir / "lib" / "zinq-host.tmp");
  FakeProcessRunner fake;
  auto installed =
      install_binaries(fake, dir / "src", BinaryKind::Host, ServiceMode::User, dir / "lib");
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  EXPECT_EQ(read_file(dir / "lib" / "zinq-host"), read_file(dir / "src" / "zinq-host"));
}

TEST(CopyAndRename, WithContextTexts) {
  TempDir dir;
  write_file(dir / "a", std::string(3'000'000, 'z'));
  auto copied = copy_with_context(dir / "a", dir / "b");
  ASSERT_TRUE(copied.has_value());
  // The value returned on success is the number of bytes copied.
  EXPECT_EQ(*copied, 3'000'000U);
  EXPECT_EQ(read_file(dir / "b"), read_file(dir / "a"));
  // From another file system the kernel will not copy: the bytes go through a buffer.
  if (std::filesystem::is_directory("/dev/shm")) {
    // The process id keeps two runs of the tests on one machine from sharing the file, which lies
    // outside the TempDir and so is not removed with it.
    const std::filesystem::path other = "/dev/shm/zinq-daemon-copy-" + std::to_string(::getpid());
    // Removed however the checks below end.
    struct Remove {
      // Holds a reference, so `other` must outlive this object. It does: locals are destroyed in
      // reverse order, and `other` was declared first.
      const std::filesystem::path& path;
      ~Remove() { std::filesystem::remove(path); }
    } remove{other};
    // 3 MiB and 7 bytes, 3145735 in all, so the copy has to end on a short piece rather than a
    // full one.
    write_file(other, program_bytes((std::size_t{3} << 20) + 7, 'q'));
    auto across = copy_with_context(other, dir / "c");
    ASSERT_TRUE(across.has_value()) << across.error();
    EXPECT_EQ(*across, (std::size_t{3} << 20) + 7);
    EXPECT_EQ(read_file(dir / "c"), read_file(other));
  }
  EXPECT_EQ(copy_with_context(dir / "none", dir / "c").error(),
            "failed to copy from " + (dir / "none").string() + ": No such file or directory");
  EXPECT_EQ(rename_with_context(dir / "none", dir / "c").error(),
            "rename from " + (dir / "none").string() + " failed: No such file or directory");
  // "a" already exists here: a rename replaces its target and leaves nothing under the old name.
  ASSERT_TRUE(rename_with_context(dir / "b", dir / "a").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "b"));
}

// From a pipe the kernel never copies (copy_file_range refuses it): every byte goes through the
// buffer, slice after slice, in order.
TEST(CopyFileBytes, ThroughTheBufferWhereTheKernelWillNotCopy) {
  TempDir dir;
  const std::string bytes = program_bytes((std::size_t{3} << 20) + 7, 'p');
  std::array<int, 2> pipe_ends{};
  ASSERT_EQ(::pipe2(pipe_ends.data(), O_CLOEXEC), 0);
  // Written from a second thread because a pipe holds far less than these 3 MiB: a write in the
  // test's own thread would block with nobody reading. The thread uses `bytes` and `pipe_ends` by
  // reference, so both must live until the join.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A write may take fewer bytes than offered, so the next one starts at `done`. On an error
      // the loop ends and the write end is still closed, which is how the reader learns that no
      // more will come.
      const ssize_t n = ::write(pipe_ends[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(pipe_ends[1]);
  });
  const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  auto copied = copy_file_bytes(pipe_ends[0], out);
  // Joined before the result is asserted: a failed assertion returns from the test, and destroying
  // a thread that was not joined ends the whole program.
  writer.join();
  ::close(pipe_ends[0]);
  ::close(out);
  ASSERT_TRUE(copied.has_value()) << copied.error();
  EXPECT_EQ(*copied, bytes.size());
  EXPECT_EQ(read_file(dir / "out"), bytes);
}

// A copy that does not end at the source's size fails: here a kernel file that says it holds
// 4096 bytes and yields a few.
TEST(CopyAndRename, ACopyOfOtherThanTheSourcesSizeFails) {
  const std::filesystem::path source = "/sys/devices/system/cpu/online";
  struct stat st {};
  // The case depends on a kernel file that reports exactly 4096 bytes. Where it is absent or
  // reports another size the test is skipped, not failed.
  if (::stat(source.c_str(), &st) != 0 || st.st_size != 4096) {
    GTEST_SKIP() << "no " << source << " of 4096 bytes here";
  }
  TempDir dir;
  auto copied = copy_with_context(source, dir / "copy");
  ASSERT_FALSE(copied.has_value());
  const std::string head = "failed to copy from " + source.string() + ": ";
  // Only the beginning and the end of the message are compared, since the number of bytes the file
  // really yields depends on the machine.
  EXPECT_TRUE(copied.error().starts_with(head)) << copied.error();
  EXPECT_TRUE(copied.error().ends_with(" of its 4096 bytes copied")) << copied.error();
}

TEST(InstallPrograms, CopiesSeveralSideBySideWithTheirModesOwnersAndTimes) {
  TempDir dir;
  std::filesystem::create_directories(dir / "src");
  // Larger than one slice of the in-kernel copy, and not a multiple of it.
  write_file(dir / "src" / "zinq", program_bytes((std::size_t{19} << 20) + 4321, 'a'));
  write_file(dir / "src" / "zinq-host", program_bytes((std::size_t{9} << 20) + 1, 'h'));
  // An empty program is a valid source: copying zero bytes equals its size and counts as success.
  write_file(dir / "src" / "zinq-zivurerav", "");
  const auto lib = dir / "lib";
  std::filesystem::create_directories(lib);
  write_file(lib / "zinq-host", "old");
  FakeProcessRunner fake;
  // The order given here is also the order of the returned paths and of the chown calls expected
  // below.
  const std::array<BinaryKind, 3> kinds{BinaryKind::Client, BinaryKind::Host,
                                        BinaryKind::Zivurerav};
  auto installed = install_programs(fake, dir / "src", kinds, ServiceMode::System, lib);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, (std::vector<std::filesystem::path>{lib / "zinq", lib / "zinq-host",
                                                             lib / "zinq-zivurerav"}));
  for (const auto& [name, file_mode] : {std::pair{"zinq", 0755U}, std::pair{"zinq-host", 0750U},
                                        std::pair{"zinq-zivurerav", 0750U}}) {
    SCOPED_TRACE(name);
    // cmp exits with 0 only for equal files. With -s it prints nothing, so a mismatch in these
    // large files does not fill the test output with their bytes.
    EXPECT_EQ(std::system(("cmp -s '" + (dir / "src" / name).string() + "' '" +
                           (lib / name).string() + "'").c_str()), 0);
    EXPECT_EQ(mode_of(lib / name), file_mode);
    // The copy takes over the source's modification time to the nanosecond, not the time of the
    // install.
    EXPECT_TRUE(same_time(mtime_of(lib / name), mtime_of(dir / "src" / name)));
  }
  EXPECT_EQ(entries(lib),
            (std::set<std::string>{"zinq", "zinq-host", "zinq-zivurerav", ".zinq.source",
                                   ".zinq-host.source", ".zinq-zivurerav.source"}));
  // The account is asked about once, and each program is owned before it is renamed.
  const std::vector<Argv> runs = {{"id", "-u", "zinq"},
                                  {"chown", "-h", "root:root", "{tmp:zinq}"},
                                  {"chown", "-h", "root:zinq", "{tmp:zinq-host}"},
                                  {"chown", "-h", "root:zinq", "{tmp:zinq-zivurerav}"}};
  // "zinq" is the beginning of the other two names, yet each copy gets its own label, because
  // is_temporary_of wants a dot right after the program's name.
  EXPECT_EQ(with_temporaries_named(fake.calls(), lib, {"zinq", "zinq-host", "zinq-zivurerav"}),
            runs);
}

TEST(InstallPrograms, AFailedCopyReplacesNoProgram) {
  TempDir dir;
  make_programs(dir / "src");
  std::filesystem::remove(dir / "src" / "zinq-host");
  std::filesystem::create_directories(dir / "src" / "zinq-host");  // found, but cannot be read
  const auto lib = dir / "lib";
  std::filesystem::create_directories(lib);
  write_file(lib / "zinq", "old client");
  write_file(lib / "zinq-host", "old host");
  FakeProcessRunner fake;
  // The client comes first and can be copied without trouble. It still keeps its old text below,
  // which shows that no rename happens until every copy has been made.
  const std::array<BinaryKind, 2> kinds{BinaryKind::Client, BinaryKind::Host};
  auto installed = install_programs(fake, dir / "src", kinds, ServiceMode::User, lib);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), "failed to install " + (dir / "src" / "zinq-host").string() +
                                   " to " + (lib / "zinq-host").string() +
                                   ": failed to copy from " +
                                   (dir / "src" / "zinq-host").string() + ": Is a directory");
  EXPECT_EQ(read_file(lib / "zinq"), "old client");
  EXPECT_EQ(read_file(lib / "zinq-host"), "old host");
  // Neither a temporary copy nor a record remains, not even for the client, whose copy had
  // succeeded.
  EXPECT_EQ(entries(lib), (std::set<std::string>{"zinq", "zinq-host"}));
}

// Every copy is owned before any is renamed: a chown that fails on the second program leaves
// both programs of the old build in place, and no copy behind.
TEST(InstallPrograms, AFailedChownOfTheSecondProgramReplacesNone) {
  TempDir dir;
  make_programs(dir / "src");
  const auto lib = dir / "lib";
  std::filesystem::create_directories(lib);
  write_file(lib / "zinq", "old client");
  write_file(lib / "zinq-host", "old host");
  FakeProcessRunner fake;
  // The answer is tied to the first three words, so it fails the host's chown to root:zinq and
  // leaves the client's chown to root:root alone.
  fake.on({"chown", "-h", "root:zinq"},
          FakeProcessRunner::fail(1, "chown: changing ownership: Operation not permitted"));
  const std::array<BinaryKind, 2> kinds{BinaryKind::Client, BinaryKind::Host};
  auto installed = install_programs(fake, dir / "src", kinds, ServiceMode::System, lib);
  ASSERT_FALSE(installed.has_value());
  EXPECT_TRUE(installed.error().starts_with("failed to install " +
                                            (dir / "src" / "zinq-host").string() + " to " +
                                            (lib / "zinq-host").string() + ": chown of "))
      << installed.error();
  EXPECT_EQ(read_file(lib / "zinq"), "old client");
  EXPECT_EQ(read_file(lib / "zinq-host"), "old host");
  EXPECT_EQ(entries(lib), (std::set<std::string>{"zinq", "zinq-host"}));
}

// Two installs of the same program at once: each writes its own temporary copy, so the one
// that renames last puts its whole program in place and neither finds the other's copy gone.
// The second install runs to its end while the first is owning its copy.
TEST(InstallPrograms, TwoInstallsAtOnceEachPutAWholeProgramInPlace) {
  TempDir dir;
  std::filesystem::create_directories(dir / "first");
  std::filesystem::create_directories(dir / "second");
  write_file(dir / "first" / "zinq-host", program_bytes(std::size_t{1} << 20, 'f'));
  write_file(dir / "second" / "zinq-host", program_bytes((std::size_t{1} << 20) + 3, 's'));
  const auto lib = dir / "lib";
  // Starts as an error, so the check on `second` also fails if the chown answer was never called.
  std::expected<std::filesystem::path, std::string> second =
      std::unexpected(std::string("not run"));
  FakeProcessRunner fake;
  // Runs inside the first install, after its copy is written and before its rename. That gives a
  // fixed interleaving without threads: first copies, second installs completely, first renames.
  fake.on({"chown"}, [&](const Argv&) -> FakeProcessRunner::Answer {
    // The inner install needs a fake of its own. With the outer one its chown would call this
    // answer again, without end.
    FakeProcessRunner other;
    second = install_binaries(other, dir / "second", BinaryKind::Host, ServiceMode::System, lib);
    return FakeProcessRunner::ok();
  });
  auto first = install_binaries(fake, dir / "first", BinaryKind::Host, ServiceMode::System, lib);
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_TRUE(first.has_value()) << first.error();
  // The first install renames last, so its bytes win. The two sources differ in seed and by 3
  // bytes in length, so a mixture of both could not pass.
  EXPECT_EQ(read_file(lib / "zinq-host"), read_file(dir / "first" / "zinq-host"));
  // One program and one record: both temporary copies are gone, and the second install's record
  // was replaced rather than added to.
  EXPECT_EQ(entries(lib), (std::set<std::string>{"zinq-host", ".zinq-host.source"}));
}

// A user install's copy is current only while it and its source are the very files its record
// names: other bytes of the same size and modification time (a reproducible build, cp -p) are
// not, nor any other file, a link, or a copy without its record.
TEST(InstalledProgramIsCurrent, OnlyTheCopyThatAnInstallMade) {
  // Other bytes of the same size, given the file's modification time back.
  auto rewrite_keeping_time = [](const std::filesystem::path& file, char seed) {
    // Size and modification time end up as they were, so a check that compared these two alone
    // would still call the copy current.
    const timespec before = mtime_of(file);
    write_file(file, program_bytes(4096, seed));
    set_mtime(file, before);
  };
  auto record_of = [](const std::filesystem::path& copy) {
    // For "lib/zinq-host" this is "lib/.zinq-host.source", the name install_binaries gives its
    // record.
    return copy.parent_path() / ("." + copy.filename().string() + ".source");
  };
  struct Case {
    const char* name;
    // Called after a successful install with the paths of the source and of the installed copy, to
    // alter one of them or the record.
    std::function<void(const std::filesystem::path& source, const std::filesystem::path& copy)>
        change;
    bool current;
  };
  const std::vector<Case> cases = {
      {"as installed", [](auto&, auto&) {}, true},
      {"source rebuilt with as many bytes",
       [](auto& source, auto&) {
         const timespec before = mtime_of(source);
         write_file(source, program_bytes(4096, 'b'));
         // The ordinary rebuild: the size stays at 4096 and the time moves on by one second.
         set_mtime(source, timespec{before.tv_sec + 1, before.tv_nsec});
       },
       false},
      {"source rebuilt with as many bytes at the same time",
       [&](auto& source, auto&) { rewrite_keeping_time(source, 'b'); }, false},
      {"copy rewritten with as many bytes at the same time",
       [&](auto&, auto& copy) { rewrite_keeping_time(copy, 'c'); }, false},
      {"source replaced by another file of the same size and time",
       [](auto& source, auto&) {
         const timespec before = mtime_of(source);
         // Made beside the source, so that the rename stays within one file system. The path, size
         // and time are then the same, but it is another file.
         const std::filesystem::path other = source.parent_path() / "other";
         write_file(other, program_bytes(4096, 'd'));
         set_mtime(other, before);
         std::filesystem::rename(other, source);
       },
       false},
      {"copy of another size at the same time",
       [](auto& source, auto& copy) {
         write_file(copy, program_bytes(4000, 'a'));
         // The install gave the copy its source's time, so setting it again leaves the size, 4000
         // against 4096, and the bytes as what differs.
         set_mtime(copy, mtime_of(source));
       },
       false},
      {"copy of another mode", [](auto&, auto& copy) { ::chmod(copy.c_str(), 0700); }, false},
      {"copy replaced by a link to the source",
       [](auto& source, auto& copy) {
         std::filesystem::remove(copy);
         // Followed, this link leads to exactly the right bytes. It must still be refused, so the
         // check has to look at the entry itself.
         std::filesystem::create_symlink(source, copy);
       },
       false},
      {"no copy", [](auto&, auto& copy) { std::filesystem::remove(copy); }, false},
      {"no record", [&](auto&, auto& copy) { std::filesystem::remove(record_of(copy)); }, false},
      {"a record that does not parse",
       [&](auto&, auto& copy) { write_file(record_of(copy), "source 1 2 3\n"); }, false},
      {"a record that is a link to the right text",
       [&](auto&, auto& copy) {
         const std::filesystem::path record = record_of(copy);
         // The record is moved and not rewritten, so its text stays correct and only the link in
         // its place is new.
         std::filesystem::rename(record, copy.parent_path() / "kept");
         std::filesystem::create_symlink(copy.parent_path() / "kept", record);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir / "src");
    // Seed 'a' and 4096 bytes are the starting point for the table: the changes above use other
    // seeds at the same size, or the same seed at 4000 bytes.
    write_file(dir / "src" / "zinq-host", program_bytes(4096, 'a'));
    FakeProcessRunner fake;
    auto installed =
        install_binaries(fake, dir / "src", BinaryKind::Host, ServiceMode::User, dir / "lib");
    ASSERT_TRUE(installed.has_value()) << installed.error();
    c.change(dir / "src" / "zinq-host", *installed);
    EXPECT_EQ(installed_program_is_current(dir / "src" / "zinq-host", *installed), c.current);
  }
}

TEST(SamePath, ComparesResolvedPaths) {
  TempDir dir;
  std::filesystem::create_directories(dir / "d");
  write_file(dir / "d" / "f", "");
  std::filesystem::create_symlink(dir / "d", dir / "link");
  // One side goes through a link and the other through "..", so the texts differ while both
  // resolve to the same file.
  EXPECT_TRUE(same_path(dir / "link" / "f", dir / "d" / ".." / "d" / "f"));
  EXPECT_FALSE(same_path(dir / "d" / "f", dir / "d" / "g"));
  EXPECT_FALSE(same_path(dir / "d" / "g", dir / "d" / "g"));  // neither resolves
}

TEST(CurrentBinaryDir, IsTheGivenDirectoryOrThisProgramsOwn) {
  // A given directory is returned unchanged; nothing here creates it first.
  EXPECT_EQ(*current_binary_dir(std::filesystem::path("/opt/x")), "/opt/x");
  auto own = current_binary_dir(std::nullopt);
  ASSERT_TRUE(own.has_value()) << own.error();
  // The directory is checked by finding this test program in it, so the test relies on the
  // program's file being called zinq-daemon-tests.
  EXPECT_TRUE(std::filesystem::exists(*own / "zinq-daemon-tests"));
}

TEST(MissingBinaries, NamesWhatIsMissingInInstallOrder) {
  TempDir dir;
  write_file(dir / "zinq-host", "");
  // The flag says whether the gateway is required. The names follow a fixed order, and zinq-host
  // is left out because it was just written.
  EXPECT_EQ(missing_binaries(dir.path(), true).error(),
            "missing binaries in " + dir.path().string() + ": zinq, zinq-gateway, zinq-zivurerav");
  EXPECT_EQ(missing_binaries(dir.path(), false).error(),
            "missing binaries in " + dir.path().string() + ": zinq, zinq-zivurerav");
  // Fills in all but the gateway, so the same directory passes without the requirement and fails
  // with it.
  make_programs(dir.path(), /*with_gateway=*/false);
  EXPECT_TRUE(missing_binaries(dir.path(), false).has_value());
  EXPECT_FALSE(missing_binaries(dir.path(), true).has_value());
  // A name with a suffix does not count.
  write_file(dir / "zinq-gateway.exe", "");
  EXPECT_FALSE(missing_binaries(dir.path(), true).has_value());
}

TEST(ServiceDataDir, FromTheEnvironmentTheUserOrTheSystemBase) {
  // The environment is a plain value filled in by the test, so the results do not depend on the
  // variables or the directory it is run with.
  fs::DirEnvironment env;
  env.home = "/home/ann";
  env.current_dir = std::filesystem::path("/work/here");
  // The second argument chooses between the system base (false) and the user's home (true).
  EXPECT_EQ(*service_data_dir_in(env, false), "/var/lib/zinq/host");
  EXPECT_EQ(*service_data_dir_in(env, true), "/home/ann/.local/share/zinq/host");
  // A third argument replaces the system base "/var/lib/zinq"; "host" is still added to it.
  EXPECT_EQ(*service_data_dir_in(env, false, "/tmp/sys"), "/tmp/sys/host");
  // The variable overrides both modes. A relative value is taken from the current directory, so
  // "data" becomes "/work/here/data/host", while the absolute one below is used as it is.
  env.zinq_data_dir = "data";
  EXPECT_EQ(*service_data_dir_in(env, false), "/work/here/data/host");
  EXPECT_EQ(*service_data_dir_in(env, true), "/work/here/data/host");
  env.zinq_data_dir = "/srv/zinq";
  EXPECT_EQ(*service_data_dir_in(env, false), "/srv/zinq/host");
  env.zinq_data_dir.reset();
  // Without a home or an override the user's directory cannot be formed, which is an error. The
  // system directory needs neither.
  env.home.reset();
  EXPECT_FALSE(service_data_dir_in(env, true).has_value());
  EXPECT_EQ(*service_data_dir_in(env, false), "/var/lib/zinq/host");
}

}  // namespace
}  // namespace zinq::daemon
