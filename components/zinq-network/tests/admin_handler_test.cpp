// The admin service over the real endpoint on 127.0.0.1: Destroy answered "Accepted" before the
// destroy signal (a wait started before or after it returns), a client that stops reading
// before the answer leaves the node running, the rename table over real identity files, frames
// of another type, empty and oversized frames, a stranger refused, and the task records.
// cbor2 reads every answer.

#include "zinq/network/admin_handler.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "service_test_support.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/fs/identity_manifest.hpp"
#include "zinq/node_identity/env.hpp"
#include "zinq/node_identity/node_secret.hpp"
#include "zinq/protocol/records/admin.hpp"
#include "zinq/protocol/records/logs.hpp"

namespace zinq::network {
namespace admin_handler_test {
namespace {

using namespace testing;
using protocol::AdminRequest;
using protocol::AdminResponse;
using protocol::MessageType;

namespace stdfs = std::filesystem;

// The node's identity (the key of its identity files).
const core::NodeId& node_key() {
  // A function-local static, so the random key is drawn once per process: the manifest, the env
  // file and the handler's config must name the same node.
  static const core::NodeId id =
      node_identity::node_identity_from_secret(security::Secret32::random());
  return id;
}

Bytes admin_frame(AdminRequest request) {
  return typed_frame(MessageType::AdminRequest, protocol::encode(request));
}
Bytes rename_frame(std::string name) { return admin_frame(
    AdminRequest{AdminRequest::Rename{std::move(name)}}); }
Bytes destroy_frame() { return admin_frame(AdminRequest{AdminRequest::Destroy{}}); }

// A home with the node's identities.toml entry and its env file.
class IdentityHome {
 public:
  // The directory carries the process id, so test programs running side by side do not meet. Tests
  // within one process reuse the path, hence the removal first; two homes alive at once would wipe
  // each other.
  IdentityHome() {
    root_ = stdfs::temp_directory_path() / ("zinq-admin-test-" + std::to_string(::getpid()));
    stdfs::remove_all(root_);
    // Makes the env file's directory but not .config/zinq, which the manifest write below has to
    // create for its expectation to hold.
    stdfs::create_directories(root_ / "home" / ".local" / "share" / "zinq");
    stdfs::create_directories(root_ / "cwd");
    // HOME points below the temporary root, so a rename that finds its files through this
    // environment stays away from the real home.
    env = node_identity::SnapshotEnv({}, root_ / "cwd");
    env.set("HOME", (root_ / "home").string());
    fs::IdentityManifest m;
    m.meta.version = 1;
    m.meta.default_host = node_key().did();
    m.host = {{"old-name", node_key().did(), 4002,
        fs::parse_manifest_time("2026-01-02T03:04:05Z").value()}};
    EXPECT_TRUE(fs::blocking::write_identity_manifest(config_dir(), m).has_value());
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test reads it. Its name matches the manifest's "old-name".
    std::ofstream(env_file()) << "ZINQ_NODE_ID=" << node_key().did()
        << "\nZINQ_NODE_NAME=old-name\n";
  }
  ~IdentityHome() {
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  [[nodiscard]] stdfs::path config_dir() const { return root_ / "home" / ".config" / "zinq"; }
  [[nodiscard]] stdfs::path env_file(
      ) const { return root_ / "home" / ".local" / "share" / "zinq" / ".env.node1"; }
  // Joins both files into one text, so a single comparison before and after a request shows that
  // neither changed.
  [[nodiscard]] std::string files() const {
    std::stringstream out;
    out << std::ifstream(config_dir() / "identities.toml").rdbuf() << "\n--\n"
        << std::ifstream(env_file()).rdbuf();
    return out.str();
  }
  [[nodiscard]] std::string manifest_name() const {
    auto read = fs::blocking::read_identity_manifest(config_dir());
    if (!read || !*read || (**read).host.empty()) return "<none>";
    return (**read).host[0].name;
  }

  // Handed to the real file renamer in serve(); RenameTable also expects ZINQ_NODE_NAME in here to
  // follow a successful rename.
  node_identity::SnapshotEnv env;

 private:
  stdfs::path root_;
};

// Stands in for the host workspace store. It records each name under the lock and then succeeds or
// fails as `fail` says, so calls arriving on runtime threads can be checked from the test thread.
class ScriptedRenamer final : public HostWorkspaceRenamer {
 public:
  asio::awaitable<std::expected<void,
      std::string>> rename_host_workspace(std::string new_name) override {
    {
      std::lock_guard lock(mu);
      names.push_back(new_name);
    }
    // The name is already recorded at this point, so a failing call still shows up in taken(); the
    // "host metadata fails" row counts on that.
    if (fail) co_return std::unexpected(std::string(
        "failed to rename host workspace: store is read-only"));
    co_return std::expected<void, std::string>();
  }
  // Empties the list as it reads it, so each table row sees just the calls made since the previous
  // row.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(names, {});
  }
  std::atomic<bool> fail{false};

