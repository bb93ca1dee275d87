/*
 * Renders service definitions into systemd unit files and manages the resulting units through
 * systemctl. A definition is checked and each value escaped for the setting it lands in; the
 * controller then writes the file, prepares the data directory, enables the unit and starts it if
 * asked. The first failing step ends an operation with an error text, and the steps before it stay
 * done. All systemctl calls share one helper that adds the mode's flag and turns a nonzero exit
 * into an error. Separate helpers test whether a port can be bound and read fields from a
 * program's version output.
 */
#include "zinq/daemon/service_control.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <thread>
#include <utility>

#include "zinq/daemon/binary_install.hpp"

#include <zinq/fs/file_ops.hpp>
#include <zinq/fs/fs_error.hpp>

namespace zinq::daemon {
namespace {

constexpr std::string_view kSystemctl = "systemctl";

// Used for messages only: words are not quoted, so one that contains a blank cannot be told from
// two.
std::string join(std::span<const std::string> args) {
  std::string out;
  for (const std::string& arg : args) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

// Changes only A to Z and leaves other bytes alone, whatever the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

// The cast matters where char is signed: bytes from 0x80 up would be negative, compare below 0x20,
// and make UTF-8 text count as control characters.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

std::string control_character_error(std::string_view value) {
  // The refused value is shown with its control characters escaped, so the message stays one
  // line.
  std::string shown;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      // Two hex digits, high half first: a newline, 0x0a, is shown as \x0a.
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xf];
    } else {
      shown += c;
    }
  }
  return "cannot put " + shown + " into a unit file: control character";
}

// `%` starts a specifier in almost every unit setting; doubling it keeps the text literal.
std::string escape_specifiers(std::string_view text) {
  // "50% full" becomes "50%% full", which systemd reads back as the first form.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Tells whether a word can stand without quotes. `%` and `$` pass because exec_word doubles them,
// which works unquoted too. An empty word is not plain, so exec_word writes it as a pair of quotes
// and the argument is not lost.
bool is_plain_word(std::string_view word) {
  if (word.empty()) return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '-' || c == ':' || c == '=' || c == '+' || c == ',' ||
           c == '@' || c == '%' || c == '$';
  });
}

// Writes one ExecStart= word. `%` and `$` are doubled because systemd expands specifiers and
// variables there. A backslash or a quote makes the word not plain, so their escapes always end up
// inside quotes. For example `a b$c` becomes `"a b$$c"`, while `/usr/bin/x` stays as it is.
std::string exec_word(std::string_view word) {
  std::string body;
  for (char c : word) {
    if (c == '%' || c == '$') {
      body += c;
      body += c;
    } else if (c == '\\' || c == '"') {
      body += '\\';
      body += c;
    } else {
      body += c;
    }
  }
  if (is_plain_word(word)) return body;
  return "\"" + body + "\"";
}

// One quoted word of a setting that splits its value into words (ReadWritePaths=,
// Environment=): `\` and `"` escaped, `%` doubled.
std::string quoted_path_value(std::string_view path) {
  // `$` stays single here, unlike in exec_word: variables are expanded in command lines, and a
  // doubled one would stay doubled in these settings.
  std::string body;
  for (char c : path) {
    if (c == '\\' || c == '"') body += '\\';
    body += c;
    if (c == '%') body += '%';
  }
  return "\"" + body + "\"";
}

std::string port_text(const ServiceDefinition& definition) {
  return definition.gateway_port ? std::to_string(*definition.gateway_port) : std::string("?");
}

// Goes with role_first_label: the label says Port exactly where this gives the port, so the two
// must choose by role in the same way.
std::string first_detail_value(const ServiceDefinition& definition) {
  return definition.role == ServiceRole::Gateway ? port_text(definition) : definition.node_key;
}

// Tests a port by binding the wildcard address of one family. The socket is closed again before
// returning, so success describes that moment and reserves nothing.
std::expected<void, std::string> bind_check(std::uint16_t port, bool v6) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fs::os_error_text(errno));
  int rc = 0;
  if (v6) {
    // Without this option the IPv6 wildcard could cover IPv4 as well, and a port taken on IPv4
    // would look taken on IPv6.
    int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  // A machine without IPv6 cannot have the port taken there.
  if (rc != 0 && !(v6 && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL))) {
    return std::unexpected(fs::os_error_text(err));
  }
  return {};
}

}  // namespace

