/*
 * Checks which source a node secret is resolved from, how the file store keeps and refuses
 * secrets, and how secrets are removed from the environment. The resolution and store tests work
 * on a temporary home and a snapshot environment, so they touch neither the user's files nor the
 * process environment. Where a SecretWatch is used, it has to exist before the observed call, and
 * its check runs right after the call, ahead of assertions that may leave the test. The last two
 * tests work as a pair: one starts this program again with secrets in its environment, and the
 * other, running in that child, inspects what is left.
 */
#include <zinq/node_identity/node_secret.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity_test_support.hpp"

namespace zinq::node_identity::node_secret_test {
namespace {

using security::Secret32;
using telemetry::LogLevel;
using test::TempHome;

// The RFC 8032 test-1 seed (did text recorded in identity_test.cpp) and a second node's seed.
constexpr const char* kSecretHex = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
// A valid key that derives a different node id, used to provoke the mismatch errors and to show
// when a lower source was ignored.
constexpr const char* kOtherHex = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

Secret32 secret_of(const char* hex) { return Secret32(testing::array_from_hex<32>(hex)); }
// Used to show that hex digits are accepted in either case. The cast is needed because toupper is
// undefined for negative char values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Counts the entries asked of the store, to show which sources a resolution left unread.
class CountingStore final : public CredentialStore {
 public:
  explicit CountingStore(const Env& env) : inner_(env) {}
  std::expected<std::unique_ptr<CredentialEntry>, std::string> entry(
      std::string_view service, std::string_view user) const override {
    // Counted before the call is passed on, so a lookup that fails still shows up as a read of the
    // store.
    ++entries;
    return inner_.entry(service, user);
  }
  // Mutable because entry is const in the CredentialStore interface.
  mutable int entries = 0;

