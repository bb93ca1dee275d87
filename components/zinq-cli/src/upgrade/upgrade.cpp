// `zinq upgrade`: look the release up, compare it with the running build, download and verify
// the archive, stop the services, swap the programs (keeping ".prev" backups), restart the
// services; or put the backups back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "zinq/cli/upgrade.hpp"
#include "zinq/cli/version_texts.hpp"
#include "zinq/core/hex_key.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/fs/file_ops.hpp"
#include "zinq/fs/fs_error.hpp"
#include "zinq/http/http_client.hpp"
#include "zinq/security/curve25519.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::cli {
namespace {

// Upgrades the installed programs or rolls them back. run_upgrade passes its checks in a fixed
// order: manifest, signature, parse, artifact, comparison of builds, download, size, hash,
// unpacking; only after these does it stop services and swap files. replace_program leaves each
// old program under a `.prev` name, which is what run_rollback looks for. Both paths hold a
// ServiceStops guard, so the services they stopped are started again on success and on failure.
// Errors travel as text in Result.
constexpr std::string_view kUpgradeLog = "zinq_cli::upgrade";
constexpr std::string_view kBuiltinReleaseUrl = "https://releases.zinq.dev";
// The public half of the release signing key.
constexpr std::string_view kBuiltinReleaseKeyHex =
    "abffad0c64d37f8f1107cfeb744ee3c5b258337a367e3504a70de55e16c24256";
// 1 << 20 is 1,048,576 bytes. The cap holds for the manifest and for its signature, as one client
// fetches both.
constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
constexpr std::string_view kArrow = " \u2192 ";

using Result = std::expected<std::string, std::string>;

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// The code comes first, so a status without a known phrase can still be recognised: 404 gives "404
// Not Found", 599 gives "599 <unknown status code>".
std::string http_status_text(long status) {
  return std::to_string(status) + " " + std::string(http_reason_phrase(status));
}

// Empty text is not a number, so build_metadata_order compares it as text.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Build metadata as the last tie-break: identifier by identifier, numeric ones numerically and
// below alphanumeric ones, the rest in ASCII order, a shorter list first.
std::strong_ordering build_metadata_order(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = all_digits(a[i]);
    const bool bn = all_digits(b[i]);
    std::strong_ordering o = std::strong_ordering::equal;
    if (an && bn) {
      // Without leading zeros the longer run of digits is the larger number, and runs of equal
      // length compare as text. Nothing is converted to an integer, so no length can overflow.
      // "007" against "12" becomes "7" against "12", and one digit is less than two. A lone "0" is
      // kept.
      const auto strip = [](std::string_view t) {
        while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
        return t;
      };
      const auto x = strip(a[i]);
      const auto y = strip(b[i]);
      o = x.size() != y.size() ? x.size() <=> y.size() : x.compare(y) <=> 0;
    } else if (an != bn) {
      o = an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      o = a[i].compare(b[i]) <=> 0;
    }
    // Identifiers such as "01" and "1" are equal here, and the next pair decides.
    if (o != 0) return o;
  }
  return a.size() <=> b.size();
}

// Only A to Z change, whatever the locale; other bytes pass through.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// One text serves both failures: hex that does not decode, and bytes that decode but are not
// accepted as a key.
constexpr std::string_view kBadReleaseKey = "ZINQ_RELEASE_KEY is not an Ed25519 public key (64 hex digits)";

std::expected<std::string, std::string> release_key_bytes(std::string_view hex) {
  auto key = core::decode_hex_env_value(hex, "ZINQ_RELEASE_KEY");
  if (!key) return std::unexpected(std::string(kBadReleaseKey));
  return std::string(key->begin(), key->end());
}

// The caller sets the limits: run_upgrade uses one client for the manifest and its signature, and
// a second, sized to the artifact and with a longer timeout, for the archive.
std::expected<http::HttpClient, std::string> release_http_client(std::size_t max_bytes,
                                                                 std::chrono::milliseconds timeout) {
  // No redirects: the release server's answer must come from the origin that was checked.
  auto client = http::build_tls_http_client()
                    .max_redirects(0)
                    .max_response_bytes(max_bytes)
                    .timeout(timeout)
                    .build();
  if (!client) return std::unexpected("failed to create HTTP client: " + client.error().to_string());
  return std::move(*client);
}

