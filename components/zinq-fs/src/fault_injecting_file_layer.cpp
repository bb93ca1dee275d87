/*
 * Forwards file calls to the operating system while recording which state of one directory tree
 * would survive a power cut. Calls that change the tree are counted, and once a set limit is
 * reached they fail with EIO and change nothing. Before bytes or names change, their last durable
 * form is saved; the sync calls make the present state the durable one in the records, without a
 * real sync inside the tree. power_cut then puts the tree back to its recorded state and starts
 * afresh. The public calls take the mutex of the shared State, whose own methods expect it to be
 * held.
 */
#include "zinq/fs/fault_injecting_file_layer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zinq::fs {
namespace {

// Device and inode identify a file independently of its name, so tracking follows it through
// renames and hard links.
struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FileKey&) const = default;
};

FileKey key_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Bytes a file held at its last sync in a range that has changed since.
struct Undo {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

struct FileData {
  // The length at the last sync. Bytes past it are lost in a cut, so they need no undo.
  std::uint64_t synced_len = 0;
  std::vector<Undo> undo;  // oldest first
};

// One durable entry of a directory: which file (and which incarnation of its inode) it names.
struct Entry {
  FileKey key;
  // Inode numbers are reused: if a file with inode 7 is deleted and a new one gets inode 7, the
  // keys are equal but the generations differ, so the new file is not taken for the old one.
  std::uint64_t generation = 0;
  bool is_dir = false;
  bool operator==(const Entry&) const = default;
};

// A file whose durable name was removed or replaced since its directory's last sync.
struct Image {
  std::vector<std::uint8_t> bytes;
  mode_t mode = 0600;
};

std::string parent_of(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}
std::string name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// A symbolic link or a file that cannot be opened gives nullopt, while an empty file gives an
// empty vector.
std::optional<std::vector<std::uint8_t>> read_all(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  ::close(fd);
  return out;
}

}  // namespace

struct FaultInjectingFileLayer::State {
  std::string root;
  mutable std::mutex mutex;
  std::uint64_t calls = 0;
  // An absolute value of `calls` at which failing starts, not a number of calls remaining.
  std::optional<std::uint64_t> limit;
  // Once set, it stays set until power_cut.
  bool failed = false;
  std::map<FileKey, std::uint64_t> generations;  // bumped for each file created here
  // A file without an entry here counts as fully durable in its present form.
  std::map<FileKey, FileData> data;
  std::map<std::string, std::map<std::string, Entry>> durable;  // directory -> its entries
  std::map<std::pair<std::string, std::string>, Image> images;  // (directory, name)

  // The slash test keeps siblings out: with root "/tmp/a", the path "/tmp/a/x" is inside and
  // "/tmp/ab" is not. The comparison is purely textual.
  bool under_root(const std::string& path) const {
    return path == root || (path.size() > root.size() && path.starts_with(root) &&
                            path[root.size()] == '/');
  }

