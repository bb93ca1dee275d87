#include "unique_fd.hpp"
#include "zinq/daemon/binary_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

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

}  // namespace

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
  auto failed = [&](int err) {
    return std::unexpected("failed to copy from " + path_text(source) + ": " +
                           fs::os_error_text(err));
  };
  detail::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return failed(errno);
  detail::UniqueFd out(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return failed(errno);
  std::vector<char> buffer(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w =
          ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return failed(errno);
      }
      done += static_cast<std::size_t>(w);
    }
    total += static_cast<std::uint64_t>(n);
  }
  if (::fsync(out.get()) != 0) return failed(errno);
  if (::close(out.release()) != 0) return failed(errno);
  return total;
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

std::expected<std::filesystem::path, std::string> install_binaries(
    ProcessRunner& runner, const std::filesystem::path& source_dir, BinaryKind kind,
    ServiceMode mode, const std::filesystem::path& install_dir) {
  const std::string program(binary_program_name(kind));
  const std::filesystem::path source = source_dir / program;
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    return std::unexpected(program + " not found at " + path_text(source) +
                           " \u2014 all binaries (zinq, zinq-host, zinq-gateway, zinq-zivurerav) "
                           "must be co-located");
  }
  const std::filesystem::path destination = program_files_dir(install_dir, program);
  if (same_path(source, destination)) return destination;

  if (auto made = fs::blocking::fs_create_dir_all(install_dir, 0755); !made) {
    return std::unexpected("failed to create " + path_text(install_dir) + ": " +
                           made.error().detail);
  }
  if (mode == ServiceMode::System && kind != BinaryKind::Client) {
    // The program's group is the service group, which must exist before it can own the file.
    if (auto user = ensure_service_user(runner); !user) return std::unexpected(user.error());
  }
  std::filesystem::path temporary = destination;
  temporary += ".tmp";
  auto fail = [&](const std::string& why) {
    return std::unexpected("failed to install " + path_text(source) + " to " +
                           path_text(destination) + ": " + why);
  };
  // A leftover of an interrupted install is replaced, never written through.
  ::unlink(temporary.c_str());
  if (auto copied = copy_with_context(source, temporary); !copied) return fail(copied.error());
  // Mode and owner are set before the program appears under its name.
  if (auto perms = apply_file_permissions(runner, temporary, kind, mode); !perms) {
    return fail(perms.error());
  }
  if (auto renamed = rename_with_context(temporary, destination); !renamed) {
    return fail(renamed.error());
  }
  return destination;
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
