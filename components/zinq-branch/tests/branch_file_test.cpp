// Branch files: the worked example byte for byte, round trips, and cbor2 as an outside oracle
// both ways: it decodes what we write, and what it makes (tags, indefinite lengths, byte-string
// keys, other key orders, unknown keys, deep nesting, damaged files) is read or refused.

#include <zinq/branch/branch_file.hpp>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "branch_test_util.hpp"

namespace zinq::branch {
namespace {

constexpr const char* kExampleId = "urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47";
constexpr const char* kExampleTime = "2025-03-14T09:26:53.589793+00:00";

// Head and parent stay unset, and state and profile keep their defaults; in the file these become
// two nulls, "active" and nine true flags.
BranchEntry example_entry() {
  BranchEntry e;
  e.id = kExampleId;
  e.name = "main";
  e.created_at = kExampleTime;
  e.updated_at = kExampleTime;
  return e;
}

// Success gives the text "decoded", so a test that expects a refusal fails with a readable
// mismatch. The fixed path is part of the error texts expected below.
std::string decode_error(std::span<const std::uint8_t> bytes) {
  auto r = deserialize_branch_entry(bytes, "/b/x.cbor");
  return r ? "decoded" : r.error().to_string();
}

TEST(BranchFile, WorkedExampleIsTheSpecified340Bytes) {
  auto bytes = serialize_branch_entry(example_entry());
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 340U);
  // An offset is the sum of what comes before it: the map head takes 1 byte, the key "id" 3, the
  // text head 0x78 0x34 2 and the id's characters 52, so the key "name" starts at 58.
  const auto& b = *bytes;
  // Landmarks of the layout: map heads, nulls, booleans and the long-text heads.
  const std::map<std::size_t, std::vector<std::uint8_t>> at = {
      {0, {0xA8, 0x62, 0x69, 0x64, 0x78, 0x34, 0x75, 0x72, 0x6E}},
      {58, {0x64, 0x6E, 0x61, 0x6D, 0x65, 0x64, 0x6D, 0x61, 0x69, 0x6E}},
      {68, {0x64, 0x68, 0x65, 0x61, 0x64, 0xF6, 0x66, 0x70}},
      {81, {0xF6, 0x65, 0x73, 0x74, 0x61, 0x74, 0x65, 0x66, 0x61, 0x63, 0x74, 0x69, 0x76, 0x65}},
      {95, {0x67, 0x70, 0x72, 0x6F, 0x66, 0x69, 0x6C, 0x65, 0xA9, 0x6F}},
      {120, {0xF5, 0x6C}}, {134, {0xF5, 0x68}}, {144, {0xF5, 0x70}}, {162, {0xF5, 0x6F}},
      {179, {0xF5, 0x71}}, {198, {0xF5, 0x6C}}, {212, {0xF5, 0x70}}, {230, {0xF5, 0x71}},
      {249, {0xF5, 0x6A}}, {261, {0x78, 0x20, 0x32, 0x30, 0x32, 0x35, 0x2D, 0x30, 0x33}},
      {295, {0x6A, 0x75, 0x70, 0x64, 0x61, 0x74, 0x65, 0x64, 0x5F, 0x61, 0x74}},
      {306, {0x78, 0x20, 0x32, 0x30}},
  };
  // In CBOR 0xF5 is true and 0xF6 is null. The nine rows that start with 0xF5 check one profile
  // flag each, together with the head of the key that follows: 0x6C at 121 announces the 12
  // characters of "object_index".
  for (const auto& [offset, expected] : at) {
    std::vector<std::uint8_t> got(b.begin() + static_cast<std::ptrdiff_t>(offset),
                                  b.begin() + static_cast<std::ptrdiff_t>(offset + expected.size()));
    EXPECT_EQ(test::to_hex(got), test::to_hex(expected)) << "at offset " << offset;
  }
  // The head of the last value is at 306 and takes 2 bytes, so its 32 characters fill offsets 308
  // to 339 and end the file.
  EXPECT_EQ(std::string(b.end() - 32, b.end()), kExampleTime);
}

TEST(BranchFile, RoundTripIsStableAndKeepsEveryField) {
  BranchEntry e = example_entry();
  e.name = "txn/quietly-brave-otter-2";
  e.head = std::string(64, 'f');
  e.parent = kExampleId;
  e.state = BranchState::Merged;
  // Both flags differ from their default of true, so a reader that fell back to defaults would
  // fail the comparison.
  e.profile.custom_rules = false;
  e.profile.vector_embeddings = false;
  // A length of 300 does not fit in one byte, so the head carries it in two, 0x01 0x2C.
  e.updated_at = std::string(300, 'x');  // a 0x79 head
  auto bytes = serialize_branch_entry(e);
  ASSERT_TRUE(bytes);
  auto back = deserialize_branch_entry(*bytes, "p");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, e);
  // Encoding the decoded entry again must give the same bytes, so loading and saving one of our
  // files leaves it unchanged.
  EXPECT_EQ(serialize_branch_entry(*back).value(), *bytes);
}