// The owner a new program file takes over from the one it replaces.
struct ProgramOwner {
  uid_t uid;
  gid_t gid;
};

// Writes `bytes` to `path`, which must not exist (never through a link or a leftover file), with
// `owner` (when given) and `mode`, and fsyncs it. Returns the error text; a file begun is removed.
std::optional<std::string> write_program_file(const std::filesystem::path& path, std::string_view bytes,
                                              std::optional<ProgramOwner> owner, mode_t mode) {
  // Until fchmod sets the final mode, 0700 keeps group and others away from a half-written
  // program.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return fs::os_error_text(errno);
  // The error number comes in as an argument because close and unlink may overwrite errno.
  const auto fail = [&](int error) -> std::optional<std::string> {
    ::close(fd);
    (void)::unlink(path.c_str());
    return fs::os_error_text(error);
  };
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop continues from `done`. An interrupted
  // call wrote nothing and is repeated with the same range.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The owner before the mode: a change of owner clears the set-id bits. A user who may not give
  // the file away keeps it as their own.
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0 && !(errno == EPERM && ::geteuid() != 0)) {
    return fail(errno);
  }
  // The bytes must reach the disk before replace_program renames the file into place, or a crash
  // could leave the program's name on a file with missing content.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail(errno);
  // close can report a late write error. Linux has released the descriptor even then, so `fail`,
  // which closes again, is not used here.
  if (::close(fd) != 0) {
    const int error = errno;
    (void)::unlink(path.c_str());
    return fs::os_error_text(error);
  }
  return std::nullopt;
}

// Removes `path` if it is there; the error text otherwise.
std::optional<std::string> remove_if_present(const std::filesystem::path& path) {
  if (auto removed = fs::blocking::fs_remove_file(path); !removed) return removed.error().detail;
  return std::nullopt;
}

// An empty error_code means success, so callers read a true result as the failure. An existing
// `to` is replaced.
std::error_code default_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  return ec;
}

struct StoppedService {
  // Borrowed from the environment's list. A service is started again through the controller that
  // stopped it.
  daemon::ServiceController* controller;
  daemon::ServiceRole role;
  std::string name;
};

// Stops the running services for the swap and starts every stopped one again on every way out:
// the custodian after the node is down, and first when they come back.
class ServiceStops {
 public:
  // Only a reference to the list is kept, so the environment must outlive the guard.
  explicit ServiceStops(const std::vector<daemon::ServiceController*>& controllers) : controllers_(controllers) {}
  ServiceStops(const ServiceStops&) = delete;
  ServiceStops& operator=(const ServiceStops&) = delete;
  // After an explicit restart the list is empty, and this does nothing.
  ~ServiceStops() { (void)restart(); }

  void stop_all() {
    using daemon::ServiceRole;
    // Roles form the outer loop, so the services of one role are dealt with across all controllers
    // before the next role begins.
    for (ServiceRole role : {ServiceRole::Gateway, ServiceRole::Node, ServiceRole::Zivurerav}) {
      for (daemon::ServiceController* controller : controllers_) {
        for (std::string& name : controller->installed_services(role)) {
          // A service that is not running stays as it is, and one that cannot be stopped too.
          auto running = controller->service_is_running(name);
          if (!running || !*running) continue;
          if (!controller->stop_service(name)) continue;
          ZINQ_INFO(kUpgradeLog, "stopped service", telemetry::field("kind", daemon::role_text(role)));
          // Recorded only after a successful stop, so restart does not start a service that was
          // not running before.
          stopped_.push_back({controller, role, std::move(name)});
        }
      }
    }
  }

