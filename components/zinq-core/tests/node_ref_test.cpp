/*
 * Checks how free text is sorted into the kinds of node reference, and checks the word lists that
 * generated node names come from. The parsing tests compare whole NodeRef values, so both the
 * chosen kind and its contents must match. Text shaped like a node id has to be a good one or
 * parsing fails, while other unmatched text ends up as Other. The word-list test proves the sort
 * order that the generated-name test relies on for its binary searches.
 */
#include <zinq/core/node_ref.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "node_name_words.hpp"

namespace zinq::core {
namespace {

// The encoding of the Ed25519 base point: a valid key.
const std::string kKeyHex = "5866666666666666666666666666666666666666666666666666666666666666";

// On failure this records the error and returns a placeholder that equals none of the expected
// values, so the loop over the cases can go on.
NodeRef parsed_ref(std::string_view text) {
  auto parsed = parse_node_ref(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error().to_string();
  return parsed.value_or(NodeRef{NodeRef::Other{"<failed>"}});
}

NodeRef named(std::string_view name) {
  return NodeRef{NodeRef::Name{node_name_from_text(name).value()}};
}

TEST(NodeRefTest, FormsInOrder) {
  const NodeId id = parse_node_id_hex(kKeyHex).value();
  const NodeRef by_id{NodeRef::Id{id}};
  // A leading brace alone makes a ticket. The last colon splits host from port, so "a:b:443" has
  // the host "a:b", and 70000 exceeds the 16-bit port range and falls to Other. A tail such as
  // "AB12" is split off as a short id, but "gram", also four characters long, stays in the name.
  // "Alpha Beta" is normalized in front of a short id, whereas "Alpha" alone is not taken as a
  // name.
  const std::vector<std::pair<std::string, NodeRef>> cases = {
      {id.did(), by_id},
      {kKeyHex, by_id},
      {std::string(node_id_did_body(id)), by_id},
      {"{not really a ticket", NodeRef{NodeRef::Ticket{"{not really a ticket"}}},
      {"localhost:8080", NodeRef{NodeRef::HostPort{"localhost", 8080}}},
      {"a:b:443", NodeRef{NodeRef::HostPort{"a:b", 443}}},
      {"h:+5", NodeRef{NodeRef::HostPort{"h", 5}}},
      {"[::1]:4242", NodeRef{NodeRef::HostPort{"[::1]", 4242}}},
      {"node:70000", NodeRef{NodeRef::Other{"node:70000"}}},
      {":8080", NodeRef{NodeRef::Other{":8080"}}},
      {"host:", NodeRef{NodeRef::Other{"host:"}}},
      {"h:+", NodeRef{NodeRef::Other{"h:+"}}},
      {"h:-1", NodeRef{NodeRef::Other{"h:-1"}}},
      {"alpha-beta-AB12",
       NodeRef{NodeRef::NameWithShortId{node_name_from_text("alpha-beta").value(), "AB12"}}},
      {"Alpha Beta-9xyz",
       NodeRef{NodeRef::NameWithShortId{node_name_from_text("alpha-beta").value(), "9xyz"}}},
      {"alpha-beta-gram", named("alpha-beta-gram")},
      {"alpha-beta-x1", named("alpha-beta-x1")},
      {"alpha", named("alpha")},
      {"Alpha", NodeRef{NodeRef::Other{"Alpha"}}},
      {"-AB12", NodeRef{NodeRef::Other{"-AB12"}}},
      {"", NodeRef{NodeRef::Other{""}}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parsed_ref(text), expected) << text;
  }
  EXPECT_EQ(localhost_address(4242), (NodeRef{NodeRef::HostPort{"localhost", 4242}}));
}

// A damaged id must come back as an error. If it fell through to Other, a mistyped key would look
// like an ordinary unknown name.
TEST(NodeRefTest, BadIdsFailInsteadOfFallingThrough) {
  const NodeId id = parse_node_id_hex(kKeyHex).value();
  std::string corrupt = id.did();
  // '0' is not a base58 digit, so the text keeps its prefix and length but cannot be decoded.
  corrupt.back() = '0';
  auto bad_did = parse_node_ref(corrupt);
  ASSERT_FALSE(bad_did.has_value());
  EXPECT_EQ(bad_did.error().kind(), "node_id");

  auto not_point = parse_node_ref("02" + std::string(62, '0'));
  ASSERT_FALSE(not_point.has_value());
  EXPECT_EQ(not_point.error().get_if<NameError::InvalidFormat>()->message,
            "not a valid Ed25519 public key (invalid curve point)");
}

TEST(NodeNameWordsTest, ListsAreSortedLowerCaseAndSized) {
  const auto check = [](std::span<const std::string_view> words, std::size_t count,
                        std::size_t max_length, std::string_view first, std::string_view last) {
    // Must stop on a wrong count, because front() and back() are undefined on an empty span.
    ASSERT_EQ(words.size(), count);
    EXPECT_EQ(words.front(), first);
    EXPECT_EQ(words.back(), last);
    for (std::size_t i = 0; i < words.size(); ++i) {
      const auto w = words[i];
      EXPECT_TRUE(!w.empty() && w.size() <= max_length) << w;
      EXPECT_TRUE(std::ranges::all_of(w, [](char c) { return c >= 'a' && c <= 'z'; })) << w;
      // Strictly less, so a repeated word fails as well as one out of order.
      if (i > 0) EXPECT_LT(words[i - 1], w);
    }
  };
  check(detail::node_name_adjectives(), detail::kAdjectiveCount, detail::kMaxAdjectiveLength,
        "abiding", "zealous");
  check(detail::node_name_animals(), detail::kAnimalCount, detail::kMaxAnimalLength, "aardvark",
        "zorilla");
}

TEST(NodeNameWordsTest, GeneratedNamesAreAdjectiveAnimal) {
  const auto adjectives = detail::node_name_adjectives();
  const auto animals = detail::node_name_animals();
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const NodeName name = generate_node_name();
    const std::string text(name.as_str());
    EXPECT_LE(text.size(), 23u);
    EXPECT_EQ(node_name_from_text(text).value(), name);
    // The words hold only the letters a to z, so the first hyphen is the one that joins them.
    const auto hyphen = text.find('-');
    ASSERT_NE(hyphen, std::string::npos) << text;
    EXPECT_TRUE(std::ranges::binary_search(adjectives, std::string_view(text).substr(0, hyphen)));
    EXPECT_TRUE(std::ranges::binary_search(animals, std::string_view(text).substr(hyphen + 1)));
    seen.insert(text);
  }
  // 200 names form 19900 pairs; over 1.2 million even combinations that is about 0.02 expected
  // repeats, so 150 is a very loose limit.
  EXPECT_GT(seen.size(), 150u);  // 1.2 million combinations: repeats are rare
}

}  // namespace
}  // namespace zinq::core
