// `task`, `journal` and `workspace list` against the scripted stub node on 127.0.0.1: command
// lines parsed by the real tree and run by the dispatcher (in process), and the program itself
// where a terminal or a never-ending view is involved (under `script`, or piped). What the stub
// received is read back with python3-cbor2.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stub_process.hpp"
#include "zinq/cli/program.hpp"
#include "zinq/cli/task_command.hpp"
#include "zinq/cli/workspace_list.hpp"
#include "zinq/cli/workspace_listing.hpp"
#include "zinq/protocol/message_type.hpp"
#include "zinq/protocol/records/query_stream.hpp"
#include "zinq/protocol/records/task.hpp"
#include "zinq/protocol/records/workspace.hpp"
#include "zinq/protocol/wire_schema.hpp"
#include "zinq/runtime/runtime.hpp"

namespace zinq::cli {
namespace listing_program_test {

using nlohmann::json;
using protocol::MessageType;
using client_quic::testing::frame_step;
using client_quic::testing::StubNode;

// Sixteen lowercase hex digits, the only length and case the task commands accept. It must stay
// above `kTaskUrn`, which is built from it when the program starts.
const std::string kTaskHex = "00000000000000ab";
const std::string kTaskUrn = "urn:zinq:task:" + kTaskHex;
// The two IDs are ordered opposite to the names given to them in the local listing test: `kWs`
// becomes "beta" there and `kWs2` "alpha".
const std::string kWs = "urn:zinq:workspace:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f";
const std::string kWs2 = "urn:zinq:workspace:11111111-2222-4333-8444-555555555555";
const std::string kWalletDid = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw";

// The stub's script is JSON, so encoded records travel in it as hex text. The high half of each
// byte comes first: 0xab gives "ab".
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Answers are built with the program's own record encoder, so a test describes a result as a typed
// value and not as raw bytes.
json task_answer(protocol::TaskResult result) {
  protocol::TaskResponse response{1, std::move(result)};
  return frame_step(protocol::to_u8(MessageType::TaskResponse), hex(protocol::encode(response)));
}

// Wraps the rows in the nested success payload of a workspace response. The rows go out in the
// order given, which lets a test check that the program sorts them itself.
json workspace_list_answer(std::vector<protocol::WorkspaceProfile> rows) {
  protocol::WorkspaceListResponse list;
  list.scope = "all";
  list.workspaces = std::move(rows);
  protocol::WorkspacePayload payload{protocol::WorkspacePayload::WorkspaceList{std::move(list)}};
  protocol::WorkspaceResponse response{
      1, protocol::WorkspaceResult{protocol::WorkspaceResult::Ok{std::move(payload)}}};
  return frame_step(protocol::to_u8(MessageType::WorkspaceResponse),
                    hex(protocol::encode(response)));
}

// One report of a streamed query, in a frame of its own. A scripted stream is any number of these
// followed by one `query_end`.
json query_item(const protocol::WorkspaceProfile& profile) {
  protocol::WorkspaceQueryStreamItem item;
  item.profile = profile;
  return frame_step(protocol::to_u8(MessageType::WorkspaceQueryStreamItem),
                    hex(protocol::encode_workspace_query_stream_item(item)));
}

// The count is not worked out from the items, so the caller has to pass the number of `query_item`
// frames placed before it.
json query_end(std::uint32_t count) {
  protocol::WorkspaceQueryStreamEnd end;
  end.count = count;
  return frame_step(protocol::to_u8(MessageType::WorkspaceQueryStreamEnd),
                    hex(protocol::encode_workspace_query_stream_end(end)));
}

// Leaves the caller, phase, workspace, timestamps and error unset. Without a caller the task table
// shows "anonymous" as the client, while the status view falls back to the entry point "quic".
protocol::TaskInfo task_info(std::string id, protocol::TaskKind kind, protocol::TaskState status) {
  protocol::TaskInfo info;
  info.id = std::move(id);
  info.kind = kind;
  info.status = status;
  info.origin.entrypoint = "quic";
  return info;
}

// Text that does not parse throws from `value()`, which fails the test at once instead of sending
// a half-filled row.
protocol::WorkspaceProfile workspace(const std::string& urn, const std::string& name) {
  protocol::WorkspaceProfile p;
  p.workspace_id = core::parse_workspace_id(urn).value();
  p.name = core::workspace_name_from_text(name).value();
  return p;
}

// The checks of sent requests are skipped when the Python module cannot be imported. The checks of
// printed output run either way.
bool have_cbor2() {
  return std::system("/usr/bin/python3 -c 'import cbor2' >/dev/null 2>&1") == 0;
}

// A file that does not exist reads as an empty string. The wait loops depend on this, since they
// start polling before the program has created its files.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The search goes on one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". This matters when a run of repeated erase sequences is counted.
std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A shell word: the text in single quotes (the texts here hold none).
std::string shell_word(const std::string& text) { return "'" + text + "'"; }

// Each test calls `serve` with the scripted answers, then either `run` for a command inside this
// process or `start_program` for the real executable, and last `check_requests` for what was sent.
// `token` and `wallet` can be changed between runs to play a user with or without a session or
// wallet.
class ListingPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = client_quic::testing::make_temp_dir("zinq-listing-programs");
    std::filesystem::create_directories(dir_ / "rec");
    std::filesystem::create_directories(dir_ / "work");
    std::filesystem::create_directories(dir_ / "home");
    std::error_code ec;
    start_dir_ = std::filesystem::current_path(ec);
    // The working directory belongs to the whole process, so commands run in process and forked
    // programs both start in this empty directory. `TearDown` has to put the old one back.
    std::filesystem::current_path(dir_ / "work");
  }
  void TearDown() override {
    // The order matters: the program goes before the stub it talks to, and the working directory
    // is left before it is deleted. This also runs after a failed `ASSERT`, so a live view that
    // never ends is not left behind.
    stop_child();
    stub_.reset();
    std::filesystem::current_path(start_dir_);
    std::filesystem::remove_all(dir_);
  }

