// The logs service over the real endpoint on 127.0.0.1: requests written by cbor2 (indefinite
// maps, nulls, unknown keys) decode or are refused as they must, batches read back by cbor2, a
// ring table for tail, level, since and target_filter, the log files in place of the ring,
// batches cut at exactly the frame limit, an event too large for any frame, following with a
// lag and the broadcast's close, a frame of another type, and callers that are not the
// operator refused.

#include "zinq/network/logs_handler.hpp"

#include <gtest/gtest.h>

#include "service_test_support.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/protocol/records/results.hpp"
#include "zinq/telemetry/line_format.hpp"
#include "zinq/telemetry/log_reader.hpp"
#include "zinq/telemetry/log_ring.hpp"

namespace zinq::network {
namespace logs_handler_test {
namespace {

using namespace testing;
using protocol::LogEventBatch;
using protocol::LogsRequest;
using protocol::MessageType;
using telemetry::LogLevel;

namespace stdfs = std::filesystem;

// Event times in these tests are this base plus a small offset, so a test can name the instant of
// one event, such as kBase + 17 for the event pushed at offset 17.
constexpr std::int64_t kBase = 1'780'000'000'000'000;  // microseconds

// Builds a recorded event whose first field is the text field "message", the one shape() prints.
// File, line, module path, spans and trace id are left untouched, so a test that needs them sets
// them on the result.
telemetry::LogEvent event_at(std::int64_t offset, LogLevel level, std::string target,
    std::string message) {
  telemetry::LogEvent e;
  e.timestamp_us = kBase + offset;
  e.event.metadata.name = "event handler.rs:1";
  e.event.metadata.target = std::move(target);
  e.event.metadata.level = level;
  e.event.fields.push_back({"message", telemetry::LogValue::str(std::move(message))});
  return e;
}

Bytes logs_frame(const LogsRequest& request) { return typed_frame(MessageType::LogsRequest,
    protocol::encode(request)); }

// Leaves every filter and the session token unset. With follow false this asks for the whole
// history, and tests narrow it by setting single fields afterwards.
LogsRequest request_of(bool follow) {
  LogsRequest r;
  r.follow = follow;
  return r;
}

// Decodes the reply's frames in order. A frame that does not decode fails the test but is left out
// of the result, so a later count or shape check on the same reply is likely to fail as well.
std::vector<LogEventBatch> batches_of(const StreamReply& got) {
  std::vector<LogEventBatch> out;
  for (const auto& f : got.frames) {
    EXPECT_EQ(f.type, MessageType::LogEventBatch);
    auto batch = protocol::decode<LogEventBatch>(f.payload);
    EXPECT_TRUE(batch.has_value()) << (batch ? "" : batch.error().to_string());
    if (batch) out.push_back(std::move(*batch));
  }
  return out;
}

// The messages of every batch's events, "|" between batches, "$" after a final one.
std::string shape(const std::vector<LogEventBatch>& batches) {
  // Every message is followed by a space: one final batch holding "a" and "b" gives "a b $". An
  // empty batch that is not final adds no text of its own, so alone it gives "", the same as no
  // batch at all.
  std::string out;
  for (const auto& b : batches) {
    // Compares addresses to recognise the first batch, which works because b is a reference to the
    // vector's own element and not a copy.
    if (&b != &batches.front()) out += "|";
    for (const auto& e : b.events) {
      for (const auto& f : e.event.fields) {
        // std::get throws std::bad_variant_access if a message holds another kind than Str, so
        // shape() suits only events whose message is plain text.
        if (f.name == "message") out += std::get<protocol::LogValue::Str>(f.value.value).value
            + " ";
      }
    }
    if (b.is_final) out += "$";
  }
  return out;
}

// Accepts one DID only, kUserDid. A session opened for another DID is therefore live but belongs
// to no owner, which is the difference OtherFramesAndCallers tests.
class OwnersOf final : public HostWorkspaceOwners {
 public:
  asio::awaitable<bool> is_workspace_owner(std::string did) override { co_return did == kUserDid; }
};

// Runs the logs service in-process, with net.client as the operator. A test calls serve() first,
// since that opens the connection send() uses; events may be pushed before or after, because the
// handler shares the ring.
class LogsHandlerTest : public ::testing::Test {
 protected:
  // A config without a ring gets the fixture's, even when it also names a log directory, so tests
  // can tell which source answered. The policy takes the client's node id as operator, which lets
  // requests on conn through without a session token.
  void serve(LogsServiceConfig config = {}) {
    if (!config.log_ring) config.log_ring = ring;
    OperatorPolicy operators{net.client.node_id(), sessions.store, std::make_shared<OwnersOf>()};
    net.server.register_handler(std::string(LOGS_ALPN),
        std::make_shared<LogsHandler>(std::move(config), operators));
    // Dialled only after the handler is registered, so that the server already knows the protocol
    // name when the handshake asks for it.
    conn = rt.block_on(net.dial(std::string(LOGS_ALPN))).value();
  }
  // Dereferences conn, which is empty until serve() has run.
  StreamReply send(const Bytes& bytes) { return rt.block_on(request_reply(*conn, bytes)).value(); }
  // The ASSERT leaves only this helper when a push is refused; the calling test records the
  // failure but goes on.
  void push(telemetry::LogEvent e) { ASSERT_TRUE(ring->push(std::move(e)).has_value()); }
  // 14 events: four older ones (one Error among them), then ten of mixed levels and targets.
  void fill_ring() {
    // This Error lies outside the last ten events on purpose: a request for tail 10 at level Error
    // must not reach back to it, while Error without a tail must.
    push(event_at(0, LogLevel::Error, "zinq_network::handler::logs", "old-error"));
    push(event_at(1, LogLevel::Info, "zinq_host", "old-1"));
    push(event_at(2, LogLevel::Info, "zinq_host", "old-2"));
    push(event_at(3, LogLevel::Debug, "zinq_host", "old-3"));
    // Indexed together with targets below: e4 and e7 are the Errors, e3 and e6 the Warns.
    const LogLevel levels[] = {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn,
        LogLevel::Error,
                               LogLevel::Info,  LogLevel::Warn,  LogLevel::Error, LogLevel::Debug,
                                   LogLevel::Info};
    // Near misses for the prefix "zinq_network": e1 has it only in the middle and e5 differs in
    // case, so both are left out. e6, "zinq_networks", does match the bare prefix and drops out
    // only when the filter ends in "::".
    const char* targets[] = {"zinq_network::handler::logs", "other::zinq_network", "zinq_network",
                             "zinq_host", "zinq_network::x", "ZINQ_NETWORK", "zinq_networks",
                                 "zinq_host",
                             "zinq_network::handler::task", "zinq_host::serve"};
    // Offsets start at 10, so e7 sits at kBase + 17, the instant the since rows of RingTable use.
    for (int i = 0; i < 10; ++i) push(event_at(10 + i, levels[i], targets[i], "e"
        + std::to_string(i)));
  }