 private:
  std::mutex mu;
  std::vector<std::string> names;
};

// Turns a reply into one comparable line. Anything but a single frame becomes "<0 frames: ...>"
// with the way the stream ended, a StatementError shows its code and message, and other frame
// types are decoded as an AdminResponse.
std::string answer_text(const StreamReply& got) {
  if (got.frames.size() != 1) return "<" + std::to_string(got.frames.size()) + " frames: " + got.end
      + ">";
  if (got.frames[0].type == MessageType::StatementError) {
    auto e = protocol::decode<protocol::StatementError>(got.frames[0].payload);
    return e ? "StatementError " + e->code + ": " + e->message : "<bad StatementError>";
  }
  auto r = protocol::decode_admin_response(got.frames[0].payload);
  return r ? protocol::diagnostic_text(*r) : "<bad AdminResponse>";
}

// Tests call serve() first, which registers the handler and dials it, and then talk through
// send(). The connection comes from net.client, whose id is the configured operator key, so those
// requests carry the operator's identity.
class AdminHandlerTest : public ::testing::Test {
 protected:
  // `with_identity` false: the node runs without one.
  void serve(bool with_identity = true, std::shared_ptr<task::TaskRegistry> registry = nullptr) {
    AdminServiceConfig config{.operator_key = net.client.node_id()};
    if (with_identity) config.identity = node_key();
    config.destroy_signal = signal;
    config.task_registry = std::move(registry);
    // The sending end goes to the handler; the receiving end stays here for catalog_names().
    config.catalog_updates = catalog.first;
    config.host_workspace_renamer = renamer;
    IdentityFileRenamer real = host_identity_file_renamer(home.env);
    // Wraps the real renamer to note the name exactly as the handler passes it. This is a plain
    // function returning an awaitable, so the name is recorded at the call, even when the rename
    // is then made to fail.
    config.rename_identity_files = [this, real](core::NodeId id, std::string name) {
      {
        std::lock_guard lock(mu);
        handed_on.push_back(name);
      }
      if (identity_files_fail) {
        return fail_identity_rename();
      }
      return real(std::move(id), std::move(name));
    };
    // Registered before the dial, because the client asks for this protocol while connecting.
    net.server.register_handler(std::string(ADMIN_ALPN),
        std::make_shared<AdminHandler>(std::move(config)));
    conn = rt.block_on(net.dial(std::string(ADMIN_ALPN))).value();
  }
  static asio::awaitable<std::expected<void, std::string>> fail_identity_rename() {
    co_return std::unexpected(std::string(
        "filesystem error: failed to write identities.toml: disk full"));
  }
  // value() throws when the exchange itself breaks down; a stream that ends without an answer
  // still comes back as a StreamReply with no frames.
  StreamReply send(const Bytes& bytes) { return rt.block_on(request_reply(*conn, bytes)).value(); }
  // Drains what is queued without waiting, so an update is seen only if the handler sent it before
  // the test got its answer. An update of another kind makes std::get throw.
  std::vector<std::string> catalog_names() {
    std::vector<std::string> out;
    for (;;) {
      auto next = catalog.second.try_recv();
      if (!next) return out;
      out.push_back(std::get<NodeCatalogUpdate::NodeName>(next->value).name);
    }
  }

