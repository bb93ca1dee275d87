#include "unique_fd.hpp"
#include "zinq/daemon/binary_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <zinq/fs/atomic_file.hpp>
#include <zinq/fs/dirs.hpp>
#include <zinq/fs/file_ops.hpp>
#include <zinq/fs/fs_error.hpp>

namespace zinq::daemon {
namespace {

std::string detail_of(const ProcessOutput& output) {
  return output.stderr_text.empty() ? output.stdout_text : output.stderr_text;
}

std::string path_text(const std::filesystem::path& path) {
  return fs::display_path(path);
}

// The copy goes a slice at a time, and each slice's writeback is started as soon as it is
// written: the disk works while the rest is copied, and the fsync that follows waits for little.
constexpr std::size_t kCopySlice = std::size_t{8} << 20;

// One slice through a buffer, for file systems that cannot copy in the kernel: the bytes moved,
// 0 at the end, or -1 with errno set.
ssize_t copy_slice_through_buffer(int in, int out, std::vector<char>& buffer) {
  if (buffer.empty()) {
    try {
      buffer.resize(std::size_t{1} << 20);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return -1;
    }
  }
  ssize_t n = 0;
  do {
    n = ::read(in, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  std::size_t done = 0;
  while (done < static_cast<std::size_t>(n)) {
    const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n) - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<std::size_t>(w);
  }
  return n;
}

// `.<name>.<random>.tmp` beside `path`: hidden, and never the name of another install's copy.
std::filesystem::path unique_temporary(const std::filesystem::path& path) {
  return path.parent_path() / ("." + path.filename().string() + "." + fs::random_suffix() + ".tmp");
}

// A copy forced to disk, still open, and its source as it was found before the copy.
struct CopiedFile {
  std::uint64_t bytes = 0;
  struct stat source {};
  detail::UniqueFd file;
};

// Copies `source` to `destination`, never through a symbolic link: a new file when `fresh`
// (O_EXCL: another install's file of that name is never written through), else created or
// truncated. With `keep_mtime` the copy gets its source's modification time. "failed to copy
// from {}: {}".
std::expected<CopiedFile, std::string> copy_file(const std::filesystem::path& source,
                                                 const std::filesystem::path& destination,
                                                 bool fresh, bool keep_mtime) {
  auto failed = [&](int err) {
    return std::unexpected("failed to copy from " + path_text(source) + ": " +
                           fs::os_error_text(err));
  };
  CopiedFile copied;
  detail::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return failed(errno);
  copied.file = detail::UniqueFd(::open(destination.c_str(),
                                        O_WRONLY | O_CREAT | (fresh ? O_EXCL : O_TRUNC) |
                                            O_NOFOLLOW | O_CLOEXEC,
                                        0600));
  if (copied.file.get() < 0) return failed(errno);
  // A new file that does not become a whole copy is removed: it is this copy's alone. (A file
  // truncated in place stays, as its old bytes are gone anyway.)
  struct RemoveUnlessKept {
    const std::filesystem::path* path;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (path != nullptr && !keep) ::unlink(path->c_str());
    }
  } created{fresh ? &destination : nullptr};
  // Taken before the copy: a source changed meanwhile no longer matches what is kept of it.
  if (::fstat(in.get(), &copied.source) != 0) return failed(errno);
  // The copy's blocks are reserved in one piece before a byte is written: neither the copy nor
  // its writeback then allocates a block at a time, and a disk too full fails here. The size
  // stays what has been copied; a file system that cannot reserve copies all the same.
  if (S_ISREG(copied.source.st_mode) && copied.source.st_size > 0) {
    int reserved = 0;
    do {
      reserved = ::fallocate(copied.file.get(), FALLOC_FL_KEEP_SIZE, 0, copied.source.st_size);
    } while (reserved != 0 && errno == EINTR);
    if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return failed(errno);
  }
  auto total = copy_file_bytes(in.get(), copied.file.get());
  if (!total) return failed(total.error());
  // A copy that ended early (or a source that grew) is not the program.
  if (*total != static_cast<std::uint64_t>(copied.source.st_size)) {
    return std::unexpected("failed to copy from " + path_text(source) + ": " +
                           std::to_string(*total) + " of its " +
                           std::to_string(copied.source.st_size) + " bytes copied");
  }
  copied.bytes = *total;
  if (keep_mtime) {
    const std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, copied.source.st_mtim};
    if (::futimens(copied.file.get(), times.data()) != 0) return failed(errno);
  }
  if (::fsync(copied.file.get()) != 0) return failed(errno);
  created.keep = true;
  return copied;
}

// Beside each installed program, `.<program>.source` records which source it was copied from
// and which file the copy is: the source's device, inode, size and change time when it was
// copied, and the copy's inode, size and change time once renamed into place. A change time
// cannot be set by tools (cp -p, rsync -a, tar and reproducible builds set modification times),
// and every write, chmod, chown, link or rename of either file moves it, so while all of these
// still match, the program is the very copy of that very source.
std::filesystem::path source_record_path(const std::filesystem::path& installed) {
  return installed.parent_path() / ("." + installed.filename().string() + ".source");
}

std::string source_record_text(const struct stat& source, const struct stat& copy) {
  auto time_text = [](const timespec& t) {
    return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
  };
  return "source " + std::to_string(source.st_dev) + " " + std::to_string(source.st_ino) + " " +
         std::to_string(source.st_size) + " " + time_text(source.st_ctim) + "\ninstalled " +
         std::to_string(copy.st_ino) + " " + std::to_string(copy.st_size) + " " +
         time_text(copy.st_ctim) + "\n";
}

// Writes the record of a program just renamed into place (`copy` is its open file), replacing
// it atomically, private to the program's owner. Without a record (this failing, or a crash
// before the directory sync) the program only counts as not current, and is copied again; an
// older record that could not be replaced is removed, though it no longer matches anyway.
void write_source_record(const std::filesystem::path& installed, const struct stat& source,
                         int copy) {
  const std::filesystem::path record = source_record_path(installed);
  struct stat copied {};
  bool written = false;
  if (::fstat(copy, &copied) == 0) {
    const std::filesystem::path temporary = unique_temporary(record);
    detail::UniqueFd out(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() >= 0) {
      const std::string text = source_record_text(source, copied);
      written = ::write(out.get(), text.data(), text.size()) ==
                    static_cast<ssize_t>(text.size()) &&
                ::fchown(out.get(), copied.st_uid, copied.st_gid) == 0 &&
                ::close(out.release()) == 0 && ::rename(temporary.c_str(), record.c_str()) == 0;
      if (!written) ::unlink(temporary.c_str());
    }
  }
  if (!written) ::unlink(record.c_str());
}

}  // namespace