  // Clearing the record directory makes counts and request lists start from zero for each script.
  // `alpns` maps a protocol name to its answer frames; the same frames answer every request on
  // that protocol, so one script serves several runs.
  void serve(json alpns) {
    std::filesystem::remove_all(dir_ / "rec");
    std::filesystem::create_directories(dir_ / "rec");
    json script = {{"record_dir", (dir_ / "rec").string()}, {"alpns", std::move(alpns)}};
    stub_ = std::make_unique<StubNode>(dir_, script);
  }

  // Parses `words` after "--ticket <stub>" and dispatches the line; the text printed on the
  // context's output, "|", then the outcome ("error: " before an error).
  std::string run(std::vector<std::string> words) {
    // Before the first `serve` there is no ticket, and the words are parsed on their own.
    std::vector<std::string> args;
    if (stub_) args = {"--ticket", stub_->ticket};
    args.insert(args.end(), words.begin(), words.end());
    auto parsed = parse_command_line(args);
    // A line that does not parse is never dispatched. Its result starts with "parse exit", so it
    // cannot be mistaken for the "|" form of a command that ran.
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
      return "parse exit " + std::to_string(exit->status) + ": " + exit->err;
    }
    auto line = std::get<ParsedCommandLine>(std::move(parsed));
    const auto out_path = dir_ / "out.txt";
    ProgramContext context;
    // The lambda reads `token` through `this` when the command asks for it. An empty optional
    // means there is no session, which is different from a failure to load one.
    context.load_session_token = [this]() { return token; };
    context.resolve_workspace_ref = resolve_workspace_urn_only;
    context.active_wallet_did = wallet;
    // Mode "wb" empties the file, so the text before the "|" belongs to this run alone.
    context.out = std::fopen(out_path.c_str(), "wb");
    // The `value()` here unwraps the result of the runtime call itself. What remains in `outcome`
    // is the command's own text or error, and a command error is returned as text for the test to
    // compare.
    auto outcome = rt.block_on(dispatch_command(line, context, true)).value();
    // Closing flushes the buffered output. Read before this, the file could lack some or all of
    // what the command printed.
    std::fclose(context.out);
    return read_file(out_path) + "|" + (outcome ? *outcome : "error: " + outcome.error());
  }

  // Stops the stub, then runs python with `code` after a prelude: `reqs(alpn)` gives the decoded
  // requests of that ALPN in arrival order.
  void check_requests(const std::string& code) {
    // Requests made after this point need a new `serve`. This is why tests that go on afterwards
    // install a fresh script, even when the answer would be the same.
    if (stub_) stub_->stop();
    // `reqs` gives an empty list when nothing was recorded. Checks that unpack with `a, b =
    // reqs(...)` therefore also prove that there were exactly two requests, as any other number
    // raises an error.
    const std::string prelude =
        "import cbor2, json, os, sys\n"
        "d = sys.argv[1]\n"
        "def rows(alpn):\n"
        "    p = os.path.join(d, 'received.jsonl')\n"
        "    if not os.path.exists(p): return []\n"
        "    return [r for r in map(json.loads, open(p)) if r.get('alpn') == alpn]\n"
        "def reqs(alpn):\n"
        "    return [cbor2.load(open(os.path.join(d, r['file']), 'rb')) for r in rows(alpn)]\n";
    // The stream is a temporary, destroyed at the end of this statement, so the script is complete
    // on disk before Python opens it.
    std::ofstream(dir_ / "check.py") << prelude << code;
    const std::string cmd =
        "/usr/bin/python3 " + (dir_ / "check.py").string() + " " + (dir_ / "rec").string();
    // A failed Python `assert` ends the interpreter with a nonzero status, which is what fails the
    // test. The checking code is printed to show which check it was.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << code;
  }

  // Looks for the record file itself, which is absent after `serve` until something is received.
  [[nodiscard]] bool stub_received_nothing() const {
    return !std::filesystem::exists(dir_ / "rec" / "received.jsonl");
  }
  // Each received request is one line, so newlines are counted. A missing file reads as empty and
  // gives zero.
  [[nodiscard]] std::size_t received_count() const {
    return count_of(read_file(dir_ / "rec" / "received.jsonl"), "\n");
  }

  // The program in a process group of its own, in the working directory with a HOME of its
  // own; standard output and error to files. With `terminal` it runs under `script`, whose
  // typescript (everything the program wrote to the terminal) goes to "typescript".
  void start_program(const std::vector<std::string>& words, bool terminal,
                     bool no_color = false) {
    std::vector<std::string> argv;
    // Each word is quoted separately because the whole command goes through a shell. A word
    // containing a single quote would break out of its quotes.
    std::string command = shell_word(ZINQ_PROGRAM) + " --ticket " + shell_word(stub_->ticket);
    for (const auto& w : words) command += " " + shell_word(w);
    // Under `script`, the program's own pid, to stop it by: `script` outlives a signal of its own.
    const std::string pid_file = (dir_ / "program.pid").string();
    // `stop_child` trusts this file if it exists. Left over from an earlier terminal run, it would
    // direct the signal at a process ID that is no longer this program's, and a piped run never
    // writes a new one.
    std::filesystem::remove(pid_file);
    if (terminal) {
      // `$$` is the ID of the shell, and `exec` replaces that shell without changing the ID, so
      // the file ends up naming the program itself. The `-f` flag flushes the typescript as it
      // grows, which lets tests poll it, and `-e` passes on the program's exit status.
      argv = {"/usr/bin/script", "-q", "-f", "-e", "-c",
              "echo $$ > " + shell_word(pid_file) + "; exec " + command,
              (dir_ / "typescript").string()};
    } else {
      // With `exec` the shell becomes the program, so `child_` is the program's own process ID and
      // can be signalled directly.
      argv = {"/bin/sh", "-c", "exec " + command};
    }
    // Nothing of an earlier run may be taken for this one's output.
    for (const char* name : {"typescript", "stdout", "stderr"}) {
      std::filesystem::remove(dir_ / name);
    }
    const std::string out = (dir_ / "stdout").string();
    const std::string err = (dir_ / "stderr").string();
    const std::string home = (dir_ / "home").string();
    child_ = ::fork();
    // The child must never return into the test code, or a second copy of the test would carry on.
    // It leaves this branch only through `execv`, or through `_exit(127)` when that fails, and
    // `wait_program` would then report 127.
    if (child_ == 0) {
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("SHELL", "/bin/sh", 1);
      ::setenv("TERM", "xterm", 1);
      ::unsetenv("ZINQ_TICKET");
      // The variable is removed as well as set, so that a NO_COLOR in the environment of the test
      // run cannot turn off the colours a test looks for.
      if (no_color) {
        ::setenv("NO_COLOR", "1", 1);
      } else {
        ::unsetenv("NO_COLOR");
      }
      // Input comes from `/dev/null`, so the program cannot wait for or take keys from the
      // terminal the tests run in.
      const int in = ::open("/dev/null", O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // `execv` needs an array of pointers that ends in null. The pointers refer to the strings in
      // `argv`, which must not change after this.
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
  }

  // Waits (at most a minute: a broken program fails the test instead of hanging it) until
  // `ready` holds; false when it never did.
  bool wait_until(const std::function<bool()>& ready) {
    // 1200 rounds of 50 ms make up the minute. The condition is tested before the first sleep, so
    // one that already holds costs no time.
    for (int i = 0; i < 1200; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The exit status of a program that ends by itself (-1 when it did not within a minute).
  int wait_program() {
    // With no program running the loop is skipped and the result is -1 straight away.
    for (int i = 0; i < 1200 && child_ > 0; ++i) {
      int status = 0;
      if (::waitpid(child_, &status, WNOHANG) == child_) {
        // The process has been reaped and its ID may be given to another one, so it is forgotten
        // here and `stop_child` will not signal it.
        child_ = -1;
        // An end by signal is reported the way shells do it: SIGTERM, number 15, gives 143. It can
        // then never look like the success value 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // `child_` is still set after a timeout, so `TearDown` stops the program.
    return -1;
  }

  // Stops the program by its pid (under `script`, the pid it wrote; `script` then ends).
  void stop_child() {
    // Calling this twice, or after `wait_program` has collected the program, does nothing.
    if (child_ <= 0) return;
    pid_t program = child_;
    const auto pid_file = dir_ / "program.pid";
    if (std::filesystem::exists(pid_file)) {
      // The shell creates the file before `echo` writes to it, so it can exist and still be empty.
      // Converting an empty text to a number would throw.
      wait_until([&] { return !read_file(pid_file).empty(); });
      program = static_cast<pid_t>(std::stol(read_file(pid_file)));
    }
    ::kill(program, SIGTERM);
    int status = 0;
    // The signal goes to `program`, but the wait is for `child_`, the only process this one can
    // reap. Under `script` they differ: the program ends first and `script` follows. If that takes
    // more than a minute, the child is killed and collected so that no zombie stays.
    if (!wait_until([&] { return ::waitpid(child_, &status, WNOHANG) == child_; })) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, &status, 0);
    }
    child_ = -1;
  }

  runtime::Runtime rt{2};
  std::filesystem::path dir_, start_dir_;
  std::unique_ptr<StubNode> stub_;
  pid_t child_ = -1;
  // This default token is the 'tok-1' that the request checks expect as `session_token`.
  std::expected<std::optional<std::string>, std::string> token =
      std::optional<std::string>("tok-1");
  // By default there is no wallet, and the text "no wallet here" must come back inside the error
  // of the commands that need one.
  std::function<std::expected<std::string, std::string>()> wallet = [] {
    return std::expected<std::string, std::string>(std::unexpect, "no wallet here");
  };
};

// --- task ----------------------------------------------------------------------------------

TEST_F(ListingPrograms, TaskListSendsItsFiltersByName) {
  // The two tasks are sent oldest first, with first timestamps of 5 and 9, so the table has to
  // reorder them.
  auto running = task_info(kTaskUrn, protocol::TaskKind::Query, protocol::TaskState::Running);
  running.timestamps = {5, std::nullopt, std::nullopt};
  auto done = task_info("urn:zinq:task:00000000000000cd", protocol::TaskKind::GspWrite,
                        protocol::TaskState::Done);
  // The duration is the last time minus the second one: 2,500 - 1,000 = 1,500 ms, shown as "1.5s".
  // The running task has neither and shows a dash.
  done.timestamps = {9, 1'000, 2'500};
  done.origin.caller = "did:key:z6MkCaller";
  serve({{"zinq/task/1",
          json::array({task_answer({protocol::TaskResult::TaskList{{running, done}}})})}});
  // The ID column keeps the last 12 of the 16 digits, and the client column drops "did:key:" from
  // the caller.
  const std::string table = run({"task", "list", "--status", "running", "--kind", "query"});
  // Newest first; the node's texts as the table renders them.
  EXPECT_EQ(table,
            "|┌───────────────┬───────────┬─────────┬───────┬────────────┬──────────┐\n"
            "│ ID            ┆ Kind      ┆ Status  ┆ Phase ┆ Client     ┆ Duration │\n"
            "╞═══════════════╪═══════════╪═════════╪═══════╪════════════╪══════════╡\n"
            "│ …0000000000cd ┆ gsp_write ┆ done    ┆ —     ┆ z6MkCaller ┆ 1.5s     │\n"
            "│ …0000000000ab ┆ query     ┆ running ┆ —     ┆ anonymous  ┆ —        │\n"
            "└───────────────┴───────────┴─────────┴───────┴────────────┴──────────┘");
  // Four bytes are compared: the "|" and the three UTF-8 bytes of the corner character.
  EXPECT_EQ(run({"task", "list"}).substr(0, 4), "|┌");
  // A filter outside the names is refused before anything is sent.
  stub_->stop();
  // Status names are matched exactly, so the capital letter alone is enough for a refusal.
  EXPECT_EQ(run({"task", "list", "--status", "Running"}),
            "|error: invalid task status \"Running\" (expected one of: admitted, queued, "
            "running, done, failed, cancelled)");
  EXPECT_TRUE(run({"task", "list", "--kind", "sparql"})
                  .starts_with("|error: invalid task kind \"sparql\" (expected one of: query, "
                               "update, gsp_read,"));
  if (have_cbor2()) {
    // Filters that were not given are left out of the operation altogether instead of being sent
    // as null.
    check_requests(
        "a, b = reqs('zinq/task/1')\n"
        "assert a == {'version': 1, 'operation': {'op': 'list', 'kind': 'query', "
        "'status': 'running'}, 'session_token': 'tok-1'}, a\n"
        "assert b['operation'] == {'op': 'list'}, b\n");
  }
  // Still two after four commands: the two refused ones added nothing.
  EXPECT_EQ(received_count(), 2U);
}

TEST_F(ListingPrograms, TaskListWithoutTasks) {
  serve({{"zinq/task/1", json::array({task_answer({protocol::TaskResult::TaskList{}})})}});
  // An empty list gives a sentence and not a table with only a header.
  EXPECT_EQ(run({"task", "list"}), "|No tasks.");
}

TEST_F(ListingPrograms, TaskStatusByUrnOrHexDigitsAndJunkRefused) {
  auto info = task_info(kTaskUrn, protocol::TaskKind::BranchMerge, protocol::TaskState::Failed);
  info.phase = "merging";
  info.origin.caller = "did:key:z6MkCaller";
  info.workspace_id = kWs;
  // 62,000 - 1,000 = 61,000 ms, a little over a minute, is shown as "1.0m".
  info.timestamps = {1, 1'000, 62'000};
  info.error = "conflict\x1b[2J";
  serve({{"zinq/task/1", json::array({task_answer({protocol::TaskResult::Task{info}})})}});
  const std::string detail =
      "|Task:      " + kTaskUrn +
      "\nKind:      branch_merge\nStatus:    failed\nPhase:     merging\n"
      "Client:    did:key:z6MkCaller\nWorkspace: " + kWs +
      "\nDuration:  1.0m\nError:     conflict\\u{1b}[2J";
  // The full URN and the bare digits must give the same output and, as checked below, the same
  // request.
  EXPECT_EQ(run({"task", "status", kTaskUrn}), detail);
  EXPECT_EQ(run({"task", "status", kTaskHex}), detail);
  EXPECT_EQ(received_count(), 2U);
  // Besides plain junk these are near misses: uppercase digits, 15 digits and 17 digits. Each is
  // refused by both `status` and `cancel`.
  for (const std::string junk : {"junk", "urn:zinq:task:00000000000000AB", "00000000000000a",
                                 "urn:zinq:task:00000000000000abc"}) {
    EXPECT_TRUE(run({"task", "status", junk}).starts_with("|error: invalid task ID: ")) << junk;
    EXPECT_TRUE(run({"task", "cancel", junk}).starts_with("|error: invalid task ID: ")) << junk;
  }
  EXPECT_EQ(run({"task", "status", "junk"}),
            "|error: invalid task ID: invalid task_id: expected urn:zinq:task:<hex> (got: junk)");
  EXPECT_EQ(received_count(), 2U);  // junk never reaches the node
  if (have_cbor2()) {
    // Both requests carry the full URN, so the short form is expanded before sending.
    check_requests("a, b = reqs('zinq/task/1')\n"
                   "want = {'op': 'get', 'task_id': '" + kTaskUrn + "'}\n"
                   "assert a['operation'] == want and b['operation'] == want, (a, b)\n"
                   "assert a['session_token'] == 'tok-1', a\n");
  }

  // A task that never started, the caller absent: the entry point is the client.
  auto queued = task_info(kTaskUrn, protocol::TaskKind::Query, protocol::TaskState::Queued);
  // The check above stopped the stub, so a new one is needed. Unset fields print as dashes, and no
  // line is left out.
  serve({{"zinq/task/1", json::array({task_answer({protocol::TaskResult::Task{queued}})})}});
  EXPECT_EQ(run({"task", "status", kTaskHex}),
            "|Task:      " + kTaskUrn +
                "\nKind:      query\nStatus:    queued\nPhase:     —\nClient:    quic\n"
                "Workspace: —\nDuration:  —\nError:     —");
}

TEST_F(ListingPrograms, TaskStatusAndCancelAnswers) {
  serve({{"zinq/task/1", json::array({task_answer(
                             {protocol::TaskResult::Error{"NOT_FOUND", "no such task"}})})}});
  // The error is built from the action, the protocol name, and the node's code and message. Only
  // the action differs between the two commands.
  EXPECT_EQ(run({"task", "status", kTaskUrn}),
            "|error: failed to get task: zinq/task/1: NOT_FOUND: no such task");
  EXPECT_EQ(run({"task", "cancel", kTaskHex}),
            "|error: failed to cancel task: zinq/task/1: NOT_FOUND: no such task");

  // One answer serves two purposes: it is the right reply to `cancel` and the wrong kind of reply
  // to `status`.
  serve({{"zinq/task/1",
          json::array({task_answer({protocol::TaskResult::Cancelled{kTaskUrn}})})}});
  EXPECT_EQ(run({"task", "cancel", kTaskHex}), "|Task " + kTaskUrn + " cancelled.");
  // The wrong answer is named.
  EXPECT_TRUE(run({"task", "status", kTaskUrn})
                  .starts_with("|error: failed to get task: zinq/task/1: unexpected result: "))
      << run({"task", "status", kTaskUrn});
  // The second `run` in the assertion above is evaluated only when that assertion fails. In a
  // passing test there are exactly two requests, as the unpacking requires.
  if (have_cbor2()) {
    check_requests("a, b = reqs('zinq/task/1')\n"
                   "assert a['operation'] == {'op': 'cancel', 'task_id': '" + kTaskUrn + "'}, a\n"
                   "assert b['operation'] == {'op': 'get', 'task_id': '" + kTaskUrn + "'}, b\n");
  }
}

// The live table on a terminal: each pass erases the lines the last one drew; the status in
// colour unless NO_COLOR.
TEST_F(ListingPrograms, LiveTaskTableRedrawsOnlyOnATerminal) {
  auto running = task_info(kTaskUrn, protocol::TaskKind::Query, protocol::TaskState::Running);
  serve({{"zinq/task/1",
          json::array({task_answer({protocol::TaskResult::TaskList{{running}}})})}});
  // The table of one task is five lines: five erases before each later pass.
  const std::string erase = "\x1b[1A\x1b[2K";
  // The five lines are the top border, the header, the separator, the one row and the bottom
  // border.
  const std::string five_erases = erase + erase + erase + erase + erase;
  start_program({"task", "list", "--live"}, true);
  // "Duration" stands once in each table, in its header, so counting it counts the draws. Three
  // draws mean at least two redraws, each with its erases before it.
  ASSERT_TRUE(
      wait_until([&] { return count_of(read_file(dir_ / "typescript"), "Duration") >= 3; }))
      << read_file(dir_ / "typescript");
  stop_child();
  std::string screen = read_file(dir_ / "typescript");
  EXPECT_GE(count_of(screen, five_erases), 2U) << screen;
  // Six erases in a row would mean that a redraw also removes the line above the table.
  EXPECT_EQ(count_of(screen, five_erases + erase), 0U) << screen;
  // The colour sequence must stand directly before the word, so the status text itself is coloured
  // and not some other cell.
  EXPECT_NE(screen.find("\x1b[38;5;10mrunning"), std::string::npos) << screen;

  // The last argument sets NO_COLOR. Waiting for two tables is enough here, since one redraw shows
  // that the erasing still works.
  start_program({"task", "list", "--live"}, true, true);
  ASSERT_TRUE(
      wait_until([&] { return count_of(read_file(dir_ / "typescript"), "Duration") >= 2; }));
  stop_child();
  screen = read_file(dir_ / "typescript");
  EXPECT_GE(count_of(screen, five_erases), 1U) << screen;
  // Only colour sequences are ruled out. The erase sequences are still there, as the line above
  // requires.
  EXPECT_EQ(screen.find("\x1b[38;5;"), std::string::npos) << screen;

  // Piped: the tables follow each other on standard error, without a single escape byte.
  start_program({"task", "list", "--live"}, false);
  ASSERT_TRUE(wait_until([&] { return count_of(read_file(dir_ / "stderr"), "Duration") >= 2; }));
  stop_child();
  const std::string piped = read_file(dir_ / "stderr");
  EXPECT_EQ(piped.find('\x1b'), std::string::npos) << piped;
  // The live view leaves standard output empty when piped, so nothing of it ends up in a
  // redirected result.
  EXPECT_EQ(read_file(dir_ / "stdout"), "");
}

// --- journal -------------------------------------------------------------------------------

protocol::ActivityRecord entry(std::uint64_t seq, protocol::ActivityEvent event) {
  protocol::ActivityRecord record;
  record.task_id = kTaskUrn;
  // In milliseconds: 1,700,000,000 s is 22:13:20 UTC and the remaining 123 ms complete the
  // "22:13:20.123" that the journal tests expect.
  record.timestamp = 1'700'000'000'123;
  record.seq = seq;
  record.event = std::move(event);
  return record;
}

TEST_F(ListingPrograms, JournalShowPrintsEachEntry) {
  // The sequence numbers have a gap on purpose, as a journal need not be contiguous for one
  // reader.
  const std::vector<protocol::ActivityRecord> entries = {
      entry(7, {protocol::ActivityEvent::Created{protocol::TaskKind::Query,
                                                 protocol::TaskVisibility::User, std::nullopt,
                                                 std::nullopt}}),
      entry(9, {protocol::ActivityEvent::StateChange{protocol::TaskState::Done, std::nullopt}})};
  serve({{"zinq/task/1", json::array({task_answer({protocol::TaskResult::Journal{entries}})})}});
  // The entries are printed on the output while the command's own result stays empty, so here the
  // text stands before the "|" and nothing follows it.
  EXPECT_EQ(run({"journal", "show"}),
            "22:13:20.123 0000000000ab created  query created\n"
            "22:13:20.123 0000000000ab state    done\n|");
  EXPECT_EQ(run({"journal", "show", "--workspace", "My Space", "-n", "5"}).substr(0, 12),
            "22:13:20.123");
  if (have_cbor2()) {
    // Without `-n` the limit is 50. The workspace text is sent just as typed, with its space and
    // capital letters, although the field is called `workspace_id`.
    check_requests("a, b = reqs('zinq/task/1')\n"
                   "assert a['operation'] == {'op': 'journal', 'limit': 50}, a\n"
                   "assert b['operation'] == {'op': 'journal', 'workspace_id': 'My Space', "
                   "'limit': 5}, b\n");
  }
  serve({{"zinq/task/1", json::array({task_answer({protocol::TaskResult::Journal{}})})}});
  // An empty journal prints nothing at all, unlike an empty task list, which gets a sentence.
  EXPECT_EQ(run({"journal", "show"}), "|");
  // A task list is a valid record but the wrong answer to a journal request, so it must end in an
  // error and not in an empty journal.
  serve({{"zinq/task/1", json::array({task_answer({protocol::TaskResult::TaskList{}})})}});
  EXPECT_TRUE(run({"journal", "show"})
                  .starts_with("|error: failed to fetch journal: zinq/task/1: "
                               "unexpected result: "));
}

// `--follow` asks from the last sequence number printed; on an empty journal it keeps asking
// without one.
TEST_F(ListingPrograms, JournalFollowMovesItsCursor) {
  // The cursor has to become 9, the sequence number of the last entry, and not 7 or the number of
  // entries.
  const std::vector<protocol::ActivityRecord> entries = {
      entry(7, {protocol::ActivityEvent::PhaseChange{"scan"}}),
      entry(9, {protocol::ActivityEvent::Progress{5, 10, "files"}})};
  serve({{"zinq/task/1", json::array({task_answer({protocol::TaskResult::Journal{entries}})})}});
  start_program({"journal", "show", "--follow", "-n", "3"}, false);
  // Three requests are the least that show the cursor being used and then kept: the first has
  // none, and the next two both carry 9.
  ASSERT_TRUE(wait_until([&] { return received_count() >= 3; }));
  stop_child();
  // Every answer is the same two entries, printed each time they come.
  const std::string out = read_file(dir_ / "stdout");
  // The three escaped bytes are the UTF-8 form of the arrow that the phase line prints.
  EXPECT_TRUE(out.starts_with("22:13:20.123 0000000000ab phase    \xE2\x86\x92 scan\n"
                              "22:13:20.123 0000000000ab progress 5/10 files\n"))
      << out;
  EXPECT_GE(count_of(out, "5/10 files"), 2U);
  if (have_cbor2()) {
    // The limit from `-n` is repeated in every later request, next to the cursor.
    check_requests("rs = [r['operation'] for r in reqs('zinq/task/1')]\n"
                   "assert rs[0] == {'op': 'journal', 'limit': 3}, rs\n"
                   "assert all(r == {'op': 'journal', 'since_seq': 9, 'limit': 3} "
                   "for r in rs[1:]), rs\n");
  }

  serve({{"zinq/task/1", json::array({task_answer({protocol::TaskResult::Journal{}})})}});
  start_program({"journal", "show", "-f"}, false);
  ASSERT_TRUE(wait_until([&] { return received_count() >= 3; }));
  stop_child();
  EXPECT_EQ(read_file(dir_ / "stdout"), "");
  if (have_cbor2()) {
    // With no entry seen there is no sequence number to continue from. Sending one anyway, such as
    // 0, would fail this check.
    check_requests("rs = [r['operation'] for r in reqs('zinq/task/1')]\n"
                   "assert len(rs) >= 3 and all(r == {'op': 'journal', 'limit': 50} "
                   "for r in rs), rs\n");
  }
}

// --- workspace list ------------------------------------------------------------------------

// One workspace reported by the connected node and by two peers: one row, one JSON line.
TEST_F(ListingPrograms, WorkspaceReportedThreeTimesIsOneRow) {
  auto own = workspace(kWs, "alpha");
  own.page_count = 3;
  own.is_loaded = true;
  // The reports start as copies of the node's row and differ in source, page count, loaded state
  // and, for the second, owners. The workspace ID stays the same, and that is what makes them one
  // row.
  auto peer1 = own;
  peer1.source = protocol::AddrSource::Mdns;
  peer1.page_count = 7;
  peer1.is_loaded = false;
  auto peer2 = peer1;
  peer2.owner_dids = {kWalletDid};
  serve({{"zinq/workspace/1", json::array({workspace_list_answer({own})})},
         {"zinq/workspace-query/1",
          json::array({query_item(peer1), query_item(peer2), query_end(2)})}});
  // The held row takes the larger page count and keeps the node's own source and state.
  auto merged = own;
  // The larger of 3, 7 and 7 pages wins, and the owner known only to the second peer is filled in.
  // Source and loaded state stay those of the node, although both peers say otherwise.
  merged.page_count = 7;
  merged.owner_dids = {kWalletDid};
  const std::vector<protocol::WorkspaceProfile> one = {merged};
  EXPECT_EQ(run({"workspace", "list"}), "|" + render_workspace_table(one, false));
  const std::string lines = run({"--json", "workspace", "list"});
  ASSERT_EQ(count_of(lines, "\n"), 1U) << lines;
  // The JSON line is the node's row as it first arrived, with 3 pages and no owners, and not the
  // merged row of the table. Later reports of the same ID add no line and do not correct the
  // first.
  EXPECT_EQ(lines, workspace_row_serialize(own) + "\n|");
  EXPECT_NE(run({"workspace", "list", "--long"}).find(kWs), std::string::npos);
  if (have_cbor2()) {
    // Three runs, each sending one list request to the node and one query across the graph. The 2
    // and 500 are the values sent when neither limit is given on the command line.
    check_requests(
        "ls = reqs('zinq/workspace/1')\n"
        "qs = reqs('zinq/workspace-query/1')\n"
        "assert len(ls) == 3 and len(qs) == 3, (ls, qs)\n"
        "assert ls[0]['operation'] == {'List': {'filter': {'caller_did': 'did:key:anonymous', "
        "'scope': 'All', 'kinds': ['workspace']}}}, ls[0]\n"
        "q = qs[0]\n"
        "assert q['criteria'] == [{'HasKind': 'workspace'}], q\n"
        "assert q['ttl'] == 2 and q['max_results'] == 500 and q['session_token'] == 'tok-1', q\n"
        "assert len(q['request_id']) == 16, q\n");
  }
}

TEST_F(ListingPrograms, WorkspaceListLocalAndItsChecks) {
  // The first row sent has the name that sorts last, so an unsorted table would fail.
  auto a = workspace(kWs, "beta");
  auto b = workspace(kWs2, "alpha");
  b.visibility = protocol::Visibility::Public;
  serve({{"zinq/workspace/1", json::array({workspace_list_answer({a, b})})}});
  // Sorted by name, whatever order the node sent.
  const std::string table = run({"workspace", "list", "--local"});
  EXPECT_LT(table.find("alpha"), table.find("beta")) << table;
  // The prefix matches in any letter case, so "AL" keeps "alpha" and drops "beta". `--json` is
  // accepted after the command here and before it in other runs.
  EXPECT_EQ(run({"workspace", "list", "--local", "--json", "--name", "AL"}),
            workspace_row_serialize(b) + "\n|");
  // A prefix, not a part further on.
  EXPECT_EQ(run({"workspace", "list", "--local", "--name", "eta"}), "|No workspaces found.");
  EXPECT_EQ(run({"workspace", "list", "--local", "--json", "--public"}),
            workspace_row_serialize(b) + "\n|");
  // Another node than the connected one hosts nothing here.
  EXPECT_EQ(run({"workspace", "list", "--local", "--hosted-on", core::zero_node_id().did()}),
            "|No workspaces found.");
  // With the connected node's own ID both rows pass that check, and the name then leaves only
  // "beta": several options must all hold.
  EXPECT_EQ(run({"workspace", "list", "--local", "--hosted-on", stub_->id.did(), "--json",
                 "--name", "b"}),
            workspace_row_serialize(a) + "\n|");
  // The members of each kept row are asked; an answer of another kind ends the listing.
  EXPECT_TRUE(run({"workspace", "list", "--local", "--member", kWalletDid})
                  .starts_with("|error: zinq/workspace/1: expected Members payload, got "
                               "WorkspaceList("));
  serve({{"zinq/workspace/1", json::array({workspace_list_answer({})})}});
  // With `--json` an empty listing prints nothing, so that a reader of the lines never meets a
  // sentence among them.
  EXPECT_EQ(run({"--json", "workspace", "list", "--local"}), "|");
}

// `--mine` across the graph needs a session, checked before any request; with `--local` it
// goes on; without a wallet it stops first.
TEST_F(ListingPrograms, MineNeedsAWalletAndAcrossTheGraphASession) {
  serve({{"zinq/workspace/1", json::array({workspace_list_answer({})})},
         {"zinq/workspace-query/1", json::array({query_end(0)})}});
  // This uses the fixture's failing wallet. Its reason is added after the general message, so the
  // user sees why there is none.
  EXPECT_EQ(run({"workspace", "list", "--mine"}),
            "|error: listing with `--mine` or `--owned` requires an active wallet: no wallet "
            "here");
  // The wallet lookup succeeds but gives text that is not a valid DID. That must be caught before
  // the text is used as the caller.
  wallet = [] { return std::expected<std::string, std::string>(std::string("did:key:nope")); };
  EXPECT_TRUE(run({"workspace", "list", "--owned"})
                  .starts_with("|error: invalid active wallet DID `did:key:nope`: "));
  wallet = [] { return std::expected<std::string, std::string>(kWalletDid); };
  // Loading the token still succeeds, but it yields no session. The wallet is valid from here on,
  // so the missing session is the only reason for the refusals that follow.
  token = std::optional<std::string>();
  EXPECT_EQ(run({"workspace", "list", "--mine"}), "|error: " + std::string(kMineNeedsSession));
  EXPECT_EQ(run({"workspace", "list", "--owned", "--json"}),
            "|error: " + std::string(kMineNeedsSession));
  // Covers all four refused commands above, as the record directory has not been cleared since
  // `serve`.
  EXPECT_TRUE(stub_received_nothing());
  EXPECT_EQ(run({"workspace", "list", "--mine", "--local"}), "|No workspaces found.");
  token = std::optional<std::string>("tok-1");
  EXPECT_EQ(run({"workspace", "list", "--mine"}), "|No workspaces found.");
  if (have_cbor2()) {
    // The two list requests come from the local run and the graph run. Both queries come from the
    // graph run alone: `--mine` asks once for workspaces the wallet owns and once for those it is
    // a member of, with that criterion added last. The local run had no session, so its request
    // has no `session_token` key.
    check_requests(
        "ls = reqs('zinq/workspace/1')\n"
        "qs = reqs('zinq/workspace-query/1')\n"
        "assert len(ls) == 2 and len(qs) == 2, (ls, qs)\n"
        "f = ls[0]['operation']['List']['filter']\n"
        "assert f['caller_did'] == '" + kWalletDid + "' and f['scope'] == 'Mine', f\n"
        "assert 'session_token' not in ls[0], ls[0]\n"
        "assert qs[0]['criteria'][-1] == {'OwnedBy': '" + kWalletDid + "'}, qs[0]\n"
        "assert qs[1]['criteria'][-1] == {'HasMember': '" + kWalletDid + "'}, qs[1]\n");
  }
}

// On a terminal the table is drawn as reports arrive, each draw erasing the last; piped, one
// table and no escape byte.
TEST_F(ListingPrograms, WorkspaceTableIsLiveOnlyOnATerminal) {
  auto own = workspace(kWs, "alpha");
  auto other = workspace(kWs2, "beta");
  // This source is shown in the table as "forwarded", which proves that the second report reached
  // the screen.
  other.source = protocol::AddrSource::Forwarded;
  serve({{"zinq/workspace/1", json::array({workspace_list_answer({own})})},
         {"zinq/workspace-query/1",
          json::array({query_item(own), query_item(other), query_end(2)})}});
  const std::string erase = "\x1b[1A\x1b[2K";
  start_program({"workspace", "list"}, true);
  // The listing ends by itself, so its status is awaited. It comes through `script`, which passes
  // on the program's own.
  ASSERT_EQ(wait_program(), 0) << read_file(dir_ / "stderr");
  const std::string screen = read_file(dir_ / "typescript");
  // Drawn three times (the node's row, then once per report): five lines, then five and six.
  EXPECT_EQ(count_of(screen, "Workspace ID"), 3U) << screen;
  // Each redraw erases the lines of the table before it: 5 before the second draw and 5 before the
  // third make 10. The final six lines stay on the screen.
  EXPECT_EQ(count_of(screen, erase), 10U) << screen;
  EXPECT_NE(screen.find("forwarded"), std::string::npos);

  start_program({"workspace", "list"}, false);
  ASSERT_EQ(wait_program(), 0) << read_file(dir_ / "stderr");
  const std::string piped = read_file(dir_ / "stdout");
  EXPECT_EQ(piped.find('\x1b'), std::string::npos) << piped;
  // When piped, the reports are collected first and the merged table is written once.
  EXPECT_EQ(count_of(piped, "Workspace ID"), 1U) << piped;
  EXPECT_EQ(count_of(piped, "\n"), 6U) << piped;  // the table's six lines

  serve({{"zinq/workspace/1", json::array({workspace_list_answer({})})},
         {"zinq/workspace-query/1", json::array({query_end(0)})}});
  start_program({"workspace", "list"}, true);
  ASSERT_EQ(wait_program(), 0) << read_file(dir_ / "stderr");
  // With no rows there has been no table, so the sentence appears without any erase before it.
  EXPECT_NE(read_file(dir_ / "typescript").find("No workspaces found."), std::string::npos);
  EXPECT_EQ(read_file(dir_ / "typescript").find(erase), std::string::npos);
}


// --- the table ------------------------------------------------------------------------------

std::string golden_text(const std::string& name) {
  // A missing golden file reads as empty, so the comparison fails and shows the actual text.
  return read_file(std::filesystem::path(ZINQ_TEST_DATA_DIR) / name);
}

// Regenerate with ZINQ_UPDATE_GOLDEN=1 and read the diff before committing.
void expect_golden_text(const std::string& name, const std::string& actual) {
  // Any value turns this on, even an empty one. The file is then rewritten before it is compared,
  // so the test passes whatever the output was, which is why the diff has to be read.
  if (std::getenv("ZINQ_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(std::filesystem::path(ZINQ_TEST_DATA_DIR) / name, std::ios::binary) << actual;
  }
  EXPECT_EQ(actual, golden_text(name)) << actual;
}

// Every kind, visibility, state and source as its cell shows it, the ids short and long.
TEST(WorkspaceTable, GoldenShortAndLong) {
  std::vector<protocol::WorkspaceProfile> rows;
  // This list and `wire_kinds` below are read with the same index, so an entry added to one needs
  // its partner in the other. The IDs differ in their last digits and in the word before them.
  const std::vector<std::pair<std::string, protocol::AddrSource>> kinds = {
      {"urn:zinq:workspace:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f", protocol::AddrSource::Local},
      {"urn:zinq:wallet:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e60", protocol::AddrSource::Mdns},
      {"urn:zinq:system:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e61", protocol::AddrSource::NativeMdns},
      {"urn:zinq:host:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e62", protocol::AddrSource::Dns},
      {"urn:zinq:derived:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e63", protocol::AddrSource::Forwarded}};
  const protocol::WorkspaceKind wire_kinds[] = {
      protocol::WorkspaceKind::Workspace, protocol::WorkspaceKind::Wallet,
      protocol::WorkspaceKind::System, protocol::WorkspaceKind::HostRoot,
      protocol::WorkspaceKind::Derived};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    auto row = workspace(kinds[i].first, "space-" + std::to_string(i));
    row.kind = wire_kinds[i];
    row.source = kinds[i].second;
    // The index spreads the values over the rows: 0 to 4,000 pages, loaded for rows 0, 2 and 4,
    // active for row 1 only, public for row 3 only. Row 3 is thus neither loaded nor active, which
    // covers that state too.
    row.page_count = i * 1000;
    row.is_loaded = i % 2 == 0;
    row.is_active = i == 1;
    row.visibility = i == 3 ? protocol::Visibility::Public : protocol::Visibility::Private;
    rows.push_back(row);
  }
  expect_golden_text("workspace_table.txt", render_workspace_table(rows, false));
  expect_golden_text("workspace_table_long.txt", render_workspace_table(rows, true));
  // The empty case is handled by `print_workspace_list`. For any other list it must return the
  // rendered table unchanged.
  EXPECT_EQ(print_workspace_list({}, false), "No workspaces found.");
  EXPECT_EQ(print_workspace_list(rows, true), render_workspace_table(rows, true));
}

}  // namespace listing_program_test
}  // namespace zinq::cli
