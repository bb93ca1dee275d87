// A receiving node killed while it applies a pushed update: the receiver
// (zinq-host-replica-probe, a process of its own) serves a node directory with its blocks in a
// packfile custody store; the test pushes an accepted update over 127.0.0.1 and kills the
// receiver with SIGKILL after a random delay spread over the apply, then opens the directory
// as the node does at start. "main" must be the old head or the new one, and every answer of
// that head must be the sender's answer for it, whole. ZINQ_CRASH_SEED repeats a run.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/core/hex_text.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/endpoint/frame_io.hpp>
#include <zinq/protocol/frame.hpp>
#include <zinq/runtime/cancellation.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>
#include <zinq/statement_pipeline/transaction_statement.hpp>
#include <zinq/workspaces/head_file.hpp>
#include <zinq/workspaces/system_update.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

#include "query_rows.hpp"
#include "replica_probe_support.hpp"

// The receiver inherits this environment through posix_spawn; POSIX has the program declare the
// variable itself.
extern char** environ;

namespace zinq::host {
namespace replication_crash_test {
namespace {

using blockstore::Cid;
using protocol::BlockEntry;
using protocol::MessageType;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// The rounds that end in a kill; the undisturbed round that measures the apply comes on top of
// them.
constexpr int kRounds = 20;

// The answers that make a state whole: every quad of every graph, and lookups through the
// indexes by predicate and by object.
const std::vector<std::string> kQueries = {
    "SELECT ?s ?p ?o WHERE { ?s ?p ?o }",
    "SELECT ?g ?s ?p ?o WHERE { GRAPH ?g { ?s ?p ?o } }",
    "SELECT ?s WHERE { GRAPH ?g { ?s <urn:zinq:test:q> \"v17\" } }",
    "SELECT ?s ?o WHERE { ?s <urn:zinq:test:p> ?o }",
    "SELECT (COUNT(*) AS ?n) WHERE { GRAPH ?g { ?s <urn:zinq:test:q> ?o } }",
};
using Answers = std::vector<std::vector<std::string>>;

// The receiving node's process.
struct Receiver {
  // -1 means no process. Both kill_now() and stop() test it first, so calling them again, or
  // destroying a stopped Receiver, does nothing.
  pid_t pid = -1;
  // The write end of the receiver's stdin, held open while it serves. Closing it is how stop()
  // asks the process to end.
  int to_child = -1;
  std::uint16_t port = 0;
  // The node id in hex, as the receiver printed it; send_push() parses it to address the
  // connection.
  std::string node_hex;

  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // The source is left with -1 in both handles. Otherwise its destructor would kill the process
  // and close the pipe that the new object now owns.
  Receiver(Receiver&& other) noexcept
      : pid(std::exchange(other.pid, -1)),
        to_child(std::exchange(other.to_child, -1)),
        port(other.port),
        node_hex(std::move(other.node_hex)) {}
  // A failed assertion between start and stop leaves no receiver running.
  ~Receiver() { kill_now(); }

  // The pid test matters beyond idempotence: kill(-1, SIGKILL) would signal every process this
  // user may signal, and kill(0, ...) the test's own process group.
  void kill_now() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    // The signal only starts the end. The wait makes sure the process has gone, and with it its
    // writes and file handles, before the test opens the same directory.
    wait_for_exit();
  }
  // The orderly end: the receiver sees end of input on stdin and is waited for without a time
  // limit.
  void stop() {
    if (pid <= 0) return;
    if (to_child >= 0) ::close(to_child);
    // Cleared here so that wait_for_exit() does not close the same descriptor number twice.
    to_child = -1;
    wait_for_exit();
  }
  // Reaps the child, so no zombie stays behind, and resets both handles. Callers have already
  // checked that pid names a process.
  void wait_for_exit() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    if (to_child >= 0) ::close(to_child);
    to_child = -1;
  }
};

// The probe is looked up beside the running test binary, so the working directory does not matter,
// but both programs must be built into one directory.
std::string probe_path() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "zinq-host-replica-probe").string();
}

