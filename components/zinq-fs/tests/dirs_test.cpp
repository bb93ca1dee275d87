/*
 * Checks how the configuration, data and manifest directories are chosen. Most tests fill a
 * DirEnvironment by hand and pass it to the functions ending in `_in`, so the outcome doesn't
 * depend on the machine's own variables. One test takes a snapshot of the real process environment
 * instead, with a guard that restores the variables it sets.
 */
#include "zinq/fs/dirs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "temp_dir.hpp"

namespace zinq::fs {
namespace {

using Paths = std::vector<std::filesystem::path>;

// system_config_dir keeps its default, which the table below expects to be /etc/zinq, and
// `current_dir` can be replaced by an error text.
DirEnvironment base_env() {
  DirEnvironment env;
  env.home = "/home/ada";
  env.current_dir = std::filesystem::path("/work/here");
  return env;
}

TEST(DirsTest, ConfigDirResolution) {
  struct Case {
    const char* what;
    std::optional<std::string> zinq_config_dir;
    std::optional<std::string> xdg;
    bool has_home;
    std::string expected_dir;  // empty: expect the error text below
    std::string expected_error;
    Paths expected_candidates;
  };
  // ZINQ_CONFIG_DIR wins over XDG and is then the sole candidate. An empty value still counts as
  // set and, as a relative path, resolves to the working directory, while an empty or relative XDG
  // value is skipped in favour of the home directory. When XDG points at /etc, both candidates
  // coincide and are listed once.
  const std::vector<Case> cases = {
      {"absolute ZINQ_CONFIG_DIR", "/opt/cfg", "/x", true, "/opt/cfg", "", {"/opt/cfg"}},
      {"relative ZINQ_CONFIG_DIR",
       "rel/cfg",
       std::nullopt,
       true,
       "/work/here/rel/cfg",
       "",
       {"/work/here/rel/cfg"}},
      {"empty ZINQ_CONFIG_DIR", "", std::nullopt, true, "/work/here", "", {"/work/here"}},
      {"absolute XDG", std::nullopt, "/xdg", true, "/xdg/zinq", "", {"/xdg/zinq", "/etc/zinq"}},
      {"relative XDG ignored",
       std::nullopt,
       "xdg",
       true,
       "/home/ada/.config/zinq",
       "",
       {"/home/ada/.config/zinq", "/etc/zinq"}},
      {"empty XDG ignored",
       std::nullopt,
       "",
       true,
       "/home/ada/.config/zinq",
       "",
       {"/home/ada/.config/zinq", "/etc/zinq"}},
      {"XDG equal to /etc", std::nullopt, "/etc", true, "/etc/zinq", "", {"/etc/zinq"}},
      {"no home",
       std::nullopt,
       std::nullopt,
       false,
       "",
       "Could not determine home directory. Set ZINQ_CONFIG_DIR.",
       {"/etc/zinq"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = base_env();
    env.zinq_config_dir = c.zinq_config_dir;
    env.xdg_config_home = c.xdg;
    if (!c.has_home) env.home.reset();
    auto dir = config_dir_from_env_in(env);
    if (c.expected_dir.empty()) {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error(), c.expected_error);
    } else {
      ASSERT_TRUE(dir.has_value()) << dir.error();
      EXPECT_EQ(*dir, c.expected_dir);
    }
    auto candidates = locate_config_dir_in(env);
    // Succeeds even without a home directory, because the system directory is still left to
    // search; the single directory above has no such fallback.
    ASSERT_TRUE(candidates.has_value());
    EXPECT_EQ(*candidates, c.expected_candidates);
  }
}

TEST(DirsTest, UnreadableWorkingDirectory) {
  auto env = base_env();
  env.zinq_config_dir = "relative";
  env.zinq_data_dir = "relative";
  env.current_dir = std::unexpected(std::string("current_dir: No such file or directory"));
  EXPECT_EQ(config_dir_from_env_in(env).error(), "current_dir: No such file or directory");
  EXPECT_EQ(locate_config_dir_in(env).error(), "current_dir: No such file or directory");
  EXPECT_EQ(resolve_data_dir_in(env).error(), "current_dir: No such file or directory");
  // An absolute path doesn't need the working directory, so its error no longer matters.
  env.zinq_config_dir = "/abs";
  EXPECT_EQ(config_dir_from_env_in(env).value(), "/abs");
}

TEST(DirsTest, DataDir) {
  auto env = base_env();
  EXPECT_EQ(resolve_data_dir_in(env).value(), "/home/ada/.local/share/zinq");
  env.zinq_data_dir = "d";
  EXPECT_EQ(resolve_data_dir_in(env).value(), "/work/here/d");
  env.zinq_data_dir = "/srv/zinq";
  EXPECT_EQ(resolve_data_dir_in(env).value(), "/srv/zinq");
  env.zinq_data_dir.reset();
  env.home.reset();
  EXPECT_EQ(resolve_data_dir_in(env).error(),
            "Could not determine home directory. Set ZINQ_DATA_DIR.");
}

TEST(DirsTest, LocateIdentityManifest) {
  testing::TempDir tmp;
  auto env = base_env();
  env.home = tmp / "home";
  env.system_config_dir = tmp / "etc-zinq";
  std::filesystem::create_directories(env.system_config_dir);

  // Nowhere: the default directory, even though it does not exist.
  EXPECT_EQ(locate_identity_manifest_in(env).value(), tmp / "home/.config/zinq");

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // lookup.
  std::ofstream(env.system_config_dir / "identities.toml") << "[meta]\nversion = 1\n";
  EXPECT_EQ(locate_identity_manifest_in(env).value(), env.system_config_dir);

  // Now both directories hold a manifest, and the user's comes before the system's.
  std::filesystem::create_directories(tmp / "home/.config/zinq");
  std::ofstream(tmp / "home/.config/zinq/identities.toml") << "[meta]\nversion = 1\n";
  EXPECT_EQ(locate_identity_manifest_in(env).value(), tmp / "home/.config/zinq");

  // Without a home, the system manifest would still be found, so it has to go too before the
  // lookup can fail.
  env.home.reset();
  std::filesystem::remove(env.system_config_dir / "identities.toml");
  EXPECT_EQ(locate_identity_manifest_in(env).error(),
            "Could not determine home directory. Set ZINQ_CONFIG_DIR.");
}

// Sets a variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string at once, since setenv may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied: the name must outlive the guard, as the string literals used here do.
  const char* name_;
  // Empty means the variable was unset before, so the destructor removes it again instead of
  // setting it to an empty string.
  std::optional<std::string> old_;
};

TEST(DirsTest, ProcessEnvironmentSnapshot) {
  const ScopedEnv config("ZINQ_CONFIG_DIR", "/from/env");
  const ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg\xff");  // not UTF-8: treated as unset
  const auto env = DirEnvironment::from_process();
  EXPECT_EQ(env.zinq_config_dir, "/from/env");
  EXPECT_FALSE(env.xdg_config_home.has_value());
  EXPECT_EQ(config_dir_from_env_in(env).value(), "/from/env");
}

}  // namespace
}  // namespace zinq::fs
