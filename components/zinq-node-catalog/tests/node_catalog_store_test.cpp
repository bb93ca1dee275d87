// NodeEntry's stored form (checked against python3-cbor2) and reading rules, and the node
// catalog's store: open messages, key wiping, order, deletes, hex keys, failed loads, and what
// the files show to an outside reader.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zinq/node_catalog/store.hpp>
#include <zinq/protocol/cbor_writer.hpp>
#include <zinq/telemetry/capture.hpp>

#include "catalog_test_support.hpp"

namespace zinq::node_catalog {
namespace {

using catalog_core::test::ScratchDir;
using catalog_core::test::test_key;

// Two valid Ed25519 keys in their did:key form.
constexpr const char* kPeerA = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
// Sorts after kPeerA: the two texts first differ after "z6Mk", at 'h' against 'i'. The key-order
// test relies on that, so a replacement must keep the order.
constexpr const char* kPeerB = "did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp";

// Unwraps with value() and so takes only texts that parse as a node id.
core::NodeId node(const char* did) { return core::parse_node_id_text(did).value(); }

// Two calls with the same arguments give the same up_since and binary_version, which lets tests
// compare a loaded entry with a rebuilt one. The name goes through node_name_from_text, which
// turns "Edge One" into "edge-one".
protocol::NodeProfile profile_of(const char* did, const char* name) {
  auto p = protocol::node_profile_new(node(did), core::node_name_from_text(name).value());
  p.up_since = protocol::parse_instant("2026-12-17T11:13:56Z").value();
  // FilesShowNoPeerIdOrProfileText searches the raw files for this exact text, so change both
  // together.
  p.binary_version = "0.12.3";
  return p;
}

// Two lowercase digits per byte, high half first, which is what Python's bytes.fromhex reads back.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // For 0xa3 the shift gives 10, hence 'a', and the mask below gives 3, hence '3'.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// cbor2's reading of our bytes: the top-level keys in order, the non-profile entries, and
// whether cbor2.dumps of what it read gives our bytes back.
std::string cbor2_view(const std::vector<std::uint8_t>& bytes) {
  // The bytes travel as hex because a command-line argument cannot hold a zero byte. The script
  // prints four lines, and callers compare all of them as one string.
  auto [status, out] = catalog_core::test::run_python(R"PY(
import sys, cbor2
data = bytes.fromhex(sys.argv[1])
m = cbor2.loads(data)
print(list(m.keys()))
print({k: v for k, v in m.items() if k != "profile"})
print(m["profile"]["node_id"], m["profile"]["name"])
print(cbor2.dumps(m) == data)
)PY",
                                                      hex(bytes));
  // EXPECT rather than ASSERT, since ASSERT needs a void function. After a failure the output
  // still goes back and the caller's comparison reports it too.
  EXPECT_EQ(status, 0) << out;
  return out;
}

// Writes one entry in three states: neither optional field set, both set, then path_type alone.
// The expected texts fix the key order as well as the values.
TEST(NodeEntryForm, WrittenFormsAsCbor2ReadsThem) {
  if (!catalog_core::test::python_has("cbor2")) GTEST_SKIP() << "python3-cbor2 missing";
  // health_score and the activity set below are given values on purpose: their absence from the
  // expected keys shows that neither is stored.
  NodeEntry entry{.profile = profile_of(kPeerA, "Edge One"), .last_heartbeat_seq = 7, .health_score = 9};
  entry.last_activity = std::chrono::steady_clock::now();
  // An unset optional field is left out of the map rather than written as null, so just two keys
  // remain.
  EXPECT_EQ(cbor2_view(encode_node_entry(entry)),
            "['profile', 'last_heartbeat_seq']\n{'last_heartbeat_seq': 7}\n" + std::string(kPeerA) +
                " edge-one\nTrue\n");
  // Two and a half seconds must come out as a nested map with secs 2 and nanos 500000000, not as
  // one number.
  entry.last_rtt = RttDuration{2, 500'000'000};
  entry.path_type = PathType::Relay;
  EXPECT_EQ(cbor2_view(encode_node_entry(entry)),
            "['profile', 'last_rtt', 'path_type', 'last_heartbeat_seq']\n"
            "{'last_rtt': {'secs': 2, 'nanos': 500000000}, 'path_type': 'Relay', 'last_heartbeat_seq': 7}\n" +
                std::string(kPeerA) + " edge-one\nTrue\n");
  entry.path_type = PathType::Direct;
  // Clearing last_rtt while path_type stays shows that each optional field is dropped
  // independently of the other.
  entry.last_rtt.reset();
  EXPECT_EQ(cbor2_view(encode_node_entry(entry)),
            "['profile', 'path_type', 'last_heartbeat_seq']\n{'path_type': 'Direct', 'last_heartbeat_seq': 7}\n" +
                std::string(kPeerA) + " edge-one\nTrue\n");
}

// A map of the given entries, each written by its own function.
using Entry = std::pair<std::string, std::function<void(protocol::CborWriter&)>>;
// Keeps the order and any repeats of the list it is given, so it can build maps that a keyed
// container could not, such as one with last_heartbeat_seq twice. With byte_keys the keys become
// CBOR byte strings instead of text.
std::vector<std::uint8_t> map_of(const std::vector<Entry>& entries, bool byte_keys = false) {
  protocol::CborWriter w;
  // The head announces the number of pairs up front, so each entry's function has to write exactly
  // one CBOR value or the map is malformed.
  w.map_head(entries.size());
  for (const auto& [key, write] : entries) {
    if (byte_keys) {
      w.bytes({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
    } else {
      w.text(key);
    }
    write(w);
  }
  return w.take();
}

// Runs a table of hand-built inputs through decode_node_entry, then covers the fallback where the
// input is a bare profile, and last an input that fails as both.
TEST(NodeEntryForm, ReadingRules) {
  const auto profile = profile_of(kPeerA, "edge-one");
  auto p = [&](protocol::CborWriter& w) { protocol::encode_node_profile(w, profile); };
  // Returns a writer that holds its own copy of n, because map_of calls it after u has returned.
  auto u = [](std::uint64_t n) { return [n](protocol::CborWriter& w) { w.unsigned_int(n); }; };
  auto t = [](const char* s) { return [s](protocol::CborWriter& w) { w.text(s); }; };
  auto null = [](protocol::CborWriter& w) { w.null(); };
  // Puts nanos before secs and gives more than a second of nanos, to test both order and carry: 1
  // s plus 1,500,000,000 ns must read as 2 s and 500,000,000 ns.
  auto rtt = [](protocol::CborWriter& w) {
    w.map_head(2);
    w.text("nanos");
    w.unsigned_int(1'500'000'000);
    w.text("secs");
    w.unsigned_int(1);
  };
  // The rtt, path and seq columns count only where ok is true; refused rows fill them with
  // placeholders.
  struct Row {
    const char* name;
    std::vector<std::uint8_t> input;
    bool ok;
    std::optional<RttDuration> rtt;
    std::optional<PathType> path;
    std::uint64_t seq;
  };
  const std::vector<Row> rows = {
      {"current form in another order, unknown key skipped",
       map_of({{"last_heartbeat_seq", u(9)}, {"colour", t("red")}, {"path_type", t("Direct")}, {"profile", p},
               {"last_rtt", rtt}}),
       true, RttDuration{2, 500'000'000}, PathType::Direct, 9},
      {"byte-string keys", map_of({{"profile", p}, {"last_heartbeat_seq", u(3)}}, true), true, {}, {}, 3},
      {"nulls read as absent", map_of({{"profile", p}, {"last_rtt", null}, {"path_type", null}}), true, {}, {}, 0},
      {"missing sequence reads as 0", map_of({{"profile", p}}), true, {}, {}, 0},
      {"path_type Indirect", map_of({{"profile", p}, {"path_type", t("Indirect")}}), false, {}, {}, 0},
      {"repeated key", map_of({{"profile", p}, {"last_heartbeat_seq", u(1)}, {"last_heartbeat_seq", u(2)}}), false,
       {}, {}, 0},
      {"no profile", map_of({{"last_heartbeat_seq", u(1)}}), false, {}, {}, 0},
      {"not a map", {0x83, 0x01, 0x02, 0x03}, false, {}, {}, 0},
  };
  for (const Row& row : rows) {
    auto entry = decode_node_entry(row.input);
    // Stops at the first row with the wrong outcome. The condition keeps error() from being called
    // on a result that holds an entry.
    ASSERT_EQ(entry.has_value(), row.ok) << row.name << (entry ? "" : ": " + entry.error().to_string());
    if (!row.ok) continue;
    EXPECT_EQ(entry->profile, profile) << row.name;
    EXPECT_EQ(entry->last_rtt, row.rtt) << row.name;
    EXPECT_EQ(entry->path_type, row.path) << row.name;
    EXPECT_EQ(entry->last_heartbeat_seq, row.seq) << row.name;
    // A map in the current form carries no health or activity, so they read as 0 and absent; the
    // bare profile further down gets 10 and the present time instead.
    EXPECT_EQ(entry->health_score, 0) << row.name;
    EXPECT_FALSE(entry->last_activity) << row.name;
  }

  // A bare profile is an entry of that profile with health 10, activity now and nothing else.
  const auto before = std::chrono::steady_clock::now();
  auto bare = decode_node_entry(protocol::encode_node_profile(profile));
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(bare->profile, profile);
  EXPECT_EQ(bare->health_score, 10);
  ASSERT_TRUE(bare->last_activity);
  // The steady clock never runs backwards, so an instant taken during decoding cannot be earlier
  // than the one taken just before it.
  EXPECT_GE(*bare->last_activity, before);
  EXPECT_EQ(bare->last_heartbeat_seq, 0u);
  EXPECT_FALSE(bare->last_rtt || bare->path_type);
  // Both readings failing gives the second one's error.
  auto neither = decode_node_entry(map_of({{"profile", p}, {"path_type", t("Indirect")}}));
  ASSERT_FALSE(neither);
  // Gets the expected error by giving the same bytes straight to the profile decoder, so its
  // wording can change without touching this test.
  EXPECT_EQ(neither.error(), protocol::decode_node_profile(map_of({{"profile", p}, {"path_type", t("Indirect")}})).error());
}

// GoogleTest builds a new fixture object for each test, so every test starts with a scratch
// directory of its own.
class NodeCatalogStoreTest : public ::testing::Test {
 protected:
  // Returns null when opening fails, after recording the failure; callers therefore assert on the
  // pointer before they use it.
  std::shared_ptr<NodeCatalogStore> open() {
    auto key = test_key();
    // The key is a named local because the next check looks at what the call left in it.
    auto store = NodeCatalogStore::open(dir(), key);
    EXPECT_TRUE(key == security::Secret32{}) << "the caller's key was not wiped";
    EXPECT_TRUE(store) << (store ? "" : store.error().to_string());
    return store ? *store : nullptr;
  }
  std::filesystem::path dir() const { return scratch_.path() / "node-catalog"; }
  ScratchDir scratch_;
};

TEST_F(NodeCatalogStoreTest, FreshStoreLogsBothOpensAndLoadsEmpty) {
  // Made before the store is opened, so that the lines logged while opening fall inside the
  // capture.
  telemetry::LogCapture log;
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<std::string> infos;
  for (const auto& e : log.events()) {
    // Lines of other levels are left out, so the exact comparison below is about the Info lines
    // alone.
    if (e.level == telemetry::LogLevel::Info) infos.push_back(e.message + " " + e.text("path").value_or(""));
  }
  // Comparing whole vectors fixes both the number of lines and their order, with the general
  // store's line ahead of the node catalog's.
  EXPECT_EQ(infos, (std::vector<std::string>{"encrypted catalog LMDB store opened " + dir().string(),
                                             "encrypted node catalog LMDB store opened " + dir().string()}));
  EXPECT_EQ(log.with_message("encrypted catalog LMDB store opened")[0].text("db_name"), "peers");
  EXPECT_TRUE(store->load_all_peers().value().empty());
}

TEST_F(NodeCatalogStoreTest, PutLoadDeleteInKeyOrder) {
  auto store = open();
  ASSERT_TRUE(store);
  NodeEntry b{.profile = profile_of(kPeerB, "b"), .last_heartbeat_seq = 2, .path_type = PathType::Relay,
              .health_score = 5};
  NodeEntry a{.profile = profile_of(kPeerA, "a"), .last_rtt = RttDuration{0, 1500}};
  a.last_activity = std::chrono::steady_clock::now();
  // B goes in first, so finding A at index 0 shows key order rather than insertion order.
  ASSERT_TRUE(store->put_peer(node(kPeerB), b));
  ASSERT_TRUE(store->put_peer(node(kPeerA), a));
  auto all = store->load_all_peers().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, node(kPeerA));
  EXPECT_EQ(all[1].first, node(kPeerB));
  // The unstored fields come back as absent and 0.
  a.last_activity.reset();
  b.health_score = 0;
  EXPECT_EQ(all[0].second, a);
  EXPECT_EQ(all[1].second, b);
  // The first call removes the record and reports true; the second finds nothing and reports false
  // instead of an error.
  EXPECT_EQ(store->delete_peer(node(kPeerA)), true);
  EXPECT_EQ(store->delete_peer(node(kPeerA)), false);
  EXPECT_EQ(store->load_all_peers().value().size(), 1u);
  EXPECT_EQ(store->flush(std::chrono::seconds(0)), true);
}

// Writes through table() to plant records that put_peer would not produce: a hex key, a bare
// profile as value, a malformed key, and an unknown path type.
TEST_F(NodeCatalogStoreTest, HexKeysLoadAsDidAndBadRecordsFailTheWholeLoad) {
  auto store = open();
  ASSERT_TRUE(store);
  const auto a = node(kPeerA);
  const NodeEntry entry{.profile = profile_of(kPeerA, "a")};
  ASSERT_TRUE(store->table().put(core::node_id_to_hex(a), encode_node_entry(entry)));
  auto all = store->load_all_peers().value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, a);
  EXPECT_EQ(all[0].first.did(), kPeerA);

  const std::string bare_key = kPeerB;
  ASSERT_TRUE(store->table().put(bare_key, protocol::encode_node_profile(profile_of(kPeerB, "b"))));
  all = store->load_all_peers().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].second.health_score, 10);