// Starts the probe with the node directory and the one allowed peer as arguments, hands it the key
// on stdin and blocks until it prints its port and node id. Since the function returns a value it
// can only use EXPECT; the caller therefore checks that the port is not 0 before going on.
Receiver start_receiver(const fs::path& dir, const std::string& allowed_did,
                        const std::string& key_hex) {
  // Element 0 of each pair is the read end and element 1 the write end: `in` becomes the child's
  // stdin, `out` its stdout.
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // If the child kept the write end of its own stdin, that input would never end when the parent
  // closes to_child, and stop() would wait forever.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // argv needs writable char pointers, so the arguments are copied into local strings that live
  // until the spawn has returned.
  std::string program = probe_path();
  std::string dir_text = dir.string();
  std::string did = allowed_did;
  char* argv[] = {program.data(), dir_text.data(), did.data(), nullptr};
  Receiver r;
  EXPECT_EQ(posix_spawn(&r.pid, program.c_str(), &actions, nullptr, argv, environ), 0)
      << program;
  // The parent also drops the child's ends. With out[1] still open here, the read below would
  // never see end of input if the receiver died before printing.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  r.to_child = in[1];
  // The key travels as one line of input, not as an argument. The pipe stays open after it,
  // because closing it means stop.
  const std::string line = key_hex + "\n";
  EXPECT_EQ(::write(r.to_child, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  FILE* from = ::fdopen(out[0], "r");
  unsigned port = 0;
  // 64 characters and the terminator, matching the width in "%64s".
  char hex[65] = {};
  // Blocks until both values are printed or the output ends. In the second case port stays 0.
  EXPECT_EQ(std::fscanf(from, "%u %64s", &port, hex), 2);
  std::fclose(from);
  r.port = static_cast<std::uint16_t>(port);
  r.node_hex = hex;
  return r;
}

// The sender lives in this process over an in-memory transport, while each receiver is a separate
// process on a directory copied from "pristine". The test first writes the old state, calls
// make_pristine(), writes the update and then builds one push that serves every round. `held`
// links the two steps: make_pristine() records what the receiver has, and push_bytes() sends the
// rest.
class ReplicationCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/zinq-replica-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    key_hex = core::lower_hex(wmk.view());
  }
  void TearDown() override {
    (void)rt.block_on(client.shutdown());
    // With an error code remove_all does not throw, so a leftover that cannot be removed does not
    // fail the test.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::optional<Cid> main_head(const workspaces::WorkspaceHandle& h) {
    // The registry is read under the branch manager's lock. The coroutine refers to the lambda's
    // captures, and the lambda is a temporary, so it has to be run to its end within this one
    // expression.
    return rt.block_on([&]() -> asio::awaitable<std::optional<Cid>> {
                 auto guard = co_await h.branch_manager().lock.lock();
                 co_return h.branch_manager().registry.branch_head(core::default_branch_name());
               }())
        .value();
  }
  void write(std::string text) {
    auto done = rt.block_on(workspaces::branch_per_write_execute(*sender, text, "w")).value();
    ASSERT_TRUE(done) << done.error();
  }
  // One list of rows per query, in the order of kQueries, so two Answers can be compared as a
  // whole.
  Answers answers(const workspaces::WorkspaceHandle& h) {
    Answers out;
    for (const auto& query : kQueries) {
      out.push_back(rt.block_on(test::sorted_rows(&h, query, false)).value());
    }
    return out;
  }

  // The receiver's directory at `old_head`: every block the sender had then, the head file.
  void make_pristine(const Cid& old_head) {
    const fs::path dir = root / "pristine";
    // The store is owned by this call alone and is closed on return, before the test copies the
    // directory.
    auto custody = test::StoreCustody::open(dir);
    ASSERT_TRUE(custody) << custody.error();
    // The blocks are copied as the sender's transport holds them. This must run before the update
    // is written, or the receiver would already have the new blocks and the push would leave them
    // out.
    for (const auto& [cid, bytes] : transport->blocks_of(workspace)) {
      auto put = rt.block_on((*custody)->put(cid, bytes, workspace, test::kReplicaWallet)).value();
      ASSERT_TRUE(put);
      held.insert(cid);
    }
    const fs::path ws_dir = test::workspace_dir(dir, workspace);
    fs::create_directories(ws_dir);
    auto written = rt.block_on(workspaces::write_workspace_head_file(
                                   ws_dir, blockstore::cid_hex(old_head)))
                       .value();
    ASSERT_TRUE(written) << written.error();
  }

  // The push of every block the receiver lacks, then the update, as frames.
  Bytes push_bytes(const Cid& old_head, const Cid& new_head) {
    std::vector<BlockEntry> blocks;
    for (const auto& [cid, bytes] : transport->blocks_of(workspace)) {
      if (held.contains(cid)) continue;
      // The custody and the protocol have their own cid types, so the bytes are copied across.
      protocol::Cid id{};
      std::copy(cid.begin(), cid.end(), id.begin());
      blocks.push_back(BlockEntry{id, bytes});
    }
    Bytes out;
    for (const auto& chunk : network::chunk_block_push(std::move(blocks))) {
      auto frame = protocol::encode_frame(MessageType::BlockPush, chunk).value();
      out.insert(out.end(), frame.begin(), frame.end());
    }
    // The update names old_head as the head to move from. Each round starts from a fresh copy at
    // that head, which is why the same bytes can be sent every time.
    const protocol::BranchUpdate update{workspace, "main", old_head.bytes, new_head.bytes};
    auto frame = protocol::encode_frame(MessageType::BranchUpdate, update).value();
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
  }

  // Sends the push on a fresh connection; the connection is kept open until the next one.
  void send_push(const Receiver& r, const Bytes& bytes) {
    const core::NodeId node = core::parse_node_id_hex(r.node_hex).value();
    const endpoint::EndpointAddr addr{node,
                                      {endpoint::SocketAddr(asio::ip::address_v4::loopback(),
                                                            r.port)}};
    // True means that the bytes were written and the sending side finished, not that the receiver
    // has applied anything; that is what read_ack() is for.
    auto sent = rt.block_on([&]() -> asio::awaitable<bool> {
                    const std::string alpn(network::BRANCH_REPLICATION_ALPN);
                    auto connecting = client.connect(addr, alpn);
                    auto conn = co_await std::move(connecting);
                    if (!conn) co_return false;
                    auto opening = conn->open_bi();
                    auto opened = co_await std::move(opening);
                    if (!opened) co_return false;
                    // The previous round's stream is replaced before the connection it ran on.
                    stream.emplace(std::move(*opened));
                    connection.emplace(std::move(*conn));
                    auto writing = stream->send.write_all(bytes);
                    auto written = co_await std::move(writing);
                    if (!written) co_return false;
                    // Ends only the sending direction; the acknowledgement still arrives on
                    // stream->recv.
                    auto finishing = stream->send.finish();
                    auto finished = co_await std::move(finishing);
                    co_return finished.has_value();
                  }())
                    .value();
    ASSERT_TRUE(sent);
  }
  // Needs a send_push() before it, since it reads from that call's stream. Gives nothing when the
  // stream ends or fails before an answer.
  std::optional<protocol::BranchAck> read_ack() {
    return rt.block_on([&]() -> asio::awaitable<std::optional<protocol::BranchAck>> {
                 for (;;) {
                   auto answer = co_await endpoint::read_frame(stream->recv);
                   if (!answer) co_return std::nullopt;
                   // Heartbeats may come before the answer and are passed over.
                   if (answer->type == MessageType::Heartbeat) continue;
                   co_return protocol::decode_branch_ack(answer->payload).value();
                 }
               }())
        .value();
  }

  // Opens the round's directory as the node does at start; the head "main" has there.
  std::optional<Cid> reopen_and_check(const fs::path& dir, const std::string& round) {
    // The receiver must have exited by now, as this opens the same store in the test's own
    // process.
    auto custody = test::StoreCustody::open(dir);
    EXPECT_TRUE(custody) << round << custody.error();
    if (!custody) return std::nullopt;
    const fs::path ws_dir = test::workspace_dir(dir, workspace);
    // Checks that the head file can be read at all; which head counts is taken from the opened
    // workspace below.
    auto named = rt.block_on(workspaces::read_workspace_head(ws_dir)).value();
    EXPECT_TRUE(named) << round << named.error();
    auto opened = rt.block_on(workspaces::workspace_handle_open_directory(
                                  rt.executor(), workspace, (*custody)->client_for(wmk, workspace),
                                  ws_dir))
                      .value();
    EXPECT_TRUE(opened) << round << "the node does not open: " << opened.error().to_string();
    if (!opened) return std::nullopt;
    const std::optional<Cid> head = main_head(**opened);
    EXPECT_TRUE(head == old_head || head == new_head) << round << "main at another head";
    if (!head) return std::nullopt;
    // The expected answers are looked up by the head that was found, so the new head over old or
    // incomplete data fails as surely as a wrong head.
    EXPECT_EQ(answers(**opened), expected.at(*head)) << round << "answers of a partial state";
    return head;
  }

  // Declared first, and so destroyed last: the sender and the client below run on its executor.
  runtime::Runtime rt{4};
  // Both sides use this key: the sender's store encrypts under it, and the receiver gets it as
  // key_hex.
  security::Secret32 wmk = security::Secret32::random();
  std::string key_hex;
  core::WorkspaceId workspace = test::kReplicaWorkspace();
  // Kept as a member so that the blocks can be read back in stored form, for the pristine
  // directory and for the push.
  std::shared_ptr<test::MemoryCustodyTransport> transport =
      std::make_shared<test::MemoryCustodyTransport>();
  blockstore::BlockStore store{custodian_client::ZivureravClient::for_workspace(
      wmk, transport, workspace, test::kReplicaWallet)};
  std::shared_ptr<workspaces::WorkspaceHandle> sender = workspaces::workspace_handle_open(
      rt.executor(), workspace,
      storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{}));
  // One endpoint serves all rounds, because its node id is the only peer the receivers are told to
  // allow. Port 0 lets the system pick a free one.
  endpoint::Endpoint client = [this] {
    endpoint::EndpointOptions o;
    o.secret_key = security::Secret32::random();
    o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
    return endpoint::Endpoint::bind(rt.executor(), std::move(o)).value();
  }();
  std::optional<endpoint::Connection> connection;
  // Declared after the connection, so it is destroyed before it.
  std::optional<endpoint::BiStream> stream;
  fs::path root;
  // The cids in the pristine directory, filled by make_pristine() and left out by push_bytes().
  std::set<custodian_client::CidBytes> held;
  Cid old_head{};
  Cid new_head{};
  // The sender's answers at each of the two heads, keyed by head.
  std::map<Cid, Answers> expected;
};

