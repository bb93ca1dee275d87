// The composer of system texts: every composed text parses, and the quads it writes or deletes
// are exactly the intended ones, each literal byte-equal to the value it was given, whatever
// the value holds (quotes, backslashes, line breaks, text that would close the block and add
// statements). Checked with our parser and, when it is installed, with the npm package sparqljs.
// Unsafe IRIs are refused before any text is made.
//
// The corpus is a table: capability modules add their composed texts to it.

#include <zinq/workspaces/system_update_text.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/algebra/algebra.hpp>
#include <zinq/core/did_key.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/parse_sparql/translate.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

#include "system_text_check.hpp"

namespace zinq::workspaces::sys {
namespace {

using algebra::TermPattern;
using algebra::TriplePattern;

// One intended quad: '+' written, '-' deleted.
struct Intended {
  // parsed_quads also uses '?', for an operation it has no case for, so such an operation equals
  // no intended entry.
  char sign;
  TriplePattern quad;
};

// One composed text and the quads it must give. The first test compares by index, so `quads` has
// to follow the order of parsed_quads: operation by operation, and within one DELETE/INSERT the
// deleted quads before the inserted ones.
struct CorpusCase {
  std::string name;
  std::string text;
  std::vector<Intended> quads;
};

TermPattern iri(const SysIri& value) { return algebra::iri_term(value.text()); }
TermPattern plain(std::string value) { return algebra::PatternLiteral{std::move(value), {}, {}, {}}; }
// Unlike plain, this fills the datatype, so a literal that gains or loses its datatype on the way
// through the composer no longer matches its intended quad.
TermPattern typed(std::string value, std::string_view datatype) {
  return algebra::PatternLiteral{std::move(value), {}, {}, algebra::IriRef(iri::Iri::known(datatype))};
}
TermPattern var(std::string name) { return algebra::PatternVariable{std::move(name)}; }
TriplePattern quad(TermPattern s, TermPattern p, TermPattern o, std::string_view graph) {
  return TriplePattern{std::move(s), std::move(p), std::move(o), algebra::iri_term(graph)};
}

// Values that break a text when written raw or escaped by halves. A trailing backslash would
// escape the closing quote. For the value \"} } an escaper that handles quotes alone writes \\"}
// }, which reads as an escaped backslash and then a closing quote, so both characters need
// escaping. The "{}" value would be filled as a placeholder if the composer scanned its own
// insertions again.
const std::vector<std::string>& hostile_values() {
  static const std::vector<std::string> values = {
      "Acme research",
      "",
      "say \"hi\"",
      "back\\slash",
      "ends with a backslash\\",
      "\\\"",
      "line\nbreak",
      "carriage\rreturn and\ttab",
      "\"} } ; DROP ALL #",
      "\\\"} } ; DROP ALL #",
      "x\" . <urn:a> <urn:b> \"y",
      "'''\"\"\"",
      "na\xC3\xAFve \xE2\x98\x83 \xE2\x80\xA8 sep",
      "<urn:zinq:keyring>",
      "{}",
  };
  return values;
}

core::WorkspaceId workspace() {
  return *core::parse_workspace_id("urn:zinq:workspace:0190c0de-0000-7000-8000-000000000001");
}
core::DidKey owner() {
  return *core::parse_did_key("did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK");
}

}  // namespace
}  // namespace zinq::workspaces::sys

#include "capability_corpus.hpp"
#include "keyring_corpus.hpp"