 private:
  FileCredentialStore inner_;
};

// Holds only what the table compares exactly; event fields such as var_name are checked separately
// for the rows that need them.
struct Event {
  LogLevel level;
  std::string message;
  friend bool operator==(const Event&, const Event&) = default;
};

// The capture runs at trace level and may hold events of other components. Keeping one target, in
// order of arrival, lets the table compare the whole list for equality.
std::vector<Event> identity_events(const telemetry::LogCapture& capture) {
  std::vector<Event> out;
  for (const auto& e : capture.events()) {
    if (e.target == "zinq_node_identity") out.push_back({e.level, e.message});
  }
  return out;
}

// What the store holds before a row runs. OpenToOthers is the right secret in a file of mode 0644,
// Garbage has the right length but no hex digits, and LegacyGatewayMine puts the right secret only
// under the service name "zinq-gateway".
enum class Stored { Nothing, Mine, Other, LegacyGatewayMine, OpenToOthers, Garbage };

// Every row of the resolution order: which source is taken, the exact error text, the events
// and their levels, and whether the credential store was read at all.
TEST(ResolveNodeSecretTest, ResolutionOrderTable) {
  const Secret32 mine = secret_of(kSecretHex);
  const Secret32 other = secret_of(kOtherHex);
  const core::NodeId expected = node_identity_from_secret(mine);
  const core::NodeId other_id = node_identity_from_secret(other);
  const std::string did = expected.did();
  const std::string not_found =
      "no endpoint secret found for node " + did + ": set ZINQ_NODE_SECRET or run `init` to create one";

  // One row: the variables and stored entry that go in, then the error, events and store access
  // that must come out.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> vars;
    Stored stored;
    NodeKind role;
    std::string error;  // empty: the secret `mine` is returned
    std::vector<Event> events;
    // False also for rows that fail on a variable: a bad value ends the resolution with an error
    // and does not fall through to a good secret in the store.
    bool store_read;
  };
  // The name is built from FLY_REGION in upper case and the role: "iad" with Host gives this one,
  // "lhr" with Gateway gives ZINQ_DOZO_KEY_LHR_GTWY.
  const std::string region_var = "ZINQ_DOZO_KEY_IAD_HOST";
  // Precedence is ZINQ_NODE_SECRET, then the region variable, then the store. An empty
  // ZINQ_NODE_SECRET counts as unset, but an empty region variable is a length error. An
  // unreadable or malformed store entry only logs a warning and ends as "not found", while a
  // well-formed key of another node is an error of its own.
  const std::vector<Case> cases = {
      {"env upper case with newline", {{"ZINQ_NODE_SECRET", upper(kSecretHex) + "\n"}},
       Stored::Other, NodeKind::Host, "",
       {{LogLevel::Info, "using endpoint key from ZINQ_NODE_SECRET"}}, false},
      {"env wins over region and store",
       {{"ZINQ_NODE_SECRET", kSecretHex}, {"FLY_REGION", "iad"}, {region_var, kOtherHex}},
       Stored::Other, NodeKind::Host, "",
       {{LogLevel::Info, "using endpoint key from ZINQ_NODE_SECRET"}}, false},
      {"empty env is unset", {{"ZINQ_NODE_SECRET", ""}}, Stored::Mine, NodeKind::Host, "",
       {{LogLevel::Info, "using endpoint key from credential store"}}, true},
      {"env of 63 chars", {{"ZINQ_NODE_SECRET", std::string(kSecretHex).substr(1)}},
       Stored::Mine, NodeKind::Host,
       "invalid hex key in ZINQ_NODE_SECRET: ZINQ_NODE_SECRET has invalid length (63, expected "
       "64 hex chars)",
       {}, false},
      {"env of another node", {{"ZINQ_NODE_SECRET", kOtherHex}}, Stored::Mine, NodeKind::Host,
       "ZINQ_NODE_SECRET derives node " + other_id.did() + ", but expected " + did, {}, false},
      {"region variable", {{"FLY_REGION", "iad"}, {region_var, kSecretHex}}, Stored::Other,
       NodeKind::Host, "",
       {{LogLevel::Info, "using endpoint key from region-specific variable"}}, false},
      {"region of gateway", {{"FLY_REGION", "lhr"}, {"ZINQ_DOZO_KEY_LHR_GTWY", kSecretHex}},
       Stored::Nothing, NodeKind::Gateway, "",
       {{LogLevel::Info, "using endpoint key from region-specific variable"}}, false},
      {"region variable without FLY_REGION", {{region_var, kSecretHex}}, Stored::Nothing,
       NodeKind::Host, not_found, {{LogLevel::Debug, "no secret in credential store"}}, true},
      {"empty region variable", {{"FLY_REGION", "iad"}, {region_var, ""}}, Stored::Mine,
       NodeKind::Host,
       "invalid hex key in ZINQ_DOZO_KEY_*_HOST: ZINQ_DOZO_KEY_IAD_HOST has invalid length (0, "
       "expected 64 hex chars)",
       {}, false},
      {"region of another node", {{"FLY_REGION", "iad"}, {region_var, kOtherHex}}, Stored::Mine,
       NodeKind::Host,
       "ZINQ_DOZO_KEY_IAD_HOST derives node " + other_id.did() + ", but expected " + did, {},
       false},
      {"region absent, store", {{"FLY_REGION", "iad"}}, Stored::Mine, NodeKind::Host, "",
       {{LogLevel::Info, "using endpoint key from credential store"}}, true},
      {"store of another node", {}, Stored::Other, NodeKind::Host,
       "credential store derives node " + other_id.did() + ", but expected " + did, {}, true},
      {"store broken", {}, Stored::OpenToOthers, NodeKind::Host, not_found,
       {{LogLevel::Warn, "failed to read credential store"}}, true},
      {"store value garbage", {}, Stored::Garbage, NodeKind::Host, not_found,
       {{LogLevel::Warn, "failed to read credential store"}}, true},
      {"store empty", {}, Stored::Nothing, NodeKind::Host, not_found,
       {{LogLevel::Debug, "no secret in credential store"}}, true},
      {"legacy gateway entry only", {}, Stored::LegacyGatewayMine, NodeKind::Host, "",
       {{LogLevel::Info, "recovered secret from legacy credential store entry"},
        {LogLevel::Info, "using endpoint key from credential store"}},
       true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is named after the process and the test, not the row, so rows reuse one path;
    // each TempHome is destroyed at the end of its iteration and the next starts empty.
    TempHome home;
    SnapshotEnv env = home.env();
    for (const auto& [k, v] : c.vars) env.set(k, v);
    // Computed from the default config directory under HOME, so the rows also show that the store
    // looks there when only HOME points to it.
    const auto current = FileCredentialStore::entry_path(home.config_dir(), "zinq", did);
    const auto legacy_gateway = FileCredentialStore::entry_path(home.config_dir(), "zinq-gateway", did);
    switch (c.stored) {
      case Stored::Nothing:
        break;
      case Stored::Mine:
        test::write_text(current, kSecretHex);
        break;
      case Stored::Other:
        test::write_text(current, kOtherHex);
        break;
      case Stored::LegacyGatewayMine:
        // Upper case and a trailing newline show that legacy values go through the same lenient
        // parsing as current ones.
        test::write_text(legacy_gateway, upper(kSecretHex) + "\n");
        break;
      case Stored::OpenToOthers:
        // The content is correct, so the file mode alone must cause the warning.
        test::write_text(current, kSecretHex, 0644);
        break;
      case Stored::Garbage:
        // 64 characters pass the length check, so this value gets as far as the digit check and
        // fails there.
        test::write_text(current, std::string(64, 'z'));
        break;
    }
    CountingStore store(env);
    // Created after the set-up and just before the call, so that the captured events and standard
    // error belong to the resolution.
    test::SecretWatch watch;
    watch.watch(mine.view());
    // The other node's key is watched too, since the mismatch rows handle it and must log none of
    // its text forms.
    watch.watch(other.view());
    auto result = resolve_node_secret(expected, c.role, env, store);
    const auto events = identity_events(watch.capture());
    // Runs before the assertions below, because a failing ASSERT leaves the test and the leak
    // check would be lost. It also ends the capture of standard error.
    watch.check();
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      // EXPECT_TRUE prints only the expression when it fails, whereas EXPECT_EQ would print its
      // operands, here key material.
      EXPECT_TRUE(*result == mine);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), c.error);
    }
    EXPECT_EQ(events, c.events);
    // Only zero or nonzero is compared, as one resolution may ask for several entries, such as the
    // current and the legacy ones.
    EXPECT_EQ(store.entries > 0, c.store_read);
    // These extra checks are tied to the row by its name, so renaming the row would silently skip
    // them.
    if (c.name == "region variable") {
      // Resolution writes to the environment it is given: the text found in the region variable is
      // copied to ZINQ_NODE_SECRET, so later readers find it there.
      EXPECT_EQ(env.get("ZINQ_NODE_SECRET"), std::string(kSecretHex));  // the text, unchanged
      const auto found = watch.capture().with_message("using endpoint key from region-specific variable");
      ASSERT_EQ(found.size(), 1u);
      // The message itself is generic; only this field tells which variable was used.
      EXPECT_EQ(found[0].text("var_name"), region_var);
    }
    if (c.stored == Stored::LegacyGatewayMine) {
      const auto found = watch.capture().with_message("recovered secret from legacy credential store entry");
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].text("legacy_service"), std::string("zinq-gateway"));
      EXPECT_FALSE(std::filesystem::exists(current));  // migrated only by a save
    }
  }
}

