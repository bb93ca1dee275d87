/*
 * Starts child programs, collects both of their output streams and turns the wait status into one
 * exit code. A fake with the same run and run_with calls records what it is asked and picks a
 * scripted answer by argv prefix. On top of that fake sits a small model of systemctl, which
 * registers itself as the fallback handler, so a matching scripted rule wins over it. The model's
 * unit list is changed by direct calls and by the systemctl verbs, and a reload brings it in line
 * with a unit directory when one is set.
 */
#include "unique_fd.hpp"
#include "zinq/daemon/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <zinq/fs/file_ops.hpp>
#include <zinq/fs/fs_error.hpp>

extern char** environ;

namespace zinq::daemon {
namespace {

// Compares with fixed ASCII characters, so the locale plays no part and the bytes of a multi-byte
// UTF-8 character never match.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Lossy UTF-8 decoding (a path's display form is exactly that), then trimmed.
std::string decode_trimmed(const std::string& bytes) {
  std::string text = fs::display_path(std::filesystem::path(bytes));
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  // Text made only of blanks leaves begin equal to end, which gives an empty string.
  return text.substr(begin, end - begin);
}

}  // namespace

std::expected<ProcessOutput, std::string> PosixProcessRunner::run(
    const std::string& program, std::span<const std::string> args) {
  return run_with(program, args, RunOptions{});
}

// An error result means the pipes, the start or the wait failed. A child that ran and exited
// nonzero is still a value, with the code in exit_code, so callers have to check both.
std::expected<ProcessOutput, std::string> PosixProcessRunner::run_with(
    const std::string& program, std::span<const std::string> args, const RunOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the four pipe ends out of the child; it gets only the copies that dup2
  // places on 1 and 2, which do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(fs::os_error_text(errno));
  detail::UniqueFd out_read(out_pipe[0]);
  detail::UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(fs::os_error_text(errno));
  detail::UniqueFd err_read(err_pipe[0]);
  detail::UniqueFd err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.inherit_stdin) {
    // The child then reads end of file at once instead of taking input meant for this process.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  if (options.working_dir) {
    // The directory change happens in the child, so this process keeps its own working directory.
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
  }
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view pair(*entry);
    // An entry without `=` makes find return npos, and the whole entry counts as the name.
    const std::string_view name = pair.substr(0, pair.find('='));
    if (std::find(options.unset_env.begin(), options.unset_env.end(), name) !=
        options.unset_env.end()) {
      continue;
    }
    // An inherited entry gives way to the one from set_env, otherwise the child would see the name
    // twice. A name in both unset_env and set_env ends up set, because the new pairs are appended
    // afterwards.
    if (std::any_of(options.set_env.begin(), options.set_env.end(),
                    [&](const auto& pair) { return pair.first == name; })) {
      continue;
    }
    envp.push_back(*entry);
  }
  std::vector<std::string> added;
  added.reserve(options.set_env.size());
  for (const auto& [name, value] : options.set_env) added.push_back(name + "=" + value);
  // envp points into these strings, so this runs only after `added` is complete, and `added` has
  // to live until the spawn is done.
  for (std::string& pair : added) envp.push_back(pair.data());
  envp.push_back(nullptr);

  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (spawned != 0) return std::unexpected(fs::os_error_text(spawned));
  // The parent's write ends must go before the reading starts. While one stays open, read never
  // reports end of file and the loop below would not finish.
  out_write.reset();
  err_write.reset();

  // Both streams are drained together, so a child that fills one pipe never blocks on it.
  std::string out_bytes;
  std::string err_bytes;
  std::array<pollfd, 2> fds{pollfd{out_read.get(), POLLIN, 0}, pollfd{err_read.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out_bytes, &err_bytes};
  std::array<char, 65536> buffer{};
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // poll ignores a negative descriptor and clears its revents, which is how a finished stream
      // drops out. Any other event, a hang-up included, leads to a read, so bytes left in the pipe
      // are still collected.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file and a read error both end the stream; an interrupted read leaves it open for
        // the next round. Only the poll entry is cleared, the descriptor still belongs to its
        // UniqueFd.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(fs::os_error_text(errno));
  }
  ProcessOutput output;
  // A child killed by a signal gets 128 plus the signal number, as shells report it: signal 9
  // gives 137.
  output.exit_code =
      WIFEXITED(status) ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1);
  output.stdout_text = decode_trimmed(out_bytes);
  output.stderr_text = decode_trimmed(err_bytes);
  return output;
}

// The runner is built on the first call and shared by the whole process afterwards.
ProcessRunner& default_process_runner() {
  static PosixProcessRunner runner;
  return runner;
}

// ---- FakeProcessRunner ----

void FakeProcessRunner::on(std::vector<std::string> argv_prefix, Answer answer) {
  // The fixed answer is wrapped in a handler that ignores its argv, so run_with deals with one
  // kind of rule.
  rules_.push_back(
      {std::move(argv_prefix),
       [answer = std::move(answer)](const std::vector<std::string>&) { return answer; }});
}

void FakeProcessRunner::on(std::vector<std::string> argv_prefix, Handler handler) {
  rules_.push_back({std::move(argv_prefix), std::move(handler)});
}

void FakeProcessRunner::set_fallback(Handler handler) {
  fallback_ = std::move(handler);
}

std::expected<ProcessOutput, std::string> FakeProcessRunner::run(
    const std::string& program, std::span<const std::string> args) {
  return run_with(program, args, RunOptions{});
}

