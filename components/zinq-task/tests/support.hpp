/*
 * Turns the registry's coroutines into blocking calls and supplies ids, origins, a clock and an
 * outside CBOR check for the tests. A SyncRegistry call hands the registry's awaitable to run,
 * which blocks on the runtime and unwraps the outcome. Two kinds of failure stay apart: a failed
 * coroutine is recorded as a test failure, while a TaskError inside the returned expected goes
 * back to the caller. SyncRegistry holds references, so the runtime and the registry must outlive
 * it.
 */
#pragma once
// Shared helpers of the task tests: running a coroutine to its end, origins, a settable clock.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "zinq/runtime/runtime.hpp"
#include "zinq/task/registry.hpp"

namespace zinq::task::testing {

// Runs `task` on `rt` and returns its value; a failed task fails the test.
template <class T>
T run(runtime::Runtime& rt, asio::awaitable<T> task) {
  auto r = rt.block_on(std::move(task));
  if (!r) {
    // ADD_FAILURE does not return, so the function can go on to yield T{}; a T other than void
    // must therefore be default constructible.
    ADD_FAILURE() << r.error().to_string();
    if constexpr (!std::is_void_v<T>) return T{};
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

inline TaskOrigin origin_of(std::string caller, std::string entrypoint = "sparql") {
  TaskOrigin o;
  // An empty caller leaves the field at its default instead of storing an empty string.
  if (!caller.empty()) o.caller = std::move(caller);
  o.entrypoint = std::move(entrypoint);
  return o;
}

inline TaskId id_n(std::uint64_t n) {
  TaskId::Bytes b{};
  // Big-endian, so the number reads naturally in the text: n = 77 puts 0x4d in b[7] and the id
  // ends in 000000000000004d.
  for (int i = 0; i < 8; ++i) b[7 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return format_task_urn(b);
}

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'000);
  std::function<std::uint64_t()> fn() const {
    // Captures the pointer by value: the function sees later stores to now and stays valid after
    // the ManualClock is gone.
    return [n = now] { return n->load(); };
  }
};

}  // namespace zinq::task::testing

// Python's cbor2 (Debian python3-cbor2) as an outside oracle: each item must decode to the
// given Python literal, with map keys in the literal's order (nested maps included).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace zinq::task::testing {

constexpr const char* kPython = "/usr/bin/python3";

inline bool cbor2_available() {
  if (!std::filesystem::exists(kPython)) return false;
  std::string command = std::string(kPython) + " -c 'import cbor2' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

inline std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High nibble first, always two digits per byte: 0x0a gives 0a, as bytes.fromhex expects.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// One output line per case: "ok" or what differs.
inline std::vector<std::string> cbor2_check(
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>>& cases) {
  // Python's == ignores dict order and holds 1, 1.0 and True equal, so same compares key lists and
  // types itself. Only the first space splits a line, so literals may contain spaces but no
  // newline.
  constexpr const char* script = R"py(
import sys, cbor2
def same(a, b):
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) == type(b) and a == b
for line in sys.stdin:
    data, expected = line.rstrip("\n").split(" ", 1)
    value = cbor2.loads(bytes.fromhex(data))
    print("ok" if same(value, eval(expected)) else "differs: " + repr(value))
)py";
  // The process id separates test processes, the address of cases separates calls running at once
  // within one process.
  auto dir = std::filesystem::temp_directory_path() /
             ("zinq-task-cbor2-" + std::to_string(::getpid()) + "-" +
              std::to_string(reinterpret_cast<std::uintptr_t>(&cases)));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, and the block below closes the input,
  // so both files are flushed before Python reads them.
  std::ofstream(dir / "check.py") << script;
  {
    std::ofstream in(dir / "input.txt");
    for (const auto& [bytes, literal] : cases) in << hex_of(bytes) << ' ' << literal << '\n';
  }
  // Errors go to the same output file, so after a Python exception the last line read is its
  // message, which the failed expectation below prints.
  std::string command = std::string(kPython) + " " + (dir / "check.py").string() + " < " +
                        (dir / "input.txt").string() + " > " + (dir / "output.txt").string() +
                        " 2>&1";
  int status = std::system(command.c_str());
  std::ifstream out(dir / "output.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  std::filesystem::remove_all(dir);
  // A case that raises ends the script, leaving later cases without a line, so callers must check
  // the number of lines before indexing.
  EXPECT_EQ(status, 0) << (lines.empty() ? "" : lines.back());
  return lines;
}

}  // namespace zinq::task::testing

namespace zinq::task::testing {

// The registry's operations, each run to its end on a runtime.
struct SyncRegistry {
  runtime::Runtime& rt;
  TaskRegistry& reg;

  std::expected<TaskInfo, TaskError> submit(const TaskId& id, TaskOrigin origin,
                                            std::optional<std::string> ws = std::nullopt,
                                            TaskKind kind = TaskKind::Query) {
    // The caller's id stays valid for the whole coroutine because run returns only after it has
    // ended.
    return run(rt, reg.submit_task(id, std::move(origin), std::move(ws), kind));
  }
  std::expected<void, TaskError> move(const TaskId& id, TaskState to) {
    return run(rt, reg.transition_task_state(id, to));
  }
  std::expected<void, TaskError> cancel(const TaskId& id) { return run(rt, reg.cancel_task(id)); }
  std::optional<runtime::CancellationToken> token(const TaskId& id) {
    return run(rt, reg.task_cancel_token(id));
  }
  std::expected<void, TaskError> error(const TaskId& id, std::string text) {
    return run(rt, reg.set_task_error(id, std::move(text)));
  }
  std::expected<void, TaskError> phase(const TaskId& id, std::string text) {
    return run(rt, reg.set_task_phase(id, std::move(text)));
  }
  std::expected<void, TaskError> progress(const TaskId& id, std::uint64_t processed,
                                          std::optional<std::uint64_t> total) {
    return run(rt, reg.update_task_progress(id, processed, total));
  }
  void record(const TaskId& id, ActivityEvent event) {
    run(rt, reg.record_task_event(id, std::move(event)));
  }
  std::vector<ActivityRecord> journal(JournalQuery q = {}) {
    return run(rt, reg.read_task_journal(std::move(q)));
  }
  std::optional<TaskInfo> get(const TaskId& id) { return run(rt, reg.get_task(id)); }
  std::vector<TaskInfo> list(TaskFilter f = {}) { return run(rt, reg.list_tasks(std::move(f))); }
  RegistrySnapshot snapshot() { return run(rt, reg.snapshot()); }
};

}  // namespace zinq::task::testing
