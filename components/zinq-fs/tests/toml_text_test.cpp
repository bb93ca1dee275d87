#include <gtest/gtest.h>

#include <fstream>

#include "python_oracle.hpp"
#include "temp_dir.hpp"
#include "zinq/fs/identity_manifest.hpp"
#include "zinq/fs/toml_text.hpp"

namespace zinq::fs {
namespace {

// An empty `error` marks a row as accepted, and both tests that walk the table rely on this.
struct Case {
  const char* what;
  std::string input;
  std::string prepared;  // empty when refused
  std::string error;     // a part of the refusal's message
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"ASCII passes unchanged", "a = \"x\\ty\" # c\n'k' = 'v'\n", "a = \"x\\ty\" # c\n'k' = 'v'\n", ""},
      {"two-byte in a basic string", "slug = \"caf\xC3\xA9\"\n", "slug = \"caf\\u00E9\"\n", ""},
      {"combining mark", "s = \"e\xCD\x9A\"\n", "s = \"e\\u035A\"\n", ""},
      {"ideographic space", "s = \"\xE3\x80\x80x\"\n", "s = \"\\u3000x\"\n", ""},
      {"U+FEFF inside a string", "s = \"\xEF\xBB\xBF\"\n", "s = \"\\uFEFF\"\n", ""},
      {"four-byte code points", "s = \"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"\n",
       "s = \"\\U0001F600\\U0010FFFF\"\n", ""},
      {"escapes next to them", "s = \"\\n\xC3\xA9\\u00E9\\\\\xC3\xA9\\\"\xC3\xA9\"\n",
       "s = \"\\n\\u00E9\\u00E9\\\\\\u00E9\\\"\\u00E9\"\n", ""},
      {"quoted key", "\"caf\xC3\xA9\" = 1\n", "\"caf\\u00E9\" = 1\n", ""},
      {"multi-line basic string",
       "s = \"\"\"\nl\xC3\xA9\n\"x\" \xE2\x98\x95 \\\n  y\xC3\xA9\"\"\"\nt = \"\xC3\xA9\"\n",
       "s = \"\"\"\nl\\u00E9\n\"x\" \\u2615 \\\n  y\\u00E9\"\"\"\nt = \"\\u00E9\"\n", ""},
      {"multi-line basic ending in quotes", "s = \"\"\"a\xC3\xA9\"\"\"\"\"\nt = \"\xC3\xA9\"\n",
       "s = \"\"\"a\\u00E9\"\"\"\"\"\nt = \"\\u00E9\"\n", ""},
      {"empty strings before a comment", "s = \"\" # \xC3\xA9\xE2\x98\x95\nt = ''\n",
       "s = \"\" #   \nt = ''\n", ""},
      {"comment after a literal string", "s = 'a # b' # \xF0\x9F\x98\x80\n",
       "s = 'a # b' #  \n", ""},
      {"quotes inside a literal string", "s = '\"' # \xC3\xA9\nt = \"\xC3\xA9\"\n",
       "s = '\"' #  \nt = \"\\u00E9\"\n", ""},
      {"multi-line literal holding a quote", "s = '''a\"b'''\nt = \"\xC3\xA9\"\n",
       "s = '''a\"b'''\nt = \"\\u00E9\"\n", ""},
      {"leading byte order mark dropped", "\xEF\xBB\xBFs = 1\n", "s = 1\n", ""},
      {"literal string refused", "x = 1\ns = 'caf\xC3\xA9'\n", "", "U+00E9 at line 2, column 9 is in a literal string"},
      {"multi-line literal refused", "s = '''\n\xE3\x80\x80'''\n", "", "U+3000 at line 2, column 1"},
      {"bare key refused", "caf\xC3\xA9 = 1\n", "", "U+00E9 at line 1, column 4 is outside any string"},
      {"bare whitespace refused", "a =\xE3\x80\x80" "1\n", "", "U+3000 at line 1, column 4"},
      {"table header refused", "[t\xC3\xA9]\n", "", "line 1, column 3"},
      {"backslash before non-ASCII", "s = \"\\\xC3\xA9\"\n", "", "backslash before a non-ASCII character at line 1, column 6"},
      {"backslash in multi-line before non-ASCII", "s = \"\"\"\n\\\xE3\x80\x80\"\"\"\n", "", "line 2, column 1"},
      {"lone continuation byte", "s = \"\x80\"\n", "", "invalid UTF-8 at line 1, column 6"},
      {"overlong form", "s = \"\xC0\xAF\"\n", "", "invalid UTF-8"},
      {"surrogate", "s = \"\xED\xA0\x80\"\n", "", "invalid UTF-8"},
      {"past U+10FFFF", "s = \"\xF4\x90\x80\x80\"\n", "", "invalid UTF-8"},
      {"truncated at the end", "s = \"\xE2\x98", "", "invalid UTF-8 at line 1, column 6"},
      {"invalid UTF-8 in a comment", "# \xFF\n", "", "invalid UTF-8 at line 1, column 3"},
  };
  return table;
}

