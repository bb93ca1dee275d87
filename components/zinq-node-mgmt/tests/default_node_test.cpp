/*
 * Checks the default-node ticket file and the JSON form of endpoint addresses against fixed bytes,
 * outside tools and malformed input. Most cases start from one sample ticket whose serialized form
 * must equal a stored fixture, so the two have to change together. File tests work in a temporary
 * data directory, passed in through a DirEnvironment or, for the async calls, through the process
 * environment. Reading is deliberately wider than writing: several spellings are accepted, but one
 * exact form is produced.
 */
#include "zinq/node_mgmt/default_node.hpp"
#include "zinq/node_mgmt/default_node_async.hpp"
#include "zinq/node_mgmt/endpoint_addr_json.hpp"
#include "zinq/node_mgmt/node_key.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zinq/runtime/runtime.hpp"

namespace zinq::node_mgmt {
namespace {

// The same public key as hex and as a DID. LenientReadForms depends on this pairing: it reads the
// hex and expects the DID back.
constexpr std::string_view kKeyHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kDid = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw";

// Reads in binary mode so the comparison is byte for byte. A file that cannot be opened gives an
// empty string, which then fails the comparison.
std::string fixture() {
  std::ifstream in(std::string(ZINQ_TEST_DATA_DIR) + "/default-node.json", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Covers IPv4, IPv6, relay and custom addresses. The count of four and the order are repeated in
// the jq check and in the expected compact text, so a change here must reach those and the
// fixture.
DefaultNodeTicket sample() {
  auto id = core::parse_node_id_text(kDid).value();
  endpoint::EndpointAddr addr{id, {}};
  addr.addrs.emplace_back(endpoint::SocketAddr(asio::ip::make_address("127.0.0.1"), 4433));
  addr.addrs.emplace_back(endpoint::SocketAddr(asio::ip::make_address("::1"), 4433));
  addr.addrs.emplace_back(endpoint::RelayUrl{"https://relay.example.test/"});
  addr.addrs.emplace_back(endpoint::CustomAddr{42, {7, 8, 9}});
  return {id, core::node_name_from_text("alpha-node").value(), addr};
}

// Owns a fresh directory for one test and deletes the whole tree on destruction, including when an
// ASSERT returns early.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp overwrites the X characters in place, so it needs a writable string rather than a
    // literal.
    std::string t = (std::filesystem::temp_directory_path() / "zinq-default-node-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  // Sets only the data and current directories and leaves home unset, so a path from the home
  // fallback cannot slip in.
  fs::DirEnvironment env() const {
    fs::DirEnvironment e;
    e.zinq_data_dir = path.string();
    e.current_dir = path;
    return e;
  }
};

// Returns the raw status from system; zero means the shell ran and the command succeeded, which is
// all the callers test.
int run(const std::string& command) { return std::system(command.c_str()); }

// Equal bytes pin the written format, while the round trip shows that reading loses nothing.
// Serializing the result again catches differences that ticket equality might overlook.
TEST(DefaultNodeTest, WrittenBytesEqualFixtureAndRoundTrip) {
  const std::string text = default_node_ticket_serialize(sample());
  EXPECT_EQ(text, fixture());
  auto back = default_node_ticket_deserialize(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, sample());
  EXPECT_EQ(default_node_ticket_serialize(*back), text);
}

// Independent parsers guard against a writer and reader that agree only with each other. In the
// last check Python exits with the result of an inequality, so false, meaning identical text,
// becomes status 0.
TEST(DefaultNodeTest, OutsideReadersTakeTheFile) {
  TempDir dir;
  ASSERT_TRUE(save_default_node_ticket(sample(), dir.env()).has_value());
  const std::string file = (dir.path / "default-node.json").string();
  // With -e, jq turns a false or null result into a failing exit status; without it a wrong count
  // would still exit with 0.
  EXPECT_EQ(run("jq -e '.endpoint_addr.addrs | length == 4' '" + file + "' >/dev/null"), 0);
  EXPECT_EQ(run("/usr/bin/python3 -m json.tool '" + file + "' >/dev/null"), 0);
  // Python's own pretty form with two-space indentation has the same bytes as ours.
  EXPECT_EQ(run("/usr/bin/python3 -c 'import json,sys; t=open(sys.argv[1]).read(); "
                "sys.exit(json.dumps(json.loads(t), indent=2, ensure_ascii=False) != t)' '" +
                file + "'"),
            0);
}

TEST(DefaultNodeTest, SaveIsAtomicAndLoadReadsIt) {
  TempDir dir;
  EXPECT_FALSE(load_default_node_ticket(dir.env()).has_value());
  ASSERT_TRUE(save_default_node_ticket(sample(), dir.env()).has_value());
  // The second ticket differs only in its name, so the load below shows that saving replaces an
  // existing file.
  auto second = sample();
  second.name = core::node_name_from_text("beta").value();
  ASSERT_TRUE(save_default_node_ticket(second, dir.env()).has_value());
  EXPECT_EQ(load_default_node_ticket(dir.env()), second);
  // No temporary file is left behind.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "default-node.json");
  }
  EXPECT_EQ(entries, 1U);

  // A bad file is "none", never a failure.
  std::ofstream(dir.path / "default-node.json") << "{\"node_id\": ";
  EXPECT_FALSE(load_default_node_ticket(dir.env()).has_value());
  // The temporary stream closes at the end of the statement, so the bytes are written before the
  // load. These two bytes are not valid UTF-8, whereas the previous content was truncated JSON.
  std::ofstream(dir.path / "default-node.json") << "\xff\xfe";
  EXPECT_FALSE(load_default_node_ticket(dir.env()).has_value());

  // The directory is not created, and the error names the path.
  fs::DirEnvironment missing = dir.env();
  missing.zinq_data_dir = (dir.path / "absent").string();
  auto failed = save_default_node_ticket(sample(), missing);
  ASSERT_FALSE(failed.has_value());
  // Only the start is compared, because the text after the colon depends on the system's own error
  // message.
  EXPECT_TRUE(failed.error().starts_with("failed to write " +
                                         (dir.path / "absent/default-node.json").string() + ": "))
      << failed.error();

  // With neither a data directory nor a home there is no path to build: saving reports that, while
  // loading just gives no ticket.
  fs::DirEnvironment nowhere;
  nowhere.current_dir = dir.path;
  EXPECT_EQ(save_default_node_ticket(sample(), nowhere).error(),
            "path resolution error: Could not determine home directory. Set ZINQ_DATA_DIR.");
  EXPECT_FALSE(load_default_node_ticket(nowhere).has_value());
  fs::DirEnvironment home;
  home.home = "/home/someone";
  home.current_dir = dir.path;
  // This only computes a path, so the home directory need not exist.
  EXPECT_EQ(default_node_path(home).value(), "/home/someone/.local/share/zinq/default-node.json");
}

TEST(DefaultNodeTest, SaveNeverRewritesTheFileInPlace) {
  // A reader that opened the file before a save still reads the whole old ticket: the new one
  // arrives by rename, so no reader can meet a truncated or half-written file.
  TempDir dir;
  ASSERT_TRUE(save_default_node_ticket(sample(), dir.env()).has_value());
  // Opened before the second save and read after it. The open stream stays attached to the old
  // file, so a rename leaves its content intact, while an in-place rewrite would show through.
  std::ifstream before(dir.path / "default-node.json", std::ios::binary);
  auto second = sample();
  second.name = core::node_name_from_text("a-much-longer-name-than-before").value();
  // Dropping the addresses makes the second file much shorter, so truncation in place would be
  // visible as well.
  second.endpoint_addr.addrs.clear();
  ASSERT_TRUE(save_default_node_ticket(second, dir.env()).has_value());
  std::stringstream old_text;
  old_text << before.rdbuf();
  EXPECT_EQ(old_text.str(), fixture());
  EXPECT_EQ(load_default_node_ticket(dir.env()), second);
}

// The async calls take no environment argument, so the directory is set in the process environment
// instead.
TEST(DefaultNodeTest, OnTheRuntimeThroughZinqDataDir) {
  TempDir dir;
  const char* old = std::getenv("ZINQ_DATA_DIR");
  // Copies the value, because the pointer from getenv may become invalid once setenv changes the
  // variable.
  const std::string saved = old == nullptr ? std::string() : old;
  ::setenv("ZINQ_DATA_DIR", dir.path.c_str(), 1);
  runtime::Runtime rt(2);
  // Failures come back as text, with empty meaning success, because the ASSERT macros contain a
  // plain return, which a coroutine does not allow.
  auto result = rt.block_on([]() -> asio::awaitable<std::string> {
    if (co_await load_default_node_ticket_async()) co_return "a ticket before any save";
    auto saved = co_await save_default_node_ticket_async(sample());
    if (!saved) co_return saved.error();
    auto loaded = co_await load_default_node_ticket_async();
    if (loaded != sample()) co_return "loaded ticket differs";
    co_return "";
  }());
  // Restores the variable before any assertion, since a failed ASSERT would return early and leave
  // later tests with a deleted directory. Unset and empty are kept apart by the null check.
  if (old == nullptr) {
    ::unsetenv("ZINQ_DATA_DIR");
  } else {
    ::setenv("ZINQ_DATA_DIR", saved.c_str(), 1);
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "");
  EXPECT_TRUE(std::filesystem::exists(dir.path / "default-node.json"));
}

TEST(DefaultNodeTest, LenientReadForms) {
  const std::string addr = "{\"id\":\"" + std::string(kKeyHex) + "\",\"addrs\":[]}";
  auto id = core::parse_node_id_text(kDid).value();
  const std::vector<std::string> accepted = {
      // members in any order, whitespace, unknown members at both levels
      " {\"name\":\"alpha-node\",\"x\":[1,{\"y\":null}], \"endpoint_addr\" : {\"note\":\"n\","
      "\"addrs\":[],\"id\":\"" + std::string(kKeyHex) + "\"},\"node_id\":\"" + std::string(kDid) +
          "\"}\n\t\r ",
      // array forms, hex node id, a name that slugifies
      "[\"" + std::string(kKeyHex) + "\",\"Alpha Node\",[\"" + std::string(kKeyHex) + "\",[]]]",
  };
  // Each accepted text must produce the same ticket, so Alpha Node has to become alpha-node and
  // the hex ID must yield the DID.
  for (const auto& text : accepted) {
    auto t = default_node_ticket_deserialize(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error();
    EXPECT_EQ(t->node_id.did(), kDid);
    EXPECT_EQ(t->name.str(), "alpha-node");
    EXPECT_EQ(t->endpoint_addr, (endpoint::EndpointAddr{id, {}}));
  }
  // Pairs an input with the start of its error; the rest, such as a position, is not pinned.
  struct Refused {
    std::string text;
    std::string error_start;
  };
  const std::string good_id = "\"node_id\":\"" + std::string(kDid) + "\"";
  // Each entry breaks one rule of an otherwise complete ticket, apart from the empty input. The
  // array form needs exactly three items, so two and four are both refused. The bytes ed a0 80
  // would encode the surrogate U+D800, which UTF-8 forbids.
  const std::vector<Refused> refused = {
      {"{" + good_id + ",\"name\":\"a\"}", "missing field `endpoint_addr`"},
      {"{" + good_id + ",\"name\":\"a\",\"endpoint_addr\":{\"id\":\"" + std::string(kKeyHex) +
           "\"}}",
       "missing field `addrs`"},
      {"{" + good_id + "," + good_id + ",\"name\":\"a\",\"endpoint_addr\":" + addr + "}",
       "duplicate field `node_id`"},
      {"[\"" + std::string(kDid) + "\",\"a\"]", "invalid length 2"},
      {"[\"" + std::string(kDid) + "\",\"a\"," + addr + ",1]", "invalid length 4"},
      {"{" + good_id + ",\"name\":7,\"endpoint_addr\":" + addr + "}", "invalid type: number 7"},
      {"{" + good_id + ",\"name\":\"a\",\"endpoint_addr\":" + addr + "}x", "trailing characters"},
      {"{" + good_id + ",\"name\":\"a\",\"endpoint_addr\":" + addr + "}{}",
       "trailing characters"},
      {"{" + good_id + ",\"name\":\"!!\",\"endpoint_addr\":" + addr + "}", "node name must not"},
      {"{" + good_id + ",\"name\":\"" + std::string(64, 'a') + "\",\"endpoint_addr\":" + addr +
           "}",
       "node name is 64 bytes"},
      {"", "EOF while parsing a value"},
      {"[\"" + std::string(kDid) + "\",\"a\xff\"," + addr + "]", "invalid UTF-8 at byte"},
      {"[\"" + std::string(kDid) + "\",\"a\xed\xa0\x80\"," + addr + "]", "invalid UTF-8 at byte"},
  };
  for (const auto& r : refused) {
    auto t = default_node_ticket_deserialize(r.text);
    ASSERT_FALSE(t.has_value()) << r.text;
    EXPECT_TRUE(t.error().starts_with(r.error_start)) << r.text << " -> " << t.error();
  }
}

TEST(EndpointAddrJsonTest, CompactFormAndTransportRefusals) {
  const auto addr = sample().endpoint_addr;
  const std::string compact = endpoint_addr_to_json(addr);
  // Compact output has no spaces or newlines, unlike the indented ticket file.
  EXPECT_EQ(compact.find_first_of(" \n"), std::string::npos);
  // Inline custom data is padded with zeros after its real bytes, and size says how many count:
  // here 3, so 7, 8 and 9 are followed by zeros.
  EXPECT_TRUE(compact.starts_with("{\"id\":\"" + std::string(kKeyHex) +
                                  "\",\"addrs\":[{\"Ip\":\"127.0.0.1:4433\"},{\"Ip\":\"[::1]:4433\"},"
                                  "{\"Relay\":\"https://relay.example.test/\"},{\"Custom\":{\"id\":42,"
                                  "\"data\":{\"Inline\":{\"size\":3,\"data\":[7,8,9,0,"))
      << compact;
  EXPECT_EQ(endpoint_addr_from_json(compact).value(), addr);

  // Longer custom data goes to the heap form and back.
  endpoint::EndpointAddr heap{addr.id, {endpoint::CustomAddr{UINT64_MAX, std::vector<std::uint8_t>(31, 255)}}};
  // The largest 64-bit ID must survive exactly; a parser going through double would round it. The
  // 31 bytes select the heap form, where the sample's 3 stayed inline.
  const std::string heap_text = endpoint_addr_to_json(heap);
  EXPECT_NE(heap_text.find("{\"Custom\":{\"id\":18446744073709551615,\"data\":{\"Heap\":[255,"),
            std::string::npos);
  EXPECT_EQ(endpoint_addr_from_json(heap_text).value(), heap);

  // A repeated address counts once.
  const std::string head = "{\"id\":\"" + std::string(kKeyHex) + "\",\"addrs\":[";
  EXPECT_EQ(endpoint_addr_from_json(head + "{\"Ip\":\"1.2.3.4:5\"},{\"Ip\":\"1.2.3.4:5\"}]}")
                .value()
                .addrs.size(),
            1U);

  // Each entry is placed in an otherwise valid address, so the refusal comes from the entry
  // itself. They include ports that are missing or above 65535, IPv6 without brackets, a relay
  // without a scheme, objects with no kind or two, inline arrays lacking their padding, and byte
  // values above 255.
  for (std::string_view bad :
       {"{\"Ip\":\"1.2.3.4\"}", "{\"Ip\":\"1.2.3:5\"}", "{\"Ip\":\"::1:5\"}", "{\"Ip\":\"1.2.3.4:65536\"}",
        "{\"Ip\":5}", "{\"Relay\":\"not a url\"}", "{\"Relay\":\"relay.example\"}", "{\"Tcp\":\"x\"}",
        "{\"Ip\":\"1.2.3.4:5\",\"Relay\":\"https://r/\"}", "{}",
        "{\"Custom\":{\"id\":1,\"data\":{\"Inline\":{\"size\":31,\"data\":[]}}}}",
        "{\"Custom\":{\"id\":1,\"data\":{\"Inline\":{\"size\":1,\"data\":[1]}}}}",
        "{\"Custom\":{\"id\":-1,\"data\":{\"Heap\":[]}}}",
        "{\"Custom\":{\"id\":1,\"data\":{\"Heap\":[256]}}}"}) {
    EXPECT_FALSE(endpoint_addr_from_json(head + std::string(bad) + "]}").has_value()) << bad;
  }
}

TEST(EndpointAddrJsonTest, KeyForms) {
  // Lets Python produce the base32 text, so the decoder is checked against another implementation.
  // If the command cannot run, the result is empty and the length assertion fails.
  auto python_b32 = [](bool lower) {
    std::string cmd = std::string("/usr/bin/python3 -c 'import base64; s=base64.b32encode(bytes.fromhex(\"") +
                      std::string(kKeyHex) + "\")).decode().rstrip(\"=\"); print(s" +
                      (lower ? ".lower()" : "") + ", end=\"\")'";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[128];
      while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  };
  const auto expected = core::parse_node_id_text(kDid).value();
  for (bool lower : {false, true}) {
    const std::string b32 = python_b32(lower);
    // The key's 256 bits at 5 bits a character need 51.2, so 52 characters once the padding is
    // stripped.
    ASSERT_EQ(b32.size(), 52U);
    auto a = endpoint_addr_from_json("{\"id\":\"" + b32 + "\",\"addrs\":[]}");
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->id, expected);
    EXPECT_EQ(node_id_public_key(a->id), expected.bytes());
  }
  // The y coordinate is stored little-endian, so the leading 02 byte makes its value 2.
  const std::string not_point = "02" + std::string(62, '0');  // y = 2 has no x on the curve
  // These are 63 digits, 65 digits, a key off the curve, uppercase hex and a DID. The last is
  // valid as a ticket's node_id but not as an endpoint address's id.
  for (const std::string& bad :
       {std::string(kKeyHex.substr(1)), std::string(kKeyHex) + "0", not_point,
        std::string("D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A"),
        std::string(kDid)}) {
    EXPECT_FALSE(endpoint_addr_from_json("{\"id\":\"" + bad + "\",\"addrs\":[]}").has_value())
        << bad;
  }
}

TEST(EndpointAddrJsonTest, NestingLimit) {
  auto nested = [](std::size_t depth) {
    // An unknown member holding `depth` nested arrays beside a complete address.
    return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"id\":\"" +
           std::string(kKeyHex) + "\",\"addrs\":[]}";
  };
  // The outer object adds a level, so 127 arrays make 128 open at once and pass, while 128 arrays
  // make 129 and are refused.
  EXPECT_TRUE(endpoint_addr_from_json(nested(127)).has_value());
  auto deep = endpoint_addr_from_json(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded")) << deep.error();
  // Far beyond the limit, the input must still end in an ordinary error rather than exhaust the
  // stack.
  EXPECT_FALSE(endpoint_addr_from_json(std::string(100000, '[')).has_value());
}

}  // namespace
}  // namespace zinq::node_mgmt
