// DNS TXT discovery against real responders on 127.0.0.1: dnsmasq (when installed) at a free
// port, its --log-queries log telling the names asked, and a few lines of python3 that answer
// from a table and write down every name asked. Base32 key texts are made by python's own
// base64 module. Key forms, prefixes, split and repeated records, the own region skipped, and
// the key reader on its own.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include <zinq/node_catalog/dns_txt.hpp>
#include <zinq/telemetry/capture.hpp>

#include "actor_support.hpp"
#include "catalog_test_support.hpp"

// POSIX leaves the declaration of this variable to the program. It is passed to posix_spawn so
// that children inherit the environment.
extern char** environ;

namespace zinq::node_catalog {
namespace {

using test::peer_id;

// The script binds port 0 and prints the port it was given as its first line, flushed, which also
// tells the parent that it is ready. It logs each name before answering, line by line, so the log
// can be read while it runs. A name in the table gets its TXT records, each piece preceded by its
// length byte; another name gets response code 3, no such name. The question is copied back, and
// 0xC00C points each answer at the name in it, at offset 12.
constexpr const char* kResponder = R"PY(
import json, socket, struct, sys
table = json.load(open(sys.argv[1]))
log = open(sys.argv[2], "a", buffering=1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
while True:
    data, peer = s.recvfrom(4096)
    ident, flags, qd = struct.unpack(">HHH", data[:6])
    pos, labels = 12, []
    while data[pos]:
        n = data[pos]; labels.append(data[pos + 1:pos + 1 + n].decode()); pos += 1 + n
    question = data[12:pos + 5]
    name = ".".join(labels).lower() + "."
    log.write(name + "\n")
    records = table.get(name)
    answers = b""
    for record in records or []:
        rdata = b"".join(bytes([len(t)]) + t for t in (piece.encode() for piece in record))
        answers += struct.pack(">HHHIH", 0xC00C, 16, 1, 60, len(rdata)) + rdata
    rcode = 0 if records is not None else 3
    header = struct.pack(">HHHHHH", ident, 0x8180 | rcode, 1, len(records or []), 0, 0)
    s.sendto(header + question + answers, peer)
)PY";

// Each name's TXT records, each a list of character strings.
using TxtTable = std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>>;

// Adds quotes and escapes nothing, so the text must hold no quote, backslash or control character;
// the names and records used here have none.
std::string json_string(const std::string& s) { return "\"" + s + "\""; }

// Builds the object the python responder loads: one name with a record split in two becomes
// {"bom.host.test.": [["zinq1.", "<key>"]]}. The inner list keeps the pieces apart, so they travel
// as separate character strings.
std::string table_json(const TxtTable& table) {
  std::string out = "{";
  for (const auto& [name, records] : table) {
    // A length of 1 means that only the opening brace has been written, so the first name gets no
    // comma before it.
    if (out.size() > 1) out += ",";
    out += json_string(name) + ": [";
    for (std::size_t r = 0; r < records.size(); ++r) {
      out += r ? ", [" : "[";
      for (std::size_t i = 0; i < records[r].size(); ++i) {
        out += (i ? ", " : "") + json_string(records[r][i]);
      }
      out += "]";
    }
    out += "]";
  }
  return out + "}";
}

// The unpadded base32 of 32 bytes given in hex, by python's base64 module.
std::string base32_of(const std::string& hex, bool lower) {
  // The script stands in single quotes for the shell, and the key and the case flag follow as its
  // arguments. The hex digits need no quoting.
  const std::string command =
      std::string(catalog_core::test::kPython) +
      " -c 'import base64, sys; t = base64.b32encode(bytes.fromhex(sys.argv[1])).decode()"
      ".rstrip(\"=\"); print(t.lower() if sys.argv[2] == \"1\" else t)' " +
      hex + (lower ? " 1" : " 0");
  std::string out = catalog_core::test::run_command(command).second;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The trailing newline is gone by now; left in, it would become part of the record and of the
  // length checked in the test.
  return out;
}

// Returns the child's PID, or -1 when it could not be started; the caller must stop and reap it.
// args[0] has to be a path, since posix_spawn does not search PATH. The arguments are taken by
// value because argv needs writable characters that live until the call returns.
pid_t spawn_child(std::vector<std::string> args, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A negative descriptor leaves the child's standard output as inherited.
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // After a failed spawn the value of pid is unspecified, so it is set back to -1 for the callers'
  // test of pid > 0.
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Binds a socket to port 0 on loopback, so the kernel picks a free port, and reads the number back
// in host byte order. Returns 0 when either call fails.
int free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

// Writes the high half of each byte first, so 0xa5 gives "a5" and a 32-byte key gives 64 digits.
// They are lower case, the one form of hex the key reader takes.
std::string hex_of(const core::Ed25519PublicKey& key) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : key) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A responder as a child process, stopped by its PID: python3's, or dnsmasq answering only from
// its own records for the test's domain.
class Responder {
 public:
  // On success pid_ names a running child that is ready for queries. On failure pid_ is not
  // positive, or the port was never read, and port() gives 0.
  Responder(const catalog_core::test::ScratchDir& dir, const TxtTable& table, bool dnsmasq)
      : dnsmasq_(dnsmasq), log_(dir.path() / "queries.log") {
    // The free port is free only when asked: another process may take it before dnsmasq binds
    // it, and then dnsmasq exits. A few ports are tried.
    for (int attempt = 0; dnsmasq && attempt < 3 && pid_ <= 0; ++attempt) {
      port_ = free_udp_port();
      // Staying in the foreground matters: a dnsmasq that went into the background would leave its
      // first process, and the PID kept here would no longer be the one to stop.
      std::vector<std::string> args{kDnsmasq, "--keep-in-foreground", "--conf-file=/dev/null",
                                    "--no-resolv", "--no-hosts", "--bind-interfaces",
                                    "--listen-address=127.0.0.1",
                                    "--port=" + std::to_string(port_), "--local=/test/",
                                    "--pid-file=", "--log-queries",
                                    "--log-facility=" + log_.string()};
      // When started as root, dnsmasq changes to another account by default; these options keep it
      // as root.
      if (::geteuid() == 0) {
        args.push_back("--user=root");
        args.push_back("--group=root");
      }
      // Each "," starts another character string of the record.
      for (const auto& [name, records] : table) {
        for (const auto& record : records) {
          // The option wants the name without its final dot: "bom.host.test." with two pieces
          // gives --txt-record=bom.host.test,zinq1.,<key>.
          std::string arg = "--txt-record=" + name.substr(0, name.size() - 1);
          for (const auto& piece : record) arg += "," + piece;
          args.push_back(arg);
        }
      }
      // A log left by an earlier attempt must not be taken for this child's when the log is
      // searched for "started".
      std::filesystem::remove(log_);
      pid_ = spawn_child(std::move(args), -1);
      // The child has already been reaped at this point. Setting pid_ to -1 starts the next
      // attempt and keeps the destructor from signalling a PID that may belong to another process
      // by then.
      if (pid_ > 0 && !wait_until_started()) pid_ = -1;
    }
    if (dnsmasq) return;
    const auto script = dir.path() / "responder.py";
    const auto table_file = dir.path() / "table.json";
    std::ofstream(script) << kResponder;
    std::ofstream(table_file) << table_json(table);
    int out[2];
    if (::pipe(out) != 0) return;
    ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
    pid_ = spawn_child({catalog_core::test::kPython, script.string(), table_file.string(),
                        log_.string()},
                       out[1]);
    ::close(out[1]);
    // The parent has closed its write end, so if the script dies the read below sees the end of
    // the pipe and does not wait forever.
    char buf[32] = {};
    std::size_t got = 0;
    // Reads byte by byte up to the newline and leaves room for the final zero. This blocks until
    // the script has bound its port. If nothing arrives, the buffer stays empty and the port
    // becomes 0.
    while (got < sizeof buf - 1) {
      auto n = ::read(out[0], buf + got, 1);
      if (n <= 0 || buf[got] == '\n') break;
      ++got;
    }
    ::close(out[0]);
    port_ = std::atoi(buf);
  }
  ~Responder() {
    // The check is essential: kill with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] int port() const { return pid_ > 0 ? port_ : 0; }
  // The names asked, in lower case with the final dot.
  [[nodiscard]] std::vector<std::string> asked() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (!dnsmasq_) {
        out.push_back(line);
        continue;
      }
      // The marker is 11 characters long, so the name starts 11 further on and ends at the next
      // space: "query[TXT] ams.host.test from ..." gives "ams.host.test". The final dot is added
      // afterwards to match the python log.
      const auto at = line.find("query[TXT] ");
      if (at == std::string::npos) continue;
      const auto start = at + 11;
      std::string name = line.substr(start, line.find(' ', start) - start);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.push_back(name + ".");
    }
    return out;
  }