// The prefix is stripped on an exact match, case included; a text without it is its own stem. An
// id that is nothing but the prefix has an empty stem and so the bare file name ".cbor".
TEST(BranchFile, Stems) {
  EXPECT_EQ(branch_file_stem("urn:zinq:branch:abc"), "abc");
  EXPECT_EQ(branch_file_stem("main"), "main");
  EXPECT_EQ(branch_file_stem("URN:ZINQ:BRANCH:abc"), "URN:ZINQ:BRANCH:abc");
  EXPECT_EQ(branch_file_stem("urn:zinq:branch:"), "");
  EXPECT_EQ(branch_file_name("urn:zinq:branch:"), ".cbor");
  EXPECT_EQ(branch_file_name(kExampleId), "0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47.cbor");
}

TEST(BranchFile, FailuresCarryThePathAndTheDiagnostic) {
  EXPECT_EQ(decode_error({}), "block store read error: failed to deserialize branch file "
                              "/b/x.cbor: Io(failed to fill whole buffer)");
  auto bytes = serialize_branch_entry(example_entry()).value();
  // Bytes 0 to 199 remain, which ends the input right after the head of the key "custom_rules":
  // its 12 characters are missing. The check stops at "Io(" and leaves the rest of the diagnostic
  // open.
  bytes.resize(200);
  EXPECT_TRUE(decode_error(bytes).starts_with(
      "block store read error: failed to deserialize branch file /b/x.cbor: Io("));
}

// cbor2 --------------------------------------------------------------------------------------

TEST(BranchFileOracle, Cbor2DecodesWhatWeWrite) {
  if (!test::cbor2_available()) GTEST_SKIP() << "python3-cbor2 not available";
  BranchEntry e = example_entry();
  e.head = std::string(64, 'a');
  // With one flag off, the script's list of false flags has something to show: it prints
  // ['po_index'] out of 9.
  e.profile.po_index = false;
  const std::string out = test::run_python(
      "import sys, cbor2\n"
      "d = cbor2.loads(bytes.fromhex(sys.stdin.read().strip()))\n"
      "print(list(d.keys()))\n"
      "print(d['id'], d['name'], d['head'], d['parent'], d['state'], d['created_at'])\n"
      "print(sorted(k for k, v in d['profile'].items() if not v), len(d['profile']))\n",
      test::to_hex(serialize_branch_entry(e).value()));
  // The key list is part of the expectation because cbor2 builds its dict in file order, so a
  // change in the order of written fields fails here.
  EXPECT_EQ(out,
            "['id', 'name', 'head', 'parent', 'state', 'profile', 'created_at', 'updated_at']\n" +
                std::string(kExampleId) + " main " + std::string(64, 'a') + " None active " +
                kExampleTime + "\n['po_index'] 9\n");
}

TEST(BranchFileOracle, Cbor2ReencodesTheWorkedExampleToOurBytes) {
  if (!test::cbor2_available()) GTEST_SKIP() << "python3-cbor2 not available";
  // Getting our bytes back from a foreign decoder and encoder shows that the heads have the
  // lengths cbor2 picks too, and that key order survives.
  const std::string ours = test::to_hex(serialize_branch_entry(example_entry()).value());
  const std::string out = test::run_python(
      "import sys, cbor2\n"
      "print(cbor2.dumps(cbor2.loads(bytes.fromhex(sys.stdin.read().strip()))).hex())\n",
      ours);
  EXPECT_EQ(out, ours + "\n");
}

// Every case is made by cbor2 (or by hand from cbor2 items where cbor2 has no form for it:
// indefinite lengths, tags on keys, raw heads). Prints "<case> <hex>" per line.
constexpr const char* kVariantScript = R"py(
import cbor2
ID = "urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47"
T = "2025-03-14T09:26:53.589793+00:00"
FLAGS = ["predicate_index", "object_index", "po_index", "graph_statistics", "rdfs_entailment",
         "owl_rl_entailment", "custom_rules", "full_text_search", "vector_embeddings"]
