// Where an install finds the age key, and the system key file it provisions (as root only: the
// owners of the files are part of what is checked). `age-keygen` makes the keys and `age`
// opens a value with the provisioned file.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <pwd.h>

#include <filesystem>
#include <string>

#include "test_dirs.hpp"
#include "zinq/cli/age_key.hpp"
#include "zinq/node_identity/env.hpp"

namespace zinq::cli {
namespace {

using testing::TempDir;

struct AgeFixture {
  TempDir dir{"zinq-age-key"};
  node_identity::SnapshotEnv env;
  AgeKeyPlaces places;
  AgeFixture() {
    env = node_identity::SnapshotEnv({{"HOME", (dir.path() / "home").string()},
                                      {"ZINQ_CONFIG_DIR", (dir.path() / "config").string()}},
                                     dir.path());
    places.system_key_file = dir.path() / "etc" / "age.key";
    places.sudo_user_home = dir.path() / "sudo-home";
  }
  // A fresh age identity file at `relative` (0600); its key line.
  std::string keygen(const std::string& relative) {
    const auto file = dir.path() / relative;
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::remove(file);
    EXPECT_EQ(testing::run_shell("age-keygen -o '" + file.string() + "' 2>/dev/null"), 0);
    ::chmod(file.c_str(), 0600);
    const std::string text = testing::read_file(file);
    return text.substr(text.find("AGE-SECRET-KEY-"), std::string("AGE-SECRET-KEY-").size() + 59);
  }
  std::optional<std::string> found() const { return discover_age_key(env, places); }
};

bool have_age() { return testing::run_shell("command -v age age-keygen >/dev/null") == 0; }

TEST(AgeKeyDiscovery, TakesTheDocumentedPlacesInOrder) {
  if (!have_age()) GTEST_SKIP() << "age is not installed";
  AgeFixture f;
  EXPECT_FALSE(f.found());
  const std::string loader_key = f.keygen("config/age/identity.txt");
  ASSERT_TRUE(f.found());
  EXPECT_NE(f.found()->find(loader_key), std::string::npos);
  // The system key file comes first, unless it holds only white space.
  f.dir.write("etc/age.key", " \n\t\n");
  ::chmod(f.places.system_key_file.c_str(), 0600);
  EXPECT_NE(f.found()->find(loader_key), std::string::npos);
  const std::string system_key = f.keygen("etc/age.key");
  EXPECT_NE(f.found()->find(system_key), std::string::npos);
  // A file open to others is never read.
  ::chmod(f.places.system_key_file.c_str(), 0640);
  EXPECT_NE(f.found()->find(loader_key), std::string::npos);
  // The loader's variable names the one file it uses: nothing else is tried.
  f.env.set("ZINQ_AGE_IDENTITY_FILE", (f.dir.path() / "named.txt").string());
  EXPECT_FALSE(f.found());
  const std::string named_key = f.keygen("named.txt");
  EXPECT_NE(f.found()->find(named_key), std::string::npos);
  // A symbolic link is not followed.
  std::filesystem::rename(f.dir.path() / "named.txt", f.dir.path() / "real.txt");
  std::filesystem::create_symlink(f.dir.path() / "real.txt", f.dir.path() / "named.txt");
  EXPECT_FALSE(f.found());
}

TEST(AgeKeyDiscovery, UnderSudoReadsOnlyThatUsersLoaderFile) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the invoking user's files belong to another account";
  }
  if (!have_age()) GTEST_SKIP() << "age is not installed";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
  AgeFixture f;
  f.env.set("SUDO_USER", "nobody");
  // A stray key file in the state directory is not the user's identity: it is never read.
  const std::string stray = f.keygen("sudo-home/.local/state/stray.key");
  ::chown((f.dir.path() / "sudo-home/.local/state/stray.key").c_str(), nobody->pw_uid,
      nobody->pw_gid);
  EXPECT_FALSE(f.found());
  const std::string key = f.keygen("sudo-home/.config/zinq/age/identity.txt");
  const auto file = f.dir.path() / "sudo-home/.config/zinq/age/identity.txt";
  // Root's own file in that place is not the user's.
  EXPECT_FALSE(f.found());
  ::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid);
  ASSERT_TRUE(f.found());
  EXPECT_NE(f.found()->find(key), std::string::npos);
  f.dir.write("sudo-home/.config/zinq/age/identity.txt", "not a key\n");
  ::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid);
  ::chmod(file.c_str(), 0600);
  EXPECT_FALSE(f.found());
}

TEST(AgeKeyProvision, WritesOnceForTheServiceAccountAndAgeOpensWithIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the key file is given to the service account";
  if (!have_age()) GTEST_SKIP() << "age is not installed";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
  AgeFixture f;
  f.keygen("user/identity.txt");
  const std::string key = *read_trimmed_key_file(f.dir.path() / "user/identity.txt", 0);
  const auto file = f.dir.path() / "etc-new" / "age.key";
  EXPECT_EQ(provision_system_age_key(file, key, "nobody").value(), AgeKeyProvision::Written);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(testing::read_file(file), key);
  // Only the key file is left in the directory: no temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                          std::filesystem::directory_iterator()), 1);
  // A value sealed to the key's recipient opens with the provisioned file.
  const auto sealed = f.dir.path() / "value.age";
  ASSERT_EQ(testing::run_shell("printf hello | age -r \"$(age-keygen -y '" +
                               (f.dir.path() / "user/identity.txt").string() + "')\" -o '" +
                               sealed.string() + "'"),
            0);
  EXPECT_EQ(testing::run_shell("[ \"$(age -d -i '" + file.string() + "' '" + sealed.string() +
                               "')\" = hello ]"),
            0);
  // A rerun keeps the file as it is.
  EXPECT_EQ(provision_system_age_key(file, "AGE-SECRET-KEY-1OTHER", "nobody").value(),
            AgeKeyProvision::AlreadyPresent);
  EXPECT_EQ(testing::read_file(file), key);
  EXPECT_FALSE(provision_system_age_key(f.dir.path() / "x" / "age.key", key, "no-such-account-zq"));
}

}  // namespace
}  // namespace zinq::cli