  // The kinds of the services started again, in the order they started.
  std::vector<std::string> restart() {
    std::vector<std::string> restarted;
    // Services stopped as Gateway, Node, Zivurerav come back as Zivurerav, Gateway, Node. The
    // second pass may look at entries the first has moved from, because `role` is a plain value
    // that a move leaves intact.
    std::vector<StoppedService> order;
    for (auto& s : stopped_) {
      if (s.role == daemon::ServiceRole::Zivurerav) order.push_back(std::move(s));
    }
    for (auto& s : stopped_) {
      if (s.role != daemon::ServiceRole::Zivurerav) order.push_back(std::move(s));
    }
    // Cleared before the first start, so each service gets one attempt: the destructor does not
    // retry one that failed in an explicit restart.
    stopped_.clear();
    for (const auto& s : order) {
      const std::string_view kind = daemon::role_text(s.role);
      auto started = s.controller->start_service(std::string_view(s.name));
      if (started) {
        ZINQ_INFO(kUpgradeLog, "restarted service", telemetry::field("kind", kind));
        restarted.emplace_back(kind);
      } else {
        // A failed start is only logged and left out of the returned names; it does not turn the
        // upgrade into an error.
        ZINQ_WARN(kUpgradeLog, "failed to restart", telemetry::field("kind", kind),
                  telemetry::field("error", started.error()));
      }
    }
    return restarted;
  }

 private:
  const std::vector<daemon::ServiceController*>& controllers_;
  std::vector<StoppedService> stopped_;
};

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// First collects the programs that have a `.prev`, then puts them back one by one. A failure part
// way leaves the earlier ones restored and the later ones with their `.prev`, so a second run can
// go on from there.
Result run_rollback(const std::filesystem::path& executable, const UpgradeEnvironment& environment) {
  const auto dir = executable.parent_path();
  if (dir.empty()) return std::unexpected("binary path has no parent directory");
  const auto& rename = environment.rename ? environment.rename : default_rename;
  std::vector<std::string> backed_up;
  for (std::string_view name : kReleaseBinaryNames) {
    std::error_code ec;
    (void)std::filesystem::symlink_status(dir / (std::string(name) + ".prev"), ec);
    // A missing `.prev` leaves an error in `ec`. Links are not followed, so a `.prev` that is a
    // dangling link still counts.
    if (!ec) backed_up.emplace_back(name);
  }
  // Returns before the guard exists, so no service is stopped when there is nothing to restore.
  if (backed_up.empty()) return std::unexpected("No previous binaries found in " + dir.string());

  // The programs go back under stopped services, as they came.
  ServiceStops services(environment.services);
  services.stop_all();
  std::vector<std::string> restored;
  for (const std::string& file : backed_up) {
    const auto target = dir / file;
    const auto backup = dir / (file + ".prev");
    // A swap that failed leaves the backup a second name of the target itself, which a rename
    // would keep: the target already is the previous program.
    struct stat target_stat {};
    struct stat backup_stat {};
    // Device and inode are compared together, because an inode number is unique only within one
    // file system.
    if (::lstat(target.c_str(), &target_stat) == 0 && ::lstat(backup.c_str(), &backup_stat) == 0 &&
        target_stat.st_dev == backup_stat.st_dev && target_stat.st_ino == backup_stat.st_ino) {
      // Dropping the extra name is the whole restore here. The directory is synced even on
      // failure, since programs earlier in the loop may already have changed.
      if (auto failed = remove_if_present(backup)) {
        (void)fs::blocking::fs_sync_dir(dir);
        return std::unexpected("failed to restore " + file + ": " + *failed);
      }
    } else if (auto failed = rename(backup, target)) {
      (void)fs::blocking::fs_sync_dir(dir);
      return std::unexpected("failed to restore " + file + ": " + failed.message());
    }
    restored.push_back(file);
  }
  (void)fs::blocking::fs_sync_dir(dir);
  // The services guard starts the stopped services again as it goes.
  return "Rolled back: " + joined(restored);
}

