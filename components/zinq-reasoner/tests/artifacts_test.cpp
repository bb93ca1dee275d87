// Artifact keys and their currency rules, the stored summaries (compact, in member order, read
// back by python's json as an outside reader), and decoding a custom summary.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <zinq/reasoner/artifacts.hpp>

namespace zinq::reasoner {
namespace {

// Builds a present key in the case table, where {} stands for an absent one.
ArtifactKey key(const char* revision, const char* source) { return {revision, source}; }

// A layer is current when its source names the revision below it and that lower layer is current
// too. With head h1, rdfs r2 from h1 and owl-rl o1 from r1, rdfs is current but owl-rl is not;
// custom c1 from o1 then fails as well, although its own source matches.
TEST(Artifacts, CurrencyRules) {
  struct Case {
    const char* name;
    // In order: the head, then the rdfs, owl-rl and custom keys, each as revision and source.
    InferredArtifactKeys keys;
    // Expected answers of the three checks, in the order they are called below.
    bool rdfs, owl, custom;
  };
  const std::vector<Case> cases = {
      {"right after a commit nothing is present", {"h1", {}, {}, {}}, false, false, false},
      {"whole chain current", {"h1", key("r1", "h1"), key("o1", "r1"), key("c1", "o1")}, true, true, true},
      {"no head: an rdfs view without source is current", {"none", key("r1", "none"), {}, {}}, true, false, false},
      {"rdfs built from an older head", {"h2", key("r1", "h1"), key("o1", "r1"), key("c1", "o1")}, false, false, false},
      {"owl-rl over an older rdfs revision", {"h1", key("r2", "h1"), key("o1", "r1"), key("c1", "o1")}, true, false, false},
      {"custom present while owl-rl is absent", {"h1", key("r1", "h1"), {}, key("c1", "o1")}, true, false, false},
      {"custom over an older owl-rl revision", {"h1", key("r1", "h1"), key("o2", "r1"), key("c1", "o1")}, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rdfs_current(c.keys), c.rdfs);
    EXPECT_EQ(owl_rl_current(c.keys), c.owl);
    EXPECT_EQ(custom_chain_current(c.keys), c.custom);
  }
}

TEST(Artifacts, KeysOfAView) {
  // The view has no source, which must come out as the text "none", the same word the currency
  // cases use for a missing head.
  InferredView view{"rdfs", blockstore::Cid{}, 3, 1, std::nullopt, blockstore::Cid{}};
  view.revision.bytes[0] = 0xAB;
  const auto k = artifact_key(view);
  // The revision is lower-case hex, two digits a byte: 0xAB gives "ab" and the 31 zero bytes after
  // it give 62 zeros.
  EXPECT_EQ(k.revision, "ab" + std::string(62, '0'));
  EXPECT_EQ(k.source, "none");
}

// Shared by the encoding, python and decoding tests. The quotes in rule_set_id force escaping, and
// the members left unset show their defaults in the encoded text.
CustomArtifactSummary custom_example() {
  CustomArtifactSummary s;
  s.rule_set_id = "rules \"one\"";
  s.program_fingerprint = "f00d";
  s.workspace_head = "w";
  s.owl_revision = "o";
  s.rule_count = 3;
  return s;
}

// Compares whole strings, so a reordered member, an added space or a changed default fails here.
TEST(Artifacts, SummariesAreCompactInMemberOrder) {
  // source_head stays unset and must be written as null, not left out.
  RdfsArtifactSummary rdfs;
  rdfs.workspace_head = "ab";
  rdfs.asserted_triples = 4;
  rdfs.total_triples = 6;
  rdfs.inferred_triples = 2;
  rdfs.iterations = 1;
  // The values follow the encoded order: rule, subject, predicate, object, premise count.
  rdfs.provenance.push_back({"rdfs9", "urn:x", "urn:type", "urn:C", 2});
  EXPECT_EQ(encode_summary(rdfs),
            R"({"profile":"rdfs","source_head":null,"workspace_head":"ab","asserted_triples":4,)"
            R"("total_triples":6,"inferred_triples":2,"iterations":1,"provenance":[{"rule":"rdfs9",)"
            R"("inferred_subject":"urn:x","inferred_predicate":"urn:type","inferred_object":"urn:C",)"
            R"("premise_count":2}]})");
  OwlRlArtifactSummary owl;
  owl.source_head = "s";
  owl.workspace_head = "w";
  owl.rdfs_revision = "r";
  // The largest unsigned 64-bit value; a detour through a double would round it to
  // 18446744073709551616.
  owl.iterations = 18446744073709551615ULL;
  EXPECT_EQ(encode_summary(owl),
            R"({"profile":"owl-rl","source_head":"s","workspace_head":"w","rdfs_revision":"r",)"
            R"("asserted_triples":0,"rdfs_base_triples":0,"total_triples":0,"inferred_triples":0,)"
            R"("iterations":18446744073709551615})");
  // The quotes inside rule_set_id must come out as \" for the text to stay valid JSON.
  EXPECT_EQ(encode_summary(custom_example()),
            R"({"profile":"custom","rule_set_id":"rules \"one\"","program_fingerprint":"f00d",)"
            R"("source_head":null,"workspace_head":"w","owl_revision":"o","rule_count":3,)"
            R"("inferred_triples":0,"execution_mode":"scheduled"})");
}

TEST(Artifacts, PythonReadsTheSummariesBackByteForByte) {
  // A non-zero status means python3 could not be run, so the test is skipped rather than failed.
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 is not installed";
  }
  RdfsArtifactSummary rdfs;
  // Two escaping cases in one value: the two-byte UTF-8 letter must stay as raw bytes, while the
  // newline must be escaped, or it would split the summary over two lines of the file.
  rdfs.source_head = "caf\xC3\xA9\n";
  rdfs.provenance.push_back({"rdfs2", "urn:a", "urn:p", "urn:D", 2});
  // One summary of each kind; the OWL one is left entirely at its defaults.
  const std::vector<std::string> stored = {encode_summary(rdfs), encode_summary(OwlRlArtifactSummary{}),
                                           encode_summary(custom_example())};
  const std::string path = ::testing::TempDir() + "zinq-reasoner-summaries.txt";
  {
    // The inner scope closes the stream, so all bytes are written before python opens the file.
    std::ofstream out(path, std::ios::binary);
    for (const auto& s : stored) out << s << '\n';
  }
  // python re-encodes compactly in the order it read the members; equal bytes mean the member
  // order and escaping are the ones a JSON reader sees.
  const std::string command =
      "python3 -c 'import json,sys\n"
      "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
      "    line = line.rstrip(\"\\n\")\n"
      "    again = json.dumps(json.loads(line), separators=(\",\",\":\"), ensure_ascii=False)\n"
      "    if again != line: sys.exit(1)\n"
      "' " + path;
  // The script exits with 1 at the first line that differs, and text that python cannot parse also
  // ends in a non-zero status.
  EXPECT_EQ(std::system(command.c_str()), 0);
  // The check above does not stop the test, so the file is removed after a failure too.
  std::remove(path.c_str());
}