std::expected<std::uint64_t, int> copy_file_bytes(int in, int out) {
  std::uint64_t total = 0;
  bool in_kernel = true;
  std::vector<char> buffer;
  for (;;) {
    ssize_t n = 0;
    if (in_kernel) {
      n = ::copy_file_range(in, nullptr, out, nullptr, kCopySlice, 0);
      // Both offsets advance with what was copied, so the buffer carries on from there.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                    errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
    } else {
      n = copy_slice_through_buffer(in, out, buffer);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    // Only a hint: the fsync after the copy is what makes the bytes durable.
    (void)::sync_file_range(out, static_cast<off_t>(total), n, SYNC_FILE_RANGE_WRITE);
    total += static_cast<std::uint64_t>(n);
  }
  return total;
}


std::string_view binary_program_name(BinaryKind kind) {
  switch (kind) {
    case BinaryKind::Client:
      return "zinq";
    case BinaryKind::Host:
      return "zinq-host";
    case BinaryKind::Gateway:
      return "zinq-gateway";
    case BinaryKind::Zivurerav:
      return "zinq-zivurerav";
  }
  return "zinq";
}

BinaryKind binary_kind_of(ServiceRole role) {
  switch (role) {
    case ServiceRole::Node:
      return BinaryKind::Host;
    case ServiceRole::Gateway:
      return BinaryKind::Gateway;
    case ServiceRole::Zivurerav:
      return BinaryKind::Zivurerav;
  }
  return BinaryKind::Host;
}

std::expected<std::filesystem::path, std::string> default_install_dir(ServiceMode mode) {
  if (mode == ServiceMode::System) return std::filesystem::path("/usr/local/lib/zinq");
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    return std::unexpected(
        std::string("cannot find the user's install directory: HOME is not set"));
  }
  return std::filesystem::path(home) / ".local" / "lib" / "zinq";
}

