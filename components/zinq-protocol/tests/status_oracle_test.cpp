// Outside oracles for the status records: Python's cbor2 (Debian python3-cbor2) decodes every
// record we write to the expected values and writes our exact bytes back from them, and PyNaCl
// (python3-nacl, libsodium) verifies our heartbeat signatures and signs heartbeats that we
// read. Skipped when /usr/bin/python3 or one of the modules is absent.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "status_test_util.hpp"
#include "zinq/protocol/records/heartbeat.hpp"
#include "zinq/protocol/records/node_criterion.hpp"
#include "zinq/protocol/records/node_profile.hpp"

namespace zinq::protocol::status_oracle_test {
namespace {

using test::cbor;
using test::hex;
using test::to_hex;

// The availability check and the script runs both go through this absolute path, so a module found
// by python_has is found by the later run too, whatever PATH says.
constexpr const char* kPython = "/usr/bin/python3";

// `modules` is pasted behind `import`, so a comma-separated list such as "cbor2, nacl.signing" is
// one statement, and a single missing module makes the exit status nonzero. The text sits inside
// single quotes for the shell and so must hold none itself.
bool python_has(const char* modules) {
  if (!std::filesystem::exists(kPython)) return false;
  // Standard error is dropped so that a missing module ends in a quiet skip and not in a traceback
  // in the test log.
  std::string command = std::string(kPython) + " -c 'import " + modules + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// Runs `script` with `input` on standard input; its standard output.
std::string run_python(const std::string& script, const std::string& input) {
  // mkdtemp overwrites the six X's in place, so this has to be a mutable string that ends in them.
  // A fresh directory for each call keeps test processes running side by side from overwriting
  // each other's files.
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "zinq-status-oracle-XXXXXX").string();
  // The text is handed back as if the script had printed it. It matches neither "ok" nor
  // "verified", so the calling test fails and shows it.
  if (::mkdtemp(dir_template.data()) == nullptr) return "mkdtemp failed";
  const std::filesystem::path dir(dir_template);
  // Both streams are temporaries that close at the end of their statement, so the files are fully
  // written before Python starts.
  std::ofstream(dir / "script.py") << script;
  std::ofstream(dir / "input.txt") << input;
  // std::system gives no access to the child's output, so it goes through a file. Standard error
  // is not redirected, which leaves a Python traceback visible in the test log.
  std::string command = std::string(kPython) + " " + (dir / "script.py").string() + " < " +
                        (dir / "input.txt").string() + " > " + (dir / "output.txt").string();
  int status = std::system(command.c_str());
  std::stringstream out;
  // The output has to be read before the directory is removed below. An empty file sets the fail
  // bit of `out`, but str() still returns the empty string.
  out << std::ifstream(dir / "output.txt").rdbuf();
  std::filesystem::remove_all(dir);
  // This is an EXPECT because the ASSERT macros return without a value and cannot be used in a
  // function that returns a string. The caller still gets whatever was printed before the failure.
  EXPECT_EQ(status, 0) << out.str();
  return out.str();
}

// The key belongs to test_identity(seed), so node(1) in an address matches a heartbeat signed by
// test_identity(1).
core::NodeId node(std::uint8_t seed) { return test::test_identity(seed).node_id(); }

// Each input line: <hex of our bytes> <python literal of the expected value, or "-">. Each
// output line: "ok" or what went wrong.
constexpr const char* kCheckScript = R"py(
import sys, cbor2
for line in sys.stdin:
    data, expected = line.rstrip("\n").split(" ", 1)
    data = bytes.fromhex(data)
    value = cbor2.loads(data)
    if expected != "-":
        expected = eval(expected)
        if value != expected:
            print("value differs:", repr(value)); continue
    again = cbor2.dumps(value)
    if again != data:
        print("re-encoding differs:", again.hex()); continue
    print("ok")
)py";

// Python allows the comma after the last item, so no case is needed for it, and an empty vector
// gives "[]". Items are quoted but not escaped, so they must hold no quote or backslash; the DIDs
// passed here are plain.
std::string py_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& i : items) out += "'" + i + "', ";
  return out + "]";
}

// Inside an address the id is an array of numbers, while `node_id` of a profile is the DID text. A
// Python list never equals a bytes value, so this literal also proves the array form.
std::string py_key(const core::NodeId& id) {
  std::string out = "[";
  for (auto b : id.bytes()) out += std::to_string(b) + ", ";
  return out + "]";
}