std::string_view role_text(ServiceRole role) {
  switch (role) {
    case ServiceRole::Node:
      return "node";
    case ServiceRole::Gateway:
      return "gateway";
    case ServiceRole::Zivurerav:
      return "zivurerav";
  }
  return "node";
}

// These names also form the start of every service name and the filter in installed_services, so
// changing one hides units installed under the old name.
std::string_view role_program_name(ServiceRole role) {
  switch (role) {
    case ServiceRole::Node:
      return "zinq-host";
    case ServiceRole::Gateway:
      return "zinq-gateway";
    case ServiceRole::Zivurerav:
      return "zinq-zivurerav";
  }
  return "zinq-host";
}

std::string_view role_first_label(ServiceRole role) {
  return role == ServiceRole::Gateway ? "Port" : "Node";
}

// System mode needs root and no request for user mode; every other combination gives user mode.
ServiceMode resolve_service_mode(bool user_requested) {
  return user_requested || ::geteuid() != 0 ? ServiceMode::User : ServiceMode::System;
}

std::string_view mode_text(ServiceMode mode) {
  return mode == ServiceMode::System ? "system" : "user";
}

std::expected<std::filesystem::path, std::string> default_unit_dir(ServiceMode mode) {
  if (mode == ServiceMode::System) return std::filesystem::path("/etc/systemd/system");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative XDG_CONFIG_HOME is passed over in favour of HOME, as the path must
  // not depend on the current directory.
  if (config != nullptr && config[0] == '/') {
    return std::filesystem::path(config) / "systemd" / "user";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    return std::unexpected(std::string("cannot find the user's unit directory: HOME is not set"));
  }
  return std::filesystem::path(home) / ".config" / "systemd" / "user";
}

// The gateway role with the suffix "main" gives "zinq-gateway-main".
std::string service_name(ServiceRole role, std::string_view suffix) {
  std::string name(role_program_name(role));
  name += '-';
  name += suffix;
  return name;
}

// Always appends, so the name must come without the suffix: "a.service" would turn into
// "a.service.service".
std::string unit_file_name(std::string_view name) {
  return std::string(name) + ".service";
}

// Gives the command as separate, unescaped words, with the extra arguments last. Quoting is left
// to systemd_exec_line.
std::vector<std::string> service_argv(const ServiceDefinition& definition) {
  std::vector<std::string> argv{definition.executable.string()};
  switch (definition.role) {
    case ServiceRole::Node:
      argv.insert(argv.end(), {"--node", definition.node_key, "serve", "--daemon"});
      break;
    case ServiceRole::Gateway:
      argv.insert(argv.end(), {"serve", "--http-port", port_text(definition), "--daemon"});
      break;
    case ServiceRole::Zivurerav:
      argv.insert(argv.end(), {"serve", "--data-dir", definition.data_dir.string()});
      break;
  }
  argv.insert(argv.end(), definition.extra_args.begin(), definition.extra_args.end());
  return argv;
}

// Joins the escaped words with single blanks. One word with a control character refuses the whole
// line, since a line break would end the setting early.
std::expected<std::string, std::string> systemd_exec_line(std::span<const std::string> argv) {
  std::string line;
  for (const std::string& word : argv) {
    if (has_control_character(word)) return std::unexpected(control_character_error(word));
    if (!line.empty()) line += ' ';
    line += exec_word(word);
  }
  return line;
}