 private:
  // dnsmasq logs "started" once its socket is bound; false when it exited (reaped) or never
  // said so (stopped).
  bool wait_until_started() const {
    // 250 rounds of 20 ms give dnsmasq about 5 seconds to start.
    for (int i = 0; i < 250; ++i) {
      // With WNOHANG this returns 0 while the child runs, and its PID once it has exited, which
      // also reaps it.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      std::ifstream in(log_);
      const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (all.find("started") != std::string::npos) return true;
      ::usleep(20'000);
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    return false;
  }

  bool dnsmasq_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Digits in lower case are accepted and the same digits in upper case refused, as are an empty
// text and one that is a byte short.
TEST(DnsTxtKey, ReaderForms) {
  const auto key = peer_id(3).bytes();
  const std::string hex = hex_of(key);
  EXPECT_EQ(parse_txt_public_key(hex), key);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(parse_txt_public_key(upper));  // upper-case hex is not taken
  EXPECT_FALSE(parse_txt_public_key(""));
  EXPECT_FALSE(parse_txt_public_key(hex.substr(2)));
  // 32 bytes that are not a curve point.
  std::string off_curve(64, 'f');
  // The text still has 64 valid hex digits, so neither its length nor its digits can be the reason
  // for the refusal.
  off_curve[0] = 'e';
  auto refused = parse_txt_public_key(off_curve);
  ASSERT_FALSE(refused);
}

class DnsTxtScanAgainst : public ::testing::TestWithParam<bool> {};

// Both responders serve the same table and must give the same result. Five keys are found: plain
// hex, base32 in either case, a key split over two strings, and one that follows an unrelated
// record. The upper-case prefix is passed over without a warning, the empty key is warned about,
// and the own region is never asked.
TEST_P(DnsTxtScanAgainst, KeyFormsPrefixesSplitAndRepeatedRecords) {
  const bool dnsmasq = GetParam();
  // Python is needed for dnsmasq's run too, because the base32 texts of the table are made with
  // it.
  if (!std::filesystem::exists(catalog_core::test::kPython)) GTEST_SKIP() << "no python3";
  if (dnsmasq && !std::filesystem::exists(kDnsmasq)) GTEST_SKIP() << "no dnsmasq";
  catalog_core::test::ScratchDir dir;
  const auto k = [](std::uint8_t n) { return hex_of(peer_id(n).bytes()); };
  const TxtTable table{
      {"ams.host.test.", {{"zinq1." + k(1)}}},
      {"arn.host.test.", {{"zinq1." + base32_of(k(2), true)}}},
      {"bom.host.test.", {{"zinq1.", k(3)}}},
      {"cdg.host.test.", {{"ZINQ1." + k(4)}}},
      {"dfw.host.test.", {{"zinq1."}}},
      {"ewr.host.test.", {{"v=spf1 -all"}, {"zinq1." + k(5)}}},
      {"fra.host.test.", {{"zinq1." + k(6)}}},
      {"ams.gateway.test.", {{"zinq1." + base32_of(k(7), false)}}},
  };
  // 256 bits at 5 bits a digit need 52 digits (51.2 rounded up), after the 6 characters of
  // "zinq1.".
  ASSERT_EQ(table[1].second[0][0].size(), 6u + 52u);  // 32 bytes: 52 base32 digits
  Responder responder(dir, table, dnsmasq);
  ASSERT_GT(responder.port(), 0);

  auto rt = runtime::Runtime::current_thread();
  auto resolver = TxtResolver::create("127.0.0.1:" + std::to_string(responder.port()));
  ASSERT_TRUE(resolver) << resolver.error();
  // Nothing reads from rx until the scan has ended, so the channel must have room for all five
  // commands.
  auto [tx, rx] = runtime::make_channel<CatalogCommand>(kCommandCapacity);
  DnsTxtSettings settings;
  settings.domain = "test";
  settings.own_region = "fra";
  telemetry::LogCapture logs;
  auto found = rt->block_on(dns_txt_scan(*resolver, tx, settings)).value();
  EXPECT_EQ(found, 5u);

  std::map<core::NodeId, std::vector<ProfileUpdate>> sent;
  while (auto c = rx.try_recv()) {
    auto& update = std::get<command::PartialUpdate>(*c);
    sent[update.node_id] = update.updates;
  }
  // Peer 4 is missing for its upper-case prefix and peer 6 because its name lies in the own
  // region.
  std::set<core::NodeId> expected{peer_id(1), peer_id(2), peer_id(3), peer_id(5), peer_id(7)};
  std::set<core::NodeId> got;
  for (const auto& [id, updates] : sent) got.insert(id);
  EXPECT_EQ(got, expected);
  // A key-only address, then the region of the name.
  const auto& ams = sent.at(peer_id(1));
  ASSERT_EQ(ams.size(), 2u);
  EXPECT_TRUE(std::get<profile_update::Addr>(ams[0]).addr.addrs.empty());
  EXPECT_EQ(std::get<profile_update::Region>(ams[1]).region.code, "ams");
  EXPECT_EQ(std::get<profile_update::Region>(ams[1]).region.source,
            protocol::RegionSource::Hostname);

  auto bad = logs.with_message("invalid public key in DNS TXT record");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].text("hostname"), "dfw.host.test.");
  EXPECT_EQ(bad[0].text("key"), "");
  EXPECT_EQ(logs.with_message("registered peer from DNS TXT record").size(), 5u);
  auto done = logs.with_message("DNS TXT scan complete");
  ASSERT_EQ(done.size(), 1u);

  auto asked = responder.asked();
  // 18 regions under host and gateway make 36 names; leaving out the two of fra gives 34. The set
  // below has the same size, so no name was asked twice.
  EXPECT_EQ(asked.size(), 34u);
  for (const auto& name : asked) EXPECT_FALSE(name.starts_with("fra.")) << name;
  std::set<std::string> distinct(asked.begin(), asked.end());
  EXPECT_EQ(distinct.size(), 34u);
}

// The parameter is true for dnsmasq; the function turns it into a readable suffix for the test's
// name.
INSTANTIATE_TEST_SUITE_P(Responders, DnsTxtScanAgainst, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Dnsmasq" : "Python"; });

// With no domain, discovery returns at once with success, though the settings are otherwise
// usable. The names come as two lists, host first and gateway second, with 18 regions each from
// ams to yyz.
TEST(DnsTxtScan, EmptyDomainStartsNothingAndNamesCoverEveryRegion) {
  auto rt = runtime::Runtime::current_thread();
  auto [tx, rx] = runtime::make_channel<CatalogCommand>(1);
  DnsTxtSettings settings;  // no domain
  // This sleep returns immediately, so the test never waits on a real timer.
  settings.sleep = [](Clock::duration) -> asio::awaitable<void> { co_return; };
  EXPECT_TRUE(rt->block_on(run_dns_txt_discovery(tx, settings)).has_value());
  auto all = dns_txt_scan_names("example.org", std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].size(), 18u);
  EXPECT_EQ(all[0][0], "ams.host.example.org.");
  EXPECT_EQ(all[1][17], "yyz.gateway.example.org.");
  // "xyz" is not among the regions, so excluding it as the own region removes nothing and 18 names
  // remain.
  EXPECT_EQ(dns_txt_scan_names("example.org", std::string("xyz"))[0].size(), 18u);
}

}  // namespace
}  // namespace zinq::node_catalog