def enc(x): return cbor2.dumps(x)
def head(major, n):
    if n < 24: return bytes([major << 5 | n])
    if n < 256: return bytes([major << 5 | 24, n])
    if n < 65536: return bytes([major << 5 | 25]) + n.to_bytes(2, "big")
    return bytes([major << 5 | 26]) + n.to_bytes(4, "big")
def tag(n, b): return head(6, n) + b
def dmap(pairs): return head(5, len(pairs)) + b"".join(k + v for k, v in pairs)
def imap(pairs): return b"\xbf" + b"".join(k + v for k, v in pairs) + b"\xff"
def profile(**over): return [(enc(f), enc(over.get(f, True))) for f in FLAGS]
def base(**over):
    p = [("id", enc(ID)), ("name", enc("main")), ("head", enc(None)), ("parent", enc(None)),
         ("state", enc("active")), ("profile", dmap(profile())), ("created_at", enc(T)),
         ("updated_at", enc(T))]
    out = []
    for k, v in p:
        if k in over:
            if over[k] is not None: out.append((enc(k), over[k]))
        else:
            out.append((enc(k), v))
    return out
cases = {}
cases["plain"] = dmap(base())
cases["reversed"] = dmap(list(reversed(base())))
cases["indefinite"] = imap(base(profile=imap(profile())))
cases["tags"] = tag(55799, dmap([(tag(24, k), tag(32, v) if v[0] >> 5 == 3 else v)
                                 for k, v in base(profile=tag(1, dmap([(tag(5, k), tag(6, v)) for k, v in profile()])))]))
cases["byte_keys"] = dmap([(enc(cbor2.loads(k).encode()), v) for k, v in base()])
cases["chunked_name"] = dmap(base(name=b"\x7f" + enc("ma") + enc("in") + b"\xff"))
cases["undefined_head"] = dmap(base(head=b"\xf7", parent=b"\xf7"))
cases["no_head_parent"] = dmap(base(head=None, parent=None))
cases["unknown_nested"] = dmap(base() + [(enc("note"), enc({"a": [1, {"b": [2.5, None]}], "c": b"x"}))])
cases["unknown_in_profile"] = dmap(base(profile=dmap(profile() + [(enc("extra"), enc([1, 2]))])))
cases["no_profile"] = dmap(base(profile=None))
cases["custom_rules_only"] = dmap(base(profile=enc({"custom_rules": False})))
cases["empty_profile"] = dmap(base(profile=enc({})))
cases["state_map"] = dmap(base(state=enc({"sealed": None})))
cases["trailing"] = dmap(base()) + b"\x00\xff\x1c"
cases["depth_256"] = dmap(base() + [(enc("note"), b"\x81" * 254 + b"\x80")])
cases["depth_257"] = dmap(base() + [(enc("note"), b"\x81" * 255 + b"\x80")])
cases["array"] = enc([ID, "main", None, None, "active", {}, T, T])
cases["dup_name"] = dmap(base() + [(enc("name"), enc("dev"))])
cases["capital_state"] = dmap(base(state=enc("Active")))
cases["int_state"] = dmap(base(state=enc(1)))
cases["two_pair_state"] = dmap(base(state=enc({"sealed": None, "merged": None})))
cases["long_unknown_key"] = dmap(base() + [(enc("k" * 5000), enc(1))])
cases["int_name"] = dmap(base(name=enc(5)))
cases["bytes_id"] = dmap(base(id=enc(b"abc")))
cases["flag_not_bool"] = dmap(base(profile=dmap(profile(po_index=1))))
cases["missing_id"] = dmap(base(id=None))
cases["missing_state_and_times"] = dmap(base(state=None, created_at=None))
cases["bad_utf8_name"] = dmap(base(name=b"\x62\xff\xfe"))
cases["reserved_info"] = b"\xa1\x62id\x1c"
for name, data in cases.items():
    print(name, data.hex())
)py";

