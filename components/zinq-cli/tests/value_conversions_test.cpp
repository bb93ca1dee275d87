/*
 * Checks the converters that turn command-line words into numbers, branch, workspace and node
 * references, and fixed value sets. Each converter returns either the typed value or an error
 * text, and the tests compare both, since the texts reach the user unchanged inside the parser's
 * message. Most cases call a converter directly; the last test attaches one to a CLI11 option and
 * follows a word through parsing, refusal and reading back. The tests share no state.
 */
#include "lib/value_conversions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zinq::cli {
namespace {

TEST(ValueConversions, UnsignedIntegers) {
  // A row without a want must be refused; max is the largest value the row accepts.
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  constexpr std::uint64_t kU64 = 18446744073709551615ULL;
  // The rows sit on both sides of each limit: 4294967295 passes with that maximum and 4294967296
  // does not. One leading plus and leading zeros are accepted, with "007" read as decimal 7, while
  // a minus is refused even before zero. Blanks, units, hexadecimal and exponents are refused
  // rather than cut off at the first odd character.
  const Case cases[] = {
      {"0", kU64, 0},
      {"+5", kU64, 5},
      {"007", kU64, 7},
      {"18446744073709551615", kU64, kU64},
      {"18446744073709551616", kU64, std::nullopt},
      {"99999999999999999999999", kU64, std::nullopt},
      {"4294967295", 4294967295ULL, 4294967295ULL},
      {"4294967296", 4294967295ULL, std::nullopt},
      {"", kU64, std::nullopt},
      {"+", kU64, std::nullopt},
      {"++5", kU64, std::nullopt},
      {"-1", kU64, std::nullopt},
      {"-0", kU64, std::nullopt},
      {" 5", kU64, std::nullopt},
      {"5 ", kU64, std::nullopt},
      {"10s", kU64, std::nullopt},
      {"0x10", kU64, std::nullopt},
      {"1e3", kU64, std::nullopt},
      {"\xD9\xA3", kU64, std::nullopt},  // ARABIC-INDIC DIGIT THREE is no ASCII digit
  };
  for (const auto& c : cases) {
    auto got = convert_unsigned(c.text, c.max);
    if (c.want) {
      // The assertion leaves the test on an unexpected refusal, because the next line reads the
      // value.
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  // The limit in the text belongs to the target type, so the same wording gives 65535 for sixteen
  // bits.
  EXPECT_EQ(convert_u64("18446744073709551616").error(),
            "number too large: at most 18446744073709551615");
  EXPECT_EQ(convert_u16("65536").error(), "number too large: at most 65535");
  EXPECT_EQ(convert_u8("255").value(), 255);
  // A negative number is reported as a bad digit, not as out of range.
  EXPECT_EQ(convert_u32("-1").error(), "invalid digit found in '-1'");
  EXPECT_EQ(convert_u32("").error(), "cannot parse an integer from an empty text");
  // A letter after an overflow is still reported as what it is.
  EXPECT_EQ(convert_u8("9999x").error(), "invalid digit found in '9999x'");
}

TEST(ValueConversions, BranchReferences) {
  const std::string uuid = "6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f";
  auto id = convert_branch_ref("urn:zinq:branch:" + uuid);
  ASSERT_TRUE(id);
  // std::get throws if the variant holds the other alternative, so this also checks that the text
  // was taken as an id and not as a name.
  EXPECT_EQ(std::get<core::BranchId>(*id).urn(), "urn:zinq:branch:" + uuid);

  // No fall-back to a name once the prefix is there.
  auto bad = convert_branch_ref("urn:zinq:branch:nope");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("invalid UUID after prefix"), std::string::npos) << bad.error();

  auto main = convert_branch_ref("Main");
  ASSERT_TRUE(main);
  EXPECT_EQ(std::get<core::BranchName>(*main).to_string(), "main");

  // The prefix in capitals is no id: the text is lower-cased and judged as a branch name.
  const auto capitals = convert_branch_ref("URN:ZINQ:BRANCH:" + uuid);
  const auto as_name = convert_branch_name("URN:ZINQ:BRANCH:" + uuid);
  // Whether this text is acceptable as a branch name is left to convert_branch_name. The test only
  // demands that both converters agree on the outcome, and on the error text if it is a refusal.
  ASSERT_EQ(capitals.has_value(), as_name.has_value());
  if (capitals) {
    EXPECT_TRUE(std::holds_alternative<core::BranchName>(*capitals));
  } else {
    EXPECT_EQ(capitals.error(), as_name.error());
    EXPECT_EQ(capitals.error().find("invalid UUID"), std::string::npos) << capitals.error();
  }
  EXPECT_EQ(convert_branch_name("Release/Next").value().to_string(), "release/next");
  EXPECT_FALSE(convert_branch_name(""));
}

TEST(ValueConversions, WorkspaceAndNodeReferences) {
  const std::string uuid = "6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f";
  EXPECT_TRUE(convert_workspace_ref("urn:zinq:workspace:" + uuid).value()
                  .get_if<core::WorkspaceRef::Urn>());
  // Eight hexadecimal digits in capitals count as a short id, while "demo" falls through to a
  // name.
  EXPECT_TRUE(convert_workspace_ref("0A1B2C3D").value().get_if<core::WorkspaceRef::ShortId>());
  EXPECT_TRUE(convert_workspace_ref("demo").value().get_if<core::WorkspaceRef::Name>());
  // A text that starts like a URN does not fall back to a name when the rest is wrong or the kind
  // is not a workspace.
  EXPECT_FALSE(convert_workspace_ref("urn:zinq:workspace:not-a-uuid"));
  EXPECT_FALSE(convert_workspace_ref("urn:zinq:wallet:x"));
  // The literal is split because a hexadecimal escape takes in all digits that follow, and c and d
  // are such digits. The bad byte comes after "a" and "b", hence offset 2.
  EXPECT_EQ(convert_workspace_ref("ab\xFF" "cd").error(),
            "invalid UTF-8 sequence at byte offset 2");
  EXPECT_EQ(convert_workspace_arg("demo").value().text, "demo");

  // Unlike convert_workspace_ref, this converter takes only the full URN; a name or a short id is
  // refused.
  EXPECT_TRUE(convert_workspace_id("urn:zinq:workspace:" + uuid));
  EXPECT_FALSE(convert_workspace_id("myname"));
  EXPECT_FALSE(convert_workspace_id("0a1b2c3d"));

  const std::string key = "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c";
  const auto node = convert_node_id(key);
  ASSERT_TRUE(node) << node.error();
  // The id survives the way through its did:key form and back. Both spellings work for
  // convert_node_id, whereas convert_did_key below refuses the bare hexadecimal key.
  EXPECT_EQ(convert_node_id(node->did()).value(), *node);
  EXPECT_TRUE(convert_did_key(node->did()));
  EXPECT_FALSE(convert_node_id("did:key:zNope"));
  // Dropping the first digit leaves 63 instead of 64.
  EXPECT_FALSE(convert_node_id(key.substr(1)));
  EXPECT_FALSE(convert_did_key(key));

  EXPECT_TRUE(convert_node_ref("localhost:4242"));
  EXPECT_TRUE(convert_node_ref("anything at all"));
  // Free text is accepted as a node reference, but a did:key: prefix commits the text to being a
  // well-formed key.
  EXPECT_FALSE(convert_node_ref("did:key:zNope"));
}

TEST(ValueConversions, ValueSetsAreExact) {
  EXPECT_EQ(convert_retention_policy("on-demand").value(), RetentionPolicyArg::OnDemand);
  EXPECT_EQ(convert_retention_policy("always-loaded").value(), RetentionPolicyArg::AlwaysLoaded);
  // No case folding, no missing hyphen and no abbreviation is accepted: "on" is refused although
  // only one value starts with it.
  for (const auto* text : {"On-Demand", "ondemand", "on", "", "always"}) {
    auto got = convert_retention_policy(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), "possible values: always-loaded, on-demand");
  }
  EXPECT_EQ(convert_output_format("json").value(), client_quic::OutputFormat::Json);
  EXPECT_EQ(convert_output_format("tsv").value(), client_quic::OutputFormat::Tsv);
  EXPECT_EQ(convert_output_format("JSON").error(), "possible values: json, tsv");
  EXPECT_EQ(output_format_possible_value(client_quic::OutputFormat::Tsv).help,
            "Tab-separated values");
}

// The adaptor inside a real parser: the refusal is the parse's error, the value comes back out.
TEST(ValueConversions, RunInsideTheParser) {
  // Each call builds a new parser, so no option value carries over from one case to the next. A
  // refusal comes back as an empty optional with the parser's message.
  auto parse = [](std::vector<std::string> words) -> std::pair<std::optional<std::uint64_t>,
                                                                std::string> {
    CLI::App app("t", "t");
    auto* ttl = app.add_option("--idle-ttl", "Idle TTL")->type_name("<IDLE_TTL>");
    // When the option is not given, this text is what gets read back, so parse({}) gives 300.
    ttl->default_str("300");
    converted(ttl, convert_u64);
    // CLI11 takes a vector of words in reverse order and consumes it from the back.
    std::reverse(words.begin(), words.end());
    try {
      app.parse(words);
    } catch (const CLI::ParseError& e) {
      return {std::nullopt, e.what()};
    }
    return {converted_value(*ttl, convert_u64), ""};
  };
  EXPECT_EQ(parse({}).first, 300U);
  EXPECT_EQ(parse({"--idle-ttl", "+5"}).first, 5U);
  EXPECT_EQ(parse({"--idle-ttl=0"}).first, 0U);
  const auto refused = parse({"--idle-ttl", "18446744073709551616"});
  EXPECT_FALSE(refused.first);
  // The message joins the option name, the refused word, the type name set above and the
  // converter's own error.
  EXPECT_EQ(refused.second,
            "--idle-ttl: invalid value '18446744073709551616' for '<IDLE_TTL>': number too "
            "large: at most 18446744073709551615");
  EXPECT_FALSE(parse({"--idle-ttl", "1", "--idle-ttl", "2"}).first);  // one occurrence only
}

}  // namespace
}  // namespace zinq::cli