  // The value is a good entry, so the key alone can cause the failure. The two valid records do
  // not come back either: one bad record fails the whole load.
  ASSERT_TRUE(store->table().put("not-a-node-id", encode_node_entry(entry)));
  auto bad_key = store->load_all_peers();
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().kind(), NodeCatalogStoreError::Kind::StoreTransaction);
  EXPECT_EQ(bad_key.error().to_string(),
            "discovery store transaction failed: iterator step failed: invalid node_id: expected 64 lowercase "
            "hex characters (got: not-a-node-id)");
  // Has to go before the next step, or the following load could fail on this key again and say
  // nothing about the bad value.
  ASSERT_TRUE(store->table().erase("not-a-node-id"));

  // Written by hand because NodeEntry holds a PathType, which cannot carry an arbitrary text.
  auto indirect = protocol::CborWriter();
  indirect.map_head(2);
  indirect.text("profile");
  protocol::encode_node_profile(indirect, profile_of(kPeerB, "b"));
  indirect.text("path_type");
  indirect.text("Indirect");
  // Uses the key of the bare profile stored above, so that record now has the bad value.
  ASSERT_TRUE(store->table().put(kPeerB, indirect.take()));
  auto bad_value = store->load_all_peers();
  ASSERT_FALSE(bad_value);
  EXPECT_TRUE(bad_value.error().text().starts_with("iterator step failed: ")) << bad_value.error().text();
}