// Two checks run on each record. The comparison with the literal proves keys and values, but
// Python dicts compare equal in any order. Writing the decoded value back then proves that lengths
// and integers use the shortest heads, because cbor2 writes those.
TEST(StatusOracle, Cbor2ReadsOurRecordsAndWritesOurBytes) {
  if (!python_has("cbor2")) GTEST_SKIP() << "python3-cbor2 not installed";
  std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases;

  NodeProfile fresh = node_profile_defaults(node(1), core::node_name_from_text("fresh").value());
  // 1,700,000,000 seconds after 1970 is 2023-11-14T22:13:20Z, and the 120 ms must show up as the
  // three digits ".120" in the expected text.
  fresh.up_since = Instant(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(120));
  // An extra key would make the dicts differ, so this literal also proves that unset parts such as
  // the region or the daemon state are left out, while empty lists and empty texts are written.
  cases.push_back(
      {encode_node_profile(fresh),
       "{'node_id': '" + node(1).did() +
           "', 'kind': 'host', 'name': 'fresh', 'capabilities': [], 'supported_alpns': [], "
           "'role_state': {'kind': 'host', 'storage_pressure': 'Low', 'page_count': 0, "
           "'dictionary_size': 0, 'hosted_workspace_count': 0, 'loaded_workspace_count': 0, "
           "'estimated_memory_bytes': 0}, 'up_since': '2023-11-14T22:13:20.120Z', "
           "'binary_version': '', 'build_number': 0, 'addr': {'id': " + py_key(core::zero_node_id()) +
           ", 'addrs': []}}"});

  NodeProfile full = fresh;
  full.kind = NodeKind::Zivurerav;
  full.region = Region{"gru", "Brazil - S\xC3\xA3o Paulo", RegionSource::GeoIp};
  full.owner_dids = {"did:key:a", "did:key:b"};
  full.source = AddrSource::NativeMdns;
  full.reachable = false;
  full.capabilities = {Capability::Branch, Capability::Delegation};
  full.supported_alpns = {"zinq/custody/1", "zinq/node-query/1"};
  full.deprecated_alpns = {"zinq/old/1"};
  full.role_state = RoleState{RoleState::Zivurerav{12, 4096, StorageMetrics{1, 2, 3}}};
  full.binary_version = "0.12.3";
  // This is 2^32, one more than 32 bits hold, so the integer needs the eight-byte form.
  full.build_number = 4294967296;
  full.daemon_state = DaemonState{true, "svc", ServiceMode::System};
  full.wake_endpoint = iri::Iri::parse("https://wake.example/x?y=1").value();
  // The bytes not listed are zero, so with the last byte set to 7 this is 2001:db8::7, the list
  // 32, 1, 13, 184, 0, ..., 7 of the address case below.
  std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 7;
  full.addr = PeerAddress{node(1),
                          {TransportAddr{IpSocketAddr::v4_addr({10, 0, 0, 7}, 4433)},
                           TransportAddr{IpSocketAddr::v6_addr(v6, 65535)},
                           TransportAddr{RelayAddr{"https://relay.example./"}},
                           TransportAddr{CustomAddr{1ull << 40, {0, 255, 24}}}}};
  full.socket_addr = PeerAddress{node(1), {TransportAddr{IpSocketAddr::v4_addr({127, 0, 0, 1}, 1)}}};
  full.mdns_addr = PeerAddress{node(1), {}};
  full.native_mdns_addr = PeerAddress{node(2), {}};
  // The dash leaves out the comparison of values: this record is only checked for being written
  // back byte for byte. The next case checks the values of its address.
  cases.push_back({encode_node_profile(full), "-"});
  cases.push_back(
      {cbor([&](CborWriter& w) { encode_peer_address(w, full.addr); }),
       "{'id': " + py_key(node(1)) +
           ", 'addrs': [{'Ip': {'V4': [[10, 0, 0, 7], 4433]}}, {'Ip': {'V6': [[32, 1, 13, 184, 0, "
           "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7], 65535]}}, {'Relay': 'https://relay.example./'}, "
           "{'Custom': {'id': 1099511627776, 'data': {'Heap': [0, 255, 24]}}}]}"});

  RoleState::Host host;
  host.storage_pressure = StoragePressure::High;
  host.page_count = 1;
  host.dictionary_size = 2;
  host.host_workspace_id =
      core::parse_workspace_id("urn:zinq:host:7f3a9c1b-d42e-4f8a-b701-e5f60ac388d9").value();
  host.host_workspace_name = "Host";
  host.hosted_workspace_count = 3;
  host.loaded_workspace_count = 4;
  host.estimated_memory_bytes = 5;
  // A budget of zero is a present value and must be written, unlike an unset one. The all-zero
  // metrics in the next line are likewise written as a map of three zeros.
  host.memory_budget_bytes = 0;
  host.storage_metrics = StorageMetrics{};
  cases.push_back(
      {cbor([&](CborWriter& w) { encode_role_state(w, RoleState{host}); }),
       "{'kind': 'host', 'storage_pressure': 'High', 'page_count': 1, 'dictionary_size': 2, "
       "'host_workspace_id': 'urn:zinq:host:7f3a9c1b-d42e-4f8a-b701-e5f60ac388d9', "
       "'host_workspace_name': 'Host', 'hosted_workspace_count': 3, 'loaded_workspace_count': 4, "
       "'estimated_memory_bytes': 5, 'memory_budget_bytes': 0, 'storage_metrics': "
       "{'data_dir_bytes': 0, 'disk_free_bytes': 0, 'disk_total_bytes': 0}}"});
  // The gateway has no metrics, and the expected dict shows that their key is then missing rather
  // than null.
  cases.push_back({cbor([&](CborWriter& w) {
                     encode_role_state(w, RoleState{RoleState::Gateway{65535, std::nullopt}});
                   }),
                   "{'kind': 'gateway', 'http_port': 65535}"});
  cases.push_back({cbor([&](CborWriter& w) {
                     encode_daemon_state(w, DaemonState{false, std::nullopt, ServiceMode::User});
                   }),
                   "{'is_daemon': False, 'service_mode': 'User'}"});

  using C = NodeCriterion;
  // Variants without content are written as a bare text, the others as a map with one entry.
  // 18446744073709551615 is 2^64 - 1, the largest unsigned integer CBOR can hold.
  const std::pair<C, std::string> criteria[] = {
      {C{C::IsHost{}}, "'IsHost'"},
      {C{C::Unknown{}}, "'Unknown'"},
      {C{C::HasCapability{Capability::Cypher}}, "{'HasCapability': 'Cypher'}"},
      {C{C::MaxStoragePressure{StoragePressure::Medium}}, "{'MaxStoragePressure': 'Medium'}"},
      {C{C::MinPageCount{18446744073709551615u}}, "{'MinPageCount': 18446744073709551615}"},
      {C{C::HostsWorkspace{core::parse_workspace_id(
           "urn:zinq:workspace:7f3a9c1b-d42e-4f8a-b701-e5f60ac388d9").value()}},
       "{'HostsWorkspace': 'urn:zinq:workspace:7f3a9c1b-d42e-4f8a-b701-e5f60ac388d9'}"},
      {C{C::HasName{core::node_name_from_text("n1").value()}}, "{'HasName': 'n1'}"},
      {C{C::HasAnyNodeId{{node(1), node(2)}}},
       "{'HasAnyNodeId': " + py_list({node(1).did(), node(2).did()}) + "}"},
  };
  for (const auto& [c, literal] : criteria) {
    cases.push_back({cbor([&](CborWriter& w) { encode_node_criterion(w, c); }), literal});
  }

  Heartbeat h;
  h.addr = PeerAddress{node(1), {TransportAddr{RelayAddr{"https://r/"}}}};
  h.seq = 9;
  h.kind = NodeKind::Gateway;
  h.reachable = false;
  h.region = "sin";
  h.page_count = 300;
  h.hosted_workspace_count = 4294967295u;
  h.uptime_secs = 65536;
  // The body is the map without the "sig" entry. The storage pressure was not set above, so the
  // expected 'Low' is the default of the struct.
  cases.push_back({cbor([&](CborWriter& w) { encode_heartbeat_body(w, h); }),
                   "{'addr': {'id': " + py_key(node(1)) +
                       ", 'addrs': [{'Relay': 'https://r/'}]}, 'seq': 9, 'kind': 'gateway', "
                       "'reachable': False, 'storage_pressure': 'Low', 'region': 'sin', "
                       "'page_count': 300, 'hosted_workspace_count': 4294967295, "
                       "'uptime_secs': 65536}"});
  cases.push_back({encode_heartbeat(h, test::test_identity(1)).value(), "-"});
  // Here the absent relay URL is written as null, whereas the optional parts of the profile and
  // role state lose their key.
  cases.push_back({encode(NodeAddrResponse{std::string(64, 'a'), std::nullopt, 4433}),
                   "{'node_id': '" + std::string(64, 'a') +
                       "', 'relay_url': None, 'quic_port': 4433}"});

  std::string input;
  // The script splits at the first space only, so literals may contain spaces but no line break.
  for (const auto& [bytes, expected] : cases) input += to_hex(bytes) + " " + expected + "\n";
  std::istringstream lines(run_python(kCheckScript, input));
  std::string line;
  for (const auto& [bytes, expected] : cases) {
    // The script prints one line for each input line, in order, which is what pairs answers with
    // cases. A missing line means that Python stopped early, and the remaining cases could not be
    // matched.
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "ok") << to_hex(bytes) << " expected " << expected;
  }
}