// Swaps one program: the bytes to a fresh "<name>.tmp" with the target's owner and mode, the
// target kept as "<name>.prev" (a second name of its file: same bytes, owner and mode, and
// nothing copied), the temporary file renamed over the target. A program installed fresh has no
// backup, and an older one of its name is removed so that a rollback cannot bring it back.
std::optional<std::string> replace_program(const std::filesystem::path& target, std::string_view bytes,
                                           const UpgradeEnvironment& environment) {
  const std::string file = target.filename().string();
  if (file.empty()) return "binary path has no filename";
  const auto dir = target.parent_path();
  // Both names lie beside the target, because a rename or a hard link cannot cross file systems.
  const auto temporary = dir / (file + ".tmp");
  const auto backup = dir / (file + ".prev");
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100755 & 07777
  // is 0755. A target that stat cannot reach is treated as a fresh install.
  const mode_t mode = exists ? (existing.st_mode & 07777) : 0755;
  std::optional<ProgramOwner> owner;
  if (exists) owner = ProgramOwner{existing.st_uid, existing.st_gid};

  // A leftover temporary file may be a second name of another file: it is removed, not written.
  if (auto failed = remove_if_present(temporary)) return "failed to write " + temporary.string() + ": " + *failed;
  // No clean-up is needed on this path, as write_program_file removes what it began. From here on
  // the temporary file exists, and failures go through give_up.
  if (auto failed = write_program_file(temporary, bytes, owner, mode)) {
    return "failed to write " + temporary.string() + ": " + *failed;
  }
  const auto give_up = [&](std::string error) -> std::optional<std::string> {
    (void)::unlink(temporary.c_str());
    return error;
  };
  // link fails if its new name exists, so the old backup has to go first. The target itself is
  // still untouched at this point.
  if (auto failed = remove_if_present(backup)) return give_up("failed to back up " + backup.string() + ": " + *failed);
  if (exists && ::link(target.c_str(), backup.c_str()) != 0) {
    return give_up("failed to back up " + backup.string() + ": " + fs::os_error_text(errno));
  }
  // The backup must be on disk before the target it keeps is replaced.
  if (auto synced = fs::blocking::fs_sync_dir(dir); !synced) {
    return give_up("failed to back up " + backup.string() + ": " + synced.error().detail);
  }
  const auto& rename = environment.rename ? environment.rename : default_rename;
  // The rename switches the name from the old file to the new one in a single step, and the old
  // file lives on under `.prev`. If it fails, target and backup are two names of one file, which
  // is the case run_rollback looks for.
  if (auto failed = rename(temporary, target)) {
    return give_up("failed to rename " + temporary.string() + ": " + failed.message());
  }
  return std::nullopt;
}

}  // namespace

// Decides by version, then build metadata, then the dev flag, then the build number. With equal
// versions, build 7 against a latest build 9 is Upgrade; 9 against 7 is CurrentIsNewer. An
// explicitly requested version turns CurrentIsNewer and DevBuild into Upgrade, but UpToDate stays,
// so the same build is not installed again.
UpgradeDecision compare_builds(const constants::BuildVersion& current, bool current_dev,
                               const constants::BuildVersion& latest, bool explicit_version) {
  auto order = constants::semver_precedence(current.version, latest.version);
  if (order == 0) order = build_metadata_order(current.version.build, latest.version.build);
  if (order < 0) return UpgradeDecision::Upgrade;
  if (order > 0) return explicit_version ? UpgradeDecision::Upgrade : UpgradeDecision::CurrentIsNewer;
  // Reached only with equal versions: a dev build with an older version has already been answered
  // with Upgrade.
  if (current_dev) return explicit_version ? UpgradeDecision::Upgrade : UpgradeDecision::DevBuild;
  if (current.build_number == latest.build_number) return UpgradeDecision::UpToDate;
  if (current.build_number < latest.build_number) return UpgradeDecision::Upgrade;
  return explicit_version ? UpgradeDecision::Upgrade : UpgradeDecision::CurrentIsNewer;
}

// SHA-256 fills 32 bytes of the buffer, which become 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return core::lower_hex(std::span<const std::uint8_t>(digest, length));
}

// The set has no `/`, `?`, `#` or `%`, so the text cannot add a path segment, a query or an escape
// to the manifest URL. It does not test the shape of a version: "abc" passes.
bool valid_version_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                    c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Returns scheme and authority in lower case and drops path, query and fragment. A port stays as
// written, and run_upgrade compares origins as text, so a URL with ":443" and one without it count
// as different origins.
std::expected<std::string, std::string> release_url_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected("not an absolute URL: " + std::string(url));
  const std::string scheme = lower_ascii(url.substr(0, scheme_end));
  const std::string_view rest = url.substr(scheme_end + 3);
  const std::string authority = lower_ascii(rest.substr(0, rest.find_first_of("/?#")));
  // An `@` would put user data in front of the host, and the host cut out below would then be read
  // from the wrong text.
  if (authority.empty() || authority.find('@') != std::string::npos ||
      authority.find_first_of(" \t\r\n\\") != std::string::npos) {
    return std::unexpected("not a usable release URL: " + std::string(url));
  }
  std::string host = authority;
  if (host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  if (scheme == "https") return scheme + "://" + authority;
  if (scheme == "http" && is_loopback_host(host)) return scheme + "://" + authority;
  if (scheme == "http") return std::unexpected("refusing plain http to " + host + ": https is required");
  return std::unexpected("unsupported URL scheme: " + scheme);
}