TEST_F(NodeCatalogStoreTest, FilesShowNoPeerIdOrProfileText) {
  {
    // The inner block lets go of the store before its files are read from outside.
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put_peer(node(kPeerA), NodeEntry{.profile = profile_of(kPeerA, "visible-name")}));
  }
  const std::string data = catalog_core::test::read_file(dir() / "data.mdb");
  // The texts cover the record's key, values from the profile and the name of a field, so neither
  // the keys nor the CBOR inside may be readable.
  for (const char* needle : {"did:key", "z6Mk", "visible-name", "0.12.3", "binary_version"}) {
    EXPECT_EQ(data.find(needle), std::string::npos) << needle;
  }
  // -a dumps all databases, -p prints readable characters as they are, and 2>&1 brings error text
  // into the output. A shell answers 127 when the command does not exist, which skips the rest.
  auto [status, dump] = catalog_core::test::run_command("mdb_dump -a -p " + dir().string() + " 2>&1");
  if (status == 127) GTEST_SKIP() << "mdb_dump (lmdb-utils) not installed";
  EXPECT_EQ(status, 0) << dump;
  for (const char* needle : {"did:key", "urn:zinq", "visible-name"}) {
    EXPECT_EQ(dump.find(needle), std::string::npos) << needle;
  }
}

