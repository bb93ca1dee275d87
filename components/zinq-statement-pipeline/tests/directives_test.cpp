// Comment directives: what the scan reads from a query text, their spans, and how caller and
// comment directives merge.
#include <gtest/gtest.h>

#include <zinq/statement_pipeline/directives.hpp>

namespace zinq::statement_pipeline {
namespace {

// Runs small query texts through parse_query_directives and compares the kind, value and span of
// everything found with a table. A second test passes scanned directives and one from a caller
// through add_query_directive, then checks which are in effect and which value the reasoner lookup
// returns. The scan leaves in_effect unset, so that flag means something only after the merge.
struct ScanCase {
  const char* name;
  std::string text;
  // kind, value (flag as "true"/"false"), span start, span end; empty: no directive.
  std::vector<std::tuple<DirectiveKind, std::string, std::size_t, std::size_t>> want;
};

TEST(Directives, ScanTable) {
  using K = DirectiveKind;
  // Spans are half-open byte ranges over the whole line, outer blanks included and the line break
  // left out. In "crlf" the first directive takes 16 bytes and its break two, so the second starts
  // at 18. In the no-break space row the two outer spaces take 2 and 3 bytes in UTF-8, so 2 + 16 +
  // 3 gives 21. The long string row shows that a line inside a string literal counts as well.
  const std::vector<ScanCase> cases = {
      {"tight", "#zinq-reasoner:owl-rl", {{K::Reasoner, "owl-rl", 0, 21}}},
      {"blanks everywhere", "  # zinq-reasoner :owl-rl \t", {{K::Reasoner, "owl-rl", 0, 27}}},
      {"key in capitals", "#zinq-Reasoner:owl-rl", {}},
      {"prefix in capitals", "#ZINQ-reasoner:owl-rl", {}},
      {"blank instead of colon", "#zinq-reasoner owl-rl", {}},
      {"after a pattern", "?s ?p ?o # zinq-reasoner: rdfs", {}},
      {"unknown key", "# zinq-limit: 3", {}},
      {"empty value", "# zinq-reasoner:", {{K::Reasoner, "", 0, 16}}},
      {"explain mixed case", "# zinq-explain: TrUe", {{K::Explain, "true", 0, 20}}},
      {"explain yes", "# zinq-explain: yes", {{K::Explain, "false", 0, 19}}},
      {"explain one more", "# zinq-explain: truex", {{K::Explain, "false", 0, 21}}},
      {"workspace urn", "# zinq-workspace: urn:zinq:workspace:abc",
       {{K::Workspace, "urn:zinq:workspace:abc", 0, 40}}},
      {"branch", "#zinq-branch: main\n", {{K::Branch, "main", 0, 18}}},
      {"crlf", "# zinq-branch: a\r\n# zinq-branch: b\r\nSELECT * {}",
       {{K::Branch, "a", 0, 16}, {K::Branch, "b", 18, 34}}},
      {"no-break space around", "\u00a0# zinq-branch: x\u3000", {{K::Branch, "x", 0, 21}}},
      {"inside a long string", "SELECT (\"\"\"\n# zinq-branch: s\n\"\"\" AS ?x) {}",
       {{K::Branch, "s", 12, 28}}},
  };
  for (const auto& c : cases) {
    const DirectiveList got = parse_query_directives(c.text);
    // Stops the test on a mismatch, because the loop below indexes want by the positions of got
    // and would run past its end if the scan found too much.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto& [kind, value, start, end] = c.want[i];
      EXPECT_EQ(got[i].kind, kind) << c.name;
      if (kind == K::Explain) {
        // An explain directive carries its answer in flag, so the flag is turned into text to fit
        // the value column; "yes" and "truex" still give a directive, with the flag false.
        EXPECT_EQ(got[i].flag ? "true" : "false", value) << c.name;
      } else {
        EXPECT_EQ(got[i].value, value) << c.name;
      }
      EXPECT_EQ(got[i].span, std::pair(start, end)) << c.name;
      EXPECT_EQ(got[i].precedence, kCommentPrecedence) << c.name;
      EXPECT_FALSE(got[i].in_effect) << c.name;
    }
  }
}

TEST(Directives, MergeByPrecedence) {
  QueryDirective caller;
  caller.kind = DirectiveKind::Reasoner;
  caller.value = "rdfs";
  caller.precedence = kRequestPrecedence;
  DirectiveList list;
  add_query_directive(list, caller);
  for (auto& found : parse_query_directives("# zinq-reasoner: owl-rl\n# zinq-branch: b")) {
    add_query_directive(list, std::move(found));
  }
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].in_effect);
  // The comment's reasoner directive loses to the caller's, but it stays in the list, marked as
  // not in effect.
  EXPECT_FALSE(list[1].in_effect);
  EXPECT_TRUE(list[2].in_effect);  // the only branch directive
  EXPECT_EQ(reasoner_directive_value(list), "rdfs");

  DirectiveList comments;
  for (auto& found : parse_query_directives("# zinq-reasoner: a\n# zinq-reasoner: b")) {
    add_query_directive(comments, std::move(found));
  }
  // Equal precedence does not displace: both stay in effect, and the lookup returns the one added
  // first.
  EXPECT_TRUE(comments[0].in_effect && comments[1].in_effect);
  EXPECT_EQ(reasoner_directive_value(comments), "a");
  // No directive gives nullopt, which is distinct from a directive whose value is empty.
  EXPECT_EQ(reasoner_directive_value({}), std::nullopt);
}

}  // namespace
}  // namespace zinq::statement_pipeline
