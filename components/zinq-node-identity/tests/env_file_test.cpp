/*
 * Tests the env files that hold a node's name and secrets, from the text format up to the
 * functions that load them into an environment. An EnvFileLoader needs an age key: Write mode may
 * create the default one, Read mode only uses what exists, so many tests open a writer first to
 * set the key up. Most cases run on a SnapshotEnv with a temporary home. Two use the process-wide
 * ProcessEnv and must remove their variables again, since later tests share it. Several tests also
 * watch the log to check that secret values stay out of it.
 */
#include <zinq/node_identity/env_file.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/node_identity/identity_env.hpp>

#include "identity_test_support.hpp"

namespace zinq::node_identity {
namespace {

using telemetry::LogLevel;
using test::run_command;
using test::TempHome;

// A 32-byte secret as 64 hex digits. It has no blanks or shell characters, so it can stand
// unquoted in the commands below.
constexpr const char* kSecretHex = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";

// An edit changes the lines of its key and nothing else; reading unquotes the three forms.
TEST(EnvFileDocumentTest, EditKeepsOtherLines) {
  struct Case {
    std::string before;
    std::string value;
    std::string after;
  };
  // In order: a replaced value loses the comment on its own line while the other lines keep their
  // quoting and line ends; "export" is kept; a missing final newline is added before a new line is
  // appended; an empty file gets just the new line; of two lines for one key the first is
  // rewritten and the second removed; a value with a blank is put in double quotes; quotes and
  // backslashes inside it are escaped.
  const std::vector<Case> cases = {
      {"# node\nA=1\nZINQ_NODE_NAME=old # note\nB='x  y'\r\n", "new",
       "# node\nA=1\nZINQ_NODE_NAME=new\nB='x  y'\r\n"},
      {"export ZINQ_NODE_NAME=old\n", "new", "export ZINQ_NODE_NAME=new\n"},
      {"A=1", "new", "A=1\nZINQ_NODE_NAME=new\n"},
      {"", "new", "ZINQ_NODE_NAME=new\n"},
      {"ZINQ_NODE_NAME=a\nB=2\nZINQ_NODE_NAME=b\n", "new", "ZINQ_NODE_NAME=new\nB=2\n"},
      {"A=1\n", "two words", "A=1\nZINQ_NODE_NAME=\"two words\"\n"},
      {"A=1\n", "say \"hi\"\\", "A=1\nZINQ_NODE_NAME=\"say \\\"hi\\\"\\\\\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    auto doc = EnvFileDocument::parse(c.before);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    doc->set("ZINQ_NODE_NAME", c.value);
    EXPECT_EQ(doc->text(), c.after);
    // Reading the result back proves that the quoting can be undone and that exactly one entry for
    // the key is left.
    auto reread = EnvFileDocument::parse(doc->text());
    ASSERT_TRUE(reread.has_value());
    std::vector<std::string> names;
    for (const auto& [k, v] : reread->entries()) {
      if (k == "ZINQ_NODE_NAME") names.push_back(v);
    }
    EXPECT_EQ(names, std::vector<std::string>{c.value});
  }

  // Double quotes turn \n into a line break, single quotes keep it as two characters. In a bare
  // value, # starts a comment only after a blank, so x#y stays whole. Blanks around the name and
  // the equals sign are dropped, as is "export".
  auto doc = EnvFileDocument::parse(
      "A=\"a\\nb\"  # c\nB='l\\n'\n  C = bare # c\nD=\nE=x#y\nexport F=f\n");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"A", "a\nb"}, {"B", "l\\n"}, {"C", "bare"}, {"D", ""}, {"E", "x#y"}, {"F", "f"}};
  EXPECT_EQ(doc->entries(), expected);

  // One bad line makes the whole parse fail, even when an earlier line was fine, and the message
  // counts lines from 1.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"A=1\nno equals\n", "line 2: expected '=' after the name"},
      {"1A=x\n", "line 1: expected a variable name"},
      {"A=\"open\n", "line 1: unterminated quoted value"},
      {"A='x' y\n", "line 1: unexpected text after the quoted value"},
  };
  for (const auto& [text, error] : errors) {
    auto bad = EnvFileDocument::parse(text);
    ASSERT_FALSE(bad.has_value()) << text;
    EXPECT_EQ(bad.error(), error);
  }
}

