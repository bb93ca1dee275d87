// The upgrade command's readers, its comparison and its body against a release server on
// 127.0.0.1 (python3's http.server over a directory), with manifests signed by `openssl pkeyutl`,
// archives made by `tar czf` and digests taken by `sha256sum`; services are units of the systemd
// fake.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "test_dirs.hpp"
#include "zinq/cli/upgrade.hpp"
#include "zinq/daemon/process_runner.hpp"

namespace zinq::cli::upgrade_testing {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Runs the command through popen's shell and returns its standard output without trailing newlines
// and spaces, so a digest can go straight into a string. A non-zero exit throws. For a pipeline
// the shell reports the status of the last command, so a failure further left has to be noticed
// from the output.
std::string shell_out(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  char buffer[4096];
  // Appends exactly the n bytes read, so output holding NUL bytes or filling several buffers is
  // kept whole.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // pclose waits for the shell to end, so the files a foreground command writes are complete when
  // shell_out returns.
  if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Single quotes keep spaces and shell metacharacters literal. The path itself must not contain a
// single quote, which would end the quoting early.
std::string sh_quote(const fs::path& path) { return "'" + path.string() + "'"; }

// Binary mode keeps archive and signature bytes unchanged. A file that cannot be opened reads as
// an empty string, not as an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates missing parent directories and truncates an existing file. The temporary stream closes
// at the end of its statement, so another process such as tar or the release server sees the full
// contents once this returns.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every regular file under `dir` with its contents and mode.
std::map<std::string, std::pair<std::string, unsigned>> snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<std::string, unsigned>> files;
  // Looks at one level only, so file names are unique keys. Since the map is sorted and holds
  // contents and modes, comparing two snapshots shows a file that was added, removed, rewritten or
  // given another mode, whatever order the directory lists them in.
  for (const auto& entry : fs::directory_iterator(dir)) {
    struct stat st {};
    ::stat(entry.path().c_str(), &st);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a
    // mode compares directly with a literal such as 0755.
    files[entry.path().filename().string()] = {read_all(entry.path()), st.st_mode & 07777u};
  }
  return files;
}

// ---------------------------------------------------------------------------------------------
// The manifest reader.

constexpr std::string_view kArtifact =
    R"({"platform":"linux","arch":"x86_64","url":"https://r.example/a.tgz","sha256":"ab","size":7})";

// One expected value is compared with several spellings of the same manifest. Malformed bodies are
// then matched on the start of their error, because the position in the text follows it.
TEST(ReleaseManifest, ReadsObjectsAndArraysAndRefusesMalformedDocuments) {
  const std::string artifact(kArtifact);
  const ReleaseManifest expected{"v1", "1.2.3", 9, {{"linux", "x86_64", "https://r.example/a.tgz", "ab", 7}}};
  const std::string good = R"({"version":"v1","binary_version":"1.2.3","build_number":9,"artifacts":[)" + artifact + "]}";
  EXPECT_EQ(read_release_manifest(good), expected);
  EXPECT_EQ(read_release_manifest(" \r\n\t" + good + "\n "), expected);
  // The unknown member stands first and mixes an array, an exponent number, null and a boolean, so
  // the reader has to skip a nested value correctly before it reaches the fields it needs.
  EXPECT_EQ(read_release_manifest(R"({"notes":{"x":[1,2.5e3,null,true]},"version":"v1","binary_version":"1.2.3",)"
                                  R"("build_number":9,"artifacts":[)" + artifact + "]}"),
            expected);
  // The positional form: the manifest and its artifact are arrays whose elements follow the field
  // order of the structs.
  EXPECT_EQ(read_release_manifest(R"(["v1","1.2.3",9,[["linux","x86_64","https://r.example/a.tgz","ab",7]]])"),
            expected);
  EXPECT_EQ(read_release_manifest(R"({"version":"v\u0031","binary_version":"1.2.3","build_number":9,"artifacts":[]})")
                ->version,
            "v1");
  // This is 2^64 - 1, the largest 64-bit build number. The table below holds the next integer,
  // which must be refused and not wrap round to 0.
  EXPECT_EQ(read_release_manifest(R"({"version":"v1","binary_version":"1.2.3","build_number":18446744073709551615,"artifacts":[]})")
                ->build_number,
            18446744073709551615ULL);

  struct Bad {
    std::string body;
    std::string error_start;
  };
  // Each row breaks one rule. The positional form needs exactly four elements: three are reported
  // as length 3, while five are reported as length 4. An unsigned field refuses -1, 1.5 and the
  // string "9" alike, and the byte 0xff in the last row can never occur in UTF-8.
  const Bad cases[] = {
      {R"({"version":"v1","build_number":9,"artifacts":[]})", "missing field `binary_version`"},
      {good + " {}", "trailing characters"},
      {R"({"version":"v1","version":"v2","binary_version":"1.2.3","build_number":9,"artifacts":[]})",
       "duplicate field `version`"},
      {R"({"version":"v1","binary_version":"1.2.3","build_number":-1,"artifacts":[]})", "invalid type: integer `-1`"},
      {R"({"version":"v1","binary_version":"1.2.3","build_number":1.5,"artifacts":[]})",
       "invalid type: floating point `1.5`"},
      {R"({"version":"v1","binary_version":"1.2.3","build_number":18446744073709551616,"artifacts":[]})",
       "number out of range"},
      {R"({"version":"v1","binary_version":"1.2.3","build_number":"9","artifacts":[]})", "invalid type: string"},
      {R"(["v1","1.2.3",9])", "invalid length 3, expected struct ReleaseManifest with 4 elements"},
      {R"(["v1","1.2.3",9,[],5])", "invalid length 4, expected struct ReleaseManifest with 4 elements"},
      {R"({"version":"v1","binary_version":"1.2.3","build_number":9,"artifacts":[{"platform":"linux"}]})",
       "missing field `arch`"},
      {R"({"version":"v1","binary_version":"1.2.3","build_number":9,"artifacts":{}})", "invalid type: map"},
      {R"({"version":"v1","binary_version":"1.2.3","build_number":9,"artifacts":[])", "EOF while parsing an object"},
      {"\"v1\"", "invalid type: string, expected struct ReleaseManifest"},
      {"", "EOF while parsing a value"},
      {"{\"version\":\"\xff\"}", "invalid unicode"},
  };
  for (const auto& c : cases) {
    auto read = read_release_manifest(c.body);
    // ASSERT ends the test here on an unexpected success, since the lines below read the error,
    // which exists only when the read failed.
    ASSERT_FALSE(read) << c.body;
    EXPECT_TRUE(read.error().starts_with(c.error_start)) << c.body << " -> " << read.error();
    EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
  }
  // Deep nesting inside a skipped member is bounded, not a stack overflow.
  auto deep = read_release_manifest("{\"x\":" + std::string(100000, '[') + "}");
  // The brackets are never closed either, so the reader must stop at its nesting limit while
  // descending, before it could report the missing ends.
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded")) << deep.error();
}

// ---------------------------------------------------------------------------------------------
// The archive reader, on archives made by tar.

class ReleaseArchive : public ::testing::Test {
 protected:
  // tar czf over `files` (relative path -> contents) with extra tar arguments; the archive bytes.
  std::string make(const std::map<std::string, std::string>& files, const std::string& extra = "") {
    // A fresh number for each call keeps the files of an earlier archive out of this one. The same
    // number names the archive, so a test can call make several times.
    const auto stage = dir_.path() / ("stage" + std::to_string(++count_));
    std::string names;
    for (const auto& [name, bytes] : files) {
      write_file(stage / name, bytes);
      // The map is sorted by name, so tar receives the names, and stores the entries, in that
      // order. The duplicate-stem test depends on it.
      names += " " + sh_quote(name);
    }
    const auto out = dir_.path() / ("a" + std::to_string(count_) + ".tgz");
    // Changing into the stage directory makes the entry names relative, exactly as the keys of
    // `files`. `names` begins with a space, which separates it from the extra arguments.
    shell_out("cd " + sh_quote(stage) + " && tar czf " + sh_quote(out) + " " + extra + names);
    return read_all(out);
  }
  TempDir dir_{"zinq-upgrade-archive"};
  int count_ = 0;
};

TEST_F(ReleaseArchive, FindsProgramsByStemWhereverTheyLie) {
  // 120 characters exceed the 100-byte name field of a tar header, so the gnu and pax archives
  // carry the path in an additional record that the reader must apply to the entry after it. The
  // ustar archive gets the short prefix bin/ instead.
  const std::string long_dir = std::string(120, 'd') + "/";
  for (const std::string format : {"--format=gnu", "--format=pax", "--format=ustar"}) {
    const std::string prefix = format == "--format=ustar" ? "bin/" : long_dir;
    // A program is recognised by its file name without the directory and the last extension:
    // `zinq-zivurerav.bin` counts, but `zinq.tar.exe` has the stem `zinq.tar` and does not.
    auto read = extract_release_binaries(make({{prefix + "zinq.exe", "client"},
                                               {prefix + "zinq-host", "host"},
                                               {"zinq-gateway.exe", "gateway"},
                                               {prefix + "zinq-zivurerav.bin", "custodian"},
                                               {"zinq.tar.exe", "not a program"},
                                               {"README", "text"}},
                                              format));
    ASSERT_TRUE(read) << format << ": " << read.error();
    // Comparing the whole map also proves that README and `zinq.tar.exe` left no entry behind.
    EXPECT_EQ(*read, (ReleaseBinaries{{"zinq", "client"},
                                      {"zinq-host", "host"},
                                      {"zinq-gateway", "gateway"},
                                      {"zinq-zivurerav", "custodian"}}))
        << format;
  }
  // The same stem twice: the later entry holds.
  auto twice = extract_release_binaries(make({{"0/zinq.exe", "first"}, {"1/zinq.exe", "second"}, {"zinq-host", "h"},
                                             {"zinq-zivurerav", "c"}},
                                            "--transform=s,^[01]/,,"));
  // tar's transform strips the leading 0/ and 1/ from the stored names, so the archive holds two
  // entries called zinq.exe. The one from 0/ comes first because make passes sorted names.
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(twice->at("zinq"), "second");
  // The gateway is optional (it is replaced only where installed); the others are not, in order.
  auto no_gateway = extract_release_binaries(make({{"zinq", "a"}, {"zinq-host", "b"}, {"zinq-zivurerav", "c"}}));
  ASSERT_TRUE(no_gateway) << no_gateway.error();
  EXPECT_FALSE(no_gateway->contains("zinq-gateway"));
  // This archive lacks both the host and the custodian, and the error names the host, which fixes
  // the order of the check. The next archive has the host and so gets as far as the custodian.
  EXPECT_EQ(extract_release_binaries(make({{"zinq", "a"}, {"zinq-gateway", "g"}})).error(),
            "archive is missing binary: zinq-host");
  EXPECT_EQ(extract_release_binaries(make({{"zinq", "a"}, {"zinq-host", "b"}})).error(),
            "archive is missing binary: zinq-zivurerav");
}

TEST_F(ReleaseArchive, RefusesDamagedArchivesAndOversizedEntries) {
  // The 300000-byte entry is used again below to test the size limit at its exact edge. It sorts
  // first, so it is the first program the reader meets.
  const std::string good =
      make({{"zinq", std::string(300000, 'z')}, {"zinq-host", "b"}, {"zinq-zivurerav", "c"}});
  auto garbage = extract_release_binaries("this is no archive at all, not even close to one........");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("failed to read archive")) << garbage.error();
  // Cut inside the compressed stream: a truncated archive is an error, never a partial map.
  auto truncated = extract_release_binaries(std::string_view(good).substr(0, good.size() / 2));
  ASSERT_FALSE(truncated);
  // Where the cut falls in the compressed stream decides whether reading an entry or extracting
  // its contents fails first, so either start is accepted.
  EXPECT_TRUE(truncated.error().starts_with("failed to read archive entry: ") ||
              truncated.error().starts_with("failed to extract zinq: "))
      << truncated.error();
  // A gzip bomb: a tiny archive that unpacks to more than an entry may hold.
  const auto sparse = dir_.path() / "bomb" / "zinq";
  fs::create_directories(sparse.parent_path());
  // truncate makes a 3 MiB file of zeros without writing them. That is 3145728 bytes, three times
  // the limit of 1048576 passed below, yet it compresses to almost nothing.
  shell_out("truncate -s 3M " + sh_quote(sparse) + " && cd " + sh_quote(sparse.parent_path()) +
            " && tar czf ../bomb.tgz zinq");
  const std::string bomb = read_all(dir_.path() / "bomb.tgz");
  // Checks the premise of the case: the archive itself is small, so the refusal below can come
  // only from the unpacked size.
  ASSERT_LT(bomb.size(), 64u * 1024);
  EXPECT_EQ(extract_release_binaries(bomb, std::size_t{1} << 20).error(),
            "failed to extract zinq: entry larger than 1048576 bytes");
  // The limit is inclusive: the 300000-byte entry passes with a limit of 300000 and fails with
  // 299999.
  EXPECT_TRUE(extract_release_binaries(good, 300000)) << "an entry of exactly the limit is accepted";
  EXPECT_FALSE(extract_release_binaries(good, 299999));
}

// ---------------------------------------------------------------------------------------------
// The comparison and the URL rules.

constants::BuildVersion build(std::string_view version, std::uint64_t number) {
  return {constants::parse_semver(version).value(), number};
}

TEST(CompareBuilds, OrdersVersionsThenBuildsWithExplicitVersionsAllowingDowngrades) {
  using enum UpgradeDecision;
  // `plain` is the decision when the latest release is looked up, `named` the one when the user
  // asked for that version explicitly. `dev` describes the running build, not the release.
  struct Case {
    std::string_view current;
    std::uint64_t current_build;
    bool dev;
    std::string_view latest;
    std::uint64_t latest_build;
    UpgradeDecision plain;
    UpgradeDecision named;
  };
  // The version decides first: 0.12.2 build 999 is older than 0.12.3 build 282. Number parts
  // compare as numbers, so 0.12.10 is above 0.12.3 and alpha.10 above alpha.2. The part after '+'
  // also ranks ahead of the build number: +b.2 build 1 beats +b.1 build 5. With a named version
  // the rows give Upgrade, except for the same build of a non-dev program. A dev build counts as
  // DevBuild only against its own version and number.
  const Case cases[] = {
      {"0.12.3", 282, false, "0.12.4", 1, Upgrade, Upgrade},
      {"0.12.3", 282, false, "0.12.3", 282, UpToDate, UpToDate},
      {"0.12.3", 282, false, "0.12.3", 283, Upgrade, Upgrade},
      {"0.12.3", 282, false, "0.12.3", 281, CurrentIsNewer, Upgrade},
      {"0.12.3", 282, false, "0.12.2", 999, CurrentIsNewer, Upgrade},
      {"0.12.3", 282, false, "0.12.10", 1, Upgrade, Upgrade},
      {"1.0.0-rc.1", 5, false, "1.0.0", 1, Upgrade, Upgrade},
      {"1.0.0", 5, false, "1.0.0-rc.1", 9, CurrentIsNewer, Upgrade},
      {"1.0.0-alpha.2", 5, false, "1.0.0-alpha.10", 1, Upgrade, Upgrade},
      {"1.0.0+b.1", 5, false, "1.0.0+b.2", 1, Upgrade, Upgrade},
      {"1.0.0+b.10", 5, false, "1.0.0+b.9", 5, CurrentIsNewer, Upgrade},
      {"0.12.3", 282, true, "0.12.3", 282, DevBuild, Upgrade},
      {"0.12.3", 282, true, "0.12.4", 1, Upgrade, Upgrade},
  };
  for (const auto& c : cases) {
    const auto current = build(c.current, c.current_build);
    const auto latest = build(c.latest, c.latest_build);
    // Both decisions come from the same pair of builds; only the last argument, whether the
    // version was named, differs.
    EXPECT_EQ(compare_builds(current, c.dev, latest, false), c.plain) << c.current << " vs " << c.latest;
    EXPECT_EQ(compare_builds(current, c.dev, latest, true), c.named) << c.current << " vs " << c.latest;
  }
}

TEST(ReleaseUrls, RequireHttpsExceptOnLoopbackAndVersionsOfVersionCharacters) {
  // The origin keeps scheme, host and port and drops the path. Scheme and host are lower-cased, so
  // two spellings of one server give the same string.
  EXPECT_EQ(release_url_origin("https://Releases.Example:8443/builds/x"), "https://releases.example:8443");
  EXPECT_EQ(release_url_origin("HTTP://127.0.0.1:9000/latest.json"), "http://127.0.0.1:9000");
  EXPECT_EQ(release_url_origin("http://localhost/x"), "http://localhost");
  EXPECT_EQ(release_url_origin("http://[::1]:80/x"), "http://[::1]:80");
  for (std::string_view bad : {"http://example.org/a.tgz", "http://127.0.0.1.example.org/a", "ftp://127.0.0.1/a",
                               "file:///etc/passwd", "https://user@host/a", "https:///a", "/latest.json",
                               "http://10.0.0.1/a"}) {
    EXPECT_FALSE(release_url_origin(bad)) << bad;
  }
  for (std::string_view good : {"0.12.3", "1.0.0-rc.1+build.5", "v2"}) EXPECT_TRUE(valid_version_text(good)) << good;
  // The version text becomes a directory name in the manifest's URL, as in
  // builds/0.12.3/manifest.json, so characters that could change the path or start a query, a
  // fragment or an escape are refused. Empty text is refused too.
  for (std::string_view bad : {"", "../x", "1.2.3/../../x", "1.2.3?a", "1.2 3", "1.2.3#x", "1%2e"}) {
    EXPECT_FALSE(valid_version_text(bad)) << bad;
  }
}

// ---------------------------------------------------------------------------------------------
// The command body against a release server on 127.0.0.1.

class ReleaseServer {
 public:
  // Starts python3's http.server on port 0, which lets the kernel pick a free port, and learns
  // that port from the first line the server prints. The line appears after the socket is bound,
  // so requests can be made as soon as the constructor returns.
  explicit ReleaseServer(const fs::path& root) : root_(root) {
    fs::create_directories(root_);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    // In the child, the parent-death signal ends the server even if the test process dies without
    // running the destructor. Standard output becomes the pipe, and -u stops python from holding
    // back the line the parent waits for. execl returns only on failure, and _exit then avoids
    // running the parent's exit handlers and flushing its buffers a second time.
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::freopen("/dev/null", "w", stderr);  // the request log
      ::execl("/usr/bin/python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
              root_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // With the parent's write end closed, a child that dies early makes read return 0, so the loop
    // ends and does not hang. The missing port is then reported as a failed start.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    const auto at = line.find(" port ");
    if (at == std::string::npos) throw std::runtime_error("release server did not start: " + line);
    // " port " is six characters long, so the number begins at at + 6, and stoi stops at the first
    // character that is not a digit. "... port 8123 (http..." gives 8123.
    port_ = std::stoi(line.substr(at + 6));
  }
  // The object owns the child process. A copy would signal and wait for the same pid a second
  // time.
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;
  // Waiting after the signal reaps the child, so the server has ended before the fixture removes
  // the directory it serves.
  ~ReleaseServer() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // There is no slash at the end, so callers append paths that begin with one.
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Gives each test its own directory tree with signing keys, a served release directory, an
// installation with three old programs and fake systemd units. A test publishes files, calls run,
// then compares the installation and the recorded service calls.
class UpgradeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two key pairs: the environment trusts release.pem only, and other.pem makes signatures that
    // are well formed but come from the wrong key.
    shell_out("openssl genpkey -algorithm ed25519 -out " + sh_quote(dir_.path() / "release.pem") +
              " && openssl genpkey -algorithm ed25519 -out " + sh_quote(dir_.path() / "other.pem"));
    // The DER form of an Ed25519 public key ends with the 32 raw key bytes. tail cuts them out,
    // and od with tr turns them into one run of hex digits.
    const std::string key_hex = shell_out("openssl pkey -in " + sh_quote(dir_.path() / "release.pem") +
                                          " -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
    // shell_out sees only the status of tr at the end of the pipeline, so the length check is what
    // catches an openssl failure: 32 bytes must give 64 digits.
    ASSERT_EQ(key_hex.size(), 64u) << key_hex;
    std::string key;
    // Two hex digits make one byte: "0a" becomes the value 10. The 64 digits give the 32-byte raw
    // key.
    for (std::size_t i = 0; i < 64; i += 2) key.push_back(static_cast<char>(std::stoi(key_hex.substr(i, 2), nullptr, 16)));
    fs::create_directories(install_);
    // The chmod calls after this loop make the modes independent of the umask. 0750 differs from
    // the 0755 that a freshly installed program gets, so a test can tell a mode carried over from
    // a default.
    for (const auto& [name, bytes] : old_) write_file(install_ / name, bytes);
    ::chmod((install_ / "zinq").c_str(), 0755);
    ::chmod((install_ / "zinq-host").c_str(), 0750);
    ::chmod((install_ / "zinq-gateway").c_str(), 0750);
    // The path of the running client also fixes the installation directory in which the other
    // programs are replaced.
    environment_.executable = install_ / "zinq";
    environment_.source = {server_.base(), key};
    environment_.running = build("0.12.3", 282);

    fs::create_directories(units_);
    systemd_.set_unit_dir(units_);
    // The units cover all three kinds of service, plus a second host unit that is registered as
    // stopped. An upgrade must not start that one.
    for (std::string unit : {"zinq-gateway-g1", "zinq-host-n1", "zinq-zivurerav-c1", "zinq-host-idle"}) {
      write_file(units_ / (unit + ".service"), "[Service]\n");
      systemd_.add_unit(unit, unit != "zinq-host-idle");
    }
    // The environment holds a pointer to a member of this fixture. environment_ is declared after
    // controller_ and is therefore destroyed before it.
    environment_.services = {&controller_};
  }

  // Publishes an archive of `files` made by tar czf at `name`; its digest by sha256sum and size.
  std::pair<std::string, std::uint64_t> publish_archive(const std::string& name,
                                                        const std::map<std::string, std::string>& files) {
    // The archive's name may contain slashes, in which case the stage is a nested directory. Using
    // a new name for each archive keeps the staged files apart.
    const auto stage = dir_.path() / ("stage-" + name);
    std::string names;
    for (const auto& [file, bytes] : files) {
      write_file(stage / file, bytes);
      names += " " + sh_quote(file);
    }
    const auto out = root_ / name;
    fs::create_directories(out.parent_path());
    shell_out("cd " + sh_quote(stage) + " && tar czf " + sh_quote(out) + names);
    // sha256sum prints the digest followed by the file name, and the first 64 characters are the
    // digest in lower-case hex. Taking it with an outside tool checks the command's own hashing
    // independently.
    return {shell_out("sha256sum " + sh_quote(out) + " | cut -c1-64"), fs::file_size(out)};
  }

  // Writes a manifest at `path` under the server root and signs it with `key` (a .pem in dir_).
  void publish_manifest(const std::string& path, const std::string& body, const std::string& key = "release.pem") {
    // The body is written first and the signature made from that file, so what is signed is byte
    // for byte what the server sends.
    write_file(root_ / path, body);
    // With -rawin the key signs the message itself, as Ed25519 expects, and the raw 64-byte
    // signature goes beside the manifest under the added suffix .sig.
    shell_out("openssl pkeyutl -sign -rawin -inkey " + sh_quote(dir_.path() / key) + " -in " + sh_quote(root_ / path) +
              " -out " + sh_quote(root_ / (path + ".sig")));
  }

  // Builds a manifest with two artifacts. The first is always for Windows, so the command must
  // choose by platform and not take the first one. `version` gets a "release-" prefix to differ
  // from `binary_version`, which shows which of the two a message quotes. The arguments are
  // inserted unescaped and must need no JSON escaping.
  static std::string manifest(std::string_view binary_version, std::uint64_t build_number, const std::string& url,
                              const std::string& sha256, std::uint64_t size, std::string_view platform = "linux") {
    return R"({"version":"release-)" + std::string(binary_version) + R"(","binary_version":")" +
           std::string(binary_version) + R"(","build_number":)" + std::to_string(build_number) +
           R"(,"artifacts":[{"platform":"windows","arch":"x86_64","url":"https://elsewhere.example/w.zip","sha256":"00","size":1},)"
           R"({"platform":")" + std::string(platform) + R"(","arch":"x86_64","url":")" + url + R"(","sha256":")" +
           sha256 + R"(","size":)" + std::to_string(size) + "}]}";
  }

  // Publishes the new release 0.12.4 build 300 as latest.json, with every program.
  void publish_latest() {
    // The digest and size must come from the finished archive, so it is published before the
    // manifest that quotes them.
    auto [sha, size] = publish_archive("builds/0.12.4/zinq.tar.gz", new_);
    publish_manifest("latest.json", manifest("0.12.4", 300, server_.base() + "/builds/0.12.4/zinq.tar.gz", sha, size));
  }

  // The environment is passed anew on each call, so a change a test makes to environment_ applies
  // to its next run.
  std::expected<std::string, std::string> run(UpgradeOptions options) { return run_upgrade(options, environment_); }

  // The custodian is missing here but present in new_, so an ordinary upgrade covers both
  // replacing a program and installing one fresh.
  const std::map<std::string, std::string> old_{
      {"zinq", "old client"}, {"zinq-host", "old host"}, {"zinq-gateway", "old gateway"}};
  const std::map<std::string, std::string> new_{{"bin/zinq", "new client"},
                                                {"bin/zinq-host", "new host"},
                                                {"bin/zinq-gateway", "new gateway"},
                                                {"bin/zinq-zivurerav", "new custodian"}};
  // Declared before the paths and the server built on it. Members are destroyed in reverse order,
  // so the server stops before its directory goes.
  TempDir dir_{"zinq-upgrade-run"};
  fs::path root_ = dir_.path() / "www";
  fs::path install_ = dir_.path() / "install";
  fs::path units_ = dir_.path() / "units";
  ReleaseServer server_{root_};
  daemon::FakeSystemd systemd_;
  daemon::ServiceController controller_{systemd_, daemon::ServiceMode::User, units_};
  // Holds an error for the executable until SetUp sets the real path.
  UpgradeEnvironment environment_{.executable = std::unexpected(std::string())};
};

