/*
 * Blocking file and directory operations that turn system errors into FsError values, except
 * fs_dir_size and fs_exists, which fold a failure into 0 or false. Writes, fsync and unlink go
 * through the sys wrappers, while reads, stat, mkdir and close reach the system directly. read_all
 * backs the three whole-file readers, and the entry helpers serve both the size walk and the
 * listing. The most durable write path makes and syncs the parent directories first, then writes
 * and commits through AtomicFile.
 */
#include "zinq/fs/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "utf8.hpp"
#include "zinq/fs/file_layer.hpp"
#include "zinq/fs/atomic_file.hpp"

namespace zinq::fs {

std::string display_path(const std::filesystem::path& path) {
  return detail::utf8_lossy(path.native());
}

namespace blocking {
namespace {

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// Closes a DIR* on every path out of a walk.
class DirHandle {
 public:
  explicit DirHandle(DIR* dir) : dir_(dir) {}
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  [[nodiscard]] DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reads the next entry; nullptr at the end. A read failure sets `err`.
dirent* next_entry(DIR* dir, int& err) {
  // readdir returns null both at the end and on failure, and leaves errno alone at the end.
  // Clearing errno first is what tells the two apart.
  errno = 0;
  dirent* entry = ::readdir(dir);
  err = entry == nullptr ? errno : 0;
  return entry;
}

// The entry's type without following links: from the directory itself when it says, else from
// lstat. Returns false when the type cannot be read.
bool entry_mode(int dirfd, const dirent& entry, mode_t& mode) {
  switch (entry.d_type) {
    case DT_DIR:
      mode = S_IFDIR;
      return true;
    case DT_REG:
      mode = S_IFREG;
      return true;
    case DT_LNK:
      mode = S_IFLNK;
      return true;
    case DT_UNKNOWN:
      break;
    default:
      mode = 0;
      return true;  // fifo, socket, device: neither file nor directory
  }
  struct stat st {};
  if (::fstatat(dirfd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  mode = st.st_mode & S_IFMT;
  return true;
}

// Size of the regular files below an open directory; nullopt when any part of the walk fails.
// Takes ownership of `fd`.
std::optional<std::uint64_t> walk_size(int fd) {
  // On success the stream owns the descriptor and closedir closes it. On failure it still belongs
  // to this function and has to be closed by hand.
  DIR* raw = ::fdopendir(fd);
  if (raw == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  DirHandle dir(raw);
  const int dirfd = ::dirfd(raw);
  std::uint64_t total = 0;
  for (;;) {
    int err = 0;
    const dirent* entry = next_entry(raw, err);
    if (entry == nullptr) {
      if (err != 0) return std::nullopt;
      return total;
    }
    if (is_dot_or_dotdot(entry->d_name)) continue;
    mode_t mode = 0;
    if (!entry_mode(dirfd, *entry, mode)) return std::nullopt;
    if (mode == S_IFDIR) {
      // O_NOFOLLOW makes the open fail if the entry became a symlink after its type was read, so
      // the walk stays inside the tree. Each level of nesting holds one descriptor open until its
      // subtree is done.
      const int child =
          ::openat(dirfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return std::nullopt;
      const auto nested = walk_size(child);
      if (!nested) return std::nullopt;
      total += *nested;
    } else if (mode == S_IFREG) {
      struct stat st {};
      if (::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // st_size is the file's length, not the disk space it occupies, and a file with two hard
        // links in the tree counts twice.
        total += static_cast<std::uint64_t>(st.st_size);
      }
    }
  }
}

// Reads a whole file. `missing` is set (and nothing returned) when it does not exist.
std::expected<std::string, FsError> read_all(const std::filesystem::path& file, bool& missing) {
  missing = false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is copied at once because the calls that build the message may overwrite it.
    const int err = errno;
    missing = err == ENOENT;
    return std::unexpected(FsError::read(display_path(file), os_error_text(err)));
  }
  std::string data;
  struct stat st {};
  // The size is only a hint for the allocation. The loop below reads until end of file, so a file
  // that grows meanwhile or reports size 0 is still read in full.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost, so the read is repeated.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(FsError::read(display_path(file), os_error_text(err)));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

std::expected<void, FsError> fs_create_dir_all(const std::filesystem::path& dir, unsigned mode) {
  // A bare file name has an empty parent path, which stands for the current directory, so there is
  // nothing to make.
  if (dir.empty()) return {};
  struct stat st {};
  // stat follows links, so a symlink to a directory counts as an existing directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(FsError::dir(display_path(dir), os_error_text(EEXIST)));
  }
  // Create the missing levels from the top down.
  std::filesystem::path level;
  for (const auto& part : dir) {
    level /= part;
    // For "a/b/c" this tries "a", "a/b" and "a/b/c" in turn. The mode, reduced by the umask,
    // applies to each level made here; levels that already exist keep theirs.
    if (::mkdir(level.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    const int err = errno;
    // EEXIST is normal for the upper levels and also when another process makes the same level
    // first. The stat confirms that what exists is a directory and not a file.
    if (err == EEXIST && ::stat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(FsError::dir(display_path(dir), os_error_text(err)));
  }
  return {};
}

std::expected<void, FsError> fs_create_dir_all_synced(const std::filesystem::path& dir,
                                                      unsigned mode) {
  // The levels to make, deepest first: each new entry is durable only once the directory
  // holding it is synced.
  std::vector<std::filesystem::path> missing;
  // This list has to be built before the directories are made, since afterwards no level would
  // look missing. For "a/b/c" with only "a" present it holds "a/b/c" and "a/b", so "a/b" and then
  // "a" get synced.
  for (auto level = dir; !level.empty() && !fs_exists(level); level = level.parent_path()) {
    missing.push_back(level);
    // The root is its own parent, so without this check the loop could go on forever.
    if (level == level.parent_path()) break;
  }
  if (auto made = fs_create_dir_all(dir, mode); !made) return made;
  for (const auto& level : missing) {
    // A single relative name such as "data" has no parent path; its entry lives in the current
    // directory.
    const auto holder = level.has_parent_path() ? level.parent_path() : std::filesystem::path(".");
    if (auto synced = fs_sync_dir(holder); !synced) return synced;
  }
  return {};
}

std::expected<std::vector<FsDirEntry>, FsError> fs_list_dir(const std::filesystem::path& dir) {
  DIR* raw = ::opendir(dir.c_str());
  if (raw == nullptr) {
    // A directory that does not exist lists as empty, not as an error.
    if (errno == ENOENT) return std::vector<FsDirEntry>{};
    return std::unexpected(FsError::dir(display_path(dir), os_error_text(errno)));
  }
  DirHandle handle(raw);
  std::vector<FsDirEntry> entries;
  for (;;) {
    int err = 0;
    const dirent* entry = next_entry(raw, err);
    if (entry == nullptr) {
      if (err != 0) return std::unexpected(FsError::dir(display_path(dir), os_error_text(err)));
      return entries;
    }
    if (is_dot_or_dotdot(entry->d_name)) continue;
    mode_t mode = 0;
    // An entry whose type cannot be read is still listed, with is_dir false. A symlink to a
    // directory also gets is_dir false, because entry_mode does not follow links. Entries come in
    // readdir order, unsorted.
    const bool known = entry_mode(::dirfd(raw), *entry, mode);
    // The name is converted for display, while the path keeps the raw bytes, so reopen an entry by
    // its path.
    entries.push_back(FsDirEntry{.name = detail::utf8_lossy(entry->d_name),
                                 .path = dir / entry->d_name,
                                 .is_dir = known && mode == S_IFDIR});
  }
}

// A result of 0 can mean an empty tree, a missing directory or a failed walk. Unlike the levels
// below it, the starting directory may itself be reached through a symlink.
std::uint64_t fs_dir_size(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  return walk_size(fd).value_or(0);
}

std::expected<std::vector<std::uint8_t>, FsError> fs_read(const std::filesystem::path& file) {
  bool missing = false;
  auto data = read_all(file, missing);
  if (!data) return std::unexpected(std::move(data.error()));
  return std::vector<std::uint8_t>(data->begin(), data->end());
}

// A missing file is a success holding an empty optional, which differs from an empty file, whose
// result holds an empty string.
std::expected<std::optional<std::string>, FsError> fs_read_to_string(
    const std::filesystem::path& file) {
  bool missing = false;
  auto data = read_all(file, missing);
  if (!data) {
    if (missing) return std::optional<std::string>{};
    return std::unexpected(std::move(data.error()));
  }
  if (!detail::is_valid_utf8(*data)) {
    return std::unexpected(FsError::read(display_path(file), std::string(kInvalidUtf8)));
  }
  return std::optional<std::string>(std::move(*data));
}

// Unlike fs_read_to_string, this reports a missing file as a read error.
std::expected<std::string, FsError> fs_read_to_string_required(const std::filesystem::path& file) {
  bool missing = false;
  auto data = read_all(file, missing);
  if (!data) return std::unexpected(std::move(data.error()));
  if (!detail::is_valid_utf8(*data)) {
    return std::unexpected(FsError::read(display_path(file), std::string(kInvalidUtf8)));
  }
  return std::move(*data);
}

std::expected<void, FsError> fs_write(const std::filesystem::path& file,
                                      std::span<const std::uint8_t> contents) {
  // O_TRUNC empties an existing file before the new bytes arrive, so a failure partway leaves it
  // cut short.
  const int fd = sys::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(FsError::write(display_path(file), os_error_text(errno)));
  while (!contents.empty()) {
    const ssize_t n = sys::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(FsError::write(display_path(file), os_error_text(err)));
    }
    // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // remaining 6.
    contents = contents.subspan(static_cast<std::size_t>(n));
  }
  // Some file systems, network ones among them, report a delayed write error only at close, so its
  // result counts as part of the write.
  if (::close(fd) != 0) {
    return std::unexpected(FsError::write(display_path(file), os_error_text(errno)));
  }
  return {};
}

std::expected<void, FsError> fs_write_atomic(const std::filesystem::path& file,
                                             std::span<const std::uint8_t> contents,
                                             FileSecrecy secrecy) {
  auto atomic = AtomicFile::create(file, secrecy);
  if (!atomic) return std::unexpected(std::move(atomic.error()));
  // commit is reached only after the whole write succeeded; on an earlier failure the AtomicFile
  // is destroyed uncommitted.
  if (auto written = atomic->write(contents); !written) return written;
  return atomic->commit();
}

std::expected<void, FsError> fs_write_atomic_create_parent(const std::filesystem::path& file,
                                                           std::span<const std::uint8_t> contents,
                                                           FileSecrecy secrecy) {
  const auto parent = file.parent_path();
  if (!parent.empty()) {
    // A file is no safer than the directories that name it; its own is synced by the write.
    const unsigned mode = secrecy == FileSecrecy::Secret ? 0700 : 0777;
    // The mode reaches only directories made by this call; a parent that already exists keeps its
    // permissions.
    if (auto made = fs_create_dir_all_synced(parent, mode); !made) return made;
  }
  return fs_write_atomic(file, contents, secrecy);
}

std::expected<void, FsError> fs_sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FsError::dir(display_path(dir), os_error_text(errno)));
  const int rc = sys::fsync(fd);
  // Saved before close can change it; the value has meaning only when rc is nonzero.
  const int err = errno;
  ::close(fd);
  // EINVAL means the file system does not support fsync on a directory, so there is nothing more
  // to do and it counts as success.
  if (rc != 0 && err != EINVAL) {
    return std::unexpected(FsError::dir(display_path(dir), os_error_text(err)));
  }
  return {};
}

std::expected<void, FsError> fs_remove_file(const std::filesystem::path& file) {
  // A file that is already gone counts as removed, so calling this twice is fine.
  if (sys::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(FsError::write(display_path(file), os_error_text(errno)));
}

std::expected<void, FsError> fs_remove_dir_all(const std::filesystem::path& dir) {
  std::error_code ec;
  // The error_code overload reports file system errors through ec instead of throwing. Symlinks
  // inside the tree are removed themselves, and their targets are left alone.
  std::filesystem::remove_all(dir, ec);
  if (!ec || ec == std::errc::no_such_file_or_directory) return {};
  return std::unexpected(FsError::dir(display_path(dir), ec.message()));
}

// stat follows links, so a dangling symlink gives false, as does a path that cannot be reached for
// lack of permission.
bool fs_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace blocking
}  // namespace zinq::fs