  // Declared first and so destroyed last: the endpoints and the connection below run on it.
  runtime::Runtime rt{4};
  LoopbackPair net{rt};
  IdentityHome home;
  // serve() assigns this to the config, yet the tests see the handler's raise through it, so
  // copies have to share one state.
  DestroySignal signal;
  std::shared_ptr<ScriptedRenamer> renamer = std::make_shared<ScriptedRenamer>();
  std::pair<runtime::Sender<NodeCatalogUpdate>, runtime::Receiver<NodeCatalogUpdate>> catalog =
      runtime::make_channel<NodeCatalogUpdate>(8);
  // Atomic because the test thread sets it while the handler's renamer reads it on a runtime
  // thread.
  std::atomic<bool> identity_files_fail{false};
  std::mutex mu;
  std::vector<std::string> handed_on;  // guarded by mu
  // Empty until serve() has dialled; send() dereferences it without a check.
  std::optional<endpoint::Connection> conn;
};

TEST_F(AdminHandlerTest, DestroyAnswersAcceptedThenRaisesTheSignal) {
  telemetry::LogCapture capture;
  serve();
  // A wait started before the request returns once it is answered.
  std::thread early([&] { (void)rt.block_on(signal.wait()); });
  // Holds whether or not the other thread has reached its wait, since no request has been sent
  // yet.
  EXPECT_FALSE(signal.destroy_requested());
  StreamReply got = send(destroy_frame());
  // Blocks until the signal is raised, so a handler that never raises it hangs the test here
  // rather than failing an expectation.
  early.join();
  ASSERT_EQ(got.frames.size(), 1U);
  EXPECT_EQ(got.frames[0].type, MessageType::AdminResponse);
  // The text string "Accepted": a text of length 8.
  EXPECT_EQ(core::lower_hex(got.frames[0].payload), "684163636570746564");
  EXPECT_TRUE(got.finished()) << got.end;
  // The request stays visible after the early waiter has been released.
  EXPECT_TRUE(signal.destroy_requested());
  // A second Destroy raises it again while nobody waits: the next wait returns at once.
  EXPECT_EQ(core::lower_hex(send(destroy_frame()).frames.at(0).payload), "684163636570746564");
  EXPECT_TRUE(rt.block_on(signal.wait()).has_value());
  const auto warned =
      capture.with_message("received DESTROY request \xE2\x80\x94 node will self-destruct");
  // Two warnings for two Destroy requests, against one "accepted connection" below: the warning
  // belongs to the request, the other event to the connection both requests share.
  ASSERT_EQ(warned.size(), 2U);
  EXPECT_EQ(warned[0].text("remote"), core::node_id_to_hex(net.client.node_id()));
  EXPECT_EQ(capture.with_message("accepted connection").size(), 1U);
}

// Two streams break in different ways on one connection, one with its reader stopped and one reset
// inside the request. The node must go on serving, and the cut Destroy must not take effect.
TEST_F(AdminHandlerTest, AClientGoneBeforeTheAnswerLeavesTheNodeRunning) {
  telemetry::LogCapture capture;
  serve();
  // The client stops reading before it sends its request: whether the answer is still written
  // depends on when the stop reaches the node, so the request is one that may take effect.
  rt.block_on([&]() -> asio::awaitable<void> {
      auto stream = co_await conn->open_bi();
      if (!stream) throw std::runtime_error(stream.error().to_string());
      stream->recv.stop(7);
      const Bytes frame = rename_frame("unread");
      (void)co_await stream->send.write_all(frame);
      (void)co_await stream->send.finish();
    }()).value();
  // A request cut off by a reset is never read whole.
  rt.block_on([&]() -> asio::awaitable<void> {
      auto stream = co_await conn->open_bi();
      if (!stream) throw std::runtime_error(stream.error().to_string());
      Bytes frame = destroy_frame();
      // The length header still announces the whole payload, so the node waits for two more bytes
      // and meets the reset instead.
      frame.resize(frame.size() - 2);
      (void)co_await stream->send.write_all(frame);
      stream->send.reset(9);
    }()).value();
  // The connection still serves: the rename is the third stream, so both before it ended.
  EXPECT_EQ(answer_text(send(rename_frame("after"))), "Renamed { name: \"after\" }");
  EXPECT_FALSE(signal.destroy_requested());
  // The cut request always fails its stream; the unread answer only when the stop came first.
  const auto errors = logged_eventually(capture, "admin stream error", 1).size();
  // A range, because the first stream fails only if the stop overtakes the answer: one error from
  // the reset alone, two when both streams fail.
  EXPECT_GE(errors, 1U);
  EXPECT_LE(errors, 2U);
}

// The rows run in order against one set of files, so each expected manifest name builds on the row
// before. The fourth still expects "second-name", left by the third, because its own write fails;
// moving a row means revising the ones after it.
TEST_F(AdminHandlerTest, RenameTable) {
  telemetry::LogCapture capture;
  serve();
  const std::string before = home.files();
  struct Row {
    std::string name;
    std::string sent;
    bool renamer_fails;
    bool identity_fails;
    std::string answer;       // diagnostic text
    std::string python;       // the answer as cbor2 reads it
    std::string manifest;     // the manifest's name afterwards
    // One column checks both the renamer's names and the catalog's, as each row expects the same
    // list from the two.
    std::vector<std::string> follow_ups;  // host workspace and catalog names
  };
  // One byte past the maximum of 63, so the row sits right on the boundary.
  const std::string too_long(64, 'a');
  const std::string too_long_message =
      "invalid node name: node name is 64 bytes, exceeding the maximum of 63";
  // "Edge One" is lower-cased and its space becomes a hyphen, giving "edge-one". A host metadata
  // failure still answers Renamed, because the identity files already carry the new name, and
  // leaves a warning. An identity file failure answers IO_ERROR, and neither follow-up takes
  // place.
  const std::vector<Row> rows = {
      {"64 bytes", too_long, false, false, "Error { code: \"INVALID_NAME\", message: \""
          + too_long_message + "\" }",
       "{'Error': {'code': 'INVALID_NAME', 'message': '" + too_long_message + "'}}", "old-name",
           {}},
      {"normalised", "Edge One", false, false, "Renamed { name: \"edge-one\" }",
       "{'Renamed': {'name': 'edge-one'}}", "edge-one", {"edge-one"}},
      {"host metadata fails", "Second Name", true, false, "Renamed { name: \"second-name\" }",
       "{'Renamed': {'name': 'second-name'}}", "second-name", {"second-name"}},
      {"identity files fail", "third", false, true,
       "Error { code: \"IO_ERROR\", message: \"failed to rename: filesystem error: failed to write "
           "identities.toml: "
       "disk full\" }",
       "{'Error': {'code': 'IO_ERROR', 'message': 'failed to rename: filesystem error: failed to "
           "write "
       "identities.toml: disk full'}}",
       "second-name", {}},
  };
  std::string hex_answers;
  std::string python_values;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    renamer->fail = row.renamer_fails;
    identity_files_fail = row.identity_fails;
    // The capture keeps events from earlier rows, so the check further down compares the growth in
    // warnings, not their total.
    const std::size_t warnings_before =
        capture.with_message("failed to rename host workspace metadata").size();
    StreamReply got = send(rename_frame(row.sent));
    EXPECT_EQ(answer_text(got), row.answer);
    EXPECT_TRUE(got.finished()) << got.end;
    ASSERT_EQ(got.frames.size(), 1U);
    // Both texts grow in row order, because the Python script pairs the answers with the expected
    // values by position.
    hex_answers += core::lower_hex(got.frames[0].payload) + "\n";
    python_values += row.python + ",\n";
    EXPECT_EQ(home.manifest_name(), row.manifest);
    // As the first row, it can be compared with the files as they were before any rename: a
    // refused name leaves both byte for byte the same.
    if (row.name == "64 bytes") EXPECT_EQ(home.files(), before);
    EXPECT_EQ(renamer->taken(), row.follow_ups);
    EXPECT_EQ(catalog_names(), row.follow_ups);
    const auto warnings = capture.with_message("failed to rename host workspace metadata");
    EXPECT_EQ(warnings.size() - warnings_before, row.renamer_fails ? 1U : 0U);
    if (row.renamer_fails && !warnings.empty()) {
      EXPECT_EQ(warnings.back().text("error"),
          "failed to rename host workspace: store is read-only");
    }
  }
  // The identity files get the name as it was sent; the answers carry it normalised.
  {
    std::lock_guard lock(mu);
    // The 64-byte name is missing because it is refused before the file renamer is called; "third"
    // is present because the wrapper records a name before failing.
    EXPECT_EQ(handed_on, (std::vector<std::string>{"Edge One", "Second Name", "third"}));
  }
  EXPECT_EQ(home.env.get("ZINQ_NODE_NAME"), std::string("second-name"));
  // The two successful rows; the refused name and the failed file write do not log this event.
  EXPECT_EQ(capture.with_message("node renamed").size(), 2U);
  if (python_has("cbor2")) {
    // Decoding checks the value and encoding it again checks the exact bytes. zip stops at the
    // shorter list, so the four lines of True also show that four answers were compared.
    const std::string out = run_python(
        "import sys, cbor2\n"
        "expected = [\n" + python_values + "]\n"
        "for data, value in zip([bytes.fromhex(x) for x in sys.stdin.read().split()], expected):\n"
        "    print(cbor2.loads(data) == value and cbor2.dumps(value) == data)\n",
        hex_answers);
    EXPECT_EQ(out, "True\nTrue\nTrue\nTrue\n");
  }
}

// With config.identity unset the name plays no part: one that needs normalising and one that does
// not get the same refusal, and neither touches the files or the host workspace.
TEST_F(AdminHandlerTest, WithoutAnIdentityEveryRenameIsRefused) {
  serve(false);
  const std::string before = home.files();
  for (const char* name : {"Edge One", "x"}) {
    EXPECT_EQ(answer_text(send(rename_frame(name))),
              "Error { code: \"NO_NODE_ID\", message: \"node identity not available\" }");
  }
  EXPECT_EQ(home.files(), before);
  EXPECT_TRUE(renamer->taken().empty());
}

TEST_F(AdminHandlerTest, OtherFramesAndBrokenFrames) {
  telemetry::LogCapture capture;
  serve();
  // A logs request on the admin protocol.
  const Bytes logs = typed_frame(MessageType::LogsRequest,
      protocol::encode(protocol::LogsRequest{}));
  // A readable frame of the wrong type is answered, with a StatementError instead of an
  // AdminResponse, and the stream finishes normally.
  StreamReply wrong = send(logs);
  EXPECT_EQ(answer_text(wrong),
      "StatementError PROTOCOL_ERROR: expected AdminRequest, got LogsRequest");
  EXPECT_TRUE(wrong.finished()) << wrong.end;
  // An empty frame, an oversized length, an undecodable payload: the stream ends unanswered.
  const Bytes empty = {0, 0, 0, 0};
  // The header reads 0x01000001, which is 16777217, one more than the maximum. A single byte
  // follows, so the refusal has to come from the length alone.
  const Bytes oversized = {0x01, 0x00, 0x00, 0x01, 80};
  // Valid CBOR, the three-letter text "Bad", but no AdminRequest, so it passes the framing and
  // fails in the decoder.
  const Bytes undecodable = typed_frame(MessageType::AdminRequest, {0x63, 'B', 'a', 'd'});
  for (const Bytes* bytes : {&empty, &oversized, &undecodable}) {
    StreamReply got = send(*bytes);
    EXPECT_TRUE(got.frames.empty());
  }
  const auto errors = logged_eventually(capture, "admin stream error", 3);
  ASSERT_EQ(errors.size(), 3U);
  EXPECT_EQ(errors[0].text("error").value_or(""), "protocol error: frame payload is empty");
  EXPECT_EQ(errors[1].text("error").value_or(""),
      "protocol error: frame too large: 16777217 bytes (max 16777216)");
  // Matched by its opening words, since the rest is the decoder's own text.
  EXPECT_NE(errors[2].text("error").value_or("").find("failed to decode AdminRequest: "),
      std::string::npos)
      << errors[2].text("error").value_or("");
  // The same connection serves the next request.
  EXPECT_EQ(answer_text(send(rename_frame("still here"))), "Renamed { name: \"still-here\" }");
  EXPECT_FALSE(signal.destroy_requested());
}

// A second endpoint has an id of its own, which is not the operator key. It sends three requests
// over one connection to show that a refusal does not close the connection and is decided again
// for each request.
TEST_F(AdminHandlerTest, AStrangerIsRefusedEachTime) {
  telemetry::LogCapture capture;
  serve();
  auto stranger = endpoint::Endpoint::bind(rt.executor(), loopback_options()).value();
  // The first value() unwraps block_on, the second the result of the connect.
  auto other = rt.block_on(stranger.connect(dial_addr(net.server),
      std::string(ADMIN_ALPN))).value().value();
  const std::string before = home.files();
  const std::string refused =
      "Error { code: \"UNAUTHORIZED\", message: \"node administration requires the node's operator "
          "identity\" }";
  for (const Bytes& request : {destroy_frame(), rename_frame("taken over"), destroy_frame()}) {
    StreamReply got = rt.block_on(request_reply(other, request)).value();
    EXPECT_EQ(answer_text(got), refused);
    EXPECT_TRUE(got.finished()) << got.end;
  }
  // The refusal must come before any effect: no signal, unchanged files, no host rename, no
  // catalog update and no DESTROY warning.
  EXPECT_FALSE(signal.destroy_requested());
  EXPECT_EQ(home.files(), before);
  EXPECT_TRUE(renamer->taken().empty());
  EXPECT_TRUE(catalog_names().empty());
  EXPECT_TRUE(capture.with_message(
      "received DESTROY request \xE2\x80\x94 node will self-destruct").empty());
  (void)rt.block_on(stranger.shutdown());
}

TEST_F(AdminHandlerTest, RequestsAreAdminTasks) {
  auto registry = std::make_shared<task::TaskRegistry>();
  serve(true, registry);
  EXPECT_EQ(answer_text(send(rename_frame("Tasked"))), "Renamed { name: \"tasked\" }");
  // Thirty characters reach just past the code and its comma; the full message is checked below
  // through the task's error.
  EXPECT_EQ(answer_text(send(rename_frame(std::string(64,
      'b')))).substr(0, 30), "Error { code: \"INVALID_NAME\", ");
  EXPECT_EQ(answer_text(send(destroy_frame())), "Accepted");
  const auto tasks = all_tasks(rt, *registry);
  ASSERT_EQ(tasks.size(), 3U);
  // A multiset, because the tasks' order is not relied on and "done" occurs twice.
  std::multiset<std::string> ends;
  for (const auto& t : tasks) {
    EXPECT_EQ(t.kind, task::TaskKind::Admin);
    EXPECT_EQ(t.origin.entrypoint, net.client.node_id().did());
    // A refused name makes the task fail, and its error holds the message without the INVALID_NAME
    // code that the client gets.
    ends.insert(t.status == task::TaskState::Done ? "done" : t.error.value_or("?"));
  }
  EXPECT_EQ(ends, (std::multiset<std::string>{"done", "done",
                                              "invalid node name: node name is 64 bytes, exceeding "
                                                  "the maximum of 63"}));
  EXPECT_EQ(AdminHandler(AdminServiceConfig{.operator_key = node_key()}).debug_text(),
      "AdminHandler { .. }");
}

}  // namespace
}  // namespace admin_handler_test
}  // namespace zinq::network