// Builds the text without touching the disk, so a refused definition leaves nothing behind. The
// first value that cannot be written ends it with an error.
std::expected<std::string, std::string> unit_file_text(const ServiceDefinition& definition,
                                                ServiceMode mode) {
  const std::string data_dir = definition.data_dir.string();
  // Only the values that nothing later checks are looked at here; arguments and environment values
  // are checked where they are rendered.
  for (std::string_view value :
       {std::string_view(definition.display_name), std::string_view(data_dir)}) {
    if (has_control_character(value)) return std::unexpected(control_character_error(value));
  }
  for (const std::string& unit : definition.after_units) {
    // Unit names go into After= and Wants= unescaped and separated by blanks, so anything that
    // would need quoting or could be expanded is refused.
    if (!is_plain_word(unit) || unit.find_first_of("%$") != std::string::npos) {
      return std::unexpected("not a unit name: " + unit);
    }
  }
  if (!definition.data_dir.is_absolute()) {
    return std::unexpected("the data directory must be an absolute path: " + data_dir);
  }
  // WorkingDirectory= is written bare: systemd would join the next line onto a trailing
  // backslash and strip trailing blanks, so the unit would run elsewhere than was prepared.
  if (data_dir.ends_with('\\') || data_dir.ends_with(' ') || data_dir.ends_with('\t')) {
    return std::unexpected("cannot put the data directory into a unit file: " + data_dir);
  }
  std::string environment;
  for (const auto& [name, value] : definition.environment) {
    // A name has to be letters, digits and underscores and must not begin with a digit, so it
    // cannot contain the `=` that ends it.
    const bool valid_name = !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
                            std::all_of(name.begin(), name.end(), [](char c) {
                              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                     (c >= '0' && c <= '9') || c == '_';
                            });
    if (!valid_name) return std::unexpected("not a variable name: " + name);
    if (has_control_character(value)) return std::unexpected(control_character_error(value));
    // The whole pair is quoted, so a value with blanks remains one assignment: A with the value `b
    // c` becomes `Environment="A=b c"`.
    environment += "Environment=" + quoted_path_value(name + "=" + value) + "\n";
  }
  const std::vector<std::string> argv = service_argv(definition);
  auto exec = systemd_exec_line(argv);
  if (!exec) return std::unexpected(exec.error());

  std::string after = "network-online.target";
  std::string wants;
  // After= only sets the order, while Wants= also pulls the unit in, so each one goes into both.
  // The unit "x" gives `After=network-online.target x.service` and `Wants=x.service`.
  for (const std::string& unit : definition.after_units) {
    const std::string full = unit.ends_with(".service") ? unit : unit_file_name(unit);
    after += ' ' + full;
    wants += (wants.empty() ? "" : " ") + full;
  }

  std::string text = "[Unit]\n";
  text += "Description=" + escape_specifiers(definition.display_name) + "\n";
  text += "After=" + after + "\n";
  if (!wants.empty()) text += "Wants=" + wants + "\n";
  text += "\n[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + *exec + "\n";
  text += environment;
  text += "WorkingDirectory=" + escape_specifiers(data_dir) + "\n";
  text += "Restart=on-failure\n";
  // A user manager already runs as its one user, so the account and these sandbox settings are
  // written for system units only.
  if (mode == ServiceMode::System) {
    text += "User=" + std::string(kServiceUser) + "\n";
    text += "Group=" + std::string(kServiceUser) + "\n";
    text += "NoNewPrivileges=yes\n";
    // strict makes the file system read-only for the service, so the data directory has to be
    // listed in ReadWritePaths= or the service could not write its data.
    text += "ProtectSystem=strict\n";
    text += "ReadWritePaths=" + quoted_path_value(data_dir) + "\n";
    text += "PrivateTmp=yes\n";
  }
  text += "\n[Install]\n";
  // default.target is what a user manager starts; multi-user.target belongs to the system manager.
  text +=
      mode == ServiceMode::System ? "WantedBy=multi-user.target\n" : "WantedBy=default.target\n";
  return text;
}

std::string format_detail_line(std::string_view label, std::string_view value) {
  // Label and colon are padded to twelve characters and one more blank follows, so values line up.
  // "Port" takes seven characters and gets five blanks; "Installed" fills the twelve exactly. A
  // longer label still keeps one blank before its value.
  std::string line = "  ";
  line += label;
  line += ':';
  while (line.size() < 2 + 10) line += ' ';
  line += ' ';
  line += value;
  return line;
}

std::string format_detail_line_bool(std::string_view label, bool value) {
  return format_detail_line(label, value ? "true" : "false");
}

// Takes the first line that begins with the label once its blanks are trimmed: "binary version:
// 1.2" with the label "binary version:" gives "1.2". A label with nothing after it ends the search
// and counts as missing.
std::expected<std::string, std::string> version_output_field(std::string_view output,
                                                             std::string_view label) {
  std::size_t pos = 0;
  // After the last line, pos becomes one more than the size, which ends the loop. Empty output
  // passes through once as a single empty line.
  while (pos <= output.size()) {
    const std::size_t end = std::min(output.find('\n', pos), output.size());
    std::string_view line = output.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.starts_with(label)) {
      const std::string_view value = trim(line.substr(label.size()));
      if (value.empty()) break;
      return std::string(value);
    }
    pos = end + 1;
  }
  return std::unexpected("missing " + std::string(label) + " in version output");
}