  // Declared first and so destroyed last, after the endpoints and the connection that run on it.
  runtime::Runtime rt{4};
  LoopbackPair net{rt};
  ManualSessions sessions;
  // Shared with the handler, so an event pushed after serve() is seen by the next request.
  std::shared_ptr<telemetry::LogRingBuffer> ring = std::make_shared<telemetry::LogRingBuffer>(1024,
      100'000);
  std::optional<endpoint::Connection> conn;
};

TEST_F(LogsHandlerTest, RequestsWrittenByCbor2) {
  if (!python_has("cbor2")) GTEST_SKIP() << "python3-cbor2 is not installed";
  // Set up before any request is sent, so that the errors of the refused ones are captured.
  telemetry::LogCapture capture;
  serve();
  // Each line: the request's hex, then what the node must do with it.
  const std::string out = run_python(
      "import cbor2\n"
      "d = cbor2.dumps\n"
      "def indefinite(pairs):\n"
      "    return b'\\xbf' + b''.join(d(k) + d(v) for k, v in pairs) + b'\\xff'\n"
      "rows = [\n"
      "  ('all null', d({'follow': False, 'tail': None, 'since': None, 'level': None, "
          "'target_filter': None})),\n"
      "  ('only follow', d({'follow': False})),\n"
      "  ('indefinite', indefinite([('tail', 1), ('follow', False), ('level', 'Info')])),\n"
      "  ('unknown key', d({'follow': False, 'colour': [1, 2], 'tail': 0})),\n"
      "  ('negative since', d({'follow': False, 'since': -5})),\n"
      "  ('no follow', d({'tail': 1, 'since': None})),\n"
      "  ('lower-case level', d({'follow': False, 'level': 'info'})),\n"
      "  ('negative tail', d({'follow': False, 'tail': -1})),\n"
      "  ('since beyond i64', d({'follow': False, 'since': 2**63})),\n"
      "  ('follow twice', indefinite([('follow', False), ('follow', False)])),\n"
      "  ('tail as text', d({'follow': False, 'tail': '3'})),\n"
      "]\n"
      "for name, data in rows:\n"
      "    print(data.hex())\n",
      "");
  // Sits at kBase, far after the since of -5, so a request that decodes and has no tail of 0
  // returns exactly this event.
  push(event_at(0, LogLevel::Info, "zinq_host", "only"));
  struct Expect {
    const char* name;
    const char* shape;  // empty: refused
  };
  // Paired with the Python rows by position, so the two lists must keep the same order. The
  // unknown key is skipped while its neighbour tail 0 still counts, hence "$". A negative since is
  // accepted because since is signed; a negative tail is refused because tail is unsigned.
  const Expect expected[] = {
      {"all null", "only $"},   {"only follow", "only $"}, {"indefinite", "only $"},
      {"unknown key", "$"},     {"negative since", "only $"},
      {"no follow", ""},        {"lower-case level", ""},   {"negative tail", ""},
      {"since beyond i64", ""}, {"follow twice", ""},       {"tail as text", ""},
  };
  std::stringstream lines(out);
  std::string hex;
  std::size_t refused = 0;
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(std::getline(lines, hex));
    Bytes payload;
    // Turns two hex digits at a time into a byte, so "a1" becomes 0xA1.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      payload.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    StreamReply got = send(typed_frame(MessageType::LogsRequest, payload));
    // A refused request gets no frame at all, which shape() shows as "". An empty batch that is
    // not final would look the same, so the logged errors are counted below as well.
    EXPECT_EQ(shape(batches_of(got)), e.shape);
    if (std::string_view(e.shape).empty()) ++refused;
  }
  // Six rows are refused, so six errors are expected. They come from the server's side and need
  // not be logged yet when the client has its reply, hence the waiting form.
  const auto errors = logged_eventually(capture, "logs stream error", refused);
  ASSERT_EQ(errors.size(), refused);
  for (const auto& error : errors) {
    EXPECT_TRUE(error.text("error").value_or("").starts_with(
        "protocol error: failed to decode LogsRequest: "))
        << error.text("error").value_or("");
  }
}

// Checks the encoding in both directions against cbor2: the payload must load as the expected
// value, and dumping that value must give the same bytes. The second half also fixes key order,
// definite lengths and the shortest integer forms.
TEST_F(LogsHandlerTest, Cbor2ReadsTheBatches) {
  if (!python_has("cbor2")) GTEST_SKIP() << "python3-cbor2 is not installed";
  serve();
  // Carries the optional metadata, a span, a trace id and one field of every value kind. The bare
  // event pushed after it has none of the optional parts, which must be absent from its map and
  // not sent as null.
  telemetry::LogEvent full = event_at(7, LogLevel::Warn, "zinq_network::handler::logs", "hello");
  full.event.metadata.file = "logs.cpp";
  full.event.metadata.line = 42;
  full.event.metadata.module_path = "zinq_network::handler::logs";
  full.event.fields.push_back({"dbg", telemetry::LogValue::debug("Some(1)")});
  full.event.fields.push_back({"neg", telemetry::LogValue::of_i64(-3)});
  // 2^64 - 1 does not fit a signed 64-bit integer, so this value shows that U64 stays a kind of
  // its own on the wire.
  full.event.fields.push_back({"big", telemetry::LogValue::of_u64(18446744073709551615ULL)});
  full.event.fields.push_back({"ok", telemetry::LogValue::of_bool(true)});
  full.spans = std::vector<telemetry::LogSpan>{{"request", {{"id",
      telemetry::LogValue::str("r1")}}}};
  full.trace_id = "0123456789abcdef0123456789abcdef";
  push(full);
  push(event_at(8, LogLevel::Info, "t", "bare"));
  StreamReply got = send(logs_frame(request_of(false)));
  ASSERT_EQ(got.frames.size(), 1U);
  EXPECT_TRUE(got.finished()) << got.end;
  // The wire form round-trips to the recorded event.
  const auto batches = batches_of(got);
  ASSERT_EQ(batches.size(), 1U);
  // Compares with the event as pushed, so a field lost or changed in either conversion shows up
  // here.
  EXPECT_EQ(from_wire_log_event(batches[0].events.at(0)), full);
  // A Python literal with its keys in wire order; cbor2 writes a dict in insertion order, so
  // reordering keys here would break the byte comparison. Event fields are pairs of name and
  // tagged value, while span fields are key and value maps whose value is plain text.
  const std::string expected =
      "{'events': [{'timestamp_us': " + std::to_string(kBase + 7) +
      ", 'event': {'metadata': {'name': 'event handler.rs:1', 'target': "
          "'zinq_network::handler::logs', "
      "'level': 'Warn', 'file': 'logs.cpp', 'line': 42, 'module_path': "
          "'zinq_network::handler::logs'}, "
      "'fields': [['message', {'Str': 'hello'}], ['dbg', {'Debug': 'Some(1)'}], ['neg', {'I64': "
          "-3}], "
      "['big', {'U64': 18446744073709551615}], ['ok', {'Bool': True}]]}, "
      "'spans': [{'name': 'request', 'fields': [{'key': 'id', 'value': 'r1'}]}], "
      "'trace_id': '0123456789abcdef0123456789abcdef'}, "
      "{'timestamp_us': " + std::to_string(kBase + 8) +
      ", 'event': {'metadata': {'name': 'event handler.rs:1', 'target': 't', 'level': 'Info'}, "
      "'fields': [['message', {'Str': 'bare'}]]}}], 'is_final': True}";
  // The payload goes in as hex on standard input and the expected value is pasted into the script.
  // "True True" means that both the decoded value and the re-encoded bytes agree.
  const std::string out = run_python(
      "import sys, cbor2\n"
      "data = bytes.fromhex(sys.stdin.read().strip())\n"
      "value = " + expected + "\n"
      "print(cbor2.loads(data) == value, cbor2.dumps(value) == data)\n",
      core::lower_hex(got.frames[0].payload));
  EXPECT_EQ(out, "True True\n");
}

TEST_F(LogsHandlerTest, RingTable) {
  serve();
  {
    // An empty ring still answers with one batch, empty and final, so the client can tell "no
    // events" from a dropped stream.
    StreamReply empty = send(logs_frame(request_of(false)));
    EXPECT_EQ(shape(batches_of(empty)), "$");
    EXPECT_TRUE(empty.finished()) << empty.end;
  }
  fill_ring();
  // An empty optional leaves that filter out of the request, which differs from an empty target
  // string: that one is sent and matches every target.
  struct Row {
    const char* name;
    std::optional<std::uint64_t> tail;
    std::optional<protocol::LogLevel> level;
    std::optional<std::int64_t> since;
    std::optional<std::string> target;
    const char* shape;
  };
  const char* everything = "old-error old-1 old-2 old-3 e0 e1 e2 e3 e4 e5 e6 e7 e8 e9 $";
  // The tail is cut before the other filters apply: tail 10 with Error takes e0 to e9 and then
  // keeps e4 and e7, without looking further back for old-error. since includes its own instant,
  // so kBase + 17 keeps e7. With kBase + 4 the four old events at offsets 0 to 3 fall away,
  // old-error among them.
  const Row rows[] = {
      {"nothing", {}, {}, {}, {}, everything},
      {"tail 0", 0, {}, {}, {}, "$"},
      {"tail 3", 3, {}, {}, {}, "e7 e8 e9 $"},
      {"tail beyond the ring", 1000, {}, {}, {}, everything},
      {"tail 10 with Error", 10, protocol::LogLevel::Error, {}, {}, "e4 e7 $"},
      {"Error over the whole ring", {}, protocol::LogLevel::Error, {}, {}, "old-error e4 e7 $"},
      {"Warn", {}, protocol::LogLevel::Warn, {}, {}, "old-error e3 e4 e6 e7 $"},
      {"target prefix", {}, {}, {}, "zinq_network", "old-error e0 e2 e4 e6 e8 $"},
      {"target prefix with ::", {}, {}, {}, "zinq_network::", "old-error e0 e4 e8 $"},
      {"empty target prefix", {}, {}, {}, "", everything},
      {"since equal", {}, {}, kBase + 17, {}, "e7 e8 e9 $"},
      {"since and tail", 5, {}, kBase + 17, {}, "e7 e8 e9 $"},
      {"since and level", {}, protocol::LogLevel::Warn, kBase + 4, {}, "e3 e4 e6 e7 $"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogsRequest request = request_of(false);
    request.tail = row.tail;
    request.level = row.level;
    request.since = row.since;
    request.target_filter = row.target;
    StreamReply got = send(logs_frame(request));
    EXPECT_EQ(shape(batches_of(got)), row.shape);
    EXPECT_TRUE(got.finished()) << got.end;
  }
  // tail 0 while following: one empty batch that is not final (then the follow, ended below).
}

TEST_F(LogsHandlerTest, FilesRatherThanRingOnceALogDirectoryExists) {
  const TempDir temp;
  const stdfs::path& dir = temp.path();
  // One JSON object per line, in a file whose name begins with node.log. The second file,
  // other.log, does not match that name; its ERROR line would pass the Warn filter below if it
  // were read.
  std::ofstream(dir / "node.log.2026-12-16-11") <<
      R"({"timestamp":"2026-12-16T11:59:30Z","level":"WARN","target":"zinq_host",)"
      R"("fields":{"message":"from file"}})"
      "\n"
      R"({"timestamp":"2026-12-16T11:59:31Z","level":"INFO","target":"zinq_host",)"
      R"("fields":{"message":"quiet"}})"
      "\n";
  std::ofstream(dir / "other.log") <<
      R"({"timestamp":"2026-12-16T11:59:32Z","level":"ERROR","target":"zinq_host",)"
      R"("fields":{"message":"not ours"}})"
      "\n";
  LogsServiceConfig config;
  config.log_dir = dir;
  serve(config);
  // The ring holds events too, so the messages that come back show whether files or ring answered.
  fill_ring();
  // A level without a tail is answered from the files; the ring's Warn and Error events do not
  // appear.
  LogsRequest warn = request_of(false);
  warn.level = protocol::LogLevel::Warn;
  EXPECT_EQ(shape(batches_of(send(logs_frame(warn)))), "from file $");
  LogsRequest since = request_of(false);
  // Zero lies before both lines, so this since filters nothing out, yet its presence alone is
  // enough to choose the files.
  since.since = 0;
  EXPECT_EQ(shape(batches_of(send(logs_frame(since)))), "from file quiet $");
  // tail and no filter at all still read the ring.
  LogsRequest tail = request_of(false);
  tail.tail = 1;
  // The level would choose the files, but the tail set with it takes precedence: the answer is the
  // ring's newest event, e9.
  tail.level = protocol::LogLevel::Info;
  EXPECT_EQ(shape(batches_of(send(logs_frame(tail)))), "e9 $");
  // The ring's first message, "old-error" with its space, is ten characters long, so the prefix is
  // enough to tell the source.
  EXPECT_EQ(shape(batches_of(send(logs_frame(request_of(false))))).substr(0, 10), "old-error ");
  // An unreadable log file: one empty batch, final when not following.
  std::ofstream(dir / "node.log.broken", std::ios::binary) << "\xff\xfe not text\n";
  // One unreadable file empties the whole answer: the WARN line of the intact file, returned by
  // the same request above, is gone too.
  EXPECT_EQ(shape(batches_of(send(logs_frame(warn)))), "$");
}

// The file history goes out while the files are parsed when their events already come in
// time order and no line is long, else after every event is read and ordered: the frames are
// those of encoding read_log_files' answer either way (here over several frames and steps).
TEST_F(LogsHandlerTest, FileHistoryStreamedOrWholeIsTheSameAnswer) {
  const TempDir temp;
  // A subdirectory, because write_files deletes and recreates it for each case. The handler is
  // given the path before the directory exists.
  const stdfs::path dir = temp.path() / "logs";
  LogsServiceConfig config;
  config.log_dir = dir;
  serve(config);
  const char* levels[] = {"INFO", "WARN", "DEBUG", "ERROR"};
  // Writes three files of 7000 lines. Without an offset, file 0 covers offsets 0 to 6999, file 1
  // 10000 to 16999 and file 2 20000 to 26999. An offset of -50000 moves file 1 to -40000 and up,
  // before file 0, though its modification time still places it second.
  const auto write_files = [&](std::int64_t second_file_offset, std::size_t long_line) {
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    const auto now = stdfs::file_time_type::clock::now();
    for (int f = 0; f < 3; ++f) {
      const stdfs::path path = dir / ("node.log." + std::to_string(f));
      std::ofstream out(path, std::ios::binary);
      for (int i = 0; i < 7000; ++i) {
        const std::int64_t at = (f == 1 ? second_file_offset : 0) + f * 10'000 + i;
        const std::string message = i == 3000 && f == 2 ? std::string(long_line, 'l')
            : std::string(900, static_cast<char>('a' + i % 26)) + std::to_string(i);
        out << R"({"timestamp":")" << telemetry::format_timestamp(kBase + at) << R"(","level":")"
            << levels[i % 4] << R"(","fields":{"message":")" << message << R"(","i":)" << i
            << R"(},"target":"zinq_host"})" << "\n";
      }
      // Closed before the modification time is set, since a later flush would overwrite it.
      out.close();
      // Gives the files ages of three, two and one hours, so their order by age follows their
      // number and not how fast they were written.
      stdfs::last_write_time(path, now - std::chrono::hours(3 - f));
    }
  };
  struct Case {
    const char* name;
    std::int64_t second_file_offset;  // a negative one puts the second file before the first
    std::size_t long_line;
    bool streamed;
  };
  // Only the first case meets both conditions for streaming. The second breaks the time order
  // across files, and the third has one line of about 600 KiB although its times are in order.
  for (const Case& c : {Case{"in order", 0, 10, true},
                        Case{"files out of order", -50'000, 10, false},
                        Case{"a long line", 0, 600 * 1024, false}}) {
    SCOPED_TRACE(c.name);
    write_files(c.second_file_offset, c.long_line);
    // Trace keeps all 21000 events, about 19 MB of message text and so more than one 16 MiB frame.
    // Warn keeps the WARN and ERROR half, for which one frame is enough. Both levels are set
    // explicitly, as a request with no filter would read the ring.
    for (const auto level : {protocol::LogLevel::Trace, protocol::LogLevel::Warn}) {
      LogsRequest request = request_of(false);
      request.level = level;
      // Reads and encodes the files without the service to get the expected frames. The cast
      // between the two LogLevel enums relies on their levels having the same numeric values.
      const auto events = telemetry::read_log_files(dir, "node.log",
          {static_cast<LogLevel>(level), std::nullopt, std::nullopt}).value();
      const auto want = encode_log_batch_frames(events, true).value();
      ASSERT_GE(want.size(), level == protocol::LogLevel::Trace ? 2U : 1U);
      // The counts go on growing from request to request, so only the difference around this one
      // shows which way was taken.
      const FileHistoryCounts before = file_history_counts();
      const StreamReply got = send(logs_frame(request));
      const FileHistoryCounts after = file_history_counts();
      EXPECT_EQ(after.streamed - before.streamed, c.streamed ? 1U : 0U);
      EXPECT_EQ(after.whole - before.whole, c.streamed ? 0U : 1U);
      EXPECT_TRUE(got.finished()) << got.end;
      ASSERT_EQ(got.frames.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got.frames[i].type, MessageType::LogEventBatch);
        // A frame starts with four length bytes and one type byte, so its payload begins at index
        // 5. With both ends given, std::equal also fails when the lengths differ.
        EXPECT_TRUE(std::equal(got.frames[i].payload.begin(), got.frames[i].payload.end(),
                               want[i].begin() + 5, want[i].end())) << i;
      }
    }
  }
}

// Declared ahead for read_one_and_stop. The default argument belongs here only; C++ does not allow
// the definition further down to repeat it.
asio::awaitable<StreamReply> read_n(endpoint::RecvStream& recv, std::size_t n, StreamReply out =
    {});

// Asks for `request`, reads one frame and stops the stream's receiving side.
asio::awaitable<StreamReply> read_one_and_stop(endpoint::Connection& conn, Bytes request) {
  // The request is held by value in the coroutine, so its bytes outlive the suspended write. The
  // connection is a reference and must be kept alive by the caller.
  auto opening = conn.open_bi();
  auto stream = co_await std::move(opening);
  if (!stream) throw std::runtime_error(stream.error().to_string());
  auto writing = stream->send.write_all(request);
  (void)co_await std::move(writing);
  auto finishing = stream->send.finish();
  (void)co_await std::move(finishing);
  auto reading = read_n(stream->recv, 1);
  StreamReply got = co_await std::move(reading);
  // Tells the peer that no more data is wanted on this stream, which makes its remaining writes
  // fail while the connection stays open.
  stream->recv.stop(0);
  co_return got;
}

// A line whose event fits no frame: nothing is sent and the error is logged, whichever way
// the files are read. A client that stops reading mid-history ends that stream only: the
// next stream on the connection gets the whole history.
TEST_F(LogsHandlerTest, FileHistoryTooLargeEventAndClientGoneMidStream) {
  telemetry::LogCapture capture;
  const TempDir temp;
  LogsServiceConfig config;
  config.log_dir = temp.path();
  serve(config);
  // Truncates the file, so the second call replaces the oversized line of the first. Timestamps
  // rise by one microsecond per line, which keeps the file in time order.
  const auto write_lines = [&](std::size_t lines, std::size_t message_bytes) {
    std::ofstream out(temp.path() / "node.log", std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < lines; ++i) {
      out << R"({"timestamp":")" << telemetry::format_timestamp(kBase + std::int64_t(i))
          << R"(","level":"INFO","fields":{"message":")" << std::string(message_bytes, 'm')
          << R"("},"target":"zinq_host"})" << "\n";
    }
  };
  LogsRequest request = request_of(false);
  // Excludes none of the INFO lines, but without a filter the request would be answered from the
  // ring.
  request.level = protocol::LogLevel::Info;
  // One message of 17 MiB, over the 16 MiB a frame may hold. Such a long line also takes the
  // history off the streamed path, so the whole counter is the one that moves.
  write_lines(1, std::size_t{17} << 20);
  const FileHistoryCounts before = file_history_counts();
  const StreamReply refused = send(logs_frame(request));
  EXPECT_EQ(file_history_counts().whole - before.whole, 1U);
  EXPECT_TRUE(refused.frames.empty());
  const auto errors = logged_eventually(capture, "logs stream error", 1);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].text("error"), "protocol error: single log event exceeds maximum frame size");

  // 64 MiB of events: four frames or so, streamed.
  write_lines(64 * 1024, 1024);
  // 65536 messages of 1024 bytes make 64 MiB of text before any overhead, so the history cannot
  // fit in fewer than the three frames asserted below.
  const auto want = encode_log_batch_frames(telemetry::read_log_files(temp.path(), "node.log",
      {LogLevel::Info, std::nullopt, std::nullopt}).value(), true).value();
  ASSERT_GE(want.size(), 3U);
  const StreamReply first = rt.block_on(read_one_and_stop(*conn, logs_frame(request))).value();
  ASSERT_EQ(first.frames.size(), 1U);
  // The capture still holds the error of the oversized event, so the second one is that of the
  // stream stopped just now.
  EXPECT_EQ(logged_eventually(capture, "logs stream error", 2).size(), 2U);
  // Uses the same connection as the stopped stream, and must get the complete history from its
  // first frame.
  const StreamReply whole = send(logs_frame(request));
  EXPECT_TRUE(whole.finished()) << whole.end;
  ASSERT_EQ(whole.frames.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(std::equal(whole.frames[i].payload.begin(), whole.frames[i].payload.end(),
                           want[i].begin() + 5, want[i].end())) << i;
  }
}