  // The path an open descriptor was opened under (as the kernel shows it now).
  static std::string path_of_fd(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n < 0) return {};
    std::string out(target, static_cast<std::size_t>(n));
    // The kernel appends this ten-character mark to the link text of an unlinked file.
    if (out.ends_with(" (deleted)")) out.resize(out.size() - 10);
    return out;
  }

  std::uint64_t generation(const FileKey& key) const {
    auto it = generations.find(key);
    // Generation 0 belongs to inodes for which no creation went through this layer.
    return it == generations.end() ? 0 : it->second;
  }

  // Counts a changing call; false (errno EIO) once the power is gone.
  bool admit() {
    // With 5 calls made, fail_after(2) sets the limit to 7: two more calls pass, and the third
    // finds calls at 7 and fails. Refused calls are not counted.
    if (!failed && limit && calls >= *limit) failed = true;
    if (failed) {
      errno = EIO;
      return false;
    }
    ++calls;
    return true;
  }

  std::map<std::string, Entry> list(const std::string& dir) const {
    std::map<std::string, Entry> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // lstat makes a symbolic link an entry of its own, so recursion never leaves the tree
      // through one. An entry that has vanished since readdir is skipped.
      if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
      const FileKey key = key_of(st);
      out[name] = Entry{key, generation(key), S_ISDIR(st.st_mode)};
    }
    ::closedir(d);
    return out;
  }

  // Declares the tree below `dir` durable as it stands, with one record for each directory.
  void snapshot(const std::string& dir) {
    auto entries = list(dir);
    for (const auto& [name, entry] : entries) {
      if (entry.is_dir) snapshot(dir + "/" + name);
    }
    durable[dir] = std::move(entries);
  }

  // Must be called before the file changes, because the size at first contact is taken as the
  // synced length.
  FileData& data_of(int fd, const FileKey& key) {
    auto it = data.find(key);
    if (it != data.end()) return it->second;
    struct stat st {};
    ::fstat(fd, &st);
    return data[key] = FileData{static_cast<std::uint64_t>(st.st_size), {}};
  }

  // Keeps the synced bytes of [offset, offset + size) before they change.
  void keep_old_bytes(int fd, FileData& file, std::uint64_t offset, std::uint64_t size) {
    // The range lies wholly behind the synced length, where a cut leaves nothing to bring back.
    if (offset >= file.synced_len) return;
    // With 100 synced bytes, a write of 50 at offset 80 saves only the 20 bytes from 80 to 99.
    const std::uint64_t end = std::min(file.synced_len, offset + size);
    Undo undo{offset, std::vector<std::uint8_t>(end - offset)};
    ssize_t n = ::pread(fd, undo.bytes.data(), undo.bytes.size(), static_cast<off_t>(offset));
    undo.bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    file.undo.push_back(std::move(undo));
  }

  // What a power cut would leave of the file at `path` whose inode is `key`.
  std::optional<std::vector<std::uint8_t>> durable_bytes(const std::string& path,
                                                         const FileKey& key) const {
    auto bytes = read_all(path);
    if (!bytes) return std::nullopt;
    auto it = data.find(key);
    if (it == data.end()) return bytes;
    const FileData& file = it->second;
    // Newest first, so that the oldest save is applied last and wins. If a synced A was
    // overwritten by B and then by C, the saves are A and B; applying B and then A ends with A.
    for (auto u = file.undo.rbegin(); u != file.undo.rend(); ++u) {
      // The file may have been shortened since the save, so it must grow before the old bytes fit.
      if (bytes->size() < u->offset + u->bytes.size()) bytes->resize(u->offset + u->bytes.size());
      std::copy(u->bytes.begin(), u->bytes.end(), bytes->begin() + static_cast<long>(u->offset));
    }
    // Drops what was appended after the last sync.
    bytes->resize(file.synced_len);
    return bytes;
  }

  // Before the durable entry `path` is removed or replaced: keep its durable bytes so that a
  // cut can bring it back.
  void keep_durable_entry(const std::string& path) {
    const std::string dir = parent_of(path);
    const std::string name = name_of(path);
    auto d = durable.find(dir);
    if (d == durable.end()) return;
    auto e = d->second.find(name);
    if (e == d->second.end() || e->second.is_dir) return;
    // The first image holds the durable contents, so a later removal of the same name must not
    // replace it.
    if (images.contains({dir, name})) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    const FileKey key = key_of(st);
    if (!(Entry{key, generation(key), false} == e->second)) return;  // already replaced
    // Needs the undo list of this inode, so callers run this before forget_if_last_link erases it.
    auto bytes = durable_bytes(path, key);
    if (!bytes) return;
    images[{dir, name}] = Image{std::move(*bytes), st.st_mode & 07777};
  }

  // The inode behind `path` loses its last name: forget what was tracked for it.
  void forget_if_last_link(const std::string& path) {
    struct stat st {};
    // With another hard link left, the file lives on and its tracking is still needed. After the
    // last link goes, the inode number may be given to an unrelated file.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      data.erase(key_of(st));
    }
  }

  // Works in three passes: remove the names that are not durable, recreate durable names that are
  // missing, then roll back the files that stayed. Removal comes first because a replaced file
  // occupies the name that its durable predecessor needs. Failures are collected in `problems` and
  // the work goes on.
  void restore(const std::string& dir, std::string& problems) {
    std::map<std::string, Entry> want;
    if (auto it = durable.find(dir); it != durable.end()) want = it->second;
    std::map<std::string, Entry> have = list(dir);
    for (auto it = have.begin(); it != have.end();) {
      auto w = want.find(it->first);
      // A name also goes when it now denotes another file, as after an atomic replacement whose
      // directory was not synced.
      if (w == want.end() || !(w->second == it->second)) {
        std::error_code ec;
        std::filesystem::remove_all(dir + "/" + it->first, ec);
        if (ec) problems += "cannot remove " + dir + "/" + it->first + ": " + ec.message() + "; ";
        it = have.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [name, entry] : want) {
      if (have.contains(name)) continue;
      auto image = images.find({dir, name});
      // Images are kept for files but not for directories, so a durable directory that was removed
      // is reported here.
      if (image == images.end()) {
        problems += "no durable copy of " + dir + "/" + name + "; ";
        continue;
      }
      const std::string path = dir + "/" + name;
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, image->second.mode);
      if (fd < 0) {
        problems += "cannot restore " + path + "; ";
        continue;
      }
      const auto& bytes = image->second.bytes;
      if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) !=
                                static_cast<ssize_t>(bytes.size())) {
        problems += "cannot restore " + path + "; ";
      }
      ::close(fd);
    }
    // Runs over `have`, which lacks the files just recreated; their images already contained the
    // durable bytes.
    for (const auto& [name, entry] : have) {
      const std::string path = dir + "/" + name;
      if (entry.is_dir) {
        restore(path, problems);
        continue;
      }
      auto file = data.find(entry.key);
      if (file == data.end()) continue;
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) {
        problems += "cannot open " + path + "; ";
        continue;
      }
      // Newest first, for the same reason as in durable_bytes.
      for (auto u = file->second.undo.rbegin(); u != file->second.undo.rend(); ++u) {
        if (::pwrite(fd, u->bytes.data(), u->bytes.size(), static_cast<off_t>(u->offset)) !=
            static_cast<ssize_t>(u->bytes.size())) {
          problems += "cannot restore bytes of " + path + "; ";
        }
      }
      // Comes after the undo writes and sets the exact synced length, cutting off unsynced
      // appended bytes.
      if (::ftruncate(fd, static_cast<off_t>(file->second.synced_len)) != 0) {
        problems += "cannot cut " + path + "; ";
      }
      ::close(fd);
    }
  }
};