// Where the loader's age key comes from, and that only a writing loader makes one.
TEST(EnvFileLoaderTest, IdentityDiscovery) {
  TempHome home;
  SnapshotEnv env = home.env();
  const auto default_key = home.config_dir() / "age" / "identity.txt";

  // Opening for reading without a key must fail and leave the disk as it was.
  auto reading = EnvFileLoader::open(env, EnvFileLoader::Mode::Read);
  ASSERT_FALSE(reading.has_value());
  EXPECT_NE(reading.error().find("not found"), std::string::npos) << reading.error();
  EXPECT_FALSE(std::filesystem::exists(default_key));

  // Set up before the writing open, so that its capture holds the message logged when the key is
  // created.
  test::SecretWatch watch;
  auto writing = EnvFileLoader::open(env, EnvFileLoader::Mode::Write);
  ASSERT_TRUE(writing.has_value()) << writing.error();
  EXPECT_EQ(writing->identity_file(), default_key);
  watch.watch_text(test::read_text(default_key).substr(test::read_text(default_key).find("AGE-SECRET")));
  EXPECT_EQ(watch.capture().with_message("created age identity").size(), 1u);
  watch.check();
  // The mode is compared only where stat_mode can report one; the key must be private, and so must
  // its directory.
  if (auto mode = test::stat_mode(default_key); !mode.empty()) {
    EXPECT_EQ(mode, "600");
    EXPECT_EQ(test::stat_mode(default_key.parent_path()), "700");
  }
  if (test::have_tool("age-keygen")) {
    EXPECT_EQ(run_command("age-keygen -y '" + default_key.string() + "'").out,
              writing->recipient() + "\n");
  }
  // Once the key exists, reading works and finds the same one; a second key would make values
  // sealed for the first unreadable.
  auto again = EnvFileLoader::open(env, EnvFileLoader::Mode::Read);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->recipient(), writing->recipient());

  // A named key file is used as it is: never created, never taken when others may read it.
  const auto named = home.root() / "named.txt";
  env.set("ZINQ_AGE_IDENTITY_FILE", named.string());
  // Write mode creates a key only at the default place. For a path named by the variable a missing
  // file is an error, so a mistyped path can't quietly lead to a new key.
  auto missing = EnvFileLoader::open(env, EnvFileLoader::Mode::Write);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(std::filesystem::exists(named));
  // The content is the valid default key, so only the file mode can be the reason for the refusal.
  // The same file is accepted once its mode is 0600.
  test::write_text(named, test::read_text(default_key), 0644);
  auto loose = EnvFileLoader::open(env, EnvFileLoader::Mode::Read);
  ASSERT_FALSE(loose.has_value());
  EXPECT_NE(loose.error().find("open to group or others"), std::string::npos) << loose.error();
  ::chmod(named.c_str(), 0600);
  // The working directory is the one of this environment, "cwd" below the temporary root, so the
  // path leads back to named.txt.
  env.set("ZINQ_AGE_IDENTITY_FILE", "../named.txt");  // relative to the working directory
  auto relative = EnvFileLoader::open(env, EnvFileLoader::Mode::Read);
  ASSERT_TRUE(relative.has_value()) << relative.error();
  EXPECT_EQ(relative->recipient(), writing->recipient());
}

