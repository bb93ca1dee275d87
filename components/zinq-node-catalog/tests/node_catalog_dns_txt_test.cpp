// DNS TXT discovery against a TXT responder on 127.0.0.1 (a few lines of python3 that answer
// from a table and write down every name asked; base32 key texts are made by python's own
// base64 module): key forms, prefixes, split and repeated records, the own region skipped,
// and the key reader on its own.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include <zinq/node_catalog/dns_txt.hpp>
#include <zinq/telemetry/capture.hpp>

#include "actor_support.hpp"
#include "catalog_test_support.hpp"

extern char** environ;

namespace zinq::node_catalog {
namespace {

using test::peer_id;

constexpr const char* kResponder = R"PY(
import base64, json, socket, struct, sys
table = json.load(open(sys.argv[1]))
log = open(sys.argv[2], "a", buffering=1)
def text(item):
    if isinstance(item, dict):
        raw = bytes.fromhex(item["b32"])
        out = base64.b32encode(raw).decode().rstrip("=")
        return (item.get("prefix", "") + (out.lower() if item.get("lower") else out)).encode()
    return item.encode()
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
        rdata = b"".join(bytes([len(t)]) + t for t in map(text, record))
        answers += struct.pack(">HHHIH", 0xC00C, 16, 1, 60, len(rdata)) + rdata
    rcode = 0 if records is not None else 3
    header = struct.pack(">HHHHHH", ident, 0x8180 | rcode, 1, len(records or []), 0, 0)
    s.sendto(header + question + answers, peer)
)PY";

std::string hex_of(const core::Ed25519PublicKey& key) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : key) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The responder as a child process, stopped by its PID.
class Responder {
 public:
  Responder(const catalog_core::test::ScratchDir& dir, const std::string& table_json) {
    script_ = dir.path() / "responder.py";
    table_ = dir.path() / "table.json";
    log_ = dir.path() / "queries.log";
    std::ofstream(script_) << kResponder;
    std::ofstream(table_) << table_json;
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string py = catalog_core::test::kPython;
    std::vector<std::string> args{py, script_.string(), table_.string(), log_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, py.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buf[32] = {};
    std::size_t got = 0;
    while (got < sizeof buf - 1) {
      auto n = ::read(out[0], buf + got, 1);
      if (n <= 0 || buf[got] == '\n') break;
      ++got;
    }
    ::close(out[0]);
    port_ = std::atoi(buf);
  }
  ~Responder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::vector<std::string> asked() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path script_, table_, log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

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
  off_curve[0] = 'e';
  auto refused = parse_txt_public_key(off_curve);
  ASSERT_FALSE(refused);
}

TEST(DnsTxtScan, AgainstALoopbackResponder) {
  if (!std::filesystem::exists(catalog_core::test::kPython)) GTEST_SKIP() << "no python3";
  catalog_core::test::ScratchDir dir;
  const auto k = [](std::uint8_t n) { return hex_of(peer_id(n).bytes()); };
  std::ostringstream table;
  table << "{"
        << "\"ams.host.test.\": [[\"zinq1." << k(1) << "\"]],"
        << "\"arn.host.test.\": [[{\"prefix\": \"zinq1.\", \"lower\": true, \"b32\": \"" << k(2)
        << "\"}]],"
        << "\"bom.host.test.\": [[\"zinq1.\", \"" << k(3) << "\"]],"
        << "\"cdg.host.test.\": [[\"ZINQ1." << k(4) << "\"]],"
        << "\"dfw.host.test.\": [[\"zinq1.\"]],"
        << "\"ewr.host.test.\": [[\"v=spf1 -all\"], [\"zinq1." << k(5) << "\"]],"
        << "\"fra.host.test.\": [[\"zinq1." << k(6) << "\"]],"
        << "\"ams.gateway.test.\": [[{\"prefix\": \"zinq1.\", \"b32\": \"" << k(7) << "\"}]]"
        << "}";
  Responder responder(dir, table.str());
  ASSERT_GT(responder.port(), 0);

  auto rt = runtime::Runtime::current_thread();
  auto resolver = TxtResolver::create("127.0.0.1:" + std::to_string(responder.port()));
  ASSERT_TRUE(resolver) << resolver.error();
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
  EXPECT_EQ(asked.size(), 34u);
  for (const auto& name : asked) EXPECT_FALSE(name.starts_with("fra.")) << name;
  std::set<std::string> distinct(asked.begin(), asked.end());
  EXPECT_EQ(distinct.size(), 34u);
}

TEST(DnsTxtScan, EmptyDomainStartsNothingAndNamesCoverEveryRegion) {
  auto rt = runtime::Runtime::current_thread();
  auto [tx, rx] = runtime::make_channel<CatalogCommand>(1);
  DnsTxtSettings settings;  // no domain
  settings.sleep = [](Clock::duration) -> asio::awaitable<void> { co_return; };
  EXPECT_TRUE(rt->block_on(run_dns_txt_discovery(tx, settings)).has_value());
  auto all = dns_txt_scan_names("example.org", std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].size(), 18u);
  EXPECT_EQ(all[0][0], "ams.host.example.org.");
  EXPECT_EQ(all[1][17], "yyz.gateway.example.org.");
  EXPECT_EQ(dns_txt_scan_names("example.org", std::string("xyz"))[0].size(), 18u);
}

}  // namespace
}  // namespace zinq::node_catalog
