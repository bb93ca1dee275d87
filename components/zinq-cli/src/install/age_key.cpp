// Finding the installing user's age identity and provisioning it for the services' account.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "trim_blank.hpp"
#include "zinq/cli/age_key.hpp"
#include "zinq/fs/dirs.hpp"
#include "zinq/node_identity/env_file.hpp"
#include "zinq/security/secret.hpp"

namespace zinq::cli {
namespace {

using detail::trim_blank;

// Finds an age secret key for the installing user and writes a key into place for the services'
// account. discover_age_key tries its places in order, passing each file through
// read_trimmed_key_file, which checks kind, owner and mode, and then age_key_text, which lets only
// age identity text through. provision_system_age_key writes to a temporary file and links it to
// the final name, so a key already there is kept.
std::string errno_text() { return std::strerror(errno); }

// home is empty when the account's record has none.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path home;
};

// getpwnam_r returns 0 for an unknown name too and then leaves found null, so both are checked.
// The strings of the entry live in buffer, so home has to be copied before the return.
std::optional<Account> find_account(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return Account{found->pw_uid, found->pw_gid, found->pw_dir != nullptr ? found->pw_dir : ""};
}

}  // namespace

// Each kind of refusal, and a blank file, gives the same empty answer, which lets discover_age_key
// simply go on to its next place.
std::optional<std::string> read_trimmed_key_file(const std::filesystem::path& file,
    unsigned owner) {
  // O_NOFOLLOW refuses a symlink as the last part of the path. O_NONBLOCK keeps the open from
  // hanging on a FIFO that has no writer, before the S_ISREG test can refuse it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  // The open descriptor is examined, not the path, so the file checked is the file read. The mask
  // refuses any right for group or others: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and
  // fails.
  bool good = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner &&
              (st.st_mode & 077) == 0 && st.st_size < 65536;
  if (good) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Clearing good makes the text read so far count for nothing, so a half-read key is not
      // returned.
      if (n < 0) good = false;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    security::secure_wipe_range(buf);
  }
  ::close(fd);
  std::string trimmed = good ? trim_blank(text) : std::string();
  // The file holds a secret key: no copy of it is left behind but the one handed back.
  security::secure_wipe_range(text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

namespace {

// The text of an age identity file: comment lines, then a secret key line. Anything else (some
// other secret a variable points at) is not copied on as the services' key.
std::optional<std::string> age_key_text(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::size_t pos = 0;
  // The first line that is neither blank nor a comment decides. With a comment line and then a key
  // line, the first turn moves pos to the key and the second returns the whole text, comment
  // included.
  while (pos <= text->size()) {
    std::size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string line = trim_blank(std::string_view(*text).substr(pos, end - pos));
    const bool key = line.starts_with(kAgeSecretKeyPrefix);
    const bool other = !line.empty() && !line.starts_with('#');
    // key and other are worked out before this, because the wipe destroys the line they are read
    // from.
    security::secure_wipe_range(line);
    if (key) return text;
    if (other) break;
    pos = end + 1;
  }
  security::secure_wipe_range(*text);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> discover_age_key(const node_identity::Env& env,
    const AgeKeyPlaces& places) {
  // Under plain sudo this is root's id, so the first places must hold files owned by root. The
  // invoking user's own file is checked against that user's uid at the end.
  const unsigned me = ::geteuid();
  if (auto named = env.get_non_empty(node_identity::kAgeIdentityFileVariable)) {
    // The loader takes its key from that file alone (relative to the working directory it
    // sees): so does the search.
    std::filesystem::path file(*named);
    if (file.is_relative()) {
      auto cwd = env.current_dir();
      if (!cwd) return std::nullopt;
      file = *cwd / file;
    }
    return age_key_text(read_trimmed_key_file(file, me));
  }
  if (auto key = age_key_text(read_trimmed_key_file(places.system_key_file, me))) return key;
  if (auto config = fs::config_dir_from_env_in(env.dir_environment())) {
    if (auto key = age_key_text(read_trimmed_key_file(*config / "age" / "identity.txt", me))) {
      return key;
    }
  }
  auto sudo_user = env.get_non_empty("SUDO_USER");
  if (!sudo_user) return std::nullopt;
  auto account = find_account(*sudo_user);
  if (!account) return std::nullopt;
  const std::filesystem::path home = places.sudo_user_home.value_or(account->home);
  if (home.empty()) return std::nullopt;
  // The user's own loader default: the file their `zinq` commands encrypt with.
  return age_key_text(read_trimmed_key_file(home / ".config" / "zinq" / "age" / "identity.txt",
                                            account->uid));
}

std::expected<AgeKeyProvision, std::string> provision_system_age_key(
    const std::filesystem::path& file,
                                                                     const std::string& key,
                                                                     const std::string& account) {
  struct stat existing {};
  // lstat does not follow links, so even a dangling symlink at this path counts as present.
  if (::lstat(file.c_str(), &existing) == 0) return AgeKeyProvision::AlreadyPresent;
  const auto owner = find_account(account);
  if (!owner) return std::unexpected("no account " + account + " for the system age key");
  const std::filesystem::path dir = file.parent_path();
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0755);
  }
  std::random_device random;
  // The temporary file sits beside the target because link(2) cannot cross file systems.
  const std::filesystem::path temp =
      dir / ("." + file.filename().string() + ".tmp-" + std::to_string(random()) + std::to_string(
          random()));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot create " + temp.string() + ": " + errno_text());
  auto fail = [&](const std::string& what) -> std::expected<AgeKeyProvision, std::string> {
    // Built first, since close and unlink may change errno.
    const std::string text = what + ": " + errno_text();
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(text);
  };
  std::size_t written = 0;
  // write may take fewer bytes than asked, so the loop goes on from where the last call stopped.
  while (written < key.size()) {
    const ssize_t n = ::write(fd, key.data() + written, key.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot write " + temp.string());
    written += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0) return fail("cannot set the mode of " + temp.string());
  // The owner is changed under the temporary name, so the final name never shows a file that the
  // account cannot read.
  if (::fchown(fd, owner->uid, owner->gid) != 0) return fail("cannot give " + temp.string()
      + " to " + account);
  // Synced before the link, so that a crash does not leave the final name on a file whose contents
  // were never stored.
  if (::fsync(fd) != 0) return fail("cannot sync " + temp.string());
  ::close(fd);
  // link(2) never replaces: a key that appeared meanwhile stays as it is.
  if (::link(temp.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    if (error == EEXIST) return AgeKeyProvision::AlreadyPresent;
    return std::unexpected("cannot write " + file.string() + ": " + std::strerror(error));
  }
  ::unlink(temp.c_str());
  // Syncing the directory makes the new name itself last through a crash. It is best effort: a
  // failure here still reports Written.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return AgeKeyProvision::Written;
}

}  // namespace zinq::cli