FaultInjectingFileLayer::FaultInjectingFileLayer(std::filesystem::path root)
    : state_(std::make_unique<State>()) {
  std::error_code ec;
  // path_of_fd returns paths with links resolved, so a root reached through a link would not match
  // them. If resolving fails, the given path is used as it is.
  auto canonical = std::filesystem::canonical(root, ec);
  state_->root = (ec ? root : canonical).string();
  // What exists at construction counts as durable.
  state_->snapshot(state_->root);
}

FaultInjectingFileLayer::~FaultInjectingFileLayer() = default;

void FaultInjectingFileLayer::fail_after(std::uint64_t calls) {
  std::lock_guard lock(state_->mutex);
  state_->limit = state_->calls + calls;
}

std::uint64_t FaultInjectingFileLayer::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

bool FaultInjectingFileLayer::failed() const {
  std::lock_guard lock(state_->mutex);
  return state_->failed;
}

std::expected<void, std::string> FaultInjectingFileLayer::power_cut() {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  std::string problems;
  // Needs the old records, so it runs before they are cleared. The generations are kept on
  // purpose, since inode numbers can still be reused later.
  s.restore(s.root, problems);
  s.calls = 0;
  s.limit.reset();
  s.failed = false;
  s.data.clear();
  s.images.clear();
  s.durable.clear();
  // What survived the cut becomes the new durable state, even when problems are returned.
  s.snapshot(s.root);
  if (!problems.empty()) return std::unexpected(problems);
  return {};
}

int FaultInjectingFileLayer::open(const char* path, int flags, mode_t mode) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  struct stat before {};
  // Only an open that would create a file under the root is counted. The ENOENT test excludes
  // paths whose lstat failed for another reason.
  const bool creates = (flags & O_CREAT) != 0 && s.under_root(path) &&
                       ::lstat(path, &before) != 0 && errno == ENOENT;
  if (!creates) return ::open(path, flags, mode);
  if (!s.admit()) return -1;
  int fd = ::open(path, flags, mode);
  if (fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const FileKey key = key_of(st);
    ++s.generations[key];
    // A new file has no durable bytes yet: if its directory is synced but the file is not, a cut
    // leaves it empty.
    s.data[key] = FileData{0, {}};
  }
  return fd;
}

ssize_t FaultInjectingFileLayer::write(int fd, const void* data, std::size_t size) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  struct stat st {};
  // Files outside the root, and pipes or other special files, go straight through and are not
  // counted.
  if (!s.under_root(State::path_of_fd(fd)) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return ::write(fd, data, size);
  }
  if (!s.admit()) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  // With O_APPEND the kernel writes at the end whatever the current position is, so the affected
  // range starts at the file size.
  const off_t at = (flags & O_APPEND) ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
  s.keep_old_bytes(fd, s.data_of(fd, key_of(st)), static_cast<std::uint64_t>(at), size);
  return ::write(fd, data, size);
}

