#include <zinq/storage/commit_record.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "crypto_oracle.hpp"

namespace zinq::storage {
namespace {

using blockstore::Bytes;
using blockstore::Cid;

Cid cid_n(std::uint8_t n) {
  Cid cid;
  for (std::size_t i = 0; i < Cid::kSize; ++i) cid.bytes[i] = static_cast<std::uint8_t>(n + i);
  return cid;
}

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }
Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

Commit minimal() {
  Commit commit;
  commit.root.page_table = cid_n(0x10);
  commit.root.dictionary = cid_n(0x20);
  commit.timestamp = "42s";
  commit.message = "SPARQL INSERT DATA";
  return commit;
}

TEST(CommitRecordTest, MinimalCommitIsTheDocumentedText) {
  const std::string p = blockstore::cid_hex(cid_n(0x10));
  const std::string d = blockstore::cid_hex(cid_n(0x20));
  EXPECT_EQ(
      text_of(write_commit_json(minimal()).value()),
      R"({"parent":null,"merge_parent":null,"root":{"page_table":")" + p + R"(","dictionary":")" +
          d +
          R"(","predicate_index":null,"object_index":null,"graph_manifest":null,"po_index":null},"timestamp":"42s","author_did":null,"message":"SPARQL INSERT DATA","delta":null,"changed_blocks":[],"signature":null,"depth":0})");
}

// A python3 json.dumps of what json.loads makes of our bytes gives our bytes back: key order,
// separators, escapes and number forms are those of the compact canonical writer.
TEST(CommitRecordTest, WriterAgreesWithPythonJsonDumps) {
  ZINQ_REQUIRE_PROGRAM("/usr/bin/python3");
  std::vector<Commit> commits;
  commits.push_back(minimal());
  Commit full = minimal();
  full.parent = cid_n(1);
  full.merge_parent = cid_n(2);
  full.root.predicate_index = cid_n(3);
  full.root.object_index = cid_n(4);
  full.root.graph_manifest = cid_n(5);
  full.root.po_index = cid_n(6);
  full.author_did = "did:key:z6Mk/\xc3\xa9";
  full.message = std::string(
                     "line\nbreak \"quoted\" back\\slash \t\r\b\f \x01\x1f\x7f caf\xc3\xa9 / "
                     "\xe2\x80\xa8 \xf0\x9f\x98\x80") +
                 std::string(1, '\0');
  full.delta = cid_n(7);
  full.changed_blocks = {{std::nullopt, cid_n(8)}, {cid_n(9), cid_n(10)}};
  full.signature = CommitSignature{{0, 1, 255}};
  full.depth = 18446744073709551615ULL;
  commits.push_back(full);
  Commit empty_signature = minimal();
  empty_signature.signature = CommitSignature{};
  empty_signature.message = "";
  commits.push_back(empty_signature);

  std::mt19937 rng(5);
  for (int i = 0; i < 20; ++i) {
    Commit c = minimal();
    std::uniform_int_distribution<int> byte(1, 127);
    c.message.clear();
    for (int j = 0; j < 40; ++j) c.message.push_back(static_cast<char>(byte(rng)));
    c.depth = rng();
    for (int j = 0; j < i % 4; ++j) c.changed_blocks.push_back({std::nullopt, cid_n(j)});
    commits.push_back(c);
  }

  // One run of the interpreter: one record per line (the writer escapes every line break).
  std::string lines;
  for (const Commit& commit : commits) {
    const Bytes written = write_commit_json(commit).value();
    EXPECT_EQ(read_commit_json(written).value(), commit);
    lines += text_of(written) + "\n";
  }
  zinq::testing::TempFile file;
  file.write(bytes_of(lines));
  const auto python = zinq::testing::run_python(
      "import json, sys\n"
      "for line in open(sys.argv[1], 'rb').read().decode('utf-8').split('\\n')[:-1]:\n"
      "    out = json.dumps(json.loads(line), separators=(',', ':'), ensure_ascii=False)\n"
      "    sys.stdout.buffer.write(out.encode('utf-8') + b'\\n')\n",
      {file.path()});
  ASSERT_TRUE(python.has_value());
  EXPECT_EQ(*python, lines);
}