TEST_F(NodeCatalogStoreTest, OutsideReaderDecryptsAnEntry) {
  if (!catalog_core::test::python_has("lmdb, cbor2, nacl, cryptography")) {
    GTEST_SKIP() << "python3-lmdb, python3-cbor2, python3-nacl or python3-cryptography missing";
  }
  {
    // Closed by the end of this block, before the Python process opens the same directory.
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put_peer(node(kPeerA), NodeEntry{.profile = profile_of(kPeerA, "edge-one"),
                                                        .last_heartbeat_seq = 4}));
  }
  // The two added lines use names the shared script has already set: the entry's CBOR map starts 4
  // + n bytes into plain. The arguments are directory, database name, key in hex and peer.
  auto [status, out] = catalog_core::test::run_python(
      std::string(catalog_core::test::kDecryptScript) +
          "m = cbor2.loads(plain[4 + n:])\nprint(m['profile']['name'], m['last_heartbeat_seq'])\n",
      dir().string() + " peers " + catalog_core::test::key_hex() + " " + kPeerA);
  EXPECT_EQ(status, 0) << out;
  // The first line of output must be the peer's id, so the record's key is recovered as well as
  // its value.
  EXPECT_TRUE(out.starts_with(std::string(kPeerA) + "\n")) << out;
  EXPECT_TRUE(out.ends_with("edge-one 4\n")) << out;
}