std::expected<ProcessOutput, std::string> FakeProcessRunner::run_with(
    const std::string& program, std::span<const std::string> args, const RunOptions& options) {
  // Each call adds one entry here and one to calls_, so the same index in both lists describes the
  // same call. Plain run calls show up with default options.
  options_.push_back(options);
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  calls_.push_back(argv);
  // The newest rule is tried first, so a later rule overrides an earlier one that also matches. An
  // empty prefix matches every call.
  for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
    if (rule->prefix.size() <= argv.size() &&
        std::equal(rule->prefix.begin(), rule->prefix.end(), argv.begin())) {
      return rule->handler(argv);
    }
  }
  if (fallback_) return fallback_(argv);
  return ok();
}

ProcessOutput FakeProcessRunner::ok(std::string stdout_text) {
  return ProcessOutput{0, std::move(stdout_text), {}};
}

ProcessOutput FakeProcessRunner::fail(int exit_code, std::string stderr_text,
                                      std::string stdout_text) {
  return ProcessOutput{exit_code, std::move(stdout_text), std::move(stderr_text)};
}

// ---- FakeSystemd ----

namespace {

// Lets callers name a unit with or without the suffix: "a" and "a.service" both become
// "a.service".
std::string with_suffix(const std::string& unit) {
  return unit.ends_with(".service") ? unit : unit + ".service";
}

}  // namespace

FakeSystemd::FakeSystemd() {
  // The handler holds this object's address, so it may be called only while the object lives
  // there.
  set_fallback([this](const std::vector<std::string>& argv) { return answer(argv); });
}

void FakeSystemd::add_unit(const std::string& unit, bool active, bool enabled) {
  if (Unit* known = find(unit)) {
    *known = Unit{active, enabled};
    return;
  }
  units_.emplace_back(with_suffix(unit), Unit{active, enabled});
}

void FakeSystemd::remove_unit(const std::string& unit) {
  std::erase_if(units_, [&](const auto& entry) { return entry.first == with_suffix(unit); });
}

bool FakeSystemd::has_unit(const std::string& unit) const {
  return find(unit) != nullptr;
}

bool FakeSystemd::is_active(const std::string& unit) const {
  const Unit* known = find(unit);
  return known != nullptr && known->active;
}

bool FakeSystemd::is_enabled(const std::string& unit) const {
  const Unit* known = find(unit);
  return known != nullptr && known->enabled;
}

FakeSystemd::Unit* FakeSystemd::find(const std::string& unit) {
  for (auto& entry : units_) {
    if (entry.first == with_suffix(unit)) return &entry.second;
  }
  return nullptr;
}

const FakeSystemd::Unit* FakeSystemd::find(const std::string& unit) const {
  for (const auto& entry : units_) {
    if (entry.first == with_suffix(unit)) return &entry.second;
  }
  return nullptr;
}

// Syncs the list with the unit directory. Units that came from the directory go when their file
// goes; units known only through add_unit stay. A unit already known keeps its active and enabled
// flags, and a new one starts with both off.
void FakeSystemd::reload() {
  if (unit_dir_.empty()) return;
  std::vector<std::string> present;
  std::error_code ec;
  // A directory that cannot be opened yields no entries, so the units that came from it are all
  // removed.
  for (const auto& entry : std::filesystem::directory_iterator(unit_dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".service")) present.push_back(name);
  }
  for (const std::string& unit : from_dir_) {
    if (std::find(present.begin(), present.end(), unit) == present.end()) remove_unit(unit);
  }
  for (const std::string& unit : present) {
    if (!has_unit(unit)) add_unit(unit, false, false);
  }
  from_dir_ = std::move(present);
}

FakeProcessRunner::Answer FakeSystemd::answer(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0] != "systemctl") return ok();
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  // Both modes share one unit list, so the flag is dropped before the verb is read.
  if (!args.empty() && args[0] == "--user") args.erase(args.begin());
  if (args.empty()) return fail(1, "Too few arguments.");
  const std::string& verb = args[0];
  if (verb == "daemon-reload") {
    reload();
    return ok();
  }
  if (verb == "show" && args.size() == 6 && args[1] == "-p" && args[2] == "LoadState" &&
      args[3] == "-p" && args[4] == "ActiveState") {
    // The lines come in an order of systemd's choosing; here not the order asked in.
    const Unit* unit = find(args[5]);
    return ok(std::string("ActiveState=") + (unit && unit->active ? "active" : "inactive") +
              "\nLoadState=" + (unit ? "loaded" : "not-found") + "\n");
  }
  if (verb == "show" && args.size() == 5 && args[1] == "-p" && args[3] == "--value") {
    const Unit* unit = find(args[4]);
    if (args[2] == "LoadState") return ok(unit ? "loaded" : "not-found");
    if (args[2] == "ActiveState") return ok(unit && unit->active ? "active" : "inactive");
    return ok();
  }
  if (args.size() != 2) return fail(1, "unexpected arguments");
  // enable and disable work on the unit files, then reload the manager, as systemctl does
  // without --no-reload.
  if (verb == "enable" || verb == "disable") reload();
  Unit* unit = find(args[1]);
  // An absent unit is reported before the verb is checked, so an unknown verb gets the "does not
  // exist" message here.
  if (unit == nullptr) {
    if (verb == "start") {
      return fail(5, "Failed to start " + with_suffix(args[1]) + ": Unit " + with_suffix(args[1]) +
                         " not found.");
    }
    if (verb == "stop") {
      return fail(5, "Failed to stop " + with_suffix(args[1]) + ": Unit " + with_suffix(args[1]) +
                         " not loaded.");
    }
    return fail(
        1, "Failed to " + verb + " unit: Unit file " + with_suffix(args[1]) + " does not exist.");
  }
  if (verb == "start")
    unit->active = true;
  else if (verb == "stop")
    unit->active = false;
  else if (verb == "enable")
    unit->enabled = true;
  else if (verb == "disable")
    unit->enabled = false;
  else
    return fail(1, "Unknown command verb " + verb + ".");
  return ok();
}

}  // namespace zinq::daemon