TEST(CommitRecordTest, ReaderRules) {
  const std::string p = blockstore::cid_hex(cid_n(0x10));
  const std::string root = R"({"page_table":")" + p + R"("})";
  auto record = [&root](std::string_view rest) {
    return R"({"root":)" + root + R"(,"timestamp":"1s","changed_blocks":[])" + std::string(rest) +
           "}";
  };
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  std::string upper = p;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {record(R"(,"message":"m")"), ""},
      {record(R"(,"message":"m","note":{"x":[1,2]},"parent":null,"depth":7)"), ""},
      {record(R"(,"message":"m")") + " \n\t\r ", ""},
      {record(R"(,"message":"m")") + " x", "trailing characters at offset 142"},
      {R"({"message":"m","root":{"page_table":")" + upper +
           R"("},"timestamp":"1s","changed_blocks":[]})",
       ""},
      {record(R"(,"message":"m","signature":{"bytes":[]})"), ""},
      {record(""), "missing field `message`"},
      {R"({"message":"m","root":{},"timestamp":"1s","changed_blocks":[]})",
       "missing field `page_table`"},
      {record(R"(,"message":"m","message":"n")"), "duplicate field `message`"},
      {record(R"(,"message":"m","signature":{"bytes":[1,2,256]})"),
       "invalid type for `bytes`: expected integers from 0 to 255"},
      {record(R"(,"message":"m","parent":")" + p.substr(1) + "\""),
       "invalid CID for `parent`: expected 64 hexadecimal digits"},
      {record(R"(,"message":"m","parent":")" + p + "0\""),
       "invalid CID for `parent`: expected 64 hexadecimal digits"},
      {record(R"(,"message":"m","parent":"g)" + p.substr(1) + "\""),
       "invalid CID for `parent`: expected 64 hexadecimal digits"},
      {record(R"(,"message":"m","depth":-1)"),
       "invalid type for `depth`: expected an unsigned 64-bit integer"},
      {record(R"(,"message":"m","depth":1.5)"),
       "invalid type for `depth`: expected an unsigned 64-bit integer"},
      {record(R"(,"message":7)"), "invalid type for `message`: expected a string"},
      {"[]", "invalid type: expected a commit object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_commit_json(bytes_of(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_EQ(read->root.page_table, cid_n(0x10));
      EXPECT_EQ(read->root.graph_manifest, std::nullopt);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().to_string(), c.error);
    }
  }
  EXPECT_EQ(read_commit_json(bytes_of(record(R"(,"message":"m")"))).value().depth, 0u);
  EXPECT_EQ(read_commit_json(bytes_of(record(R"(,"message":"m","signature":{"bytes":[]})")))
                .value()
                .signature,
            CommitSignature{});
}