TEST(TomlText, PrepareTable) {
  for (const Case& c : cases()) {
    auto prepared = prepare_toml_text(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(prepared.has_value()) << c.what << ": " << prepared.error();
      EXPECT_EQ(prepared->text, c.prepared) << c.what;
      for (const char ch : prepared->text) {
        // Without the cast, a signed char from 0x80 up would be negative and slip through the
        // comparison.
        EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << c.what;
      }
    } else {
      ASSERT_FALSE(prepared.has_value()) << c.what;
      EXPECT_NE(prepared.error().find(c.error), std::string::npos)
          << c.what << ": " << prepared.error();
    }
  }
}

// Python's own TOML reader reads every accepted original and its prepared text as the same
// document (the leading byte order mark aside, which it does not take).
TEST(TomlText, PreparedTextReadsAsTheOriginal) {
  const auto python = testing::python_with("tomllib");
  if (!python) GTEST_SKIP() << "no python3 with tomllib";
  testing::TempDir dir;
  std::size_t n = 0;
  for (const Case& c : cases()) {
    if (!c.error.empty() || c.input.starts_with("\xEF\xBB\xBF")) continue;
    // The number pairs the two files of a row. The script finds the partner by changing the
    // suffix, so its text order, with 10 before 2, does not matter.
    std::ofstream(dir.path() / (std::to_string(n) + ".orig"), std::ios::binary) << c.input;
    std::ofstream(dir.path() / (std::to_string(n) + ".prep"), std::ios::binary)
        << prepare_toml_text(c.input)->text;
    ++n;
  }
  const std::string script = R"(import sys, tomllib, pathlib
d = pathlib.Path(sys.argv[1])
for orig in sorted(d.glob('*.orig')):
    a = tomllib.loads(orig.read_bytes().decode('utf-8'))
    b = tomllib.loads(orig.with_suffix('.prep').read_bytes().decode('ascii'))
    print(orig.stem, 'same' if a == b else 'differs %r %r' % (a, b))
)";
  const auto out = testing::run_python(*python, script, dir.path(), dir.path().string());
  // If tomllib rejects either text, the script ends with an exception and there is no output at
  // all.
  ASSERT_TRUE(out.has_value());
  std::size_t same = 0;
  // Counts the matching rows. Comparing with n also catches rows for which the script printed
  // nothing.
  for (std::size_t at = 0; (at = out->find(" same\n", at)) != std::string::npos; ++at) ++same;
  EXPECT_EQ(same, n) << *out;
}

TEST(TomlText, ColumnsMapBackToTheOriginal) {
  auto prepared = prepare_toml_text("a = 1\ns = \"\xC3\xA9\xF0\x9F\x98\x80x\" y\n");
  ASSERT_TRUE(prepared.has_value());
  // Prepared line 2: s = "\u00E9\U0001F600x" y ; original: s = "é😀x" y
  struct {
    std::size_t line, column, original;
  } const positions[] = {{1, 3, 3}, {2, 5, 5}, {2, 6, 6}, {2, 11, 6},
                         {2, 12, 7}, {2, 21, 7}, {2, 22, 8}, {2, 25, 11}};
  for (const auto& p : positions) {
    EXPECT_EQ(prepared->original_column(p.line, p.column), p.original)
        << p.line << ":" << p.column;
  }
  // toml++'s own error for the stray `y` names its column in the original line.
  auto manifest = parse_identity_manifest("s = \"\xC3\xA9\xC3\xA9\" y\n");
  ASSERT_FALSE(manifest.has_value());
  // In the prepared text the stray y is at column 20, because each é takes six columns instead of
  // one; 20 - 10 gives the 10 expected here.
  EXPECT_NE(manifest.error().find("line 1, column 10"), std::string::npos) << manifest.error();
}

}  // namespace
}  // namespace zinq::fs