// Surrounding whitespace is dropped before the length is checked, and the length is checked before
// the digits, so each bad value reports the first rule it breaks.
TEST(CredentialStoreTest, ParseCredentialValue) {
  const std::string hex = kSecretHex;
  std::string g_at_10 = hex;
  // One wrong digit at a known place: the length stays 64 and the error must name offset 10.
  g_at_10[10] = 'g';
  // Two hex digits are replaced by one character that takes two bytes in UTF-8, so the value is
  // still 64 bytes long. It passes the length check and fails at byte offset 20.
  std::string non_ascii = hex.substr(0, 20) + "\xC3\xA9" + hex.substr(22);
  struct Case {
    std::string value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"  " + hex + "\r\n", ""},
      {upper(hex), ""},
      {hex + "0",
       "credential store error: credential store value has invalid length (65, expected 64 hex chars)"},
      {"", "credential store error: credential store value has invalid length (0, expected 64 hex chars)"},
      {g_at_10,
       "credential store error: credential store value contains invalid hex at offset 10: invalid "
       "digit found in string"},
      {non_ascii,
       "credential store error: credential store value contains invalid hex at offset 20: invalid "
       "digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto parsed = parse_credential_value(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_TRUE(*parsed == secret_of(kSecretHex));
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().to_string(), c.error);
    }
  }
}

// A save lands in a 0600 file in a 0700 directory, in lower case, and reads back; a second
// save replaces it.
TEST(CredentialStoreTest, SaveThenLoadWithPrivateModes) {
  TempHome home;
  SnapshotEnv env = home.env();
  FileCredentialStore store(env);
  const Secret32 mine = secret_of(kSecretHex);
  const core::NodeId id = node_identity_from_secret(mine);
  std::string upper_stored = upper(kSecretHex);
  // The first save stores a key that does not derive this id and still succeeds: saving does not
  // compare the two, whereas resolving does. It also gives the next save something to replace.
  ASSERT_TRUE(credential_store_save_secret(id, secret_of(kOtherHex), store).has_value());
  ASSERT_TRUE(credential_store_save_secret(id, mine, store).has_value());

  const auto file = FileCredentialStore::entry_path(home.config_dir(), "zinq", id.did());
  // The file name is the hex form of the did text followed by "." and the service; 5 is the length
  // of ".zinq". With a did of 56 characters that is 61 bytes, or 122 hex digits. The joined string
  // is a temporary that lives until the end of this statement, so the span must not be kept in a
  // variable.
  EXPECT_EQ(file.filename().string(), testing::to_hex(std::span<const std::uint8_t>(
                                          reinterpret_cast<const std::uint8_t*>((id.did() + ".zinq").data()),
                                          id.did().size() + 5)));
  // Compares the whole file, so a trailing newline would fail as well.
  EXPECT_EQ(test::read_text(file), kSecretHex);
  // An empty mode means that stat could not be run, in which case the mode checks are skipped.
  if (auto mode = test::stat_mode(file); !mode.empty()) {
    EXPECT_EQ(mode, "600");
    EXPECT_EQ(test::stat_mode(file.parent_path()), "700");
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path())) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left behind

  auto loaded = credential_store_load_secret(id, store);
  // There are two layers: the outer one fails when the store cannot be read, and the inner one is
  // empty when there is no entry. Both must be checked before the double dereference.
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_TRUE(**loaded == mine);
}