// A 3 MiB message makes an event of 3 MiB and some bytes.
telemetry::LogEvent big_event(int i, std::size_t bytes) {
  // The letter changes with i, so events that are swapped or repeated differ in their text as well
  // as in their timestamp.
  return event_at(i, LogLevel::Info, "zinq_host", std::string(bytes,
      static_cast<char>('a' + i % 26)));
}

TEST(LogBatches, CutAtExactlyTheFrameLimit) {
  constexpr std::size_t kMiB = 1024 * 1024;
  std::vector<protocol::LogEvent> events;
  // Five events make 15 MiB and a little, six would make 18, so the twelve are split into five,
  // five and two.
  for (int i = 0; i < 12; ++i) events.push_back(to_wire_log_event(big_event(i, 3 * kMiB)));
  const auto copy = events;
  auto batches = split_log_batches(events, true).value();
  ASSERT_EQ(batches.size(), 3U);  // five of about 3 MiB fill a frame
  // Runs on across the batches, so together with the final check against copy.size() it proves
  // that no event is lost, repeated or moved.
  std::size_t next = 0;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    SCOPED_TRACE(b);
    const auto frame = protocol::encode_frame(MessageType::LogEventBatch, batches[b]).value();
    // The length field counts the type byte and the payload but not its own four bytes.
    const std::size_t length_field = frame.size() - 4;
    EXPECT_LE(length_field, protocol::MAX_FRAME_SIZE);
    EXPECT_EQ(batches[b].is_final, b + 1 == batches.size());
    for (const auto& e : batches[b].events) EXPECT_EQ(e, copy[next++]);
    // Packed full: the next event would not have fitted.
    if (b + 1 < batches.size()) {
      // Adds the first event of the next batch to this one; if the result still fitted, the split
      // would have cut too early.
      LogEventBatch grown = batches[b];
      grown.events.push_back(copy[next]);
      EXPECT_GT(protocol::encode_frame(MessageType::LogEventBatch, grown).value().size() - 4,
          protocol::MAX_FRAME_SIZE);
    }
  }
  EXPECT_EQ(next, copy.size());
  EXPECT_FALSE(split_log_batches(copy, false).value().back().is_final);

  // One event whose batch is exactly the limit fits; one byte more does not.
  const auto single_length = [](std::size_t message) {
    std::vector<protocol::LogEvent> one{to_wire_log_event(big_event(0, message))};
    LogEventBatch b{one, false};
    return protocol::encode_frame(MessageType::LogEventBatch, b).value().size() - 4;
  };
  // Measures the overhead with a message 200 bytes short of 16 MiB and subtracts it from the
  // limit: an overhead of 120 bytes would give a message of 16 MiB - 120. The CBOR length heads
  // are equally wide for both sizes, so the overhead does not change, and the final flag takes one
  // byte whether true or false.
  const std::size_t exact = 16 * kMiB - (single_length(16 * kMiB - 200) - (16 * kMiB - 200));
  ASSERT_EQ(single_length(exact), protocol::MAX_FRAME_SIZE);
  std::vector<protocol::LogEvent> fits{to_wire_log_event(big_event(0, exact))};
  EXPECT_EQ(split_log_batches(fits, true).value().size(), 1U);
  // A single event cannot be cut, so one byte too many refuses the whole split and yields no
  // partial result.
  std::vector<protocol::LogEvent> over{to_wire_log_event(big_event(0, exact + 1))};
  auto refused = split_log_batches(over, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
      "protocol error: single log event exceeds maximum frame size");
  // No events: one empty batch carrying the flag.
  auto none = split_log_batches({}, false).value();
  ASSERT_EQ(none.size(), 1U);
  EXPECT_TRUE(none[0].events.empty());
  EXPECT_FALSE(none[0].is_final);
}