std::filesystem::path program_files_dir(const std::filesystem::path& install_dir,
                                        std::string_view program) {
  return install_dir / std::string(program);
}

std::expected<std::filesystem::path, std::string> current_binary_dir(
    const std::optional<std::filesystem::path>& given) {
  if (given) return *given;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot resolve current executable: " + ec.message());
  if (!exe.has_parent_path() || exe.parent_path() == exe) {
    return std::unexpected(std::string("cannot resolve binary directory"));
  }
  return exe.parent_path();
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  const auto ca = std::filesystem::canonical(a, ec);
  if (ec) return false;
  const auto cb = std::filesystem::canonical(b, ec);
  if (ec) return false;
  return ca == cb;
}

std::expected<std::uint64_t, std::string> copy_with_context(
    const std::filesystem::path& source, const std::filesystem::path& destination) {
  auto copied = copy_file(source, destination, false, false);
  if (!copied) return std::unexpected(copied.error());
  if (::close(copied->file.release()) != 0) {
    return std::unexpected("failed to copy from " + path_text(source) + ": " +
                           fs::os_error_text(errno));
  }
  return copied->bytes;
}

std::expected<void, std::string> rename_with_context(const std::filesystem::path& source,
                                                     const std::filesystem::path& destination) {
  if (::rename(source.c_str(), destination.c_str()) != 0) {
    return std::unexpected("rename from " + path_text(source) +
                           " failed: " + fs::os_error_text(errno));
  }
  // The rename itself must survive a power cut too.
  if (auto synced = fs::blocking::fs_sync_dir(destination.parent_path()); !synced) {
    return std::unexpected("rename from " + path_text(source) +
                           " failed: " + synced.error().detail);
  }
  return {};
}

unsigned installed_file_mode(BinaryKind kind, ServiceMode mode) {
  if (mode == ServiceMode::User || kind == BinaryKind::Client) return 0755;
  return 0750;
}

std::expected<void, std::string> apply_file_permissions(ProcessRunner& runner,
                                                        const std::filesystem::path& file,
                                                        BinaryKind kind, ServiceMode mode) {
  if (mode == ServiceMode::System) {
    const std::string owner =
        kind == BinaryKind::Client ? "root:root" : "root:" + std::string(kServiceUser);
    auto owned = runner.run("chown", std::vector<std::string>{"-h", owner, file.string()});
    if (!owned) return std::unexpected("failed to run chown: " + owned.error());
    if (!owned->success()) {
      return std::unexpected("chown of " + path_text(file) + " failed: " + detail_of(*owned));
    }
  }
  // After chown, which may clear the set-id bits; there are none, but the order keeps the mode
  // exactly as intended.
  if (::chmod(file.c_str(), installed_file_mode(kind, mode)) != 0) {
    return std::unexpected("failed to set the mode of " + path_text(file) + ": " +
                           fs::os_error_text(errno));
  }
  return {};
}

