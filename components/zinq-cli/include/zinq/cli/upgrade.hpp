#pragma once
// `zinq upgrade`: the release manifest and build archive readers, the build comparison, and the
// command body that replaces (or rolls back) the installed programs.
//
// A release is trusted only through its manifest's detached Ed25519 signature
// ("<manifest URL>.sig", the 64 raw signature bytes) under the release key. The archive must lie
// on the manifest's origin, its length must be the manifest's `size` (and below a hard limit),
// and its SHA-256 must match before anything is stopped or replaced.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/constants/build_version.hpp"
#include "zinq/daemon/service_control.hpp"

namespace zinq::cli {

struct ArtifactEntry {
  std::string platform;
  std::string arch;
  std::string url;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
  bool operator==(const ArtifactEntry&) const = default;
};

struct ReleaseManifest {
  std::string version;         // a label, never compared
  std::string binary_version;  // SemVer text
  std::uint64_t build_number = 0;
  std::vector<ArtifactEntry> artifacts;
  bool operator==(const ReleaseManifest&) const = default;
};

// Strict JSON: every member required once, unknown members skipped, nothing after the value.
// The object may also be given as an array of its values in member order. Errors name the line
// and column where reading stopped.
[[nodiscard]] std::expected<ReleaseManifest, std::string> read_release_manifest(std::string_view body);

// Program name -> file contents.
using ReleaseBinaries = std::map<std::string, std::string, std::less<>>;

// The programs a release archive carries, in install order. The gateway is optional: it is
// replaced only where it is installed.
inline constexpr std::string_view kReleaseBinaryNames[] = {"zinq", "zinq-host", "zinq-gateway",
                                                           "zinq-zivurerav"};
inline constexpr std::string_view kOptionalReleaseBinary = "zinq-gateway";

// Largest unpacked program accepted; a larger entry (a gzip bomb among them) is refused.
inline constexpr std::size_t kMaxReleaseEntryBytes = std::size_t{512} << 20;
// Largest archive downloaded, whatever the manifest says.
inline constexpr std::uint64_t kMaxReleaseDownloadBytes = std::uint64_t{1} << 30;

// Unpacks a gzip-compressed tar archive held in memory. Entries are recognised by the file stem
// of their path (bin/zinq-host.exe and zinq-host both count as zinq-host); other entries are
// skipped unread, and a later entry replaces an earlier one of the same stem.
[[nodiscard]] std::expected<ReleaseBinaries, std::string> extract_release_binaries(
    std::string_view archive, std::size_t max_entry_bytes = kMaxReleaseEntryBytes);

enum class UpgradeDecision { Upgrade, UpToDate, CurrentIsNewer, DevBuild };

// `explicit_version` is true when the user named the version: it allows a downgrade and the
// replacement of a development build, never a reinstall of the same version and build.
[[nodiscard]] UpgradeDecision compare_builds(const constants::BuildVersion& current, bool current_dev,
                                             const constants::BuildVersion& latest,
                                             bool explicit_version);

// 64 lower-case hex digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// Whether `text` is a version a user may name: [0-9A-Za-z.+-], not empty.
[[nodiscard]] bool valid_version_text(std::string_view text);

// The origin ("scheme://host[:port]", lower-cased) of an absolute http or https URL, or an
// error; `https` is required unless the host is a loopback address.
[[nodiscard]] std::expected<std::string, std::string> release_url_origin(std::string_view url);

// Where releases come from and the key that signs them. The built-in pair can be replaced only
// as a pair: ZINQ_RELEASE_URL (an https origin, or http on loopback) with ZINQ_RELEASE_KEY
// (the Ed25519 public key as 64 hex digits).
struct ReleaseSource {
  std::string base_url;  // no trailing slash
  std::string public_key;  // 32 raw bytes
};
[[nodiscard]] ReleaseSource builtin_release_source();
[[nodiscard]] std::expected<ReleaseSource, std::string> release_source_from_environment();

struct UpgradeEnvironment {
  // The running executable (from /proc/self/exe); its directory is the install directory.
  std::expected<std::filesystem::path, std::string> executable;
  ReleaseSource source;
  constants::BuildVersion running = constants::build_version();
  bool running_dev = false;
  std::string platform = "linux";
  std::string arch = "x86_64";
  // The service controllers whose running node, gateway and custodian services are stopped for
  // the swap and started again afterwards (user mode first); none: no service is touched.
  std::vector<daemon::ServiceController*> services;
  // Renames the temporary file over the target (tests inject a failure).
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

// The running process's environment: /proc/self/exe, the release source from the environment.
[[nodiscard]] std::expected<UpgradeEnvironment, std::string> upgrade_environment_from_process();

struct UpgradeOptions {
  bool check = false;
  bool dry_run = false;
  bool rollback = false;
  std::optional<std::string> version;
};

// The result text, or the error text (the caller prints "Error: {}" and exits with status 1).
[[nodiscard]] std::expected<std::string, std::string> run_upgrade(const UpgradeOptions& options,
                                                                 const UpgradeEnvironment& environment);

}  // namespace zinq::cli