// The frames encoded straight from the events are the frames of the batches split from their
// wire records, byte for byte: every value kind, optional metadata, spans and trace ids, array
// heads of one to five bytes, events of 3 MiB cut at the limit, the limit exactly, no events.
TEST(LogBatches, FramesEncodedFromTheEventsAreThoseOfTheRecords) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // Covers every value kind in the fields and again in a span, next to a span without fields. The
  // line number 70000 needs a four-byte CBOR integer, and the signed and unsigned extremes need
  // eight bytes.
  telemetry::LogEvent full = event_at(-7, LogLevel::Warn, "zinq_network::handler::logs", "hi");
  full.event.metadata.file = "logs.cpp";
  full.event.metadata.line = 70000;
  full.event.metadata.module_path = "zinq_network::handler::logs";
  full.event.fields.push_back({"dbg", telemetry::LogValue::debug("Some(1)")});
  full.event.fields.push_back({"min", telemetry::LogValue::of_i64(INT64_MIN)});
  full.event.fields.push_back({"big", telemetry::LogValue::of_u64(UINT64_MAX)});
  full.event.fields.push_back({"no", telemetry::LogValue::of_bool(false)});
  full.spans = std::vector<telemetry::LogSpan>{
      {"outer", {}},
      {"request", {{"id", telemetry::LogValue::str("r1")}, {"n", telemetry::LogValue::of_i64(-2)},
                   {"u", telemetry::LogValue::of_u64(3)}, {"b", telemetry::LogValue::of_bool(true)},
                   {"d", telemetry::LogValue::debug("D")}}}};
  full.trace_id = "0123456789abcdef0123456789abcdef";
  // The smallest event: empty target, no fields and none of the optional parts.
  telemetry::LogEvent bare = event_at(1, LogLevel::Trace, "", "");
  bare.event.fields.clear();
  // Its 31 fields need a two-byte array head, and the 300-byte target needs a text head with a
  // two-byte length.
  telemetry::LogEvent wide = event_at(2, LogLevel::Error, std::string(300, 't'), "w");
  for (int i = 0; i < 30; ++i) wide.event.fields.push_back({std::to_string(i),
      telemetry::LogValue::of_i64(i * 1000)});
  // CBOR puts an array length up to 23 in the head itself, so 23 events take a one-byte head, 24
  // take two bytes, 300 take three and 70000 take five. A size estimate that ignored the growing
  // head would cut frames at the wrong event.
  const auto many = [&](std::size_t n) {
    std::vector<telemetry::LogEvent> out(n, event_at(3, LogLevel::Info, "zinq_host", "m"));
    return out;
  };
  // One event whose frame's length field is exactly the limit (measured as the test above).
  const auto single_length = [](std::size_t message) {
    std::vector<protocol::LogEvent> one{to_wire_log_event(big_event(0, message))};
    return protocol::encode_frame(MessageType::LogEventBatch, LogEventBatch{one, false}).value()
        .size() - 4;
  };
  const std::size_t exact = 16 * kMiB - (single_length(16 * kMiB - 200) - (16 * kMiB - 200));
  std::vector<telemetry::LogEvent> large;
  for (int i = 0; i < 12; ++i) large.push_back(big_event(i, 3 * kMiB));
  // Puts a small event right after five of 3 MiB, where it still fits the first frame although
  // another large one would not.
  large.insert(large.begin() + 5, full);
  // In the last history the middle event fills a frame exactly, so neither neighbour can share it
  // and three frames result.
  const std::vector<std::vector<telemetry::LogEvent>> histories = {
      {}, {full}, {full, bare, wide}, many(23), many(24), many(300), many(70'000), large,
      {big_event(0, exact)}, {full, big_event(1, exact), bare}};
  for (const auto& events : histories) {
    SCOPED_TRACE(events.size());
    for (const bool is_final : {true, false}) {
      std::vector<protocol::LogEvent> wire;
      for (const auto& e : events) wire.push_back(to_wire_log_event(e));
      // The two sides reach the frames by different routes: this one through wire records and
      // split batches, the next straight from the telemetry events.
      const auto batches = split_log_batches(wire, is_final).value();
      const auto frames = encode_log_batch_frames(events, is_final).value();
      ASSERT_EQ(frames.size(), batches.size());
      for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i], protocol::encode_frame(MessageType::LogEventBatch, batches[i]).value())
            << i;
      }
    }
  }
  EXPECT_EQ(encode_log_batch_frames({big_event(0, exact)}, true).value().size(), 1U);
  // The first event would fit a frame by itself, but the oversized one after it refuses the whole
  // history.
  auto refused = encode_log_batch_frames({full, big_event(0, exact + 1)}, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
      "protocol error: single log event exceeds maximum frame size");
}