// The systemctl verbs (start/stop) called, with their unit, in order.
std::vector<std::string> service_actions(const daemon::FakeSystemd& systemd) {
  std::vector<std::string> out;
  for (const auto& argv : systemd.calls()) {
    // The verb is searched for at each position because options such as --user may stand before
    // it. The bound i + 1 < size keeps the unit argument in range and also covers an empty call.
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == "start" || argv[i] == "stop") out.push_back(argv[i] + " " + argv[i + 1]);
    }
  }
  return out;
}

TEST_F(UpgradeRun, ReplacesEveryProgramKeepingBackupsAndModesAndRestartsTheServices) {
  publish_latest();
  // Programs owned by a service account (root can give them away; anyone else keeps their own).
  const bool root = ::geteuid() == 0;
  // Only root can give a file to another user. Run as root, the test uses ids unlike its own, so a
  // replacement that kept the creator's ownership would be noticed; otherwise it can only check
  // the current ids.
  const uid_t owner = root ? 4321 : ::geteuid();
  const gid_t group = root ? 4322 : ::getegid();
  for (std::string program : {"zinq", "zinq-host", "zinq-gateway"}) {
    ASSERT_EQ(::chown((install_ / program).c_str(), owner, group), 0) << program;
  }
  // Taken before the upgrade, so that the inode of zinq-host can be compared with that of its
  // backup afterwards.
  struct stat old_host {};
  ::stat((install_ / "zinq-host").c_str(), &old_host);
  // Leftovers of an earlier run: a backup of a program not installed now, and a temporary file
  // that is a second name of a file elsewhere.
  write_file(install_ / "zinq-zivurerav.prev", "stale custodian");
  write_file(dir_.path() / "elsewhere", "not a program");
  // Both names share one inode, so writing into the leftover zinq-host.tmp would also change
  // `elsewhere`. The unchanged contents checked below show that the old name was removed or
  // replaced, not written through.
  ASSERT_EQ(::link((dir_.path() / "elsewhere").c_str(), (install_ / "zinq-host.tmp").c_str()), 0);
  auto result = run({});
  ASSERT_TRUE(result) << result.error();
  // The new build is 0.12.4 with number 300. The services are listed in the order they start
  // again, with the custodian first.
  EXPECT_EQ(*result,
            "Upgraded 0.12.3.282 \u2192 0.12.4.300.\nAll binaries replaced.\nRestarted: zivurerav, gateway, node.");
  const auto files = snapshot(install_);
  EXPECT_EQ(files.at("zinq"), std::make_pair(std::string("new client"), 0755u));
  EXPECT_EQ(files.at("zinq-host"), std::make_pair(std::string("new host"), 0750u));
  EXPECT_EQ(files.at("zinq-gateway"), std::make_pair(std::string("new gateway"), 0750u));
  EXPECT_EQ(files.at("zinq-zivurerav"), std::make_pair(std::string("new custodian"), 0755u));
  EXPECT_EQ(files.at("zinq.prev").first, "old client");
  EXPECT_EQ(files.at("zinq-host.prev"), std::make_pair(std::string("old host"), 0750u));
  EXPECT_EQ(files.at("zinq-gateway.prev").first, "old gateway");
  EXPECT_FALSE(files.contains("zinq-zivurerav.prev")) << "a program installed fresh has no backup";
  // Seven files are the four new programs and the three backups; the stale custodian backup and
  // the old temporary file are gone.
  EXPECT_EQ(files.size(), 7u) << "no temporary file is left";
  EXPECT_EQ(read_all(dir_.path() / "elsewhere"), "not a program");
  for (std::string program : {"zinq", "zinq-host", "zinq-gateway", "zinq-host.prev"}) {
    struct stat st {};
    ::stat((install_ / program).c_str(), &st);
    // Includes zinq-host.prev, so owner and group must hold for the backup as well as for the
    // replaced programs.
    EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), std::make_pair(owner, group)) << program;
  }
  struct stat backup {};
  ::stat((install_ / "zinq-host.prev").c_str(), &backup);
  EXPECT_EQ(backup.st_ino, old_host.st_ino) << "the backup is the old file itself, not a copy";
  // The custodian stops after the node and starts before it; the idle node stays stopped.
  EXPECT_EQ(service_actions(systemd_),
            (std::vector<std::string>{"stop zinq-gateway-g1.service", "stop zinq-host-n1.service",
                                      "stop zinq-zivurerav-c1.service", "start zinq-zivurerav-c1.service",
                                      "start zinq-gateway-g1.service", "start zinq-host-n1.service"}))
      << "calls: " << systemd_.calls().size();
  for (std::string unit : {"zinq-gateway-g1", "zinq-host-n1", "zinq-zivurerav-c1"}) EXPECT_TRUE(systemd_.is_active(unit));
  EXPECT_FALSE(systemd_.is_active("zinq-host-idle"));

  // And back: every backup is consumed.
  auto rolled = run({.check = true, .rollback = true});
  ASSERT_TRUE(rolled) << rolled.error();
  // Rollback takes precedence over the check flag given with it. The custodian is not listed
  // because it was installed fresh and has no backup, so its new version stays.
  EXPECT_EQ(*rolled, "Rolled back: zinq, zinq-host, zinq-gateway");
  const auto back = snapshot(install_);
  EXPECT_EQ(back.at("zinq").first, "old client");
  EXPECT_EQ(back.at("zinq-host"), std::make_pair(std::string("old host"), 0750u));
  EXPECT_EQ(back.at("zinq-zivurerav").first, "new custodian");
  // The three old programs plus the new custodian; the backups were moved back, not copied.
  EXPECT_EQ(back.size(), 4u);
}

