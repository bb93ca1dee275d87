// Copying the programs into the install directory the services run them from, and the checks
// before an install. A binary is written to "<name>.tmp" beside its destination, forced to disk,
// given its mode (and in system mode its owner), then renamed over the destination, so a
// running service never sees a half-written program and a failure leaves the old one in place.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/daemon/process_runner.hpp"
#include "zinq/daemon/service_control.hpp"

namespace zinq::fs {
struct DirEnvironment;
}

namespace zinq::daemon {

// The programs of the product, in the order they are installed.
enum class BinaryKind : std::uint8_t { Client, Host, Gateway, Zivurerav };
inline constexpr std::array<BinaryKind, 4> kAllBinaryKinds = {
    BinaryKind::Client, BinaryKind::Host, BinaryKind::Gateway, BinaryKind::Zivurerav};

// "zinq", "zinq-host", "zinq-gateway", "zinq-zivurerav"; also the file names (no suffix).
[[nodiscard]] std::string_view binary_program_name(BinaryKind kind);
// The program that runs a service of the role.
[[nodiscard]] BinaryKind binary_kind_of(ServiceRole role);

// /usr/local/lib/zinq in system mode, ~/.local/lib/zinq in user mode.
[[nodiscard]] std::expected<std::filesystem::path, std::string> default_install_dir(
    ServiceMode mode);
// The installed path of a program: the install directory joined with its name.
[[nodiscard]] std::filesystem::path program_files_dir(const std::filesystem::path& install_dir,
                                                      std::string_view program);

// The given directory as is, else the directory of the running executable
// ("cannot resolve current executable: {}", "cannot resolve binary directory").
[[nodiscard]] std::expected<std::filesystem::path, std::string> current_binary_dir(
    const std::optional<std::filesystem::path>& given);

// Whether both paths resolve to the same canonical path (no when either cannot be resolved).
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Copies what is left of the open file `in` into `out`, in the kernel where the file systems
// can, else through a buffer: the number of bytes, or the errno of the failure.
[[nodiscard]] std::expected<std::uint64_t, int> copy_file_bytes(int in, int out);
// Copies `source` to `destination` (created or truncated, never through a symbolic link) and
// forces it to disk; the number of bytes, or "failed to copy from {}: {}" (also when fewer or
// more bytes were copied than the source's size).
[[nodiscard]] std::expected<std::uint64_t, std::string> copy_with_context(
    const std::filesystem::path& source, const std::filesystem::path& destination);
// rename(2) over an existing destination, then the directory synced; "rename from {} failed: {}".
[[nodiscard]] std::expected<void, std::string> rename_with_context(
    const std::filesystem::path& source, const std::filesystem::path& destination);

// The mode an installed program gets: in system mode 0755 for the client and 0750 for the
// server programs (owner root, group root for the client and the service group for the others,
// so the service account can run them but not change them); 0755 in user mode.
[[nodiscard]] unsigned installed_file_mode(BinaryKind kind, ServiceMode mode);
// Sets that mode on `file`, and in system mode its owner through `chown`.
[[nodiscard]] std::expected<void, std::string> apply_file_permissions(
    ProcessRunner& runner, const std::filesystem::path& file, BinaryKind kind, ServiceMode mode);

// Makes the system account and group `zinq` when they do not exist yet (`id -u`, then
// `useradd --system --user-group`).
[[nodiscard]] std::expected<void, std::string> ensure_service_user(ProcessRunner& runner);

// Installs one program from `source_dir` into `install_dir` and returns its installed path.
// A client already running from the install directory copies nothing. Errors:
// "{} not found at {} — all binaries (zinq, zinq-host, zinq-gateway, zinq-zivurerav) must be
// co-located", "failed to create {}: {}", "failed to install {} to {}: {}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> install_binaries(
    ProcessRunner& runner, const std::filesystem::path& source_dir, BinaryKind kind,
    ServiceMode mode, const std::filesystem::path& install_dir);
// The same for several programs at once, their installed paths in the order given: they are
// copied to temporary files of names unique to this install and forced to disk side by side (a
// thread each), all given their modes and owners, then renamed in that order, and the directory
// is synced once after the renames and the programs' records (installed_program_is_current). A
// failure before the renames (a copy, a chown) leaves every program as it was; a failed rename
// leaves the ones not yet renamed as they were.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> install_programs(
    ProcessRunner& runner, const std::filesystem::path& source_dir,
    std::span<const BinaryKind> kinds, ServiceMode mode, const std::filesystem::path& install_dir);

// Whether a user install's program is already the copy of `source` that an install would make:
// a regular file (not a link), mode 0755, owned by this user, whose record (`.<program>.source`
// beside it, written by the install that renamed it into place) still names this source with
// its device, inode, size and change time, and this copy with its inode, size and change time.
// No record, an unreadable one or any difference: not current, so it is copied again.
[[nodiscard]] bool installed_program_is_current(const std::filesystem::path& source,
                                                const std::filesystem::path& installed);

// ---- install preparation ----

// Whether the directory holds the programs an install needs: zinq, zinq-host and
// zinq-zivurerav always, zinq-gateway only when a gateway is installed (it is not built here).
// "missing binaries in {dir}: {names}" with the missing names in install order.
[[nodiscard]] std::expected<void, std::string> missing_binaries(const std::filesystem::path& dir,
                                                                bool with_gateway);

// The base directory of the services' data: ZINQ_DATA_DIR when set (relative to the working
// directory), else the per-user data directory for a user-scoped install, else `system_base`.
inline constexpr std::string_view kSystemServiceBase = "/var/lib/zinq";
[[nodiscard]] std::expected<std::filesystem::path, std::string> service_base_dir_in(
    const fs::DirEnvironment& env, bool user_scoped,
    const std::filesystem::path& system_base = std::filesystem::path(kSystemServiceBase));
// The host service's own data directory: the base directory joined with "host".
[[nodiscard]] std::expected<std::filesystem::path, std::string> service_data_dir_in(
    const fs::DirEnvironment& env, bool user_scoped,
    const std::filesystem::path& system_base = std::filesystem::path(kSystemServiceBase));
[[nodiscard]] std::expected<std::filesystem::path, std::string> service_data_dir(bool user_scoped);

}  // namespace zinq::daemon