// A value encrypted by the age tool loads; a secret written here opens with the age tool; a
// clear-text secret counts only in a file private to the user.
TEST(EnvFileLoaderTest, AgeToolInteropAndClearTextSecrets) {
  if (!test::have_tool("age") || !test::have_tool("age-keygen") || !test::have_tool("base64")) {
    GTEST_SKIP() << "age / age-keygen (Debian package age) or base64 not installed";
  }
  TempHome home;
  const auto key = home.root() / "key.txt";
  ASSERT_EQ(run_command("age-keygen -o '" + key.string() + "'").status, 0);
  SnapshotEnv env = home.env();
  env.set("ZINQ_AGE_IDENTITY_FILE", key.string());
  const std::string recipient = run_command("age-keygen -y '" + key.string() + "'").out;
  // printf adds no newline, so the sealed text is exactly the 64 digits. The recipient loses the
  // newline printed by the tool, and -w0 keeps the base64 on one line, as an env file value needs.
  const auto sealed = run_command("printf %s " + std::string(kSecretHex) + " | age -r " +
                                  recipient.substr(0, recipient.size() - 1) + " | base64 -w0");
  ASSERT_EQ(sealed.status, 0);

  auto loader = EnvFileLoader::open(env, EnvFileLoader::Mode::Read);
  ASSERT_TRUE(loader.has_value()) << loader.error();
  const auto file = home.data_dir() / ".env.node1";
  const std::string text = "ZINQ_NODE_NAME=n1\nZINQ_NODE_SECRET=ENC[AGE:b64:" + sealed.out +
                           "]\nZINQ_API_KEY=clear-text-value\n";
  // The same text is loaded first from a file that others can read, then from a private one. The
  // encrypted secret and the plain name load both times; only the clear-text API key depends on
  // the mode.
  for (const unsigned mode : {0644u, 0600u}) {
    SCOPED_TRACE(mode);
    test::write_text(file, text, mode);
    test::SecretWatch watch;
    watch.watch_text(kSecretHex);
    watch.watch_text("clear-text-value");
    auto vars = loader->load(file);
    // Taken before read_env_file_values runs, so the count of one message below belongs to load
    // alone.
    const auto skipped = watch.capture().with_message(
        "skipped clear-text secret in env file not private to the user");
    watch.check();
    ASSERT_TRUE(vars.has_value()) << vars.error();
    EXPECT_EQ(vars->at("ZINQ_NODE_SECRET"), kSecretHex);
    EXPECT_EQ(vars->at("ZINQ_NODE_NAME"), "n1");
    // Without decrypting: the encrypted value as written, the same rule for clear-text secrets.
    auto written = read_env_file_values(file);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(written->at("ZINQ_NODE_SECRET"), "ENC[AGE:b64:" + sealed.out + "]");
    // decrypt_value accepts the value in its written form, with the ENC[...] wrapper, so a caller
    // can read first and decrypt later.
    EXPECT_EQ(loader->decrypt_value(written->at("ZINQ_NODE_SECRET")), kSecretHex);
    EXPECT_EQ(written->at("ZINQ_NODE_NAME"), "n1");
    EXPECT_EQ(written->contains("ZINQ_API_KEY"), mode == 0600u);
    if (mode == 0644u) {
      EXPECT_FALSE(vars->contains("ZINQ_API_KEY"));
      ASSERT_EQ(skipped.size(), 1u);
      EXPECT_EQ(skipped[0].level, LogLevel::Warn);
      EXPECT_EQ(skipped[0].text("variable"), std::string("ZINQ_API_KEY"));
    } else {
      EXPECT_EQ(vars->at("ZINQ_API_KEY"), "clear-text-value");
      EXPECT_TRUE(skipped.empty());
    }
  }

  // Writing: the secret goes in encrypted and the tool opens it; the name stays plain text.
  const auto out_file = home.root() / "gw" / ".env.gateway";
  // Starts out readable by others; the checks below show that storing values leaves the file with
  // mode 0600.
  test::write_text(out_file, "# gateway\nOTHER=1\n", 0644);
  // Two like calls, yet the secret is stored encrypted and the name as plain text. New lines go to
  // the end in call order, after the existing comment and variable.
  ASSERT_TRUE(set_env_file_var(*loader, "ZINQ_NODE_SECRET", kSecretHex, out_file).has_value());
  ASSERT_TRUE(set_env_file_var(*loader, "ZINQ_NODE_NAME", "gw-1", out_file).has_value());
  const std::string written = test::read_text(out_file);
  EXPECT_EQ(written.find(kSecretHex), std::string::npos);
  EXPECT_TRUE(written.starts_with("# gateway\nOTHER=1\nZINQ_NODE_SECRET=ENC[AGE:b64:")) << written;
  EXPECT_TRUE(written.ends_with("]\nZINQ_NODE_NAME=gw-1\n")) << written;
  if (auto mode = test::stat_mode(out_file); !mode.empty()) {
    EXPECT_EQ(mode, "600");
  }
  // The marker "ENC[AGE:b64:" is 12 characters long, so begin is the first base64 character. The
  // closing bracket is not a base64 letter, so the first one found ends the value.
  const auto begin = written.find("ENC[AGE:b64:") + 12;
  const std::string b64 = written.substr(begin, written.find(']', begin) - begin);
  const auto opened = run_command("printf %s '" + b64 + "' | base64 -d | age -d -i '" +
                                  key.string() + "'");
  ASSERT_EQ(opened.status, 0);
  EXPECT_EQ(opened.out, kSecretHex);
}

// The part of a log entry that the load table compares; the defaulted equality lets whole vectors
// be compared at once.
struct Event {
  LogLevel level;
  std::string message;
  friend bool operator==(const Event&, const Event&) = default;
};