TEST_F(UpgradeRun, AnswersEachModeWithoutTouchingTheInstallation) {
  publish_latest();
  auto [sha, size] = publish_archive("builds/old.tgz", new_);
  const std::string old_url = server_.base() + "/builds/old.tgz";
  // These manifests share one archive, since the cases that read them stop before the download or
  // find nothing to do. The directory name is what the user asks for, while the build numbers
  // inside decide the comparison.
  publish_manifest("builds/0.12.3/manifest.json", manifest("0.12.3", 282, old_url, sha, size));
  publish_manifest("builds/0.12.2/manifest.json", manifest("0.12.2", 7, old_url, sha, size));
  publish_manifest("builds/0.0.1-mac/manifest.json", manifest("0.0.1", 1, old_url, sha, size, "macos"));
  write_file(root_ / "builds/bad/manifest.json", R"({"version":"x","build_number":1,"artifacts":[]})");
  // The body lacks binary_version but is signed with the trusted key, so the run gets past the
  // signature check and fails on parsing.
  publish_manifest("builds/bad/manifest.json", read_all(root_ / "builds/bad/manifest.json"));
  const std::string url = server_.base() + "/builds/0.12.4/zinq.tar.gz";
  const std::string newer = "0.12.3.282 \u2192 0.12.4.300";
  const auto size_text = std::to_string(fs::file_size(root_ / "builds/0.12.4/zinq.tar.gz"));

  // `ok` tells whether the text comes back as the result or as the error, and the text must match
  // exactly in both cases.
  struct Case {
    UpgradeOptions options;
    bool dev;
    bool ok;
    std::string text;
  };
  // --check reports an available upgrade through the error side and an up-to-date program as a
  // result, and it wins over --dry-run. A dry run returns its plan, with size and URL, as a
  // result. Naming 0.12.2 offers the older build as an upgrade, and a dev build is offered even
  // its own version when that is named.
  const Case cases[] = {
      {{.check = true}, false, false, "upgrade available: " + newer},
      {{.check = true, .dry_run = true}, false, false, "upgrade available: " + newer},
      {{.dry_run = true}, false, true, "Would upgrade " + newer + " (" + size_text + " bytes)\n" + url},
      {{.check = true, .version = "0.12.3"}, false, true, "zinq 0.12.3.282 is up to date."},
      {{.version = "0.12.3"}, false, true, "zinq 0.12.3.282 is already up to date."},
      {{.check = true, .version = "0.12.2"}, false, false, "upgrade available: 0.12.3.282 \u2192 0.12.2.7"},
      {{.dry_run = true, .version = "0.12.2"}, false, true,
       "Would upgrade 0.12.3.282 \u2192 0.12.2.7 (" + std::to_string(size) + " bytes)\n" + old_url},
      {{.check = true}, true, false, "upgrade available: " + newer},
      {{.check = true, .version = "0.12.3"}, true, false, "upgrade available: 0.12.3.282 \u2192 0.12.3.282"},
      {{.version = "9.9.9"}, false, false, "version 9.9.9 not found (HTTP 404 Not Found)"},
      {{.check = true, .version = "0.0.1-mac"}, false, false, "no artifact for linux/x86_64 in version release-0.0.1"},
      {{.version = "1.0.0/../../latest"}, false, false,
       "invalid version '1.0.0/../../latest': only letters, digits, '.', '+' and '-' are allowed"},
  };
  for (const auto& c : cases) {
    // Set for each case, because the running build's dev flag belongs to the environment and not
    // to the options.
    environment_.running_dev = c.dev;
    auto result = run(c.options);
    const std::string label = c.options.version.value_or("latest") + (c.options.check ? " --check" : "") +
                              (c.options.dry_run ? " --dry-run" : "") + (c.dev ? " dev" : "");
    ASSERT_EQ(result.has_value(), c.ok) << label << ": " << (result ? *result : result.error());
    EXPECT_EQ(result ? *result : result.error(), c.text) << label;
  }
  auto bad = run({.check = true, .version = "bad"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("failed to parse release manifest: missing field `binary_version`")) << bad.error();

  // A running build above the release, a dev build on the same one, the same build.
  environment_.running_dev = false;
  environment_.running = build("0.13.0", 1);
  // The same situation gives different outcomes: with --check a newer running build is just
  // reported, while a plain run is refused with an error that points to --version.
  EXPECT_EQ(run({.check = true}).value(), "zinq 0.13.0.1 is newer than the latest release (0.12.4.300).");
  EXPECT_EQ(run({}).error(), "refusing to downgrade 0.13.0.1 \u2192 0.12.4.300; use --version to force.");
  environment_.running = build("0.12.4", 300);
  EXPECT_EQ(run({.check = true}).value(), "zinq 0.12.4.300 is up to date.");
  environment_.running_dev = true;
  const std::string dev = "zinq 0.12.4.300 is a dev build; use --version to install a specific release.";
  // One text serves both calls: --check returns it as a result, and the dry run returns it as an
  // error.
  EXPECT_EQ(run({.check = true}).value(), dev);
  EXPECT_EQ(run({.dry_run = true}).error(), dev);

  // Still the three old programs, with no backup or temporary file added.
  EXPECT_EQ(snapshot(install_).size(), 3u);
  EXPECT_EQ(read_all(install_ / "zinq"), "old client");
  EXPECT_TRUE(service_actions(systemd_).empty());
}

TEST_F(UpgradeRun, RefusesUntrustedOrDamagedReleasesAndChangesNothing) {
  const auto before = snapshot(install_);
  auto [sha, size] = publish_archive("builds/0.12.4/zinq.tar.gz", new_);
  const std::string url = server_.base() + "/builds/0.12.4/zinq.tar.gz";
  // A flipped byte in a copy of the archive that the manifest names with the good digest.
  std::string flipped = read_all(root_ / "builds/0.12.4/zinq.tar.gz");
  // Changes a single bit in the middle. The length stays the same, so the size check passes and
  // the digest has to find the difference.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  write_file(root_ / "flipped.tgz", flipped);
  const std::string flipped_sha = shell_out("sha256sum " + sh_quote(root_ / "flipped.tgz") + " | cut -c1-64");
  // A gzip bomb with the right digest: 600 MiB of zeros in a small archive.
  const auto sparse = dir_.path() / "bomb" / "zinq-host";
  fs::create_directories(sparse.parent_path());
  // 600 MiB is 629145600 bytes, above the 536870912 an entry may hold. The file is sparse, so
  // making it takes hardly any disk space.
  shell_out("truncate -s 600M " + sh_quote(sparse) + " && cd " + sh_quote(sparse.parent_path()) + " && tar czf " +
            sh_quote(root_ / "bomb.tgz") + " zinq-host");
  // The manifest gives the bomb's true digest and size, so only unpacking can reveal it.
  const std::string bomb_sha = shell_out("sha256sum " + sh_quote(root_ / "bomb.tgz") + " | cut -c1-64");
  const auto bomb_size = fs::file_size(root_ / "bomb.tgz");
  std::string upper = sha;
  // The digest is compared as text, letter case included, so an upper-case copy of the right value
  // counts as a mismatch.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string what;
    std::string body;
    std::string key;
    std::string error;  // the whole text, or its start when it ends with "*"
  };
  // Each row is wrong in one respect, so the expected text shows which check refused it. The URL
  // /builds names a directory without its final slash, which http.server answers with a 301. A
  // size of 1 << 40 is 1099511627776 bytes, over the limit of 1073741824, and is refused from the
  // manifest alone. With size - 1 the body runs past the promised length, and only the start of
  // that error is fixed.
  const Case cases[] = {
      {"flipped byte", manifest("0.12.4", 300, server_.base() + "/flipped.tgz", sha, size), "release.pem",
       "SHA-256 mismatch: expected " + sha + ", got " + flipped_sha},
      {"upper-case digest", manifest("0.12.4", 300, url, upper, size), "release.pem",
       "SHA-256 mismatch: expected " + upper + ", got " + sha},
      {"signed by another key", manifest("0.12.4", 300, url, sha, size), "other.pem",
       "release manifest signature is not valid"},
      {"plain http to another host", manifest("0.12.4", 300, "http://downloads.example/zinq.tar.gz", sha, size),
       "release.pem", "download refused: refusing plain http to downloads.example: https is required"},
      {"https on another origin", manifest("0.12.4", 300, "https://downloads.example/zinq.tar.gz", sha, size),
       "release.pem",
       "download refused: https://downloads.example/zinq.tar.gz is not on the release server " + server_.base()},
      {"a redirect, not followed", manifest("0.12.4", 300, server_.base() + "/builds", sha, size), "release.pem",
       "download returned HTTP 301 Moved Permanently"},
      {"longer than the manifest says", manifest("0.12.4", 300, url, sha, size - 1), "release.pem",
       "download failed: *"},
      {"shorter than the manifest says", manifest("0.12.4", 300, url, sha, size + 1), "release.pem",
       "download size mismatch: expected " + std::to_string(size + 1) + " bytes, got " + std::to_string(size)},
      {"beyond the hard limit", manifest("0.12.4", 300, url, sha, std::uint64_t{1} << 40), "release.pem",
       "download refused: the archive's 1099511627776 bytes exceed the limit of 1073741824"},
      {"gzip bomb", manifest("0.12.4", 300, server_.base() + "/bomb.tgz", bomb_sha, bomb_size), "release.pem",
       "failed to extract zinq-host: entry larger than 536870912 bytes"},
  };
  for (const auto& c : cases) {
    // Overwrites the manifest and signature of the previous case, so no row depends on another.
    publish_manifest("latest.json", c.body, c.key);
    auto result = run({});
    ASSERT_FALSE(result) << c.what << ": " << *result;
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(result.error().starts_with(c.error.substr(0, c.error.size() - 1))) << c.what << ": " << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error) << c.what;
    }
    // Contents, modes and the set of files must be as before, so a refused release leaves no
    // temporary file either.
    EXPECT_EQ(snapshot(install_), before) << c.what;
  }
  // Without a signature file at all.
  fs::remove(root_ / "latest.json.sig");
  EXPECT_EQ(run({.check = true}).error(), "release manifest signature not available (HTTP 404 Not Found)");
  // A signature over other bytes than those served.
  write_file(root_ / "latest.json", manifest("0.12.4", 301, url, sha, size));
  // The first 64 bytes of the archive have the length of an Ed25519 signature but are none for
  // this manifest, so the check has to fail on the mathematics and not on the length.
  write_file(root_ / "latest.json.sig", read_all(root_ / "builds/0.12.4/zinq.tar.gz").substr(0, 64));
  EXPECT_EQ(run({.check = true}).error(), "release manifest signature is not valid");
  EXPECT_EQ(snapshot(install_), before);
  EXPECT_TRUE(service_actions(systemd_).empty()) << "no service stops before the release is verified";
}