// The store derives its key from the node secret while Python derives one separately; a readable
// record shows that the two agree.
TEST_F(NodeCatalogStoreTest, KeyFromTheNodeSecretAsAnOutsideReaderDerivesIt) {
  if (!catalog_core::test::python_has("lmdb, cbor2, nacl, cryptography")) {
    GTEST_SKIP() << "python3-lmdb, python3-cbor2, python3-nacl or python3-cryptography missing";
  }
  // The same 0x40 is passed to key_hex below; both sides must start from one secret.
  const auto node_secret = test_key(0x40);
  {
    auto store = NodeCatalogStore::open_for_node(dir(), node_secret);
    ASSERT_TRUE(store) << store.error().to_string();
    ASSERT_TRUE((*store)->put_peer(node(kPeerB), NodeEntry{.profile = profile_of(kPeerB, "b")}));
  }
  // The label is an input of the derivation, so changing it on one side alone gives a different
  // key and the record no longer decrypts.
  const auto store_key = catalog_core::test::outside_store_key(catalog_core::test::key_hex(0x40),
                                                               "zinq-peer-discovery-store-v1");
  auto [status, out] = catalog_core::test::run_python(catalog_core::test::kDecryptScript,
                                                      dir().string() + " peers " + store_key + " " + kPeerB);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(out.starts_with(std::string(kPeerB) + "\n")) << out;
}

}  // namespace
}  // namespace zinq::node_catalog