// Both families have to be free in the same attempt. There is no sleep after the last one, so
// three attempts sleep 200 ms at most, and zero attempts return false without a test.
bool wait_for_port_free(std::uint16_t port, unsigned attempts) {
  for (unsigned attempt = 0; attempt < attempts; ++attempt) {
    const bool v4 = bind_check(port, false).has_value();
    const bool v6 = bind_check(port, true).has_value();
    if (v4 && v6) return true;
    if (attempt + 1 < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::expected<void, std::string> check_port_free(std::uint16_t port) {
  // Makes a single attempt per family, IPv4 first, and keeps the system's reason at the end of the
  // message.
  for (bool v6 : {false, true}) {
    if (auto bound = bind_check(port, v6); !bound) {
      return std::unexpected("port " + std::to_string(port) +
                             " is already in use \u2014 stop the process occupying it before "
                             "installing the gateway service: " +
                             bound.error());
    }
  }
  return {};
}

// ---- ServiceController ----

ServiceController::ServiceController(ProcessRunner& runner, ServiceMode mode,
                                     std::filesystem::path unit_dir)
    : runner_(runner), mode_(mode), unit_dir_(std::move(unit_dir)) {}

// Returns the trimmed standard output. systemctl that could not be started and systemctl that
// exited nonzero are both errors, with different wording.
std::expected<std::string, std::string> ServiceController::run_systemctl(
    std::vector<std::string> args) {
  // Inserted before the call so that the error messages below show the command as it was run.
  if (mode_ == ServiceMode::User) args.insert(args.begin(), "--user");
  auto output = runner_.run(std::string(kSystemctl), args);
  if (!output) {
    return std::unexpected("failed to run systemctl " + join(args) + ": " + output.error());
  }
  if (!output->success()) {
    // Standard error is preferred; standard output is used when the program wrote nothing there.
    const std::string& detail =
        output->stderr_text.empty() ? output->stdout_text : output->stderr_text;
    return std::unexpected("systemctl " + join(args) + " failed: " + detail);
  }
  return std::move(output->stdout_text);
}

std::expected<bool, std::string> ServiceController::service_exists(std::string_view name) {
  auto state = unit_state(name);
  if (!state) return std::unexpected(state.error());
  return state->loaded;
}

std::expected<UnitState, std::string> ServiceController::unit_state(std::string_view name) {
  // show succeeds for an unknown unit and answers LoadState=not-found, so an absent service is a
  // state here and not an error.
  std::vector<std::string> args{"show", "-p", "LoadState", "-p", "ActiveState",
                                unit_file_name(name)};
  auto shown = run_systemctl(args);
  if (!shown) return std::unexpected(shown.error());
  // "Name=value" lines, in systemd's own order of the properties.
  std::optional<std::string_view> load;
  std::optional<std::string_view> active;
  std::string_view rest = *shown;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = trim(rest.substr(0, end));
    // The last line may have no newline; then end equals the size, and the clamp keeps the removal
    // from going one past it.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.starts_with("LoadState=")) load = line.substr(std::string_view("LoadState=").size());
    if (line.starts_with("ActiveState="))
      active = line.substr(std::string_view("ActiveState=").size());
  }
  if (!load || !active) {
    return std::unexpected("systemctl " + join(args) + " answered without the unit's states: " +
                           *shown);
  }
  // Every load state except not-found counts as loaded, a masked unit included. Only the exact
  // word "active" counts as active, so "failed" and "activating" give false.
  return UnitState{*load != "not-found", *active == "active"};
}

// A service that is not installed is an error here, while an installed but stopped one gives
// false.
std::expected<bool, std::string> ServiceController::service_is_running(std::string_view name) {
  auto state = unit_state(name);
  if (!state) return std::unexpected(state.error());
  if (!state->loaded) return std::unexpected("service not installed: " + std::string(name));
  return state->active;
}

// Makes the directory if needed, sets its mode, and in system mode hands it to the service
// account. It can be repeated on a directory that is already there.
std::expected<void, std::string> ServiceController::prepare_data_dir(
    const ServiceDefinition& definition) {
  const std::filesystem::path& dir = definition.data_dir;
  if (!fs::blocking::fs_exists(dir)) {
    if (auto made = fs::blocking::fs_create_dir_all(dir, 0750); !made) {
      return std::unexpected("failed to create " + fs::display_path(dir) + ": " +
                             made.error().detail);
    }
  }
  const mode_t mode = mode_ == ServiceMode::System ? 0750 : 0700;
  // Set explicitly because the mode given at creation is cut by the umask, and because an existing
  // directory may have another one.
  if (::chmod(dir.c_str(), mode) != 0) {
    return std::unexpected("failed to set the mode of " + fs::display_path(dir) + ": " +
                           fs::os_error_text(errno));
  }
  if (mode_ == ServiceMode::User) return {};
  // The account has to exist before chown can name it.
  if (auto user = ensure_service_user(runner_); !user) return user;
  const std::string owner = std::string(kServiceUser) + ":" + std::string(kServiceUser);
  // -h: a symbolic link inside the directory is re-owned itself, never what it points at.
  auto owned = runner_.run("chown", std::vector<std::string>{"-R", "-h", owner, dir.string()});
  if (!owned) return std::unexpected("failed to run chown: " + owned.error());
  if (!owned->success()) {
    return std::unexpected("chown of " + fs::display_path(dir) + " failed: " +
                           (owned->stderr_text.empty() ? owned->stdout_text : owned->stderr_text));
  }
  return {};
}

// Installing again is harmless: an existing unit is neither rewritten nor started, even if the
// definition differs, and the reply only says it is there.
std::expected<std::string, std::string> ServiceController::create_service(
    const ServiceDefinition& definition,
                                                                          bool start) {
  auto exists = service_exists(definition.name);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return "Service " + definition.name + " is already installed";
  return create_absent_service(definition, start);
}

// Expects that the caller has found the unit absent; it does not look itself, and would replace an
// existing unit file. The text is rendered first, so a bad definition fails before anything is
// written.
std::expected<std::string, std::string> ServiceController::create_absent_service(
    const ServiceDefinition& definition, bool start) {
  auto text = unit_file_text(definition, mode_);
  if (!text) return std::unexpected(text.error());
  const std::filesystem::path unit_path = unit_dir_ / unit_file_name(definition.name);
  if (auto written = fs::blocking::fs_write_atomic_create_parent(unit_path, fs::as_bytes(*text));
      !written) {
    return std::unexpected("failed to write " + fs::display_path(unit_path) + ": " +
                           written.error().detail);
  }
  // Gives the unit file a fixed mode that does not depend on how the write created it.
  if (::chmod(unit_path.c_str(), 0644) != 0) {
    return std::unexpected("failed to set the mode of " + fs::display_path(unit_path) + ": " +
                           fs::os_error_text(errno));
  }

  // This comes before the start because the unit names the directory as its WorkingDirectory=, and
  // systemd cannot start the service without it.
  if (auto prepared = prepare_data_dir(definition); !prepared) {
    return std::unexpected(prepared.error());
  }
  // No daemon-reload first: enable works on the unit files themselves and reloads the manager
  // once it has linked them, so the new unit is known to it when enable returns.
  if (auto enabled = run_systemctl({"enable", unit_file_name(definition.name)}); !enabled) {
    return std::unexpected(enabled.error());
  }
  // Has to follow enable, whose reload makes the new unit known to the manager.
  if (start) {
    if (auto started = run_systemctl({"start", unit_file_name(definition.name)}); !started) {
      return std::unexpected(started.error());
    }
  }
  std::string out = "Installed systemd service:";
  out += "\n" +
         format_detail_line(role_first_label(definition.role), first_detail_value(definition));
  out += "\n" + format_detail_line("Service", definition.name);
  out += "\n" + format_detail_line("Binary", fs::display_path(definition.executable));
  out += "\n" + format_detail_line("Started", start ? "yes" : "no");
  return out;
}

// The lookup first gives a plain "not installed" message in place of systemctl's own. A service
// already running is no error, since systemctl accepts starting it again.
std::expected<std::string, std::string> ServiceController::start_service(std::string_view name) {
  auto exists = service_exists(name);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::unexpected("service not installed: " + std::string(name));
  if (auto started = run_systemctl({"start", unit_file_name(name)}); !started) {
    return std::unexpected(started.error());
  }
  return "Started systemd service " + std::string(name);
}

std::expected<std::string, std::string> ServiceController::start_service(
    const ServiceDefinition& definition) {
  return start_service(std::string_view(definition.name));
}

// A stopped service yields an ordinary reply, a service that is not installed an error.
std::expected<std::string, std::string> ServiceController::stop_service(std::string_view name) {
  auto running = service_is_running(name);
  if (!running) return std::unexpected(running.error());
  if (!*running) return "Service " + std::string(name) + " is not running";
  if (auto stopped = run_systemctl({"stop", unit_file_name(name)}); !stopped) {
    return std::unexpected(stopped.error());
  }
  return "Stopped systemd service " + std::string(name);
}

std::expected<std::string, std::string> ServiceController::stop_service(
    const ServiceDefinition& definition) {
  return stop_service(std::string_view(definition.name));
}

// The order matters: disable needs the unit file to find the links to remove, so the file goes
// after it, and the reload comes last. The data directory is left in place, and an absent service
// is reported as success.
std::expected<std::string, std::string> ServiceController::uninstall_service(
    const ServiceDefinition& definition) {
  auto exists = service_exists(definition.name);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return "Service " + definition.name + " is already absent";
  const std::string unit = unit_file_name(definition.name);
  // Stopping a unit that is not running succeeds; one that vanished meanwhile is fine too.
  if (auto stopped = run_systemctl({"stop", unit}); !stopped) {
    const std::string lower = ascii_lower(stopped.error());
    // Matched on the lowered text of systemctl's message, such as "Unit x.service not loaded.";
    // any other failure to stop ends the uninstall with the unit file still there.
    if (lower.find("not loaded") == std::string::npos &&
        lower.find("not found") == std::string::npos) {
      return std::unexpected(stopped.error());
    }
  }
  if (auto disabled = run_systemctl({"disable", unit}); !disabled) {
    return std::unexpected(disabled.error());
  }
  const std::filesystem::path unit_path = unit_dir_ / unit;
  if (auto removed = fs::blocking::fs_remove_file(unit_path); !removed) {
    return std::unexpected("failed to remove " + fs::display_path(unit_path) + ": " +
                           removed.error().detail);
  }
  // Makes the manager forget the deleted file; until then it could go on reporting the unit as
  // loaded, and service_exists would say true.
  if (auto reloaded = run_systemctl({"daemon-reload"}); !reloaded) {
    return std::unexpected(reloaded.error());
  }
  return "Uninstalled systemd service " + definition.name;
}

// An absent service is not an error here: the report is still built, with Installed and Running
// both false.
std::expected<std::string, std::string> ServiceController::service_status(
    const ServiceDefinition& definition) {
  auto state = unit_state(definition.name);
  if (!state) return std::unexpected(state.error());
  const bool installed = state->loaded;
  const bool running = state->loaded && state->active;
  std::string out = std::string(role_text(definition.role)) + " service status (" +
                    std::string(mode_text(mode_)) + " mode):";
  out += "\n" +
         format_detail_line(role_first_label(definition.role), first_detail_value(definition));
  out += "\n" + format_detail_line("Service", definition.name);
  out += "\n" + format_detail_line("Mode", mode_text(mode_));
  out += "\n" + format_detail_line_bool("Installed", installed);
  out += "\n" + format_detail_line_bool("Running", running);
  out += "\n" + format_detail_line("Data", fs::display_path(definition.data_dir));
  out += "\n" + format_detail_line("Binary", fs::display_path(definition.executable));

  // The version probe only adds lines; whatever goes wrong with it leaves them out.
  auto probe = runner_.run(definition.executable.string(), std::vector<std::string>{"version"});
  if (probe && probe->success()) {
    auto version = version_output_field(probe->stdout_text, "binary version:");
    auto build = version_output_field(probe->stdout_text, "build number:");
    // Both fields or neither: one missing field drops both lines.
    if (version && build) {
      out += "\n" + format_detail_line("Version", *version);
      out += "\n" + format_detail_line("Build", *build);
    }
  }
  return out;
}

// Looks at the unit files and does not ask systemctl, so a unit the manager has not loaded is
// listed too. A directory that cannot be read gives an empty list, the same as one without
// services.
std::vector<std::string> ServiceController::installed_services(ServiceRole role) const {
  std::vector<std::string> names;
  auto entries = fs::blocking::fs_list_dir(unit_dir_);
  if (!entries) return names;
  // The dash ends the program name, so a file of another program whose name merely starts the same
  // way is not taken.
  const std::string prefix = std::string(role_program_name(role)) + "-";
  for (const fs::FsDirEntry& entry : *entries) {
    if (entry.is_dir || !entry.name.starts_with(prefix) || !entry.name.ends_with(".service")) {
      continue;
    }
    // Cuts the suffix to give the name the other methods take: "zinq-host-a.service" becomes
    // "zinq-host-a".
    names.push_back(entry.name.substr(0, entry.name.size() - std::string_view(".service").size()));
  }
  // Sorted so that the result does not depend on the order in which the directory is read.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zinq::daemon