TEST_F(LogsHandlerTest, LargeHistoriesOverTheStream) {
  telemetry::LogCapture capture;
  serve();
  constexpr std::size_t kMiB = 1024 * 1024;
  // Seven events of 3 MiB exceed one frame and fit in two, since five already come to 15 MiB.
  for (int i = 0; i < 7; ++i) push(big_event(i, 3 * kMiB));
  StreamReply got = send(logs_frame(request_of(false)));
  EXPECT_TRUE(got.finished()) << got.end;
  const auto batches = batches_of(got);
  ASSERT_EQ(batches.size(), 2U);
  EXPECT_EQ(batches[0].events.size() + batches[1].events.size(), 7U);
  EXPECT_FALSE(batches[0].is_final);
  EXPECT_TRUE(batches[1].is_final);
  // The one added is the type byte, which the limit counts together with the payload.
  for (const auto& f : got.frames) EXPECT_LE(f.payload.size() + 1, protocol::MAX_FRAME_SIZE);
  // An event too large for any frame: nothing is sent, the stream is dropped and logged.
  push(big_event(9, 17 * kMiB));
  // The ring now holds seven events that fit and one that does not; even those that fit are not
  // sent.
  StreamReply refused = send(logs_frame(request_of(false)));
  EXPECT_TRUE(refused.frames.empty());
  const auto errors = logged_eventually(capture, "logs stream error", 1);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].text("error"), "protocol error: single log event exceeds maximum frame size");
}