// Subjects from `from` up to but not including `to`, each with one triple in the default graph and
// one in a named graph. For i = 67 these are s67 p "o67", and s67 q "v17" in graph g2, since 67 %
// 50 = 17 and 67 % 5 = 2. The lookup of "v17" thus finds 4 subjects among the first 200 and 40
// among 2000.
std::string insert_of(int from, int to) {
  std::string text = "INSERT DATA { ";
  for (int i = from; i < to; ++i) {
    const std::string n = std::to_string(i);
    text += "<urn:zinq:test:s" + n + "> <urn:zinq:test:p> \"o" + n + "\" . ";
    text += "GRAPH <urn:zinq:test:g" + std::to_string(i % 5) + "> { <urn:zinq:test:s" + n +
            "> <urn:zinq:test:q> \"v" + std::to_string(i % 50) + "\" } ";
  }
  return text + "}";
}

TEST_F(ReplicationCrashTest, KilledReceiverReopensWithTheOldOrTheNewHeadWhole) {
  write(insert_of(0, 200));
  old_head = *main_head(*sender);
  expected[old_head] = answers(*sender);
  make_pristine(old_head);
  // The update: several commits, many new blocks, a deletion among them.
  write(insert_of(200, 1000));
  // This triple is part of the old state, so the new state is not just the old one with additions:
  // a leftover of it shows up in the answers.
  write("DELETE DATA { <urn:zinq:test:s3> <urn:zinq:test:p> \"o3\" }");
  write(insert_of(1000, 2000));
  new_head = *main_head(*sender);
  expected[new_head] = answers(*sender);
  // Without a difference the rounds could not tell the states apart. It also catches equal heads,
  // which would share one entry in the map.
  ASSERT_NE(expected[old_head], expected[new_head]);
  const Bytes push = push_bytes(old_head, new_head);
  const std::string allowed = client.node_id().did();

  // A round that runs to its answer: the accepted update, and how long its apply takes.
  const fs::path whole = root / "whole";
  fs::copy(root / "pristine", whole, fs::copy_options::recursive);
  Receiver r = start_receiver(whole, allowed, key_hex);
  ASSERT_NE(r.port, 0);
  send_push(r, push);
  // The clock starts when send_push() returns, the same point from which the rounds below count
  // their delay.
  const auto sent_at = std::chrono::steady_clock::now();
  const auto ack = read_ack();
  const auto apply_time = std::chrono::steady_clock::now() - sent_at;
  ASSERT_TRUE(ack);
  ASSERT_TRUE(ack->accepted) << ack->reason.value_or("");
  r.stop();
  // After an accepted answer only the new head will do; the old one is allowed only in the killed
  // rounds.
  EXPECT_EQ(reopen_and_check(whole, "whole round: "), new_head);

  std::uint64_t seed = std::random_device{}();
  if (const char* given = std::getenv("ZINQ_CRASH_SEED")) seed = std::stoull(given);
  std::cout << "crash seed " << seed << " (ZINQ_CRASH_SEED repeats it), apply "
            << std::chrono::duration_cast<std::chrono::milliseconds>(apply_time).count()
            << " ms\n";
  RecordProperty("crash_seed", std::to_string(seed));
  std::mt19937_64 random(seed);
  // Delays from before the first block lands to past the answer.
  const auto span_us = std::chrono::duration_cast<std::chrono::microseconds>(apply_time) * 5 / 4;
  // An apply of 80 ms gives delays from 0 to 100 ms, both ends included, so some kills may fall
  // after the apply has finished.
  std::uniform_int_distribution<std::int64_t> pick(0, span_us.count());
  int old_seen = 0, new_seen = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A fresh copy for each round, so nothing a killed receiver left behind reaches the next one.
    const fs::path dir = root / ("round" + std::to_string(round));
    fs::copy(root / "pristine", dir, fs::copy_options::recursive);
    const std::chrono::microseconds delay(pick(random));
    const std::string name = "round " + std::to_string(round) + " (kill after " +
                             std::to_string(delay.count()) + " us): ";
    Receiver killed = start_receiver(dir, allowed, key_hex);
    ASSERT_NE(killed.port, 0);
    send_push(killed, push);
    std::this_thread::sleep_for(delay);
    killed.kill_now();
    const auto head = reopen_and_check(dir, name);
    // An empty head, from a directory that did not open, equals neither and is counted in neither
    // tally.
    if (head == old_head) ++old_seen;
    if (head == new_head) ++new_seen;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::cout << "reopened at the old head " << old_seen << " times, at the new head " << new_seen
            << " times\n";
  // Holds only if every round reopened at one of the two heads. How the rounds split between them
  // is left to chance, so 20 and 0 passes too.
  EXPECT_EQ(old_seen + new_seen, kRounds);
}

}  // namespace
}  // namespace replication_crash_test
}  // namespace zinq::host