TEST_F(UpgradeRun, ARenameFailureMidwayKeepsBackupsAndRestartsEveryStoppedService) {
  publish_latest();
  environment_.rename = [](const fs::path& from, const fs::path& to) -> std::error_code {
    // Fails only a rename whose target is zinq-gateway itself. A target such as zinq-gateway.prev
    // has another file name and goes through to the real rename.
    if (to.filename() == "zinq-gateway") return std::make_error_code(std::errc::read_only_file_system);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  auto failed = run({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to rename " + (install_ / "zinq-gateway.tmp").string() + ": " +
                                std::make_error_code(std::errc::read_only_file_system).message());
  auto files = snapshot(install_);
  // The programs are swapped in the order zinq, zinq-host, zinq-gateway, zinq-zivurerav. The third
  // swap fails, so the first two are new, the gateway keeps its old contents and the custodian was
  // never reached.
  EXPECT_EQ(files.at("zinq").first, "new client");
  EXPECT_EQ(files.at("zinq-host").first, "new host");
  EXPECT_EQ(files.at("zinq-gateway").first, "old gateway");
  EXPECT_FALSE(files.contains("zinq-zivurerav")) << "programs after the failure are left alone";
  EXPECT_FALSE(files.contains("zinq-gateway.tmp")) << "the temporary file of the failed swap is removed";
  EXPECT_EQ(files.at("zinq.prev").first, "old client");
  EXPECT_EQ(files.at("zinq-host.prev").first, "old host");
  for (std::string unit : {"zinq-gateway-g1", "zinq-host-n1", "zinq-zivurerav-c1"}) {
    EXPECT_TRUE(systemd_.is_active(unit)) << unit << " was left stopped";
  }
  // Three stops and three starts: the failure does not skip the restart.
  EXPECT_EQ(service_actions(systemd_).size(), 6u);

  // Removes the injected failure, so the rollback can put zinq-gateway back.
  environment_.rename = nullptr;
  auto rolled = run({.rollback = true});
  ASSERT_TRUE(rolled) << rolled.error();
  // The gateway is listed although its swap failed, so its backup already existed at that moment.
  EXPECT_EQ(*rolled, "Rolled back: zinq, zinq-host, zinq-gateway");
  files = snapshot(install_);
  EXPECT_EQ(files.at("zinq").first, "old client");
  EXPECT_EQ(files.at("zinq-host").first, "old host");
  EXPECT_EQ(files.at("zinq-gateway").first, "old gateway");
  EXPECT_EQ(files.size(), 3u) << "every backup is consumed";
}

TEST_F(UpgradeRun, AFailedRestartIsReportedAndTheOthersStillStart) {
  publish_latest();
  // Makes the fake systemctl answer this one start command with exit status 1; the other units
  // keep their normal behaviour.
  systemd_.on({"systemctl", "--user", "start", "zinq-gateway-g1.service"},
              daemon::FakeProcessRunner::Answer(daemon::FakeProcessRunner::fail(1, "unit failed")));
  auto result = run({});
  ASSERT_TRUE(result) << result.error();
  // The programs are already replaced, so the run still succeeds. The gateway is only left out of
  // the list of restarted services, and the node, which starts after it, still appears.
  EXPECT_EQ(*result, "Upgraded 0.12.3.282 \u2192 0.12.4.300.\nAll binaries replaced.\nRestarted: zivurerav, node.");
  EXPECT_TRUE(systemd_.is_active("zinq-host-n1"));
}

TEST_F(UpgradeRun, AnUninstalledGatewayIsNeitherRequiredNorInstalled) {
  // The program, its unit file and its entry in the fake systemd all go, so nothing marks a
  // gateway as installed.
  fs::remove(install_ / "zinq-gateway");
  fs::remove(units_ / "zinq-gateway-g1.service");
  systemd_.remove_unit("zinq-gateway-g1");
  auto files = new_;
  files.erase("bin/zinq-gateway");
  auto [sha, size] = publish_archive("r.tgz", files);
  publish_manifest("latest.json", manifest("0.12.4", 300, server_.base() + "/r.tgz", sha, size));
  auto result = run({});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Upgraded 0.12.3.282 \u2192 0.12.4.300.\nAll binaries replaced.\nRestarted: zivurerav, node.");
  EXPECT_FALSE(fs::exists(install_ / "zinq-gateway"));

  // Installed, but the archive lacks it: refused before anything is stopped or replaced.
  write_file(install_ / "zinq-gateway", "old gateway");
  for (const auto& entry : fs::directory_iterator(install_)) {
    // The first run left backups behind. They are removed so that the next snapshot shows only
    // installed programs and any new backup would stand out.
    if (entry.path().extension() == ".prev") fs::remove(entry.path());
  }
  const auto before = snapshot(install_);
  // Forgets the calls of the first run, so an empty list below speaks for the second run alone.
  systemd_.clear_calls();
  // The environment still reports 0.12.3 as running, so the same release counts as an upgrade
  // again and the run gets as far as checking the archive against the installed programs.
  EXPECT_EQ(run({}).error(), "archive is missing zinq-gateway");
  EXPECT_EQ(snapshot(install_), before);
  EXPECT_TRUE(service_actions(systemd_).empty());
}

TEST_F(UpgradeRun, RollbackRestoresOnlyWhatHasABackup) {
  EXPECT_EQ(run({.rollback = true}).error(), "No previous binaries found in " + install_.string());
  EXPECT_TRUE(service_actions(systemd_).empty()) << "nothing to restore stops nothing";
  // Backups written by hand for two programs only. The custodian has a backup but no installed
  // program, and rollback has to restore it all the same.
  write_file(install_ / "zinq-host.prev", "older host");
  write_file(install_ / "zinq-zivurerav.prev", "older custodian");
  // The dry-run flag does not hold rollback back: the programs are really restored, as the checks
  // below confirm.
  EXPECT_EQ(run({.dry_run = true, .rollback = true}).value(), "Rolled back: zinq-host, zinq-zivurerav");
  // The programs go back under stopped services, which start again.
  EXPECT_EQ(service_actions(systemd_),
            (std::vector<std::string>{"stop zinq-gateway-g1.service", "stop zinq-host-n1.service",
                                      "stop zinq-zivurerav-c1.service", "start zinq-zivurerav-c1.service",
                                      "start zinq-gateway-g1.service", "start zinq-host-n1.service"}));
  for (std::string unit : {"zinq-gateway-g1", "zinq-host-n1", "zinq-zivurerav-c1"}) EXPECT_TRUE(systemd_.is_active(unit));
  const auto files = snapshot(install_);
  EXPECT_EQ(files.at("zinq-host").first, "older host");
  EXPECT_EQ(files.at("zinq-zivurerav").first, "older custodian");
  EXPECT_EQ(files.at("zinq").first, "old client");
  // The three programs installed at the start plus the restored custodian, with no backup left.
  // The next rollback therefore finds nothing and fails like the first.
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(run({.rollback = true}).error(), "No previous binaries found in " + install_.string());

  // Without the path of the running client there is no installation directory to work in, so the
  // run fails and passes on the text of the underlying error.
  environment_.executable = std::unexpected(std::string("No such file or directory"));
  EXPECT_EQ(run({.rollback = true}).error(), "failed to locate current binary: No such file or directory");
}

}  // namespace
}  // namespace zinq::cli::upgrade_testing