// Keeps the order but drops entries of other targets, so messages from other components can't
// upset the expected lists.
std::vector<Event> identity_events(const telemetry::LogCapture& capture) {
  std::vector<Event> out;
  for (const auto& e : capture.events()) {
    if (e.target == "zinq_node_identity") out.push_back({e.level, e.message});
  }
  return out;
}

// Each row sets up a file and key, loads once, and checks both the log and the secret that was set
// beforehand. A missing file or missing key is silent; a file that can't be parsed or decrypted
// leaves one debug message; in these four cases the old secret stays. A good file replaces it.
TEST(IdentityEnvFileTest, LoadTable) {
  enum class Setup { NoFile, NoKey, Encrypted, Broken, ForeignKey };
  struct Case {
    std::string name;
    Setup setup;
    std::vector<Event> events;
    std::optional<std::string> secret_after;
  };
  // Has the length of a real secret but differs from kSecretHex, so the result shows which of the
  // two won.
  const std::string before = std::string(64, 'a');
  const std::vector<Case> cases = {
      {"no file", Setup::NoFile, {}, before},
      {"no age key", Setup::NoKey, {}, before},
      {"overrides", Setup::Encrypted, {{LogLevel::Debug, "loaded identity env file"}}, kSecretHex},
      {"unparsable", Setup::Broken, {{LogLevel::Debug, "failed to load identity env file"}}, before},
      {"other key", Setup::ForeignKey, {{LogLevel::Debug, "failed to load identity env file"}},
       before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    SnapshotEnv env = home.env();
    env.set("ZINQ_NODE_SECRET", before);
    const auto file = home.data_dir() / ".env.node1";
    // Opening for writing creates the default key, so every setup except NoKey has one. In the
    // NoFile row the absent file is therefore the only thing lacking.
    if (c.setup != Setup::NoKey) {
      auto writer = EnvFileLoader::open(env, EnvFileLoader::Mode::Write);
      ASSERT_TRUE(writer.has_value());
      if (c.setup == Setup::Encrypted) {
        ASSERT_TRUE(set_env_file_var(*writer, "ZINQ_NODE_SECRET", kSecretHex, file).has_value());
        ASSERT_TRUE(set_env_file_var(*writer, "ZINQ_NODE_NAME", "n1", file).has_value());
      }
    }
    if (c.setup == Setup::NoKey) test::write_text(file, "ZINQ_NODE_NAME=n1\n");
    if (c.setup == Setup::Broken) test::write_text(file, "ZINQ_NODE_NAME\n");
    if (c.setup == Setup::ForeignKey) {
      SnapshotEnv other = home.env();
      // Another HOME leads to another default key. The file is then well formed and sits in the
      // right place, but is sealed for a key that the loading environment does not have.
      other.set("HOME", (home.root() / "stranger").string());
      auto stranger = EnvFileLoader::open(other, EnvFileLoader::Mode::Write);
      ASSERT_TRUE(stranger.has_value());
      ASSERT_TRUE(set_env_file_var(*stranger, "ZINQ_NODE_SECRET", kSecretHex, file).has_value());
    }
    // Starts after the setup, so messages from creating keys and writing files are not counted.
    test::SecretWatch watch;
    watch.watch_text(kSecretHex);
    load_identity_env_file(env, home.data_dir(), ".env.node1");
    const auto events = identity_events(watch.capture());
    watch.check();
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(env.get("ZINQ_NODE_SECRET"), c.secret_after);
    // Only a successful load has more to show: the plain variable arrives along with the secret,
    // and the message carries the path of the file.
    if (c.setup == Setup::Encrypted) {
      EXPECT_EQ(env.get("ZINQ_NODE_NAME"), std::string("n1"));
      const auto loaded = watch.capture().with_message("loaded identity env file");
      ASSERT_EQ(loaded.size(), 1u);
      EXPECT_EQ(loaded[0].text("path"), file.string());
    }
  }
}

// Through the process environment, a secret from an env file stays in the overlay; a plain
// variable reaches the real environment (start-up, before sealing).
TEST(IdentityEnvFileTest, ProcessEnvKeepsSecretsOutOfTheRealEnvironment) {
  TempHome home;
  SnapshotEnv setup = home.env();
  auto writer = EnvFileLoader::open(setup, EnvFileLoader::Mode::Write);
  ASSERT_TRUE(writer.has_value());
  const auto file = home.root() / ".env.test";
  // The process id keeps the name apart from that of another test process running at the same
  // time.
  const std::string plain_name = "ZINQ_TEST_PLAIN_" + std::to_string(::getpid());
  ASSERT_TRUE(set_env_file_var(*writer, "ZINQ_NODE_SECRET", kSecretHex, file).has_value());
  ASSERT_TRUE(set_env_file_var(*writer, plain_name, "visible", file).has_value());

  ProcessEnv& process = ProcessEnv::instance();
  ::setenv("ZINQ_AGE_IDENTITY_FILE", writer->identity_file().c_str(), 1);
  // The real variable naming the key is set just around this call. It points the process
  // environment at the key in the temporary home and is gone before later tests run.
  load_identity_env_file(process, home.root(), ".env.test");
  ::unsetenv("ZINQ_AGE_IDENTITY_FILE");
  // The secret is visible through ProcessEnv but not through getenv, so child processes do not
  // inherit it and code that reads the environment directly does not see it.
  EXPECT_EQ(std::getenv("ZINQ_NODE_SECRET"), nullptr);
  EXPECT_EQ(process.get("ZINQ_NODE_SECRET"), std::string(kSecretHex));
  ASSERT_NE(std::getenv(plain_name.c_str()), nullptr);
  EXPECT_STREQ(std::getenv(plain_name.c_str()), "visible");
  // Removes the secret from the overlay; the plain variable needs its own unset, as it would
  // otherwise stay in the real environment.
  clear_secret_variables(process);
  EXPECT_FALSE(process.contains("ZINQ_NODE_SECRET"));
  process.unset(plain_name);
}

// A deferred variable is made once, at its first read and not before; one that cannot be made
// reads as unset (and leaves no trace in names()); a set or unset replaces it; the maker may read
// other variables.
TEST(IdentityEnvFileTest, DeferredVariablesAreMadeAtTheirFirstRead) {
  ProcessEnv& process = ProcessEnv::instance();
  const std::string tag = std::to_string(::getpid());
  const std::string made_name = "ZINQ_TEST_SECRET_MADE_" + tag;
  const std::string failed_name = "ZINQ_TEST_SECRET_FAILED_" + tag;
  const std::string replaced_name = "ZINQ_TEST_SECRET_REPLACED_" + tag;
  const std::string chained_name = "ZINQ_TEST_SECRET_CHAINED_" + tag;
  // Counts runs of two makers, that of made_name and the first one of replaced_name, so a run of
  // the wrong one shows as well.
  int made = 0;
  process.set_deferred(made_name, [&made]() -> std::optional<std::string> {
    ++made;
    return "made value";
  });
  process.set_deferred(failed_name, []() -> std::optional<std::string> { return std::nullopt; });
  process.set_deferred(replaced_name, [&made]() -> std::optional<std::string> {
    ++made;
    return "never";
  });
  // This maker calls back into the same ProcessEnv while its own variable is being read. A
  // non-recursive lock held during the call would deadlock here.
  process.set_deferred(chained_name, [&process, &made_name] { return process.get(made_name); });
  EXPECT_EQ(made, 0);
  EXPECT_EQ(std::getenv(made_name.c_str()), nullptr);

  // Reading the chained variable runs its maker, which makes made_name; the direct read that
  // follows gets the stored value, so the count stays at 1.
  EXPECT_EQ(process.get(chained_name), std::string("made value"));
  EXPECT_EQ(process.get(made_name), std::string("made value"));
  EXPECT_EQ(made, 1);
  EXPECT_EQ(std::getenv(made_name.c_str()), nullptr);  // a secret stays in the overlay

  process.set(replaced_name, "set directly");
  // failed_name has not been read up to this point, yet it must not be listed: names() may not
  // report a variable merely because a maker is registered for it.
  const auto names = process.names();
  const auto listed = [&names](const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  EXPECT_TRUE(listed(made_name));
  EXPECT_FALSE(listed(failed_name));
  EXPECT_FALSE(process.contains(failed_name));

  EXPECT_EQ(process.get(replaced_name), std::string("set directly"));
  process.set_deferred(replaced_name, []() -> std::optional<std::string> { return "later"; });
  // Unsetting drops the maker as well. If it stayed, the next look would bring the variable back
  // with the value "later".
  process.unset(replaced_name);
  EXPECT_FALSE(process.contains(replaced_name));
  // Still 1: the first maker of replaced_name was discarded by the direct set without ever
  // running.
  EXPECT_EQ(made, 1);
  // The makers hold references to local variables of this test, so none may stay registered in the
  // shared instance after it returns.
  for (const auto* name : {&made_name, &failed_name, &replaced_name, &chained_name}) {
    process.unset(*name);
  }
}

TEST(IdentityEnvFileTest, RoleDataDirectories) {
  TempHome home;
  // An empty variable name goes with no value and means that nothing is set. Both roles are
  // checked in each row, to show which of them a variable affects.
  struct Case {
    std::string variable;
    std::optional<std::string> value;
    bool with_home;
    std::expected<std::filesystem::path, std::string> gateway;
    std::expected<std::filesystem::path, std::string> zivurerav;
  };
  const auto cwd = home.root() / "cwd";
  // A role's own variable moves only that role: a relative "gw" is taken from the working
  // directory, an absolute path is used as it is. ZINQ_DATA_DIR replaces the base for both, which
  // get their usual subdirectories, and makes HOME unnecessary. With neither a home nor a variable
  // the result is an error, not a guess.
  const std::vector<Case> cases = {
      {"", std::nullopt, true, home.data_dir() / "gateway", home.data_dir() / "zivurerav"},
      {"ZINQ_GATEWAY_DATA_DIR", "gw", true, cwd / "gw", home.data_dir() / "zivurerav"},
      {"ZINQ_ZIVURERAV_DATA_DIR", "/srv/z", true, home.data_dir() / "gateway", "/srv/z"},
      {"ZINQ_DATA_DIR", "/data", false, std::filesystem::path("/data/gateway"), "/data/zivurerav"},
      {"", std::nullopt, false,
       std::unexpected(std::string("Could not determine home directory. Set ZINQ_DATA_DIR.")),
       std::unexpected(std::string("Could not determine home directory. Set ZINQ_DATA_DIR."))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value.value_or(""));
    SnapshotEnv env = home.env();
    if (!c.with_home) env.unset("HOME");
    if (c.value) env.set(c.variable, *c.value);
    EXPECT_EQ(gateway_data_dir(env), c.gateway);
    EXPECT_EQ(zivurerav_data_dir(env), c.zivurerav);
  }
}

}  // namespace
}  // namespace zinq::node_identity