asio::awaitable<StreamReply> read_n(endpoint::RecvStream& recv, std::size_t n, StreamReply out) {
  // Reads until n frames have come or a read fails. In the second case `end` keeps the reason, so
  // a caller that wants everything up to the end of the stream asks for more frames than can come,
  // as with 99 below.
  if (out.frames.size() == n) co_return out;
  auto frame = co_await endpoint::read_frame(recv);
  if (!frame) {
    out.end = frame.error().message;
    co_return out;
  }
  out.frames.push_back(std::move(*frame));
  co_return co_await read_n(recv, n, std::move(out));
}

TEST_F(LogsHandlerTest, FollowWithLagAndClose) {
  telemetry::LogCapture capture;
  // The live side: a small broadcast the test closes. Ten events go out the moment the
  // follower subscribes, so it falls six behind a channel of four.
  auto live = std::make_shared<std::optional<runtime::BroadcastSender<telemetry::LogEvent>>>();
  // Held in an optional so that the test can destroy the sender, and with it close the channel,
  // while the subscribe callback still shares the pointer.
  live->emplace(4);
  LogsServiceConfig config;
  // Sends before handing the receiver over, so the lag does not depend on timing: of ten events a
  // channel of four keeps live6 to live9 and the receiver has missed six. Even numbers are Warn
  // and odd ones Debug, so the Info filter then leaves live6 and live8.
  config.subscribe = [live] {
    auto receiver = (*live)->subscribe();
    for (int i = 0; i < 10; ++i) {
      (void)(*live)->send(event_at(100 + i, i % 2 == 0 ? LogLevel::Warn : LogLevel::Debug,
          "zinq_host",
                                   "live" + std::to_string(i)));
    }
    return receiver;
  };
  serve(config);
  LogsRequest follow = request_of(true);
  follow.level = protocol::LogLevel::Info;
  // With tail 0 the history part is a single empty batch, whatever the ring holds.
  follow.tail = 0;
  auto stream = rt.block_on(conn->open_bi()).value().value();
  (void)rt.block_on(stream.send.write_all(logs_frame(follow))).value();
  // The empty history (not final), then the kept live events that pass the filter, one each.
  StreamReply first = rt.block_on(read_n(stream.recv, 3)).value();
  // The leading "|" shows that the empty history batch came first, and the absence of "$" that
  // none of the three is final.
  EXPECT_EQ(shape(batches_of(first)), "|live6 |live8 ");
  for (const auto& f : first.frames) {
    EXPECT_FALSE(batches_of(StreamReply{{f}, {}}).at(0).is_final);
  }
  const auto lagged =
      capture.with_message("log broadcast receiver lagged \xE2\x80\x94 some events dropped");
  // One warning reports the whole gap, with the number of missed events in its field, and not one
  // warning per event.
  ASSERT_EQ(lagged.size(), 1U);
  EXPECT_EQ(lagged[0].fields.at(0).name, "skipped");
  EXPECT_EQ(telemetry::value_text(lagged[0].fields.at(0).value), "6");
  // The broadcast closes: a final empty batch and the end of the stream.
  live->reset();
  // Far more frames than can follow, so the read runs to the end of the stream.
  StreamReply rest = rt.block_on(read_n(stream.recv, 99)).value();
  EXPECT_EQ(shape(batches_of(rest)), "$");
  EXPECT_TRUE(rest.finished()) << rest.end;
  EXPECT_EQ(capture.with_message("log broadcast channel closed").size(), 1U);
  // The connection serves its next stream once the follow has ended.
  EXPECT_EQ(shape(batches_of(send(logs_frame(request_of(false))))), "$");
}