std::expected<void, std::string> ensure_service_user(ProcessRunner& runner) {
  const std::string user(kServiceUser);
  auto known = runner.run("id", std::vector<std::string>{"-u", user});
  if (!known) return std::unexpected("failed to run id: " + known.error());
  if (known->success()) return {};
  // A system account with its own group, no home directory and no login shell.
  const std::vector<std::string> args{
      "--system",     "--user-group", "--no-create-home",  "--home-dir",
      "/nonexistent", "--shell",      "/usr/sbin/nologin", user};
  auto made = runner.run("useradd", args);
  if (!made) return std::unexpected("failed to run useradd: " + made.error());
  if (!made->success()) return std::unexpected("useradd " + user + " failed: " + detail_of(*made));
  return {};
}

namespace {

// One program on its way into the install directory, through its temporary file.
struct StagedProgram {
  BinaryKind kind;
  std::filesystem::path source;
  std::filesystem::path destination;
  std::filesystem::path temporary;  // unique to this install
  // The copy, once made; none while not made, or when it failed without memory for a text.
  std::optional<std::expected<CopiedFile, std::string>> copy;
};

}  // namespace

std::expected<std::vector<std::filesystem::path>, std::string> install_programs(
    ProcessRunner& runner, const std::filesystem::path& source_dir,
    std::span<const BinaryKind> kinds, ServiceMode mode, const std::filesystem::path& install_dir) {
  std::vector<std::filesystem::path> installed;
  std::vector<StagedProgram> staged;
  for (BinaryKind kind : kinds) {
    const std::string program(binary_program_name(kind));
    const std::filesystem::path source = source_dir / program;
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
      return std::unexpected(program + " not found at " + path_text(source) +
                             " \u2014 all binaries (zinq, zinq-host, zinq-gateway, "
                             "zinq-zivurerav) must be co-located");
    }
    installed.push_back(program_files_dir(install_dir, program));
    if (same_path(source, installed.back())) continue;
    staged.push_back(
        {kind, source, installed.back(), unique_temporary(installed.back()), std::nullopt});
  }
  if (staged.empty()) return installed;

  if (auto made = fs::blocking::fs_create_dir_all(install_dir, 0755); !made) {
    return std::unexpected("failed to create " + path_text(install_dir) + ": " +
                           made.error().detail);
  }
  const bool server_program =
      std::any_of(staged.begin(), staged.end(),
                  [](const StagedProgram& p) { return p.kind != BinaryKind::Client; });
  if (mode == ServiceMode::System && server_program) {
    // The program's group is the service group, which must exist before it can own the file.
    if (auto user = ensure_service_user(runner); !user) return std::unexpected(user.error());
  }
  std::size_t renamed = 0;
  auto fail = [&](const StagedProgram& p, const std::string& why) {
    // The copies not renamed into place are not left behind; a file this install did not
    // create (its name taken already) is not its to remove.
    for (std::size_t i = renamed; i < staged.size(); ++i) {
      const auto& copy = staged[i].copy;
      if (copy && copy->has_value()) ::unlink(staged[i].temporary.c_str());
    }
    return std::unexpected("failed to install " + path_text(p.source) + " to " +
                           path_text(p.destination) + ": " + why);
  };

  // Each program is copied and forced to disk on a thread of its own: the copies, and the
  // waits for the disk, overlap. A thread that cannot be had leaves its copy to this one.
  auto write = [](StagedProgram& p) noexcept {
    try {
      p.copy = copy_file(p.source, p.temporary, true, true);
    } catch (...) {
      // Only std::bad_alloc: the copy stays unmade, and copy_file removed what it created.
    }
  };
  {
    std::vector<std::thread> copiers;
    // Reserved first: a vector that fails to grow would destroy the threads it holds.
    copiers.reserve(staged.size());
    for (std::size_t i = 1; i < staged.size(); ++i) {
      try {
        copiers.emplace_back([&write, &p = staged[i]] { write(p); });
      } catch (const std::system_error&) {
        write(staged[i]);
      }
    }
    write(staged[0]);
    for (std::thread& copier : copiers) copier.join();
  }
  for (StagedProgram& p : staged) {
    if (!p.copy) return fail(p, "failed to copy from " + path_text(p.source) + ": out of memory");
    if (!p.copy->has_value()) return fail(p, p.copy->error());
  }
  // Mode and owner are set on every copy before any is renamed: a failure (chown is the
  // likeliest) leaves every installed program as it was, never some of one build and some of
  // another.
  for (StagedProgram& p : staged) {
    if (auto perms = apply_file_permissions(runner, p.temporary, p.kind, mode); !perms) {
      return fail(p, perms.error());
    }
  }
  auto sync_renames = [&] { return fs::blocking::fs_sync_dir(install_dir); };
  for (StagedProgram& p : staged) {
    if (::rename(p.temporary.c_str(), p.destination.c_str()) != 0) {
      const int err = errno;
      // What was renamed already is made to last as well.
      if (renamed > 0) (void)sync_renames();
      return fail(p, "rename from " + path_text(p.temporary) +
                         " failed: " + fs::os_error_text(err));
    }
    ++renamed;
  }
  for (const StagedProgram& p : staged) {
    const CopiedFile& copied = **p.copy;
    write_source_record(p.destination, copied.source, copied.file.get());
  }
  // The renames (the records' too) must survive a power cut.
  if (auto synced = sync_renames(); !synced) {
    return fail(staged.back(),
                "failed to sync " + path_text(install_dir) + ": " + synced.error().detail);
  }
  return installed;
}