// The store refuses files it cannot trust, and its failures carry the documented texts.
TEST(CredentialStoreTest, RefusalsAndFailures) {
  const Secret32 mine = secret_of(kSecretHex);
  const core::NodeId id = node_identity_from_secret(mine);
  const std::string did = id.did();
  // The prefix names the stage that failed, opening the store or loading from it, and the part
  // names the cause.
  struct Case {
    std::string name;
    std::string expected_prefix;
    std::string expected_part;
  };
  const std::vector<Case> cases = {
      {"symlink", "credential store error: failed to load secret for " + did + ": ", "symbolic link"},
      {"group readable", "credential store error: failed to load secret for " + did + ": ",
       "open to group or others (mode 640, expected 600)"},
      {"foreign owner", "credential store error: failed to load secret for " + did + ": ",
       "is not owned by the current user"},
      {"no home", "credential store error: failed to access credential store: ",
       "Could not determine home directory. Set ZINQ_CONFIG_DIR."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    SnapshotEnv env = home.env();
    const auto file = FileCredentialStore::entry_path(home.config_dir(), "zinq", did);
    if (c.name == "symlink") {
      // The link's target is a valid secret with mode 0600, so only the link itself can be the
      // reason for the refusal.
      test::write_text(home.root() / "elsewhere", kSecretHex);
      std::filesystem::create_directories(file.parent_path());
      std::filesystem::create_symlink(home.root() / "elsewhere", file);
    } else if (c.name == "group readable") {
      test::write_text(file, kSecretHex, 0640);
    } else if (c.name == "foreign owner") {
      // Without root the row is skipped, not failed, so an ordinary run does not cover the
      // ownership check.
      if (::geteuid() != 0) continue;  // only root can give a file away
      test::write_text(file, kSecretHex);
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    } else {
      // Only HOME was set, so removing it leaves the store with no way to find a config directory.
      env.unset("HOME");
    }
    // Built after the row has edited the environment, so it makes no difference whether the store
    // reads it now or on use.
    FileCredentialStore store(env);
    test::SecretWatch watch;
    watch.watch(mine.view());
    auto loaded = credential_store_load_secret(id, store);
    watch.check();
    ASSERT_FALSE(loaded.has_value());
    const std::string text = loaded.error().to_string();
    EXPECT_TRUE(text.starts_with(c.expected_prefix)) << text;
    EXPECT_NE(text.find(c.expected_part), std::string::npos) << text;
    // A save fails at the same stage as a load and with the same text. Here the two strings joined
    // are the entire message, so equality can be tested.
    if (c.name == "no home") {
      auto saved = credential_store_save_secret(id, mine, store);
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().to_string(), c.expected_prefix + c.expected_part);
    }
  }
  // A write that cannot happen: "credentials" is a file, not a directory.
  TempHome home;
  SnapshotEnv env = home.env();
  // A plain file where a directory is needed stops the save even for root, whom missing permission
  // bits would not hold back.
  test::write_text(home.config_dir() / "credentials", "not a directory");
  FileCredentialStore store(env);
  auto saved = credential_store_save_secret(id, mine, store);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().to_string().starts_with("credential store error: failed to store secret for " + did + ": "))
      << saved.error().to_string();
}