// Waits (at most about ten seconds) until `done` holds; whether it held.
template <class Done>
bool eventually(Done done) {
  // Calls `done` once more after the loop, so the result is its latest value; `done` must
  // therefore bear being called again after it has held.
  for (int i = 0; i < 10'000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

TEST_F(LogsHandlerTest, FollowEndsWhenTheClientGoes) {
  telemetry::LogCapture capture;
  // A live broadcast that stays open and carries nothing the follower keeps: only the
  // connection's end can stop the follow.
  auto live = std::make_shared<runtime::BroadcastSender<telemetry::LogEvent>>(4);
  LogsServiceConfig config;
  // The test keeps its own reference to the sender, so the channel cannot close by itself while
  // the follow is running.
  config.subscribe = [live] { return live->subscribe(); };
  serve(config);
  LogsRequest follow = request_of(true);
  follow.level = protocol::LogLevel::Error;
  follow.tail = 0;
  auto stream = rt.block_on(conn->open_bi()).value().value();
  (void)rt.block_on(stream.send.write_all(logs_frame(follow))).value();
  // One frame that is neither final nor carries events: the empty history before the follow.
  // Reading it first shows that the request was accepted before the connection is closed.
  EXPECT_EQ(shape(batches_of(rt.block_on(read_n(stream.recv, 1)).value())), "");
  // Waits for the subscription, because a count of zero checked below would otherwise also hold
  // for a follower that had not started yet.
  ASSERT_TRUE(eventually([&] { return live->receiver_count() == 1; }));
  (void)live->send(event_at(0, LogLevel::Info, "zinq_host", "not kept"));
  conn->close(0, "done");
  // Nothing is sent after the close, so the handler has to notice the lost connection itself and
  // drop its receiver; waiting for a next event to fail would leave the count at one.
  EXPECT_TRUE(eventually([&] { return live->receiver_count() == 0; }))
      << "receivers left: " << live->receiver_count();
  EXPECT_TRUE(eventually([&] {
    return !capture.with_message("client disconnected during log follow").empty();
  }));
}

TEST_F(LogsHandlerTest, OtherFramesAndCallers) {
  telemetry::LogCapture capture;
  serve();
  push(event_at(0, LogLevel::Info, "zinq_host", "secret peer"));
  // 0xa0 is an empty CBOR map. The frame is refused for its type, with an error frame and an
  // orderly end, unlike a LogsRequest that does not decode, which gets no frame.
  StreamReply wrong = send(typed_frame(MessageType::StatusRequest, {0xa0}));
  ASSERT_EQ(wrong.frames.size(), 1U);
  EXPECT_EQ(wrong.frames[0].type, MessageType::StatementError);
  auto error = protocol::decode<protocol::StatementError>(wrong.frames[0].payload).value();
  EXPECT_EQ(error.code, "PROTOCOL_ERROR");
  EXPECT_EQ(error.message, "expected LogsRequest, got StatusRequest");
  EXPECT_TRUE(wrong.finished()) << wrong.end;

  // Another peer: refused without a session, or with a session that is no owner's; an
  // owner's live session is the operator.
  sessions.open(rt, "tok-owner");
  {
    // A live session in the store, but for a DID that OwnersOf does not accept, so the token is
    // known and still gives no access.
    Session other{"did:key:z6MkpTHR8VNsBxYAAWHut2Geadd9jSwuBV8xRoAnwWsdvktH", std::nullopt,
        sessions.store.now(), {}};
    rt.block_on(session_store_insert(sessions.store, "tok-user", std::move(other))).value();
  }
  // A separate endpoint with its own node id, which is not the operator's, so only a session token
  // can let its requests through.
  auto stranger = endpoint::Endpoint::bind(rt.executor(), loopback_options()).value();
  auto other = rt.block_on(stranger.connect(dial_addr(net.server),
      std::string(LOGS_ALPN))).value().value();
  // No token, the token of a user who is no owner, and an unknown token get the same code and
  // message, so the reply does not reveal which of them applied.
  for (std::optional<std::string> token : {std::optional<std::string>(),
      std::optional<std::string>("tok-user"),
                                           std::optional<std::string>("tok-unknown")}) {
    LogsRequest request = request_of(false);
    request.session_token = token;
    StreamReply got = rt.block_on(request_reply(other, logs_frame(request))).value();
    ASSERT_EQ(got.frames.size(), 1U);
    ASSERT_EQ(got.frames[0].type, MessageType::StatementError);
    auto refused = protocol::decode<protocol::StatementError>(got.frames[0].payload).value();
    EXPECT_EQ(refused.code, "UNAUTHORIZED");
    EXPECT_EQ(refused.message, "node administration requires the node's operator identity");
    EXPECT_TRUE(got.finished()) << got.end;
  }
  LogsRequest owner = request_of(false);
  owner.session_token = "tok-owner";
  // Sent on the connection whose three earlier requests were refused: the decision is taken for
  // each request, from its own token.
  EXPECT_EQ(shape(batches_of(rt.block_on(request_reply(other, logs_frame(owner))).value())),
      "secret peer $");
  // Searches what was logged for the prefix shared by the tokens used here, so a token written to
  // the log by any of these requests fails the test.
  EXPECT_EQ(captured_text(capture).find("tok-"), std::string::npos);
  (void)rt.block_on(stranger.shutdown());
  // The debug text is fixed and shows neither the configuration nor the operator's node id.
  EXPECT_EQ(LogsHandler(LogsServiceConfig{ring}, OperatorPolicy{net.client.node_id()}).debug_text(),
            "LogsHandler { .. }");
}

}  // namespace
}  // namespace logs_handler_test
}  // namespace zinq::network