namespace zinq::workspaces::sys {
namespace {

// The composer's own cases; capability modules append theirs.
std::vector<CorpusCase> corpus() {
  // Built afresh on each call, from fixed ids and values. The loop adds three cases for each of
  // the 15 hostile values, so 45 stand before the capability and keyring cases.
  std::vector<CorpusCase> out;
  const SysIri graph = known_iri(kWorkspacesGraph);
  const SysIri ws = SysIri::of(workspace());
  const SysIri did = SysIri::of(owner());
  const SysIri member = *SysIri::vocabulary(std::string(kMembershipNodePrefix) +
                                            "0190c0de-0000-7000-8000-0000000000aa");
  int n = 0;
  for (const std::string& value : hostile_values()) {
    // The number is the value's index in hostile_values, shared by its three cases, so a failure
    // named "delete data #4" points straight to the value.
    const std::string tag = " #" + std::to_string(n++);
    // Twelve placeholders are filled left to right; braces with anything between them are the
    // block's own. The value goes in twice, once plain and once typed. It need not be a valid
    // dateTime, since what is compared is the literal's text. The keyword `a` is expected as
    // RdfType, not as an IRI, and the one GRAPH name is expected on all five quads.
    out.push_back(CorpusCase{
        "insert data" + tag,
        compose_system_text(
            "INSERT DATA {\n  GRAPH {} {\n    {} a {} ;\n      {} {} ;\n      {} {} .\n    {} {} "
            "{} ;\n      {} {} .\n  }\n}",
            {graph, ws, vocab(term::kWorkspace), vocab(term::kName), SysTerm::literal(value),
             vocab(term::kOwner), did, member, vocab(term::kRole), vocab(MemberRole::Owner),
             vocab(term::kCreatedAt), SysTerm::typed_literal(value, known_iri(kXsdDateTime))}),
        {{'+', quad(iri(ws), algebra::RdfType{}, iri(vocab(term::kWorkspace)), kWorkspacesGraph)},
         {'+', quad(iri(ws), iri(vocab(term::kName)), plain(value), kWorkspacesGraph)},
         {'+', quad(iri(ws), iri(vocab(term::kOwner)), iri(did), kWorkspacesGraph)},
         {'+', quad(iri(member), iri(vocab(term::kRole)), iri(vocab(MemberRole::Owner)),
                    kWorkspacesGraph)},
         {'+', quad(iri(member), iri(vocab(term::kCreatedAt)), typed(value, kXsdDateTime),
                    kWorkspacesGraph)}}});
    // The quad inside WHERE is a pattern to match, not one written or deleted, so two quads are
    // intended from three templates. OPTIONAL lets the update work where no old name exists: ?old
    // stays unbound, nothing is deleted, and the new name is still inserted.
    out.push_back(CorpusCase{
        "delete insert where" + tag,
        compose_system_text(
            "DELETE { GRAPH {} { {} {} {} } }\nINSERT { GRAPH {} { {} {} {} } }\nWHERE  { "
            "OPTIONAL { GRAPH {} { {} {} {} } } }",
            {graph, ws, vocab(term::kName), *SysTerm::variable("old"), graph, ws,
             vocab(term::kName), SysTerm::literal(value), graph, ws, vocab(term::kName),
             *SysTerm::variable("old")}),
        {{'-', quad(iri(ws), iri(vocab(term::kName)), var("old"), kWorkspacesGraph)},
         {'+', quad(iri(ws), iri(vocab(term::kName)), plain(value), kWorkspacesGraph)}}});
    // DELETE DATA takes no variables, so here the value itself has to be spelled out on the
    // deleting side. A wrongly escaped literal would name a different quad and leave the stored
    // one in place.
    out.push_back(CorpusCase{
        "delete data" + tag,
        compose_system_text("DELETE DATA { GRAPH {} { {} {} {} } }",
                            {known_iri(kKeyringGraph), ws, vocab(term::kWorkspaceMasterKey),
                             SysTerm::literal(value)}),
        {{'-', quad(iri(ws), iri(vocab(term::kWorkspaceMasterKey)), plain(value),
                    kKeyringGraph)}}});
  }
  append_capability_cases(out);
  append_keyring_cases(out);
  return out;
}

// The quads of a parsed update, in the order the operations hold them.
std::vector<Intended> parsed_quads(const algebra::AlgebraStatement& statement) {
  std::vector<Intended> out;
  // Turns one operation into signed quads. It runs on the root and then on the operations after
  // it, so a statement smuggled in behind a ";" shows up as extra entries instead of being passed
  // over.
  auto add = [&](const algebra::AlgebraOp& op) {
    if (const auto* insert = std::get_if<algebra::InsertData>(&op)) {
      for (const auto& q : insert->quads) out.push_back({'+', q});
    } else if (const auto* del = std::get_if<algebra::DeleteData>(&op)) {
      for (const auto& q : del->quads) out.push_back({'-', q});
    } else if (const auto* modify = std::get_if<algebra::Modify>(&op)) {
      // Deletes go first, as SPARQL applies them before the inserts; the corpus lists its quads in
      // this order too.
      for (const auto& q : modify->delete_quads) out.push_back({'-', q});
      for (const auto& q : modify->insert_quads) out.push_back({'+', q});
    } else {
      // The placeholder entry keeps an unexpected operation visible: it raises the count, and its
      // sign matches neither '+' nor '-'.
      out.push_back({'?', {}});
    }
  };
  add(statement.root);
  for (const auto& op : statement.following_operations) add(op);
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because plain char may be signed, and a byte such as 0xC3 would
  // then give a negative index. Here 0xC3 gives 12 and 3, so "c3".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The oracle script's form of a term.
std::string canonical(const TermPattern& term) {
  // The keyword `a` and the written-out IRI get the same form, so it does not matter which of the
  // two a parser reports.
  if (std::holds_alternative<algebra::RdfType>(term)) return "I" + std::string(kRdfType);
  if (const auto* ref = std::get_if<algebra::IriRef>(&term)) {
    return "I" + std::string(ref->full().text());
  }
  if (const auto* v = std::get_if<algebra::PatternVariable>(&term)) return "V" + v->name;
  if (const auto* literal = std::get_if<algebra::PatternLiteral>(&term)) {
    // The value is in hex so that line breaks, spaces, "@" or "^" inside it cannot be mistaken for
    // the format's own marks: "hi" becomes "L6869", and a language or datatype follows in clear.
    std::string out = "L" + hex(literal->value);
    if (literal->lang) out += "@" + *literal->lang;
    if (literal->datatype) out += "^" + std::string(literal->datatype->full().text());
    return out;
  }
  return "?";
}

std::vector<std::string> canonical_lines(const std::vector<Intended>& quads) {
  std::vector<std::string> out;
  for (const auto& [sign, q] : quads) {
    out.push_back(std::string(1, sign) + " " + canonical(q.subject) + " " +
                  canonical(q.predicate) + " " + canonical(q.object) + " " +
                  (q.graph ? canonical(*q.graph) : "-"));
  }
  // Sorting removes the order in which a parser lists its quads. The script's lines are compared
  // as they arrive, so it has to print each case in this same byte order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SystemTextTest, ComposedTextsParseToExactlyTheIntendedQuads) {
  for (const CorpusCase& c : corpus()) {
    SCOPED_TRACE(c.name + "\n" + c.text);
    auto parsed = parse_sparql::parse_sparql(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    auto statement = parse_sparql::translate_sparql_statement(*parsed, {});
    ASSERT_TRUE(statement) << statement.error().to_string();
    const auto got = parsed_quads(*statement);
    // The sizes must agree before the loop indexes both lists; an extra or missing quad ends the
    // test here.
    ASSERT_EQ(got.size(), c.quads.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].sign, c.quads[i].sign) << i;
      EXPECT_TRUE(got[i].quad == c.quads[i].quad)
          << i << ": " << canonical_lines({got[i]})[0] << " vs "
          << canonical_lines({c.quads[i]})[0];
    }
  }
}

// The same texts through sparqljs (roqet refuses the combined DELETE ... INSERT ... WHERE form).
TEST(SystemTextTest, AnOutsideParserReadsTheSameQuads) {
  std::string node_path;
  if (const char* env = std::getenv("NODE_PATH")) node_path = env;
  // Where scripts/install-deps.sh puts it, and where one may have put it by hand.
  for (const std::string dir : {std::string(ZINQ_TOOLS_DIR) + "/npm/node_modules",
                                std::string("/tmp/sparqljs-oracle/node_modules")}) {
    // Directories that exist are appended after whatever NODE_PATH already held, joined by ":", so
    // a path set by the caller is searched first.
    if (std::filesystem::exists(dir)) node_path += (node_path.empty() ? "" : ":") + dir;
  }
  const std::string env = "NODE_PATH='" + node_path + "' ";
  // Loading the package once tells whether the oracle can run at all. A missing node and a missing
  // package both give a non-zero status, and the test is then skipped, not failed.
  if (std::system((env + "node -e \"require('sparqljs')\" >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "node with the npm package sparqljs not found (scripts/install-deps.sh "
                    "installs it under tools/npm)";
  }
  const auto cases = corpus();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zinq-system-text-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // One text per line, in hex because the texts hold line breaks themselves. The inner scope
    // closes the stream, so everything is flushed before node opens the file.
    std::ofstream in(dir / "texts");
    for (const auto& c : cases) in << hex(c.text) << "\n";
  }
  const std::string script = std::string(ZINQ_TEST_SOURCE_DIR) + "/oracle/sparqljs_quads.js";
  const std::string command = env + "node '" + script + "' '" + (dir / "texts").string() +
                              "' > '" + (dir / "quads").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream out(dir / "quads");
  std::vector<std::vector<std::string>> got;
  for (std::string line; std::getline(out, line);) {
    // A "case " line opens a new group and the lines after it belong to that group. A quad line
    // starts with its sign, so it cannot be taken for a header, and a case without quads still
    // keeps its place.
    if (line.starts_with("case ")) {
      got.emplace_back();
    } else if (!got.empty()) {
      got.back().push_back(line);
    }
  }
  std::filesystem::remove_all(dir);
  // Results are paired with cases by position, so a case the script left out must stop the test
  // before the comparison.
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name + "\n" + cases[i].text);
    EXPECT_EQ(got[i], canonical_lines(cases[i].quads));
  }
}

TEST(SystemTextTest, UnsafeIrisAndVariablesAreRefused) {
  // Apart from the empty and the relative one, each text holds a character that SPARQL does not
  // allow between "<" and ">". The last shows why that matters: its ">" would end the IRI and the
  // rest would be read as a statement.
  for (const std::string_view text :
       {"", "relative/path", "urn:a>b", "urn:a b", "http://x/<y", "http://x/\"", "http://x/{a}",
        "http://x/a|b", "http://x/^", "http://x/`", "http://x/\\", "urn:a\nb",
        "urn:zinq:x> } } ; DROP ALL #"}) {
    SCOPED_TRACE(text);
    auto refused = SysIri::checked(text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not a safe IRI for a system update: <" + std::string(text) + ">");
  }
  EXPECT_FALSE(SysIri::vocabulary("membership/x> } }"));
  // Names are given without the question mark, as with "old" in the corpus, so "?x" is refused
  // too. "old}" would close the block around the variable.
  for (const std::string_view name : {"", "a b", "old}", "x.y", "?x"}) {
    EXPECT_FALSE(SysTerm::variable(name)) << name;
  }
  // The counterpart of the lists above: without it a check that refuses everything would pass.
  for (const std::string_view text :
       {"urn:zinq:mount:workspace:0190c0de-0000-7000-8000-000000000001:b", "https://zinq.dev/x",
        "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK"}) {
    EXPECT_TRUE(SysIri::checked(text)) << text;
  }
}

// Seeded random values and IRI candidates, built from the pieces that break texts; the fuzz
// target (fuzz/system_text_fuzz.cpp) checks the same property with libFuzzer's inputs.
TEST(SystemTextTest, RandomValuesNeverChangeTheText) {
  // The NUL needs the counted constructor, as a string made from "\0" would be empty. The lone
  // \xC3 and \xFF make a value invalid UTF-8 wherever they land, because no piece starts with a
  // continuation byte.
  static const std::vector<std::string> pieces = {
      "\"", "\\", "\n", "\r", "\t", "{", "}", ";", "#", "<", ">", " ", "'", "^", "@", ".",
      "DROP ALL", "\x01", "\x7f", std::string(1, '\0'), "\xC3\xA9", "\xE2\x98\x83",
      "\xF0\x9D\x84\x9E", "\xE2\x80\xA8", "\xC3", "\xFF", "a", "Z", "0", ":", "/", "%41"};
  std::mt19937 rng(36);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  // Both round trips also return nothing when they had little to compare: a refused IRI, or a
  // value that is not UTF-8 and does not parse. These counters prove that enough rounds did the
  // full comparison.
  int utf8 = 0;
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string value;
    for (int n = length(rng); n > 0; --n) value += pieces[pick(rng)];
    EXPECT_EQ(check::value_round_trip(value), std::nullopt) << testing::PrintToString(value);
    EXPECT_EQ(check::iri_round_trip("urn:x:" + value), std::nullopt)
        << testing::PrintToString(value);
    utf8 += check::valid_utf8(value) ? 1 : 0;
    accepted += SysIri::checked("urn:x:" + value) ? 1 : 0;
  }
  // Most values take the whole road, and some IRI candidates pass the check.
  EXPECT_GT(utf8, 1000);
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace zinq::workspaces::sys