// Input: our signed heartbeat in hex. Output: our signature checked by libsodium, the public
// key of the secret of 32 bytes 0x01 in hex, then a heartbeat that nacl signs (the one given
// with seq 10, its "sig" entry rebuilt) in hex.
constexpr const char* kNaclScript = R"py(
import sys, cbor2, nacl.signing, nacl.exceptions
message = bytes.fromhex(sys.stdin.read().strip())
value = cbor2.loads(message)
sig = value.pop("sig")
key = nacl.signing.VerifyKey(bytes(value["addr"]["id"]))
try:
    key.verify(cbor2.dumps(value), sig)
    print("verified")
except nacl.exceptions.BadSignatureError:
    print("refused")
signer = nacl.signing.SigningKey(b"\x01" * 32)
print(bytes(signer.verify_key).hex())
value["seq"] = 10
value["sig"] = signer.sign(cbor2.dumps(value)).signature
print(cbor2.dumps(value).hex())
)py";

TEST(StatusOracle, NaclVerifiesOurSignaturesAndSignsWhatWeRead) {
  if (!python_has("cbor2, nacl.signing")) GTEST_SKIP() << "python3-cbor2 or python3-nacl missing";
  // The secret is 32 bytes of 0x01, the same one the script gives to SigningKey. Both sides must
  // hold the same key for the comparisons of public keys and of whole messages below.
  const auto identity = test::test_identity(1);
  Heartbeat h;
  h.addr = PeerAddress{node(1), {TransportAddr{IpSocketAddr::v4_addr({192, 0, 2, 1}, 4433)}}};
  h.seq = 9;
  h.region = "ams";
  h.storage_pressure = StoragePressure::Medium;
  h.page_count = 7;
  h.uptime_secs = 3600;
  const auto ours = encode_heartbeat(h, identity).value();

  std::istringstream lines(run_python(kNaclScript, to_hex(ours)));
  std::string verdict, public_key, theirs;
  // None of the three outputs contains white space, so each fills one string. If the script dies
  // early, the strings it did not reach stay empty and the checks below fail.
  lines >> verdict >> public_key >> theirs;
  // The script removes "sig" and encodes the remaining map again, so this proves that our
  // signature covers exactly those bytes.
  EXPECT_EQ(verdict, "verified");
  EXPECT_EQ(public_key, to_hex({identity.public_key().begin(), identity.public_key().end()}));

  const auto nacl_signed = hex(theirs);
  auto read = decode_heartbeat(nacl_signed);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // The script changes only `seq` before it signs, so everything else must equal what we sent.
  Heartbeat expected = h;
  expected.seq = 10;
  EXPECT_EQ(*read, expected);
  // Same entries, same key: nacl's signature is our signature (Ed25519 is deterministic).
  EXPECT_EQ(nacl_signed, encode_heartbeat(expected, identity).value());
  // Each round flips one bit of a fresh copy: i = 10 changes byte 1 with the mask 0x04. A flip may
  // break the CBOR, a value, the key or the signature, and the reader must refuse it in each case.
  for (std::size_t i = 0; i < nacl_signed.size() * 8; ++i) {
    auto flipped = nacl_signed;
    flipped[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
    EXPECT_FALSE(decode_heartbeat(flipped).has_value()) << "bit " << i;
  }
}

}  // namespace
}  // namespace zinq::protocol::status_oracle_test