std::expected<std::filesystem::path, std::string> install_binaries(
    ProcessRunner& runner, const std::filesystem::path& source_dir, BinaryKind kind,
    ServiceMode mode, const std::filesystem::path& install_dir) {
  const std::array<BinaryKind, 1> one{kind};
  auto installed = install_programs(runner, source_dir, one, mode, install_dir);
  if (!installed) return std::unexpected(installed.error());
  return installed->front();
}

bool installed_program_is_current(const std::filesystem::path& source,
                                  const std::filesystem::path& installed) {
  struct stat from {};
  struct stat to {};
  if (::stat(source.c_str(), &from) != 0 || ::lstat(installed.c_str(), &to) != 0) return false;
  if (!S_ISREG(from.st_mode) || !S_ISREG(to.st_mode) || (to.st_mode & 07777) != 0755 ||
      to.st_uid != ::geteuid()) {
    return false;
  }
  // The record is all there is to it: both files as they were when this copy was made.
  const std::string expected = source_record_text(from, to);
  detail::UniqueFd record(
      ::open(source_record_path(installed).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (record.get() < 0) return false;
  std::array<char, 256> text{};
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(record.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(text.data(), got) == expected;
}

std::expected<void, std::string> missing_binaries(const std::filesystem::path& dir,
                                                  bool with_gateway) {
  std::string missing;
  for (BinaryKind kind : kAllBinaryKinds) {
    if (kind == BinaryKind::Gateway && !with_gateway) continue;
    const std::string name(binary_program_name(kind));
    struct stat st {};
    if (::stat((dir / name).c_str(), &st) == 0) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (missing.empty()) return {};
  return std::unexpected("missing binaries in " + path_text(dir) + ": " + missing);
}

std::expected<std::filesystem::path, std::string> service_base_dir_in(
    const fs::DirEnvironment& env, bool user_scoped, const std::filesystem::path& system_base) {
  if (env.zinq_data_dir || user_scoped) return fs::resolve_data_dir_in(env);
  return system_base;
}

std::expected<std::filesystem::path, std::string> service_data_dir_in(
    const fs::DirEnvironment& env, bool user_scoped, const std::filesystem::path& system_base) {
  auto base = service_base_dir_in(env, user_scoped, system_base);
  if (!base) return std::unexpected(base.error());
  return *base / "host";
}

std::expected<std::filesystem::path, std::string> service_data_dir(bool user_scoped) {
  return service_data_dir_in(fs::DirEnvironment::from_process(), user_scoped);
}

}  // namespace zinq::daemon