// Runs the 30 script cases in three groups: 16 must be read as a given entry, 11 must be refused
// with an exact diagnostic, and 3 are checked by the offset or the start of their error. A new
// case has to go into one of the groups and into the count.
TEST(BranchFileOracle, Cbor2VariantsAreReadOrRefused) {
  if (!test::cbor2_available()) GTEST_SKIP() << "python3-cbor2 not available";
  std::map<std::string, std::vector<std::uint8_t>> cases;
  std::istringstream lines(test::run_python(kVariantScript));
  // Neither the case names nor the hex contain blanks, so stream extraction splits the lines into
  // pairs.
  for (std::string name, hex; lines >> name >> hex;) cases[name] = test::from_hex(hex);
  ASSERT_EQ(cases.size(), 30U);

  const BranchEntry plain = example_entry();
  // For custom_rules_only: the one flag given is kept, and the eight absent ones must come out
  // true.
  BranchEntry custom_off = plain;
  custom_off.profile.custom_rules = false;
  // For state_map: a map with a single pair, {"sealed": None}, has to mean the same as the plain
  // text "sealed".
  BranchEntry sealed = plain;
  sealed.state = BranchState::Sealed;
  // These forms must not change the result: other key orders, indefinite lengths, tags,
  // byte-string keys, unknown keys, bytes after the entry, and a head or parent that is absent or
  // undefined. In depth_256 the note has 254 arrays around an empty one, 255 levels, and the outer
  // map makes 256, the deepest nesting accepted.
  const std::map<std::string, BranchEntry> reads = {
      {"plain", plain},           {"reversed", plain},          {"indefinite", plain},
      {"tags", plain},            {"byte_keys", plain},         {"chunked_name", plain},
      {"undefined_head", plain},  {"no_head_parent", plain},    {"unknown_nested", plain},
      {"unknown_in_profile", plain}, {"no_profile", plain},     {"custom_rules_only", custom_off},
      {"empty_profile", plain},   {"state_map", sealed},        {"trailing", plain},
      {"depth_256", plain},
  };
  for (const auto& [name, expected] : reads) {
    // The at() call throws if the script did not print the case, so a misspelled name cannot pass
    // unnoticed.
    auto r = deserialize_branch_entry(cases.at(name), "p");
    ASSERT_TRUE(r) << name << ": " << r.error().to_string();
    EXPECT_EQ(*r, expected) << name;
  }

  const std::string prefix = "block store read error: failed to deserialize branch file /b/x.cbor: ";
  // One more array than in depth_256 tips the nesting over the limit. The 5000-character key is
  // refused although the short unknown key "note" is skipped. In missing_state_and_times both
  // state and created_at are absent, and the error names state, the earlier of the two in file
  // order.
  const std::map<std::string, std::string> refusals = {
      {"depth_257", "RecursionLimitExceeded"},
      {"array", "Semantic(None, \"invalid type: sequence, expected map\")"},
      {"dup_name", "Semantic(None, \"duplicate field `name`\")"},
      {"capital_state",
       "Semantic(None, \"unknown variant `Active`, expected one of `active`, `sealed`, `merged`, "
       "`deleted`\")"},
      {"int_state", "Semantic(None, \"invalid type: integer `1`, expected enum\")"},
      {"two_pair_state", "Semantic(None, \"invalid type: map, expected enum\")"},
      {"long_unknown_key", "Semantic(None, \"invalid type: string, expected str or bytes\")"},
      {"int_name", "Semantic(None, \"invalid type: integer `5`, expected string\")"},
      {"bytes_id", "Semantic(None, \"invalid type: bytes, expected string\")"},
      {"missing_id", "Semantic(None, \"missing field `id`\")"},
      {"missing_state_and_times", "Semantic(None, \"missing field `state`\")"},
  };
  for (const auto& [name, diagnostic] : refusals) {
    EXPECT_EQ(decode_error(cases.at(name)), prefix + diagnostic) << name;
  }
  // Offsets: the flag's value, the bad text, the reserved head.
  const std::string flag = decode_error(cases.at("flag_not_bool"));
  EXPECT_TRUE(flag.starts_with(prefix + "Semantic(Some(")) << flag;
  EXPECT_TRUE(flag.ends_with("), \"expected bool\")")) << flag;
  const auto& flag_bytes = cases.at("flag_not_bool");
  // "Semantic(Some(" has 14 characters; skipping them puts stoul on the first digit of the offset,
  // and it stops at the closing bracket.
  const std::size_t offset = std::stoul(flag.substr(prefix.size() + 14));
  ASSERT_LT(offset, flag_bytes.size());
  EXPECT_EQ(flag_bytes[offset], 0x01) << "the offset names the integer given as po_index";
  // Just the kind of error is checked here, not the offset of the bad text.
  EXPECT_TRUE(decode_error(cases.at("bad_utf8_name")).starts_with(prefix + "Syntax(")) ;
  // The input is A1 62 69 64 1C: the map head, the key head and the letters "id" take offsets 0 to
  // 3, so the reserved head 0x1C is at 4.
  EXPECT_EQ(decode_error(cases.at("reserved_info")), prefix + "Syntax(4)");
}

}  // namespace
}  // namespace zinq::branch