// After start-up the secret variables leave the environment, the region-scoped ones included.
TEST(EnvTest, ClearSecretVariablesAndOverlay) {
  SnapshotEnv env;
  env.set("ZINQ_NODE_SECRET", kSecretHex);
  env.set("ZINQ_DOZO_KEY_IAD_HOST", kSecretHex);
  env.set("ZINQ_NODE_NAME", "keep");
  clear_secret_variables(env);
  // Comparing the full list of names shows both that the two secrets are gone and that the
  // unrelated variable was kept.
  EXPECT_EQ(env.names(), std::vector<std::string>{"ZINQ_NODE_NAME"});

  // The process form: a secret set through it never reaches the real environment.
  ProcessEnv& process = ProcessEnv::instance();
  // The process id keeps the name from meeting a variable that is already set.
  const std::string name = "ZINQ_TEST_OVERLAY_SECRET_" + std::to_string(::getpid());
  process.set(name, "s3cret");
  // The value lives only inside ProcessEnv, so getenv and child processes that inherit the
  // environment do not see it.
  EXPECT_EQ(std::getenv(name.c_str()), nullptr);
  EXPECT_EQ(process.get(name), std::string("s3cret"));
  ::setenv("ZINQ_DOZO_KEY_TEST_HOST", "x", 1);
  // This variable is in the real environment, so clearing must remove it there and from the
  // ProcessEnv view. Its region part, TEST, differs from the IAD used above: the match does not
  // hang on one region name.
  clear_secret_variables(process);
  EXPECT_EQ(std::getenv("ZINQ_DOZO_KEY_TEST_HOST"), nullptr);
  EXPECT_FALSE(process.contains("ZINQ_DOZO_KEY_TEST_HOST"));
  // ProcessEnv is a single instance shared by the whole test program, so the value is removed for
  // the tests that follow.
  process.unset(name);
  EXPECT_FALSE(process.contains(name));
}

// The child half of the test below: run in a process started with the secrets in its
// environment, it clears them and reads its own /proc/self/environ. Outside such a child there
// is nothing to look at, and it passes at once.
TEST(EnvTest, EnvironmentBlockChild) {
  if (std::getenv("ZINQ_TEST_ENVIRONMENT_BLOCK_CHILD") == nullptr) return;
  clear_secret_variables(ProcessEnv::instance());
  // The kernel shows the memory that held the variables at process start. Plain unsetenv drops
  // only the pointer and leaves those bytes in place, so this read finds a secret that was not
  // overwritten.
  std::ifstream in("/proc/self/environ", std::ios::binary);
  const std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(block.find(kSecretHex), std::string::npos) << "the node secret";
  EXPECT_EQ(block.find("ZINQ_NODE_SECRET"), std::string::npos);
  EXPECT_EQ(block.find("region-key-bytes"), std::string::npos) << "the region key";
  // This also guards the searches above, which would all succeed on an empty read.
  EXPECT_NE(block.find("ZINQ_NODE_NAME=keep"), std::string::npos) << "a plain variable stays";
  EXPECT_EQ(std::getenv("ZINQ_NODE_SECRET"), nullptr);
  EXPECT_STREQ(std::getenv("ZINQ_NODE_NAME"), "keep");
}

// A secret given in the environment at start is gone from the process's environment block
// (what /proc/<pid>/environ shows) once start-up cleared it, not just from getenv: this test
// starts itself again with the secrets set and runs the child half above.
TEST(EnvTest, SecretsLeaveTheEnvironmentBlock) {
  // Resolves to the path of the running test program, so the child is the same binary; this
  // depends on Linux's /proc.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=EnvTest.EnvironmentBlockChild";
  // The child inherits nothing: these four entries are its whole environment. The first one makes
  // the child test do its work instead of returning at once.
  std::vector<std::string> env_text = {"ZINQ_TEST_ENVIRONMENT_BLOCK_CHILD=1",
                                       std::string("ZINQ_NODE_SECRET=") + kSecretHex,
                                       "ZINQ_DOZO_KEY_IAD_HOST=region-key-bytes",
                                       "ZINQ_NODE_NAME=keep"};
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                             nullptr};
  std::vector<char*> envp;
  // The pointers refer to the strings in env_text, which must not be changed or destroyed before
  // execve.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // All arguments are built before the fork, so the child has only simple system calls to make
  // before it is replaced.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Standard output is sent into the pipe. If execve fails, _exit ends the copy at once, without
  // running the parent's exit handlers or the remaining tests, and the status 127 fails the check
  // below.
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execve(self.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string printed;
  char buffer[4096];
  // Reads until end of file, which comes only when every write end is closed; that is why the
  // parent closes its own copy first. Reading before waitpid also keeps the child from blocking on
  // a full pipe.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;
  // Exit status 0 is not enough: a filter that matches no test, for instance after a rename, can
  // also end with 0. This line shows that one test really ran.
  EXPECT_NE(printed.find("[  PASSED  ] 1 test"), std::string::npos) << printed;
}

}  // namespace
}  // namespace zinq::node_identity::node_secret_test