// The changed-blocks list is the bulk of a large record: every shape of pair, the first fault
// in list order, faults of the rest of the record checked before and after it, and faults of
// the text itself (which win over every field rule wherever they stand).
TEST(CommitRecordTest, ChangedBlocksRules) {
  const std::string p = blockstore::cid_hex(cid_n(0x10));
  const std::string q = blockstore::cid_hex(cid_n(0x40));
  const std::string root = R"({"page_table":")" + p + R"("})";
  auto record = [&root](std::string_view blocks, std::string_view rest = R"(,"message":"m")") {
    return R"({"root":)" + root + R"(,"timestamp":"1s","changed_blocks":)" + std::string(blocks) +
           std::string(rest) + "}";
  };
  const std::string pair = "[\"" + p + "\",\"" + q + "\"]";
  const std::string half = "[null,\"" + q + "\"]";
  constexpr std::string_view kPairs =
      "invalid type for `changed_blocks`: expected an array of two-element arrays";
  constexpr std::string_view kCid = "invalid type for `changed_blocks`: expected a CID string";
  constexpr std::string_view kHex =
      "invalid CID for `changed_blocks`: expected 64 hexadecimal digits";
  struct Case {
    std::string text;
    std::string error;  // empty: read
    std::vector<ChangedBlock> blocks = {};
  };
  const Case cases[] = {
      {record("[]"), ""},
      {record("[" + half + "," + pair + "," + half + "]"),
       "",
       {{std::nullopt, cid_n(0x40)}, {cid_n(0x10), cid_n(0x40)}, {std::nullopt, cid_n(0x40)}}},
      {record(" [ " + half + " ] "), "", {{std::nullopt, cid_n(0x40)}}},
      {R"({"note":{"changed_blocks":5},"changed_blocks":[)" + half + R"(],"root":)" + root +
           R"(,"timestamp":"1s","message":"m"})",
       "",
       {{std::nullopt, cid_n(0x40)}}},
      {record("{}"), "invalid type for `changed_blocks`: expected an array"},
      {record("null"), "invalid type for `changed_blocks`: expected an array"},
      {record("\"" + p + "\""), "invalid type for `changed_blocks`: expected an array"},
      {record("[1]"), std::string(kPairs)},
      {record("[" + half + ",{\"a\":[1]}]"), std::string(kPairs)},
      {record("[[null]]"), std::string(kPairs)},
      {record("[[]]"), std::string(kPairs)},
      {record("[[null,\"" + q + "\",null]]"), std::string(kPairs)},
      {record("[[1,\"" + q + "\"]]"), std::string(kCid)},
      {record("[[[],\"" + q + "\"]]"), std::string(kCid)},
      {record("[[{\"x\":[[]]},\"" + q + "\"]]"), std::string(kCid)},
      {record("[[null,null]]"), std::string(kCid)},
      {record("[[null,[\"" + q + "\"]]]"), std::string(kCid)},
      {record("[[\"" + q.substr(1) + "\",\"" + q + "\"]]"), std::string(kHex)},
      {record("[[null,\"" + q + "0\"]]"), std::string(kHex)},
      {record("[[null,\"g" + q.substr(1) + "\"]]"), std::string(kHex)},
      {record("[[\"" + p + "\",1]]"), std::string(kCid)},
      {record("[[null,1],[2]]"), std::string(kCid)},
      {record("[[2],[null,1]]"), std::string(kPairs)},
      // The rest of the record: message before the list, parent after it.
      {record("[1]", ""), "missing field `message`"},
      {record("[1]", R"(,"message":"m","parent":5)"), std::string(kPairs)},
      {record("[" + half + "]", R"(,"message":"m","parent":5)"),
       "invalid type for `parent`: expected a CID string"},
      {R"({"root":)" + root + R"(,"timestamp":"1s","message":"m"})",
       "missing field `changed_blocks`"},
      {record("[]", R"(,"message":"m","changed_blocks":[])"), "duplicate field `changed_blocks`"},
      {record("[[1],{\"a\":1,\"a\":2}]"), "duplicate field `a`"},
      {record("[[1],[null,\"" + q + "\"]", ""),
       "parse error at line 1, column 203: syntax error while parsing array - unexpected '}'; expected ']'"},
      {record("[[1],[null,\"" + q + "\"]]") + "]", "trailing characters at offset 218"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_commit_json(bytes_of(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_EQ(read->changed_blocks, c.blocks);
      EXPECT_EQ(read->message, "m");
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().to_string(), c.error);
    }
  }
}

TEST(CommitRecordTest, LoaderErrorsNameTheCommit) {
  Bytes bytes = write_commit_json(minimal()).value();
  bytes.push_back('x');
  auto read = deserialize_commit(cid_n(0x33), bytes);
  ASSERT_FALSE(read.has_value());
  const std::string prefix = "block store read error: failed to deserialize commit " +
                             blockstore::cid_hex(cid_n(0x33)) + ": ";
  EXPECT_EQ(read.error().to_string().rfind(prefix, 0), 0u) << read.error().to_string();
  EXPECT_GT(read.error().to_string().size(), prefix.size());
}

TEST(CommitRecordTest, TextThatIsNotUtf8CannotBeWritten) {
  Commit commit = minimal();
  commit.message = "bad \xff byte";
  auto written = write_commit_json(commit);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(
      written.error().to_string().rfind("page error: commit serialization failed: message: ", 0),
      0u);
}

}  // namespace
}  // namespace zinq::storage
