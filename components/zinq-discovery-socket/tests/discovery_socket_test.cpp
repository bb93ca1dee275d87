// Local discovery over Unix-domain sockets: names, the profile frame at and around its limits,
// the listener (a live name refused, a stale one replaced, a stop that frees the name), the
// client's trust rules (directory, entry, peer uid, node id against the name), `socat` and
// python3-cbor2 as an outside reader, and the poll pass.

#include "zinq/discovery_socket/discovery_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>


#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "profile_frame.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/runtime/time.hpp"
#include "zinq/security/curve25519.hpp"
#include "zinq/telemetry/capture.hpp"

namespace zinq::discovery_socket {
namespace {

namespace fs = std::filesystem;
using protocol::NodeProfile;

// Takes the public half of a freshly drawn secret, so the bytes are a real ed25519 key and two
// calls give different ids. The result is dereferenced unchecked, which relies on
// node_id_from_bytes accepting such a key.
core::NodeId random_node_id() {
  return *core::node_id_from_bytes(security::ed25519_public_key(security::Secret32::random()));
}

NodeProfile profile_of(const core::NodeId& id, std::string name = "alpha") {
  auto profile = protocol::node_profile_new(id, *core::node_name_from_text(name));
  profile.addr.id = id;
  profile.addr.addrs.push_back(protocol::TransportAddr{protocol::IpSocketAddr::v4_addr({0, 0, 0, 0}, 4321)});
  return profile;
}

// A fresh private directory under /tmp (short, so socket paths stay below the system limit).
class TempDir {
 public:
  // mkdtemp rewrites the X's in place, hence the writable array, and creates the directory with
  // mode 0700. That mode matters: the client tests show that a directory with group and other
  // rights yields no nodes.
  TempDir() {
    char tmpl[] = "/tmp/zinq-ds-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Owner rights are put back first, because a test may have changed the mode and removal needs to
  // list and write the directory. The error_code overloads keep the destructor from throwing.
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The source owns a copy of the profile and hands out another copy per call. The coroutine reads
// that copy through the lambda object, so the ProfileSource has to outlive the awaitable it
// returned.
ProfileSource fixed(NodeProfile profile) {
  return [profile]() -> asio::awaitable<std::optional<NodeProfile>> { co_return profile; };
}

// Strips only the runtime's own wrapper around the task's result. When T is itself an expected, as
// with probe_socket, the caller still has to check it.
template <class T>
T run(runtime::Runtime& rt, asio::awaitable<T> task) {
  return *rt.block_on(std::move(task));
}

// A listening socket at `path` run by a thread: for each client it writes `bytes` and then
// keeps the connection open for `hold` before closing it.
class RawServer {
 public:
  // bind and listen are done before the thread starts, so a client may connect as soon as the
  // constructor returns: the connection waits in the backlog until accept takes it.
  RawServer(const fs::path& path, std::vector<std::uint8_t> bytes,
            std::chrono::milliseconds hold = std::chrono::milliseconds(0))
      : bytes_(std::move(bytes)), hold_(hold) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array leaves the final zero from `addr{}` in place. A longer
    // path would be cut silently, which is why TempDir keeps its paths short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] {
      // Clients are served strictly one after another, with the hold included. The loop ends when
      // accept fails, which the destructor brings about by shutting the socket down.
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        std::size_t at = 0;
        // A write may take only part of the bytes, as is likely with the 1 MiB frame, so `at`
        // moves on by what was taken. An empty `bytes_` skips the loop, and the client then sees a
        // silent connection.
        while (at < bytes_.size()) {
          const auto n = ::write(client, bytes_.data() + at, bytes_.size() - at);
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
        // During the hold the client sees neither data nor an end of stream, which is how a stall
        // is made. With a zero hold the close follows at once and the client reads an early end.
        std::this_thread::sleep_for(hold_);
        ::close(client);
      }
    });
  }
  // Shutting down comes first because it wakes a thread blocked in accept. The join must finish
  // before the members go, since the thread uses `bytes_` and `hold_`; it may wait out a hold
  // still running.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  int fd_ = -1;
  std::vector<std::uint8_t> bytes_;
  std::chrono::milliseconds hold_;
  std::thread thread_;
};

// `announced` is deliberately independent of the payload's size, so a test can announce more than
// it sends. The most significant byte goes first: 1048577 is 0x00100001 and becomes 00 10 00 01.
std::vector<std::uint8_t> frame(std::uint32_t announced, std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(announced >> 24),
                                   static_cast<std::uint8_t>(announced >> 16),
                                   static_cast<std::uint8_t>(announced >> 8),
                                   static_cast<std::uint8_t>(announced)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Returns what the command wrote to standard output, read until the pipe ends. The exit status is
// dropped and a failed popen gives an empty string, so callers judge by the text alone.
std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

TEST(DiscoverySocketName, ParsesOnlyWellFormedNames) {
  struct Case {
    std::string_view file_name;
    // No value means the name must be refused; `kind` is then not compared.
    std::optional<std::string> key_id;
    DiscoverySocketKind kind;
  };
  // The key id is whatever lies between the first and the last dot, so "zinq.a.b.zivurerav" gives
  // "a.b". The refused names cover an empty key id, a kind word in the wrong case, no kind at all,
  // an unknown kind, another prefix and a prefix without its dot.
  const Case cases[] = {
      {"zinq.z6MkAbc.node", "z6MkAbc", DiscoverySocketKind::Node},
      {"zinq.a.b.zivurerav", "a.b", DiscoverySocketKind::Zivurerav},
      {"zinq.k.gateway", "k", DiscoverySocketKind::Gateway},
      {"zinq..node", std::nullopt, {}},
      {"zinq.z6MkAbc.Node", std::nullopt, {}},
      {"zinq.z6MkAbc", std::nullopt, {}},
      {"zinq.z6MkAbc.custodian", std::nullopt, {}},
      {"other.z6MkAbc.node", std::nullopt, {}},
      {"zinqz6MkAbc.node", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_discovery_socket_name("/d", c.file_name);
    ASSERT_EQ(parsed.has_value(), c.key_id.has_value()) << c.file_name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->key_id, *c.key_id) << c.file_name;
    EXPECT_EQ(parsed->kind, c.kind) << c.file_name;
    EXPECT_EQ(parsed->path, fs::path("/d") / std::string(c.file_name));
  }
  // Building and then parsing must give back an equal value for each kind, here with a dot inside
  // the key id, the case where a careless split would go wrong.
  for (auto kind : {DiscoverySocketKind::Node, DiscoverySocketKind::Gateway,
                    DiscoverySocketKind::Zivurerav}) {
    auto built = build_discovery_socket_name("/run/x", "z6MkK.1", kind);
    EXPECT_EQ(parse_discovery_socket_name("/run/x", built.path.filename().string()), built);
  }
  EXPECT_EQ(build_discovery_socket_name("/d", "z6MkQ", DiscoverySocketKind::Zivurerav).path,
            fs::path("/d/zinq.z6MkQ.zivurerav"));
}

TEST(DiscoverySocketName, DefaultDirectoryFollowsTheRuntimeDirectory) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // The text is copied because later setenv calls may invalidate the pointer getenv returned. The
  // variable belongs to the whole process, so it is put back at the end; the checks are EXPECTs,
  // which do not return early and skip that.
  std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", "/run/user/77", 1);
  EXPECT_EQ(default_discovery_dir(), fs::path("/run/user/77/zinq"));
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  // A relative value counts as no value: the result is the same per-user directory under /tmp as
  // with the variable unset.
  EXPECT_EQ(default_discovery_dir(), fs::path("/tmp/zinq-" + std::to_string(::geteuid())));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(default_discovery_dir(), fs::path("/tmp/zinq-" + std::to_string(::geteuid())));
  // If the variable was not set before the test, the unsetenv above has already restored that
  // state.
  if (old) ::setenv("XDG_RUNTIME_DIR", old->c_str(), 1);
}

// The reader against a raw server: the limit itself, one byte over it, a stall before and
// after the length, an empty payload and an early end.
TEST(ProfileFrame, ReaderLimitsAndFailures) {
  TempDir dir;
  runtime::Runtime rt(2);
  const auto id = random_node_id();
  std::vector<std::uint8_t> exact = protocol::encode_node_profile(profile_of(id));
  exact.resize(MAX_PROFILE_FRAME_LEN, 0);  // bytes after the profile are ignored
  struct Case {
    std::string label;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> error;  // none: the profile is read
  };
  // The oversized case sends the length and no payload, so the refusal must come from the length
  // alone. A length of 0 passes the limit and fails only in the decoder. The early end announces
  // 10 bytes, delivers one and closes, which is a read error and not a timeout.
  const Case cases[] = {
      {"exactly 1 MiB", frame(MAX_PROFILE_FRAME_LEN, exact), std::nullopt},
      {"1 MiB + 1", frame(MAX_PROFILE_FRAME_LEN + 1, {}), "profile too large: 1048577 bytes"},
      {"stall before the length", {}, "timeout"},
      {"stall after the length", frame(10, {}), "timeout"},
      {"empty payload", frame(0, {}), "decode: "},
      {"early end", frame(10, {0xA0}), "read: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each case a path of its own. RawServer leaves its socket file behind, so
    // binding the same path a second time would fail.
    const auto path = dir.path() / ("zinq." + key_id_of(id) + std::to_string(n++) + ".node");
    const bool stall = c.error == "timeout";
    // The hold has to outlast the reader's limits. If the server closed sooner, the reader would
    // report an early end instead of the expected timeout.
    RawServer server(path, c.bytes, std::chrono::milliseconds(stall ? 700 : 0));
    auto name = *parse_discovery_socket_name(dir.path(), path.filename().string());
    // The counter made the parsed key id differ from the node's, and the client compares the
    // profile's node id with the name. Setting the true key id lets the exact-limit case succeed,
    // while `path` still points at the numbered file.
    name.key_id = key_id_of(id);
    auto start = std::chrono::steady_clock::now();
    auto result = run(rt, probe_socket(name, PROBE_TIMEOUT));
    auto took = std::chrono::steady_clock::now() - start;
    if (!c.error) {
      ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error().to_string();
      EXPECT_EQ(result->node_id, id);
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.label;
    // Only the start is compared, because the decode and read errors go on with a detail text
    // after the prefix.
    EXPECT_TRUE(result.error().to_string().starts_with(*c.error))
        << c.label << ": " << result.error().to_string();
    if (c.label == "stall after the length") {
      // Each of the two reads has a limit of its own.
      EXPECT_GE(took, PROBE_TIMEOUT) << c.label;
    }
  }
}

TEST(DiscoveryListener, ServesTheCurrentProfileReadableBySocatAndCbor2) {
  if (::system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat not installed";
  if (::system("/usr/bin/python3 -c 'import cbor2' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-cbor2 not installed";
  }
  TempDir dir;
  runtime::Runtime rt(2);
  const auto id = random_node_id();
  auto listener = start_discovery_listener(rt.executor(), dir.path(), key_id_of(id),
                                           DiscoverySocketKind::Zivurerav, fixed(profile_of(id, "custody-one")));
  ASSERT_TRUE(listener.has_value()) << listener->name().path;
  const auto path = listener->name().path.string();
  EXPECT_EQ(listener->name().path.filename().string(), "zinq." + key_id_of(id) + ".zivurerav");
  // The script reads until the server closes the connection, so `n == len(d) - 4` also proves that
  // nothing follows the payload. It uses single quotes only, since the shell command wraps it in
  // double quotes.
  const std::string script =
      "import sys, cbor2; d = sys.stdin.buffer.read(); "
      "n = int.from_bytes(d[:4], 'big'); m = cbor2.loads(d[4:]); "
      "print(n == len(d) - 4, m['node_id'], m['name'], m['kind'])";
  const std::string out =
      run_command("socat -u UNIX-CONNECT:" + path + " - | /usr/bin/python3 -c \"" + script + "\"");
  // The last word is the kind held in the profile, "host", which is separate from the Zivurerav
  // kind in the socket's file name.
  EXPECT_EQ(out, "True " + id.did() + " custody-one host\n");
}

TEST(DiscoveryListener, LiveNameRefusedStaleNameReplacedStopFreesName) {
  TempDir dir;
  runtime::Runtime rt(2);
  const auto id = random_node_id();
  auto first = start_discovery_listener(rt.executor(), dir.path(), key_id_of(id),
                                        DiscoverySocketKind::Node, fixed(profile_of(id)));
  ASSERT_TRUE(first.has_value());
  auto second = start_discovery_listener(rt.executor(), dir.path(), key_id_of(id),
                                         DiscoverySocketKind::Node, fixed(profile_of(id)));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(),
            "failed to create pipe " + first->name().path.string() + ": Address already in use");
  // The first keeps serving.
  auto found = run(rt, discover_local_nodes({dir.path(), PROBE_TIMEOUT}));
  // Exactly one node shows that the refused second start neither removed nor replaced the first
  // listener's socket.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].profile.node_id, id);
  EXPECT_EQ(found[0].kind, DiscoverySocketKind::Node);

  // Stopping removes the name; a socket left behind by a dead program is replaced.
  const auto path = first->name().path;
  first->stop();
  // Checked with no waiting, so stop() must have removed the name by the time it returns.
  // symlink_status looks at the directory entry itself and follows no link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  {
    // bind alone creates the socket file, and closing the descriptor does not remove it. Nothing
    // listens behind it, so a connection is refused, unlike at the live name above.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // bound, never listening, file left behind
  }
  auto third = start_discovery_listener(rt.executor(), dir.path(), key_id_of(id),
                                        DiscoverySocketKind::Node, fixed(profile_of(id)));
  ASSERT_TRUE(third.has_value()) << third.error().to_string();
  EXPECT_EQ(run(rt, discover_local_nodes({dir.path(), PROBE_TIMEOUT})).size(), 1u);

  // A regular file of that name is never removed.
  auto other = random_node_id();
  const auto file = dir.path() / ("zinq." + key_id_of(other) + ".gateway");
  std::ofstream(file) << "data";
  auto refused = start_discovery_listener(rt.executor(), dir.path(), key_id_of(other),
                                          DiscoverySocketKind::Gateway, fixed(profile_of(other)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(fs::exists(file));
}

TEST(DiscoveryListener, MakesThePrivateDirectoryAndEndsWhenTheSourceIsGone) {
  TempDir dir;
  runtime::Runtime rt(2);
  // Neither "run" nor "zinq" exists yet, so the listener has to create both levels.
  const auto nested = dir.path() / "run" / "zinq";
  const auto id = random_node_id();
  // An empty optional is how a source says that its owner is gone; the listener is expected to log
  // an error and end.
  ProfileSource gone = []() -> asio::awaitable<std::optional<NodeProfile>> { co_return std::nullopt; };
  telemetry::LogCapture capture;
  auto listener = start_discovery_listener(rt.executor(), nested, key_id_of(id),
                                           DiscoverySocketKind::Node, gone);
  ASSERT_TRUE(listener.has_value());
  // The mask keeps the nine permission bits, so this demands exactly 0700.
  EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all, fs::perms::owner_all);
  // This pass also sets off the ending: the probe makes the listener ask its source, which has
  // nothing to give.
  EXPECT_TRUE(run(rt, discover_local_nodes({nested, PROBE_TIMEOUT})).empty());
  // The listener takes its name away on its own thread of work, so the test polls for up to 100
  // times 10 ms, about one second, and goes on as soon as the name is gone.
  for (int i = 0; i < 100 && fs::exists(fs::symlink_status(listener->name().path)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(listener->name().path)));
  EXPECT_TRUE(capture.contains(telemetry::LogLevel::Error, "node catalog actor dropped unexpectedly"));
}

// Everything a client must not trust is left out, while a sound socket beside it is found.
TEST(DiscoveryClient, LeavesOutWhatItCannotTrust) {
  TempDir dir;
  runtime::Runtime rt(2);
  const auto good = random_node_id();
  auto listener = start_discovery_listener(rt.executor(), dir.path(), key_id_of(good),
                                           DiscoverySocketKind::Node, fixed(profile_of(good)));
  ASSERT_TRUE(listener.has_value());

  // A socket whose name names one node and whose profile is another's.
  const auto named = random_node_id();
  auto impostor = start_discovery_listener(rt.executor(), dir.path(), key_id_of(named),
                                           DiscoverySocketKind::Zivurerav,
                                           fixed(profile_of(random_node_id())));
  ASSERT_TRUE(impostor.has_value());
  // A regular file with a socket's name, and a name with another kind word (never probed).
  std::ofstream(dir.path() / ("zinq." + key_id_of(random_node_id()) + ".node")) << "x";
  const auto other_kind = random_node_id();
  auto custodian_word = start_discovery_listener(rt.executor(), dir.path(), key_id_of(other_kind),
                                                 DiscoverySocketKind::Gateway, fixed(profile_of(other_kind)));
  ASSERT_TRUE(custodian_word.has_value());
  // Renaming leaves the listener running behind the new name, so the kind word is the only thing
  // that keeps this socket out of the result.
  fs::rename(custodian_word->name().path,
             dir.path() / ("zinq." + key_id_of(other_kind) + ".custodian"));

  // Capturing starts after the setup, so the count below covers the discovery pass alone.
  telemetry::LogCapture capture;
  auto found = run(rt, discover_local_nodes({dir.path(), PROBE_TIMEOUT}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].profile.node_id, good);
  EXPECT_EQ(found[0].key_id, key_id_of(good));
  const auto refusals = capture.with_message("failed to read profile from pipe");
  ASSERT_EQ(refusals.size(), 2u);  // the impostor and the file; the other kind word unseen

  // The directory itself: group and other rights, or a symbolic link to a sound directory.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
  // Earlier messages are dropped so that the single enumeration failure counted below belongs to
  // this pass.
  capture.clear();
  EXPECT_TRUE(run(rt, discover_local_nodes({dir.path(), PROBE_TIMEOUT})).empty());
  EXPECT_EQ(capture.with_message("cannot enumerate named pipes").size(), 1u);
  // Back to 0700, so that in the next case the symbolic link is the only reason for refusal. The
  // last check, through the real path, confirms that the directory is sound again.
  fs::permissions(dir.path(), fs::perms::owner_all);
  TempDir holder;
  const auto link = holder.path() / "link";
  fs::create_directory_symlink(dir.path(), link);
  EXPECT_TRUE(run(rt, discover_local_nodes({link, PROBE_TIMEOUT})).empty());
  EXPECT_EQ(run(rt, discover_local_nodes({dir.path(), PROBE_TIMEOUT})).size(), 1u);
}

// Under root, a child running as uid 65534 listens on a socket in root's private directory
// and serves a sound frame; the client must still refuse it.
TEST(DiscoveryClient, RefusesASocketServedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket under another uid";
  TempDir dir;
  runtime::Runtime rt(2);
  const auto id = random_node_id();
  const auto path = dir.path() / ("zinq." + key_id_of(id) + ".node");
  // The frame is encoded before the fork. The runtime already has threads, and after a fork only
  // the calling thread exists in the child, so the child should keep to plain system calls and not
  // allocate.
  const auto bytes = [&] {
    auto payload = protocol::encode_node_profile(profile_of(id));
    return frame(static_cast<std::uint32_t>(payload.size()), payload);
  }();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Binding happens while still root, because uid 65534 could not create an entry in the 0700
  // directory. The child inherits the bound descriptor and only has to listen on it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child drops the group before the user, since after setuid it would no longer have the
  // right to change groups. It leaves through _exit, so the parent's TempDir and runtime are not
  // destroyed a second time.
  const pid_t child = ::fork();
  if (child == 0) {
    // The peer credentials a client sees are those of the process that called listen().
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
    (void)::write(ready[1], "r", 1);
    for (;;) {
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) ::_exit(0);
      (void)::write(client, bytes.data(), bytes.size());
      ::close(client);
    }
  }
  ::close(fd);
  char byte = 0;
  // Blocks until the child reports that it is listening; probing sooner could meet a refused
  // connection instead of the uid check.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // Probed directly, because a discovery pass only leaves a refused socket out, while the probe
  // returns the reason compared below.
  auto result = run(rt, probe_socket(*parse_discovery_socket_name(dir.path(), path.filename().string()),
                                     PROBE_TIMEOUT));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "untrusted: served by uid 65534");
}

TEST(DiscoveryClient, TwoClientsAtOnceEachGetAWholeFrame) {
  TempDir dir;
  runtime::Runtime rt(4);
  const auto id = random_node_id();
  auto profile = profile_of(id);
  // At roughly 57 bytes per entry the frame stays well under the 1 MiB limit, yet is large enough
  // that sending it is likely to take several writes, giving the two transfers a chance to
  // overlap.
  for (int i = 0; i < 4000; ++i) profile.owner_dids.push_back(id.did());  // ~230 KB
  auto listener = start_discovery_listener(rt.executor(), dir.path(), key_id_of(id),
                                           DiscoverySocketKind::Node, fixed(profile));
  ASSERT_TRUE(listener.has_value());
  auto name = listener->name();
  // Both probes are spawned before either is joined, so they can run at the same time on the
  // four-thread runtime.
  auto a = runtime::spawn(rt.executor(), probe_socket(name, PROBE_TIMEOUT));
  auto b = runtime::spawn(rt.executor(), probe_socket(name, PROBE_TIMEOUT));
  for (auto* f : {&a, &b}) {
    // value() unwraps the task's own outcome; the probe's success or error is still inside and is
    // checked next.
    auto result = f->blocking_join().value();
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, profile);
  }
}

TEST(DiscoveryPoll, SkipsItselfAndDialsPeersOnLoopback) {
  TempDir dir;
  runtime::Runtime rt(2);
  const auto self = random_node_id();
  const auto peer = random_node_id();
  auto mine = start_discovery_listener(rt.executor(), dir.path(), key_id_of(self),
                                       DiscoverySocketKind::Node, fixed(profile_of(self)));
  auto theirs = start_discovery_listener(rt.executor(), dir.path(), key_id_of(peer),
                                         DiscoverySocketKind::Zivurerav, fixed(profile_of(peer)));
  ASSERT_TRUE(mine.has_value() && theirs.has_value());
  // Filled by the sink through a reference while block_on runs and read only after it has
  // returned, so it needs no lock.
  std::vector<NodeProfile> sent;
  DiscoverySink sink = [&sent](NodeProfile p) -> asio::awaitable<void> {
    sent.push_back(std::move(p));
    co_return;
  };
  rt.block_on(socket_poll_pass(self, sink, {dir.path(), PROBE_TIMEOUT})).value();
  // Both listeners share the directory, so one entry means the pass left out the profile whose id
  // equals `self`.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].node_id, peer);
  ASSERT_TRUE(sent[0].socket_addr.has_value());
  ASSERT_EQ(sent[0].socket_addr->addrs.size(), 1u);
  EXPECT_EQ(sent[0].socket_addr->addrs[0],
            protocol::TransportAddr{protocol::IpSocketAddr::v4_addr({127, 0, 0, 1}, 4321)});
  EXPECT_EQ(sent[0].addr, profile_of(peer).addr);  // the announced address stays as it was
}

}  // namespace
}  // namespace zinq::discovery_socket
