// Child processes with captured output. Service control, binary installation and the status
// probe reach the operating system only through a ProcessRunner, so tests replace it with a fake
// that records every argument vector and answers from a table.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zinq::daemon {

// What a finished child left behind. Both streams are decoded as UTF-8 with invalid sequences
// replaced by U+FFFD and trimmed of surrounding white space.
struct ProcessOutput {
  int exit_code = 0;  // the exit status; 128 + N when the child died of signal N
  std::string stdout_text;
  std::string stderr_text;

  [[nodiscard]] bool success() const { return exit_code == 0; }
  friend bool operator==(const ProcessOutput&, const ProcessOutput&) = default;
};

// How a child is started, beyond its arguments.
struct RunOptions {
  std::optional<std::filesystem::path> working_dir;  // none: this process's
  std::vector<std::string> unset_env;  // variables (exact names) the child does not inherit
  // Variables the child gets (replacing an inherited one of the same name).
  std::vector<std::pair<std::string, std::string>> set_env;
  // false: the child reads an empty standard input; true: it shares this process's.
  bool inherit_stdin = false;

  [[nodiscard]] bool empty() const {
    return !working_dir && unset_env.empty() && set_env.empty() && !inherit_stdin;
  }
};

// Runs one program to its end. `program` is looked up in PATH when it holds no slash; each
// element of `args` reaches the child as one argument, no shell between. The error text is the
// operating system's reason when the child could not be started at all.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  [[nodiscard]] virtual std::expected<ProcessOutput, std::string> run(
      const std::string& program, std::span<const std::string> args) = 0;
  // The same with a working directory and a trimmed environment. A runner that cannot honour
  // the options refuses rather than ignore them.
  [[nodiscard]] virtual std::expected<ProcessOutput, std::string> run_with(
      const std::string& program, std::span<const std::string> args, const RunOptions& options) {
    if (options.empty()) return run(program, args);
    return std::unexpected(
        std::string("this process runner cannot set a working directory or "
                    "environment"));
  }
};

// The real runner: posix_spawnp, standard input from /dev/null unless the options share this
// process's, both output streams captured.
class PosixProcessRunner final : public ProcessRunner {
 public:
  [[nodiscard]] std::expected<ProcessOutput, std::string> run(
      const std::string& program, std::span<const std::string> args) override;
  [[nodiscard]] std::expected<ProcessOutput, std::string> run_with(
      const std::string& program, std::span<const std::string> args,
      const RunOptions& options) override;
};

// The runner the process uses unless a caller passes its own.
[[nodiscard]] ProcessRunner& default_process_runner();

// A runner for tests. Every call is recorded as its full argument vector (program first). The
// answer is the one of the most recently added rule whose argument vector starts with the call's;
// with no matching rule the fallback answers (by default: exit 0, no output).
class FakeProcessRunner : public ProcessRunner {
 public:
  using Answer = std::expected<ProcessOutput, std::string>;
  using Handler = std::function<Answer(const std::vector<std::string>& argv)>;

  // A fixed answer for every call whose argv begins with `argv_prefix`.
  void on(std::vector<std::string> argv_prefix, Answer answer);
  // A computed answer for every call whose argv begins with `argv_prefix`.
  void on(std::vector<std::string> argv_prefix, Handler handler);
  void set_fallback(Handler handler);

  [[nodiscard]] const std::vector<std::vector<std::string>>& calls() const { return calls_; }
  // The options of each call, beside calls().
  [[nodiscard]] const std::vector<RunOptions>& call_options() const { return options_; }
  void clear_calls() {
    calls_.clear();
    options_.clear();
  }

  [[nodiscard]] std::expected<ProcessOutput, std::string> run(
      const std::string& program, std::span<const std::string> args) override;
  [[nodiscard]] std::expected<ProcessOutput, std::string> run_with(
      const std::string& program, std::span<const std::string> args,
      const RunOptions& options) override;

  // Shorthands for answers.
  [[nodiscard]] static ProcessOutput ok(std::string stdout_text = {});
  [[nodiscard]] static ProcessOutput fail(int exit_code, std::string stderr_text,
                                          std::string stdout_text = {});

 private:
  struct Rule {
    std::vector<std::string> prefix;
    Handler handler;
  };
  std::vector<Rule> rules_;
  Handler fallback_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<RunOptions> options_;
};

// A fake runner that keeps the state of systemd units the way `systemctl` reports it, for tests
// of code that stops and starts services (install, upgrade). It answers
// `systemctl [--user] show -p LoadState|ActiveState --value <unit>`, `show -p LoadState -p
// ActiveState <unit>` (name=value lines), `start`, `stop`, `enable`,
// `disable` and `daemon-reload`; a start or stop of an unknown unit fails as systemctl does.
// Rules added with `on` still take precedence, so a test can make one action fail.
class FakeSystemd final : public FakeProcessRunner {
 public:
  FakeSystemd();
  // With a unit directory, `daemon-reload` loads every "*.service" file found there (stopped,
  // disabled) and forgets the units of that directory whose file is gone, as systemd would;
  // `enable` and `disable` reload so too before they act, as systemctl does after linking.
  void set_unit_dir(std::filesystem::path dir) { unit_dir_ = std::move(dir); }
  // Declares a loaded unit ("zinq-host-abc.service" or just "zinq-host-abc").
  void add_unit(const std::string& unit, bool active, bool enabled = true);
  void remove_unit(const std::string& unit);
  [[nodiscard]] bool has_unit(const std::string& unit) const;
  [[nodiscard]] bool is_active(const std::string& unit) const;
  [[nodiscard]] bool is_enabled(const std::string& unit) const;

 private:
  struct Unit {
    bool active = false;
    bool enabled = false;
  };
  Answer answer(const std::vector<std::string>& argv);
  void reload();
  std::vector<std::pair<std::string, Unit>> units_;
  std::vector<std::string> from_dir_;  // units loaded from unit_dir_
  std::filesystem::path unit_dir_;
  Unit* find(const std::string& unit);
  const Unit* find(const std::string& unit) const;
};

}  // namespace zinq::daemon