ReleaseSource builtin_release_source() {
  // The key is dereferenced without a test, so kBuiltinReleaseKeyHex must remain hex that
  // release_key_bytes accepts.
  return {std::string(kBuiltinReleaseUrl), *release_key_bytes(kBuiltinReleaseKeyHex)};
}

std::expected<ReleaseSource, std::string> release_source_from_environment() {
  const char* url = std::getenv("ZINQ_RELEASE_URL");
  const char* key = std::getenv("ZINQ_RELEASE_KEY");
  if (url == nullptr && key == nullptr) return builtin_release_source();
  // One variable alone would pair a server with the key of another. Being set is what counts here;
  // an empty URL gets past this test and fails as not absolute.
  if (url == nullptr || key == nullptr) {
    return std::unexpected("ZINQ_RELEASE_URL and ZINQ_RELEASE_KEY must be set together");
  }
  // Trailing slashes go because run_upgrade appends paths that begin with one.
  std::string base(url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (auto origin = release_url_origin(base); !origin) return std::unexpected("ZINQ_RELEASE_URL: " + origin.error());
  auto bytes = release_key_bytes(key);
  if (!bytes) return std::unexpected(bytes.error());
  security::Ed25519PublicKey point{};
  // Copies a fixed number of bytes, so release_key_bytes must deliver at least point.size() of
  // them.
  std::memcpy(point.data(), bytes->data(), point.size());
  // Not every value of the right length is a key. Testing it here reports a bad setting at once,
  // and not later as a signature that does not match.
  if (!security::Ed25519VerifyingKey::decode(point)) {
    return std::unexpected(std::string(kBadReleaseKey));
  }
  return ReleaseSource{std::move(base), std::move(*bytes)};
}

std::expected<UpgradeEnvironment, std::string> upgrade_environment_from_process() {
  auto source = release_source_from_environment();
  if (!source) return std::unexpected(source.error());
  // `executable` starts as an error and is set in either branch below. A failed lookup is stored
  // and not returned; run_upgrade reports it.
  UpgradeEnvironment environment{.executable = std::unexpected(std::string()), .source = std::move(*source)};
  std::error_code ec;
  // Linux resolves this link to the program file itself, so the swap happens in the real directory
  // even when zinq was started through a symbolic link.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    environment.executable = std::unexpected(ec.message());
  } else {
    environment.executable = std::move(exe);
  }
  return environment;
}

