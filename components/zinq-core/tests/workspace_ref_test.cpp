/*
 * Checks how text naming a workspace is sorted into one of six forms, how a list of known
 * workspaces is narrowed to a single id, and how session ids are read. Sorting applies its rules
 * in a fixed order, so a text that fits several forms takes the earliest. Choosing from the list
 * succeeds only with exactly one match; none or several give a message for the user. Session ids
 * follow the same pattern as the other URNs, with 32 bare hex digits after the prefix.
 */
#include <zinq/core/session_id.hpp>
#include <zinq/core/workspace_ref.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zinq::core::workspace_ref_test {
namespace {

constexpr std::string_view kUuid = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// The order must match the alternatives of WorkspaceRef::value, because form_of casts the variant
// index straight to this type. Reordering one side alone would mislabel the forms.
enum class Form { Urn, Uuid, ShortId, NameWithShortId, Name, Text };

Form form_of(const WorkspaceRef& ref) { return static_cast<Form>(ref.value.index()); }

TEST(WorkspaceRefTest, FormsByFirstRuleThatApplies) {
  // One character over the limit for a name: 63 letters still count as a name, 64 fall through to
  // plain text.
  const std::string long_slug(64, 'a');
  struct Case {
    std::string text;
    Form form;
  };
  // Several texts fit more than one rule. "deadbeef" would also do as a name, but is taken as a
  // short id. "my-notes-1a2b3c4" has only seven digits at the end, so it is a whole name.
  // "-1a2b3c4d" has nothing before the hyphen and ends up as text, as does a branch URN.
  const std::vector<Case> cases = {
      {"urn:zinq:workspace:" + std::string(kUuid), Form::Urn},
      {"urn:zinq:host:" + std::string(kUuid), Form::Urn},
      {"urn:zinq:branch:" + std::string(kUuid), Form::Text},
      {"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B", Form::Uuid},
      {"{" + std::string(kUuid) + "}", Form::Uuid},
      {"urn:uuid:" + std::string(kUuid), Form::Uuid},
      {"6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b", Form::Uuid},
      {"deadbeef", Form::ShortId},
      {"DEADBEEF", Form::ShortId},
      {"my-notes-1a2b3c4d", Form::NameWithShortId},
      {"My Notes-1A2B3C4D", Form::NameWithShortId},
      {"my-notes-1a2b3c4", Form::Name},
      {"my-notes-", Form::Text},
      {"-1a2b3c4d", Form::Text},
      {"my-notes", Form::Name},
      {"My-notes", Form::Text},
      {long_slug, Form::Text},
      {std::string(63, 'a'), Form::Name},
      {"", Form::Text},
      {"a b", Form::Text},
  };
  for (const auto& c : cases) {
    auto ref = parse_workspace_ref(c.text);
    // Text is the catch-all, so even an empty string parses.
    ASSERT_TRUE(ref.has_value()) << c.text;
    EXPECT_EQ(form_of(*ref), c.form) << c.text;
  }
}

TEST(WorkspaceRefTest, HeldValues) {
  auto urn = parse_workspace_ref("urn:zinq:wallet:" + std::string(kUuid)).value();
  EXPECT_EQ(urn.get_if<WorkspaceRef::Urn>()->id.kind(), WorkspaceKind::Wallet);
  auto upper = parse_workspace_ref("DEADBEEF").value();
  // A short id keeps the case it was typed in, so code comparing it with a lower-case URN has to
  // fold it.
  EXPECT_EQ(upper.get_if<WorkspaceRef::ShortId>()->text, "DEADBEEF");
  auto typed = parse_workspace_ref("My Notes-1A2B3C4D").value();
  const auto* with = typed.get_if<WorkspaceRef::NameWithShortId>();
  ASSERT_NE(with, nullptr);
  // Only the name half is normalised: "My Notes" becomes "my-notes", while the short id keeps its
  // capitals.
  EXPECT_EQ(with->name.str(), "my-notes");
  EXPECT_EQ(with->short_id, "1A2B3C4D");
  EXPECT_EQ(parse_workspace_ref("my-notes-1a2b3c4d").value(),
            (WorkspaceRef{WorkspaceRef::NameWithShortId{
                workspace_name_from_text("my-notes").value(), "1a2b3c4d"}}));
  auto text = parse_workspace_ref("My-notes").value();
  EXPECT_EQ(text.get_if<WorkspaceRef::Text>()->text, "My-notes");
}

TEST(WorkspaceRefTest, PrefixWithoutUuidFailsWithoutTryingOtherRules) {
  // The last one would be a valid short id by itself, yet the workspace prefix commits the parser
  // to a full UUID.
  for (std::string_view rest : {"notes", "", "6f1c2a3b"}) {
    const std::string text = "urn:zinq:workspace:" + std::string(rest);
    auto ref = parse_workspace_ref(text);
    ASSERT_FALSE(ref.has_value()) << text;
    EXPECT_EQ(ref.error().to_string(),
              "invalid workspace ID: invalid workspace_id: invalid UUID after prefix (got: " +
                  text + ")");
  }
}

TEST(WorkspaceRefTest, ShortIds) {
  EXPECT_TRUE(is_short_id("0123abCD"));
  // Seven digits, nine digits, a letter past f, a hyphen among eight characters, and nothing.
  for (std::string_view bad : {"0123abc", "0123abcde", "0123abcg", "0123-abc", ""}) {
    EXPECT_FALSE(is_short_id(bad)) << bad;
  }
  // The last eight characters of the text; a shorter text comes back whole.
  EXPECT_EQ(short_id_suffix("urn:zinq:workspace:" + std::string(kUuid)), "1e2f3a4b");
  EXPECT_EQ(short_id_suffix("abc"), "abc");
}

// Throws if the UUID literal does not parse, so a typing slip in a test fails loudly.
KnownWorkspace known(WorkspaceKind kind, std::string_view uuid, std::string name) {
  return {workspace_id_from_parts(kind, parse_uuid(uuid).value()), std::move(name)};
}

TEST(WorkspaceRefTest, Deciding) {
  EXPECT_EQ(workspace_id_from_parts(WorkspaceKind::HostRoot, parse_uuid(kUuid).value()),
            parse_workspace_id("urn:zinq:host:" + std::string(kUuid)).value());
  EXPECT_EQ(decide_workspace_match("notes", {}).error(), "no workspace matches \"notes\"");

  // Same name and kind, different UUIDs, so the name alone cannot decide.
  const std::vector<KnownWorkspace> two = {
      known(WorkspaceKind::Workspace, kUuid, "notes"),
      known(WorkspaceKind::Workspace, "00000000-0000-4000-8000-0000000000aa", "notes")};
  EXPECT_EQ(decide_workspace_match("notes", std::span(two).first(1)).value(), two[0].id);
  // Candidates are listed in the order given, each labelled with its name and the last eight
  // digits of its id, which is a form the parser accepts back.
  EXPECT_EQ(decide_workspace_match("notes", two).error(),
            "ambiguous workspace ref \"notes\": matches 2 workspaces:\n"
            "  - notes-1e2f3a4b (urn:zinq:workspace:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b)\n"
            "  - notes-000000aa (urn:zinq:workspace:00000000-0000-4000-8000-0000000000aa)\n"
            "\n"
            "Use the name-shortid slug or full URN to disambiguate.");

  // The second and third share one UUID under different kinds.
  const std::vector<KnownWorkspace> kinds = {
      known(WorkspaceKind::Workspace, "00000000-0000-4000-8000-0000000000aa", "other"),
      known(WorkspaceKind::Workspace, kUuid, "notes"),
      known(WorkspaceKind::Wallet, kUuid, "purse")};
  const Uuid uuid = parse_uuid(kUuid).value();
  // The kind is not part of a bare UUID, so both the workspace and the wallet match.
  auto both = match_workspace_by_uuid(uuid, kinds);
  ASSERT_FALSE(both.has_value());
  EXPECT_TRUE(both.error().starts_with("ambiguous workspace ref \"" + std::string(kUuid) +
                                       "\": matches 2 workspaces:\n  - notes-"))
      << both.error();
  // Leaving out the wallet makes the match unique again.
  EXPECT_EQ(match_workspace_by_uuid(uuid, std::span(kinds).first(2)).value(), kinds[1].id);
  EXPECT_EQ(match_workspace_by_uuid(parse_uuid("00000000-0000-4000-8000-0000000000bb").value(),
                                    kinds)
                .error(),
            "no workspace matches \"00000000-0000-4000-8000-0000000000bb\"");
}

TEST(SessionIdTest, ParsesAndLowerCases) {
  const std::string lower = "urn:zinq:session:00112233445566778899aabbccddeeff";
  auto id = parse_session_id(lower).value();
  EXPECT_EQ(id.to_string(), lower);
  EXPECT_EQ(id.bytes()[0], 0x00);
  EXPECT_EQ(id.bytes()[15], 0xFF);
  auto upper = parse_session_id("urn:zinq:session:00112233445566778899AABBCCDDEEFF").value();
  EXPECT_EQ(upper.urn(), lower);
  EXPECT_EQ(upper, id);
  EXPECT_EQ(session_id_from_bytes(id.bytes()).urn(), lower);
  // Bytes are printed in decimal: 0x00, 0x11 and 0x22 show as 0, 17 and 34. A find result of 0
  // means the text starts this way.
  EXPECT_EQ(id.debug_string().find("SessionId { bytes: [0, 17, 34"), 0U);
  EXPECT_NE(id.debug_string().find("], urn: \"" + lower + "\" }"), std::string::npos);
}

TEST(SessionIdTest, Refusals) {
  constexpr std::string_view kPrefix = "expected urn:zinq:session:<hex>";
  constexpr std::string_view kDigits = "expected 32 lowercase hex characters after prefix";
  // Valid digits, so the cases that use it can fail on the prefix alone.
  const std::string d32(32, 'a');
  struct Case {
    std::string text;
    std::string_view message;
  };
  // The hyphen case and the one ending in a two-byte character are both exactly 32 bytes long
  // after the prefix, so a length check alone would let them through. In "urn:zinq:session"
  // followed by digits only the colon is missing, and that counts as a prefix error.
  const std::vector<Case> cases = {
      {"urn:zinq:session:" + std::string(31, 'a'), kDigits},
      {"urn:zinq:session:" + std::string(33, 'a'), kDigits},
      {"urn:zinq:session:" + std::string(31, 'a') + "g", kDigits},
      {"urn:zinq:session:" + std::string(15, 'a') + "-" + std::string(16, 'a'), kDigits},
      {"urn:zinq:session:" + std::string(30, 'a') + "\xc3\xa9", kDigits},
      {"urn:zinq:session" + d32, kPrefix},
      {"urn:zinq:task:" + d32, kPrefix},
      {"", kPrefix},
  };
  for (const auto& c : cases) {
    auto id = parse_session_id(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error().to_string(),
              "invalid session_id: " + std::string(c.message) + " (got: " + c.text + ")");
  }
}

}  // namespace
}  // namespace zinq::core::workspace_ref_test