namespace zinq::node_identity {
namespace {

// ".env" in the working directory fills in what is not set yet; without an age key its plain
// values still load, and an encrypted one makes the whole file fail to load.
TEST(StandardEnvChainTest, DotEnvInTheWorkingDirectory) {
  test::TempHome home;
  const auto dot_env = home.root() / "cwd" / ".env";
  {
    SnapshotEnv env = home.env();
    load_standard_env_chain(env);  // no file: nothing happens
    // HOME is all that home.env() starts with, so the missing file added nothing.
    EXPECT_EQ(env.names(), std::vector<std::string>{"HOME"});
  }
  test::write_text(dot_env, "ZINQ_A=from-file\nZINQ_B=from-file\n");
  {
    SnapshotEnv env = home.env();
    // A value already set wins over the file here, unlike in load_identity_env_file, where the
    // file replaces it. No age key exists yet, so this block also covers plain values without one.
    env.set("ZINQ_B", "already");
    load_standard_env_chain(env);
    EXPECT_EQ(env.get("ZINQ_A"), std::string("from-file"));
    EXPECT_EQ(env.get("ZINQ_B"), std::string("already"));
  }
  SnapshotEnv env = home.env();
  // Creates the key needed to store the seed phrase, which goes in encrypted beside the two plain
  // lines already in the file.
  auto writer = EnvFileLoader::open(env, EnvFileLoader::Mode::Write);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(set_env_file_var(*writer, "ZINQ_SEED_PHRASE", "abandon about", dot_env).has_value());
  {
    SnapshotEnv with_key = home.env();
    load_standard_env_chain(with_key);
    EXPECT_EQ(with_key.get("ZINQ_SEED_PHRASE"), std::string("abandon about"));
  }
  // Without the key the phrase can't be decrypted. The file is then refused as a whole: even
  // ZINQ_A, a plain value that loaded before, stays unset, and one message reports the failure.
  std::filesystem::remove(writer->identity_file());
  telemetry::LogCapture capture;
  SnapshotEnv keyless = home.env();
  load_standard_env_chain(keyless);
  EXPECT_FALSE(keyless.contains("ZINQ_A"));
  EXPECT_EQ(capture.with_message("failed to load env file").size(), 1u);
}

}  // namespace
}  // namespace zinq::node_identity
