// Story documents: the folding of "impl" Turtle and SPARQL files into "story.ttl", checked
// by rapper (the document is Turtle) and rdflib (each query reads back byte for byte).

#include <gtest/gtest.h>

#include "test_dirs.hpp"
#include "zinq/cli/upload.hpp"

namespace zinq::cli {
namespace story_test {

using testing::read_file;
using testing::run_shell;
using testing::TempDir;

// The property IRI in Turtle's angle brackets, the way the appended triples write it. The rdflib
// check at the end passes the bare IRI instead, since URIRef takes it without brackets.
const std::string kProp = "<" + std::string(kStoryQueryPropertyIri) + ">";

TEST(Story, EscapingDoublesBackslashesAndEscapesEveryQuote) {
  EXPECT_EQ(escape_story_query(R"(a\b)"), R"(a\\b)");
  EXPECT_EQ(escape_story_query(R"(x""")"), R"(x\"\"\")");
  // One backslash before three quotes gives eight characters: the backslash becomes two, and each
  // quote gets one of its own. The backslashes added for the quotes must not be doubled in turn,
  // or the quotes would be bare again.
  EXPECT_EQ(escape_story_query(R"(\""")"), R"(\\\"\"\")");
  // A bare final quote would run into the three that close the literal.
  EXPECT_EQ(escape_story_query(R"(end")"), R"(end\")");
  // Line breaks stay raw, because a long literal may hold them. Rewriting CR LF here would break
  // the byte for byte reading.
  EXPECT_EQ(escape_story_query("plain\r\nlines"), "plain\r\nlines");
}

TEST(Story, QueriesAttachToTheNearestSubjectAbove) {
  // No prefix is declared, so this is not a complete Turtle document: the folding has to find
  // subjects and references in the text of the lines.
  const std::string story =
      "<urn:s1>\n"
      "  ex:p \"x\" ;\n"
      "  sparql-story:fileName \"q.rq\" .\n"
      "<urn:s2> sparql-story:fileName \"same-line.rq\" .\n"
      "  sparql-story:fileName \"xq.rq\" .\n"
      "  <urn:p> \"unmarked.rq\" .\n";
  // missing.rq has a text but no reference in the story, which is no error and adds nothing. In
  // the expected text the story's last newline gives way to a blank line, and then comes one full
  // triple per query, with its subject repeated.
  const StoryQueries queries = {{"q.rq", "ASK {}"}, {"same-line.rq", "SELECT 1"},
                                {"unmarked.rq", "nope"}, {"missing.rq", "nope"}};
  // q.rq names s1; same-line.rq takes the subject above its own line (s1 again); xq.rq does
  // not attach q.rq; a quoted name without the marker attaches nothing.
  EXPECT_EQ(append_story_queries(story, queries),
            story.substr(0, story.size() - 1) + "\n\n" +
                "<urn:s1> " + kProp + " \"\"\"ASK {}\"\"\" .\n" +
                "<urn:s1> " + kProp + " \"\"\"SELECT 1\"\"\" .\n");
  // A reference on the first line has no subject above it: nothing is attached.
  const std::string first = "<urn:s> sparql-story:fileName \"q.rq\" .\n";
  // With nothing to attach the text comes back as it was, without the blank line that would open
  // the appended part.
  EXPECT_EQ(append_story_queries(first, {{"q.rq", "ASK {}"}}), first);
  // CR LF lines are lines too.
  EXPECT_EQ(append_story_queries("<urn:a>\r\n sparql-story:fileName \"q.rq\" .\r\n", {{"q.rq", "Q"}}),
            "<urn:a>\r\n sparql-story:fileName \"q.rq\" .\n\n<urn:a> " + kProp + " \"\"\"Q\"\"\" .\n");
}

TEST(Story, DocumentNormalisesAndAppendsImplFilesInNameOrder) {
  TempDir dir("zinq-story");
  // The tail holds an empty line and one of blanks and a tab; both go, and one newline ends the
  // document. There is no impl directory yet, which is no error either.
  const auto story = dir.write("s/story.ttl", "<urn:s> <urn:p> 1 .\n\n  \t\n");
  EXPECT_EQ(build_story_document(story, {}).value(), "<urn:s> <urn:p> 1 .\n");

  // b.ttl is written before a.ttl, so an order taken from creation would fail below. Its trailing
  // blanks must go too, as each part is trimmed before a blank line joins it to the next.
  dir.write("s/impl/b.ttl", "<urn:b> <urn:p> 2 .   \n\n");
  dir.write("s/impl/a.ttl", "<urn:a> <urn:p> 3 .");
  // Neither this file nor the one in the deeper directory may show up: the name must end in .ttl
  // and the file must lie directly in impl.
  dir.write("s/impl/notes.txt", "not turtle");
  dir.write("s/impl/deeper/c.ttl", "<urn:c> <urn:p> 4 .");
  EXPECT_EQ(build_story_document(story, {}).value(),
            "<urn:s> <urn:p> 1 .\n\n<urn:a> <urn:p> 3 .\n\n<urn:b> <urn:p> 2 .\n");

  // These two bytes are not valid UTF-8. One such file fails the whole document; it is not
  // skipped.
  dir.write("s/impl/bad.ttl", "\xff\xfe");
  auto bad = build_story_document(story, {});
  ASSERT_FALSE(bad);
  // rfind from position 0 can match at the start alone, so this is a prefix test. The reason after
  // the colon is left open.
  EXPECT_EQ(bad.error().rfind("cannot read " + (dir.path() / "s/impl/bad.ttl").string() + ": ", 0), 0u)
      << bad.error();
  auto missing = build_story_document(dir.path() / "none/story.ttl", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("cannot read " + (dir.path() / "none/story.ttl").string() + ": ", 0), 0u);
}

TEST(Story, QueriesBelongToTheStoryOfTheirOwnDirectory) {
  TempDir dir("zinq-story");
  const auto one = dir.write("one/story.ttl", "<urn:one>\n sparql-story:fileName \"q.rq\" .\n");
  const auto two = dir.write("two/story.ttl", "<urn:two>\n sparql-story:fileName \"q.rq\" .\n");
  // All four files share one name, so the name can't tell them apart. Two have no story.ttl beside
  // them: lonely has none at all, and for one/impl the story in the parent directory does not
  // count.
  const std::vector<std::filesystem::path> files = {
      dir.write("one/q.rq", "ONE"), dir.write("two/q.rq", "TWO"),
      dir.write("lonely/q.rq", "no story here"), dir.write("one/impl/q.rq", "impl has no story")};
  const auto map = collect_story_queries(files);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_NE(build_story_document(one, map).value().find("\"\"\"ONE\"\"\""), std::string::npos);
  EXPECT_EQ(build_story_document(one, map).value().find("TWO"), std::string::npos);
  EXPECT_NE(build_story_document(two, map).value().find("\"\"\"TWO\"\"\""), std::string::npos);
}

// The fixture's queries are the texts that break a naive long literal: a final quote, five
// quotes in a row, a backslash before three quotes, CR LF line ends, "\n" as two characters.
TEST(Story, EveryQueryReadsBackByteForByte) {
  // The probe names the same python3 path as the check below, so the interpreter that is asked for
  // rdflib is the one that later needs it.
  if (run_shell("command -v rapper >/dev/null && /usr/bin/python3 -c 'import rdflib' 2>/dev/null") != 0) {
    GTEST_SKIP() << "rapper or rdflib missing";
  }
  TempDir dir("zinq-story");
  // s1 lists its two files with a comma after one marker, s2 repeats the marker on each line. Both
  // forms must attach.
  const auto story = dir.write("st/story.ttl",
                               "@prefix sparql-story: <http://example.org/story#> .\n"
                               "<http://example.org/s1>\n"
                               "    sparql-story:fileName \"end.rq\" , \"five.rq\" .\n"
                               "<http://example.org/s2>\n"
                               "    sparql-story:fileName \"slash.rq\" ;\n"
                               "    sparql-story:fileName \"crlf.rq\" ;\n"
                               "    sparql-story:fileName \"escapes.rq\" .\n");
  dir.write("st/impl/extra.ttl", "<http://example.org/x> <http://example.org/p> \"impl\" .\n");
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"end.rq", "SELECT * WHERE { ?s ?p \"a\" } # ends in \""},
      {"five.rq", "ASK { ?s ?p \"\"\"\"\" }"},
      {"slash.rq", "SELECT * { ?s ?p \"x\\\"\"\" }"},
      {"crlf.rq", "SELECT *\r\nWHERE { ?s ?p ?o }\r\n"},
      {"escapes.rq", "FILTER(regex(?x, \"a\\nb\\\\\")) ''' \" \"\""},
  };
  std::vector<std::filesystem::path> files;
  for (const auto& [name, text] : queries) files.push_back(dir.write("st/" + name, text));
  const auto document = build_story_document(story, collect_story_queries(files));
  ASSERT_TRUE(document) << document.error();
  const auto doc_path = dir.write("document.ttl", *document);

  // 5 references, 5 queries, 1 impl triple.
  const std::string count = dir.path() / "count.txt";
  // rapper prints its triple count on the error stream, so that stream goes to the file and the
  // normal output is dropped.
  ASSERT_EQ(run_shell("rapper -i turtle -c " + doc_path.string() + " >/dev/null 2>" + count), 0)
      << *document;
  EXPECT_NE(read_file(count).find("returned 11 triples"), std::string::npos) << read_file(count);

  // The script reads the query files as bytes, because Python's text mode would turn CR LF into
  // LF. It exits with 1 when a text is not among its subject's values, and with 2 when the graph
  // doesn't hold exactly five query triples, which catches a query attached to a further subject.
  const std::string check =
      "import rdflib, sys\n"
      "g = rdflib.Graph(); g.parse(sys.argv[1], format='turtle')\n"
      "p = rdflib.URIRef(sys.argv[2])\n"
      "want = {'end.rq': 's1', 'five.rq': 's1', 'slash.rq': 's2', 'crlf.rq': 's2', 'escapes.rq': 's2'}\n"
      "for name, subject in want.items():\n"
      "    text = open(sys.argv[3] + '/' + name, 'rb').read().decode('utf-8')\n"
      "    got = [str(o) for o in g.objects(rdflib.URIRef('http://example.org/' + subject), p)]\n"
      "    if text not in got:\n"
      "        print('missing', name, repr(text), got); sys.exit(1)\n"
      "if len(list(g.triples((None, p, None)))) != 5: sys.exit(2)\n";
  const auto script = dir.write("check.py", check);
  EXPECT_EQ(run_shell("/usr/bin/python3 " + script.string() + " " + doc_path.string() + " " +
                      std::string(kStoryQueryPropertyIri) + " " + (dir.path() / "st").string()),
            0)
      << *document;
}

}  // namespace story_test
}  // namespace zinq::cli