// Two forms decode: an object, whose members are found by name, and an array of exactly nine
// values in the encoder's member order.
TEST(Artifacts, DecodeCustomSummary) {
  const std::string full = encode_summary(custom_example());
  struct Case {
    const char* name;
    // An owned string, since some rows are built from the encoded example at run time.
    std::string text;
    bool ok;
  };
  // In an object the two heads may be missing and unknown members are skipped, so the rule_count
  // nested in x neither counts nor clashes. A missing count, a repeated member, a wrong type or a
  // negative count is refused, and so are bytes after the end.
  const std::vector<Case> cases = {
      {"as encoded", full, true},
      {"heads missing",
       R"({"profile":"custom","rule_set_id":"r","program_fingerprint":"f","owl_revision":"o","rule_count":1,"inferred_triples":0,"execution_mode":"scheduled"})",
       true},
      {"unknown members skipped, nested ones too",
       R"({"x":{"rule_count":"no"},"profile":"custom","rule_set_id":"r","program_fingerprint":"f","owl_revision":"o","rule_count":1,"inferred_triples":0,"execution_mode":"scheduled","y":[1,[2]]})",
       true},
      {"rule_count missing",
       R"({"profile":"custom","rule_set_id":"r","program_fingerprint":"f","owl_revision":"o","inferred_triples":0,"execution_mode":"scheduled"})",
       false},
      {"member given twice",
       R"({"profile":"custom","rule_set_id":"r","rule_set_id":"r2","program_fingerprint":"f","owl_revision":"o","rule_count":1,"inferred_triples":0,"execution_mode":"scheduled"})",
       false},
      {"count as text",
       R"({"profile":"custom","rule_set_id":"r","program_fingerprint":"f","owl_revision":"o","rule_count":"1","inferred_triples":0,"execution_mode":"scheduled"})",
       false},
      {"negative count",
       R"({"profile":"custom","rule_set_id":"r","program_fingerprint":"f","owl_revision":"o","rule_count":-1,"inferred_triples":0,"execution_mode":"scheduled"})",
       false},
      {"head as a number",
       R"({"profile":"custom","rule_set_id":"r","program_fingerprint":"f","source_head":7,"owl_revision":"o","rule_count":1,"inferred_triples":0,"execution_mode":"scheduled"})",
       false},
      {"array of nine", R"(["custom","r","f",null,"w","o",1,0,"scheduled"])", true},
      {"array of eight", R"(["custom","r","f",null,"w","o",1,0])", false},
      {"array of ten", R"(["custom","r","f",null,"w","o",1,0,"scheduled","x"])", false},
      {"array with a nested value", R"(["custom","r","f",null,["w"],"o",1,0,"scheduled"])", false},
      {"a bare string", R"("custom")", false},
      {"trailing bytes", full + "x", false},
      {"truncated", full.substr(0, full.size() - 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode_custom_summary(c.text);
    // On a mismatch the message gives the decoder's error, or "decoded" if bad input was accepted.
    EXPECT_EQ(got.has_value(), c.ok) << (got ? std::string("decoded") : got.error());
  }
  // Encoding and decoding must return an equal summary, including the escaped quotes and the unset
  // source_head.
  EXPECT_EQ(decode_custom_summary(full).value(), custom_example());
  const auto array = decode_custom_summary(R"(["custom","r","f",null,"w","o",1,0,"scheduled"])");
  // Stops here on failure, because the lines below dereference the result.
  ASSERT_TRUE(array.has_value());
  // Checks positions, not just acceptance: the seventh value is rule_count, the null in fourth
  // place leaves source_head empty, and the fifth is workspace_head.
  EXPECT_EQ(array->rule_count, 1U);
  EXPECT_FALSE(array->source_head.has_value());
  EXPECT_EQ(array->workspace_head, "w");
  // Index 4 is the "member given twice" row; inserting a row before it shifts the index.
  const auto twice = decode_custom_summary(cases[4].text);
  ASSERT_FALSE(twice.has_value());
  // The error has to name the repeated member.
  EXPECT_NE(twice.error().find("rule_set_id"), std::string::npos);
}

}  // namespace
}  // namespace zinq::reasoner