Result run_upgrade(const UpgradeOptions& options, const UpgradeEnvironment& environment) {
  if (!environment.executable) {
    return std::unexpected("failed to locate current binary: " + environment.executable.error());
  }
  const std::filesystem::path& executable = *environment.executable;
  // A rollback uses only local files, so it returns before the release source is looked at.
  if (options.rollback) return run_rollback(executable, environment);

  // The version goes into the URL path: only the characters of a version may.
  if (options.version && !valid_version_text(*options.version)) {
    return std::unexpected("invalid version '" + *options.version +
                           "': only letters, digits, '.', '+' and '-' are allowed");
  }
  const std::string& base = environment.source.base_url;
  const std::string manifest_url =
      options.version ? base + "/builds/" + *options.version + "/manifest.json" : base + "/latest.json";
  // Checked before the first request goes out, and kept: the archive's origin must equal it later.
  auto origin = release_url_origin(manifest_url);
  if (!origin) return std::unexpected("failed to fetch release manifest: " + origin.error());

  auto client = release_http_client(kMaxManifestBytes, std::chrono::seconds(60));
  if (!client) return std::unexpected(client.error());
  auto response = client->get(manifest_url);
  if (!response) return std::unexpected("failed to fetch release manifest: " + response.error().to_string());
  // Any status outside 200 to 299 counts as a failure, a redirect included.
  if (response->status < 200 || response->status > 299) {
    if (options.version) {
      return std::unexpected("version " + *options.version + " not found (HTTP " +
                             http_status_text(response->status) + ")");
    }
    return std::unexpected("no releases available (HTTP " + http_status_text(response->status) + ")");
  }

  // The manifest is believed only under the release key's signature.
  auto signature = client->get(manifest_url + ".sig");
  if (!signature) {
    return std::unexpected("failed to fetch release manifest signature: " + signature.error().to_string());
  }
  if (signature->status < 200 || signature->status > 299) {
    return std::unexpected("release manifest signature not available (HTTP " +
                           http_status_text(signature->status) + ")");
  }
  {
    security::Ed25519PublicKey key{};
    security::Ed25519Signature sig{};
    const std::string& raw_key = environment.source.public_key;
    // The copies below take fixed sizes, so both lengths must match first. The signature is
    // expected as raw bytes: one trailing newline already makes it the wrong length.
    const bool shaped = raw_key.size() == key.size() && signature->body.size() == sig.size();
    if (shaped) {
      std::memcpy(key.data(), raw_key.data(), key.size());
      std::memcpy(sig.data(), signature->body.data(), sig.size());
    }
    // The signature covers the body exactly as received, so it is checked before parsing and not
    // on anything rebuilt from the parsed values.
    const auto& body = response->body;
    if (!shaped ||
        !security::ed25519_verify(
            key, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
            sig)) {
      return std::unexpected("release manifest signature is not valid");
    }
  }

  auto manifest = read_release_manifest(response->body);
  if (!manifest) return std::unexpected("failed to parse release manifest: " + manifest.error());

  const ArtifactEntry* artifact = nullptr;
  // Platform and architecture must match exactly, and the first matching entry wins.
  for (const auto& entry : manifest->artifacts) {
    if (entry.platform == environment.platform && entry.arch == environment.arch) {
      artifact = &entry;
      break;
    }
  }
  if (artifact == nullptr) {
    return std::unexpected("no artifact for " + environment.platform + "/" + environment.arch + " in version " +
                           manifest->version);
  }

  const constants::BuildVersion& current = environment.running;
  // The comparison rests on `binary_version` and the build number; the manifest's `version`
  // appears only in messages and the log.
  auto latest_version = constants::parse_semver(manifest->binary_version);
  if (!latest_version) return std::unexpected("invalid version in release manifest: " + latest_version.error());
  const constants::BuildVersion latest{std::move(*latest_version), manifest->build_number};
  const std::string now = build_version_text(current);
  const std::string next = build_version_text(latest);

  const auto decision = compare_builds(current, environment.running_dev, latest, options.version.has_value());
  const std::string dev_text = "zinq " + now + " is a dev build; use --version to install a specific release.";
  // A check that finds an upgrade answers on the error side of Result and the other three outcomes
  // on the value side, so a caller can tell them apart without reading the text.
  if (options.check) {
    switch (decision) {
      case UpgradeDecision::Upgrade: return std::unexpected("upgrade available: " + now + std::string(kArrow) + next);
      case UpgradeDecision::UpToDate: return "zinq " + now + " is up to date.";
      case UpgradeDecision::CurrentIsNewer: return "zinq " + now + " is newer than the latest release (" + next + ").";
      case UpgradeDecision::DevBuild: return dev_text;
    }
  }
  // Only Upgrade goes on from here. A newer build or a dev build, plain answers under `check`, are
  // errors now because the requested upgrade does not happen.
  switch (decision) {
    case UpgradeDecision::Upgrade: break;
    case UpgradeDecision::UpToDate: return "zinq " + now + " is already up to date.";
    case UpgradeDecision::CurrentIsNewer:
      return std::unexpected("refusing to downgrade " + now + std::string(kArrow) + next + "; use --version to force.");
    case UpgradeDecision::DevBuild: return std::unexpected(dev_text);
  }
  // Ends before the archive's origin and size are checked, so the text shows what the manifest
  // states and does not promise that the download would be accepted.
  if (options.dry_run) {
    return "Would upgrade " + now + std::string(kArrow) + next + " (" + std::to_string(artifact->size) +
           " bytes)\n" + artifact->url;
  }

  // The archive must come from the server that signed the manifest, and be no larger than it says.
  auto artifact_origin = release_url_origin(artifact->url);
  if (!artifact_origin) return std::unexpected("download refused: " + artifact_origin.error());
  if (*artifact_origin != *origin) {
    return std::unexpected("download refused: " + artifact->url + " is not on the release server " + *origin);
  }
  // The size becomes the response limit of the next client, and the body is held in memory, so it
  // needs a bound of its own.
  if (artifact->size > kMaxReleaseDownloadBytes) {
    return std::unexpected("download refused: the archive's " + std::to_string(artifact->size) +
                           " bytes exceed the limit of " + std::to_string(kMaxReleaseDownloadBytes));
  }

  ZINQ_INFO(kUpgradeLog, "downloading upgrade", telemetry::field("version", manifest->version),
            telemetry::field("url", artifact->url));
  // max keeps the limit at 1 byte or more when the manifest gives a size of 0; the exact size is
  // compared after the download.
  auto download_client =
      release_http_client(std::max<std::size_t>(artifact->size, 1), std::chrono::minutes(30));
  if (!download_client) return std::unexpected(download_client.error());
  auto download = download_client->get(artifact->url);
  if (!download) return std::unexpected("download failed: " + download.error().to_string());
  if (download->status < 200 || download->status > 299) {
    return std::unexpected("download returned HTTP " + http_status_text(download->status));
  }
  // The client's limit concerns bodies that are too long; this comparison also catches one that is
  // too short.
  if (download->body.size() != artifact->size) {
    return std::unexpected("download size mismatch: expected " + std::to_string(artifact->size) + " bytes, got " +
                           std::to_string(download->body.size()));
  }
  const std::string digest = sha256_hex(download->body);
  // Compared as text, and sha256_hex writes lower case, so a manifest with upper-case digits does
  // not match.
  if (digest != artifact->sha256) {
    return std::unexpected("SHA-256 mismatch: expected " + artifact->sha256 + ", got " + digest);
  }
  auto binaries = extract_release_binaries(download->body);
  if (!binaries) return std::unexpected(binaries.error());
  // The unpacked programs are separate strings, so the compressed bytes can be given up before the
  // swap.
  download->body = std::string();

  const auto dir = executable.parent_path();
  if (dir.empty()) return std::unexpected("binary path has no parent directory");

  // Everything to install is decided before a service stops.
  std::vector<std::pair<std::filesystem::path, const std::string*>> plan;
  for (std::string_view name : kReleaseBinaryNames) {
    const auto target = dir / std::string(name);
    const auto found = binaries->find(name);
    if (name == kOptionalReleaseBinary) {
      std::error_code ec;
      // The link itself is looked at, so an optional program installed as a dangling link still
      // counts as installed. Once installed it must be in the archive, like the others.
      const bool installed = std::filesystem::exists(std::filesystem::symlink_status(target, ec));
      if (!installed) continue;
    }
    if (found == binaries->end()) return std::unexpected("archive is missing " + std::string(name));
    // Points into `binaries`, which must not change until the swap loop is done.
    plan.emplace_back(target, &found->second);
  }

  ServiceStops services(environment.services);
  services.stop_all();
  for (const auto& [target, bytes] : plan) {
    // A failure stops the loop but does not undo it: programs swapped earlier stay new, and the
    // `.prev` names of those that existed before let a rollback bring them back.
    if (auto failed = replace_program(target, *bytes, environment)) {
      (void)fs::blocking::fs_sync_dir(dir);
      return std::unexpected(*failed);  // the guard starts the stopped services again
    }
  }
  (void)fs::blocking::fs_sync_dir(dir);
  // Called here and not left to the destructor, because the result names the services that came
  // back. All programs are swapped by now, so no service starts on a mixed set.
  const auto restarted = services.restart();
  std::string result = "Upgraded " + now + std::string(kArrow) + next + ".\nAll binaries replaced.";
  if (!restarted.empty()) result += "\nRestarted: " + joined(restarted) + ".";
  return result;
}

}  // namespace zinq::cli