ssize_t FaultInjectingFileLayer::pwritev(int fd, const iovec* iov, int count, off_t offset) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  struct stat st {};
  if (!s.under_root(State::path_of_fd(fd)) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return ::pwritev(fd, iov, count, offset);
  }
  if (!s.admit()) return -1;
  std::uint64_t total = 0;
  // The buffers land one after another, so lengths 10 and 20 at offset 5 cover the 30 bytes from 5
  // to 34.
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  s.keep_old_bytes(fd, s.data_of(fd, key_of(st)), static_cast<std::uint64_t>(offset), total);
  return ::pwritev(fd, iov, count, offset);
}

// fsync and fdatasync alike: either makes a file's bytes and length durable, or (fsync of a
// directory) the directory's entries as they are now.
int FaultInjectingFileLayer::sync(int fd, bool data_only) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  const std::string path = State::path_of_fd(fd);
  struct stat st {};
  auto plain = [&] { return data_only ? ::fdatasync(fd) : ::fsync(fd); };
  if (!s.under_root(path) || ::fstat(fd, &st) != 0) return plain();
  if (!s.admit()) return -1;
  // The disk's durable state is the layer's own bookkeeping, so the real sync (the slow part
  // of every test that runs here) is left out.
  if (S_ISDIR(st.st_mode)) {
    // Covers the names directly in this directory; the entries of a subdirectory need a sync of
    // their own.
    s.durable[path] = s.list(path);
    // Removals and replacements in this directory are durable now, so a cut must no longer bring
    // the old files back.
    std::erase_if(s.images, [&](const auto& image) { return image.first.first == path; });
  } else if (S_ISREG(st.st_mode)) {
    // The fresh record has an empty undo list, so a cut now returns to the present bytes.
    s.data[key_of(st)] = FileData{static_cast<std::uint64_t>(st.st_size), {}};
  }
  return 0;
}

int FaultInjectingFileLayer::fsync(int fd) { return sync(fd, false); }

int FaultInjectingFileLayer::fdatasync(int fd) { return sync(fd, true); }

int FaultInjectingFileLayer::syncfs(int fd) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.under_root(State::path_of_fd(fd))) return ::syncfs(fd);
  if (!s.admit()) return -1;
  // Everything as it is now is durable: each directory's entries, and every file's bytes,
  // which a file the layer no longer tracks counts as.
  s.durable.clear();
  s.snapshot(s.root);
  s.images.clear();
  s.data.clear();
  return 0;
}

int FaultInjectingFileLayer::ftruncate(int fd, off_t length) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  struct stat st {};
  if (!s.under_root(State::path_of_fd(fd)) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return ::ftruncate(fd, length);
  }
  if (!s.admit()) return -1;
  FileData& file = s.data_of(fd, key_of(st));
  // Shortening 100 synced bytes to 40 saves the 60 bytes from 40 to 99. Growing the file changes
  // no synced byte.
  if (static_cast<std::uint64_t>(length) < file.synced_len) {
    s.keep_old_bytes(fd, file, static_cast<std::uint64_t>(length),
                     file.synced_len - static_cast<std::uint64_t>(length));
  }
  return ::ftruncate(fd, length);
}

int FaultInjectingFileLayer::rename(const char* from, const char* to) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (!s.under_root(from) && !s.under_root(to)) return ::rename(from, to);
  if (!s.admit()) return -1;
  // Both names are affected: `from` disappears and `to` may lose the file it held. This comes
  // before forgetting, which would erase the data that the durable bytes are computed from.
  s.keep_durable_entry(from);
  s.keep_durable_entry(to);
  struct stat source {}, target {};
  // When both names are links to the same file, rename does nothing, so the target's tracking must
  // stay.
  if (::lstat(from, &source) == 0 && ::lstat(to, &target) == 0 &&
      !(source.st_dev == target.st_dev && source.st_ino == target.st_ino)) {
    s.forget_if_last_link(to);
  }
  return ::rename(from, to);
}

int FaultInjectingFileLayer::unlink(const char* path) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (!s.under_root(path)) return ::unlink(path);
  if (!s.admit()) return -1;
  // The order matters: the durable bytes are worked out from the tracking data that the next call
  // may erase.
  s.keep_durable_entry(path);
  s.forget_if_last_link(path);
  return ::unlink(path);
}

}  // namespace zinq::fs
