/*
 * Sorts text that refers to a node into one of the NodeRef forms, and makes random node names.
 * parse_node_ref tries the forms in a fixed order and the first match wins, so moving a test can
 * change what a text means. Text that fits no form is kept as Other; an error is returned only for
 * a did:key text or a hex key that turns out to be invalid.
 */
#include <zinq/core/node_ref.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>

#include <zinq/core/hex_text.hpp>
#include "node_name_words.hpp"

namespace zinq::core {
namespace {

// Decimal digits, optionally after one "+", with a value in 0..65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the value at 655359 or less, so a long run of digits cannot
    // overflow.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool has_upper_or_digit(std::string_view text) {
  for (char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  }
  return false;
}

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

}  // namespace

std::expected<NodeRef, NameError> parse_node_ref(std::string_view text) {
  const auto as_id = [](std::expected<NodeId, NameError> id) -> std::expected<NodeRef, NameError> {
    if (!id) return std::unexpected(std::move(id.error()));
    return NodeRef{NodeRef::Id{std::move(*id)}};
  };
  if (text.starts_with(kDidKeyPrefix)) return as_id(did_to_node_id(text));
  if (text.size() == kNodeIdHexLength &&
      std::ranges::all_of(text, [](char c) { return hex_digit_value(c) >= 0; })) {
    return as_id(parse_node_id_hex(text));
  }
  // A failure here is not an error: a multibase body has no sure mark, so the text goes on to the
  // later forms.
  if (auto id = node_id_from_multibase_body(text)) return NodeRef{NodeRef::Id{std::move(*id)}};
  if (text.starts_with('{')) return NodeRef{NodeRef::Ticket{std::string(text)}};

  // The last colon splits, so "::1:8080" gives host "::1" and port 8080. A bad port, as in
  // "host:99999", falls through and ends as Other.
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos && colon > 0) {
    if (auto port = parse_port(text.substr(colon + 1))) {
      return NodeRef{NodeRef::HostPort{std::string(text.substr(0, colon)), *port}};
    }
  }
  if (const auto hyphen = text.rfind('-'); hyphen != std::string_view::npos && hyphen > 0) {
    const std::string_view suffix = text.substr(hyphen + 1);
    // "red-wolf" has a four-letter ending too, but without a capital or digit it stays a plain
    // name; "red-fox-7Kqa" splits into "red-fox" and "7Kqa".
    if (suffix.size() == 4 && has_upper_or_digit(suffix)) {
      if (auto name = node_name_from_text(text.substr(0, hyphen))) {
        return NodeRef{NodeRef::NameWithShortId{std::move(*name), std::string(suffix)}};
      }
    }
  }
  // Only text already in slug form counts as a name, so "My Node" is kept unaltered as Other.
  if (slugify(text) == text) {
    if (auto name = node_name_from_text(text)) return NodeRef{NodeRef::Name{std::move(*name)}};
  }
  return NodeRef{NodeRef::Other{std::string(text)}};
}

NodeRef localhost_address(std::uint16_t port) {
  return NodeRef{NodeRef::HostPort{"localhost", port}};
}

NodeName generate_node_name() {
  // One generator per thread, so no lock is needed.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  const auto adjectives = detail::node_name_adjectives();
  const auto animals = detail::node_name_animals();
  // Both bounds are inclusive, hence the minus one; an empty list would make it wrap.
  std::uniform_int_distribution<std::size_t> pick_adjective(0, adjectives.size() - 1);
  std::uniform_int_distribution<std::size_t> pick_animal(0, animals.size() - 1);
  std::string text(adjectives[pick_adjective(generator)]);
  text += '-';
  text += animals[pick_animal(generator)];
  for (char& c : text) {
    if (c == '_') c = '-';
  }
  const std::string slug = slugify(text);
  if (slug.size() > kMaxNodeNameBytes || !check_name_format(slug, "node")) {
    fatal("generated node name is not a valid node name");
  }
  auto name = node_name_from_text(slug);
  if (!name) fatal("generated node name is not a valid node name");
  return std::move(*name);
}

}  // namespace zinq::core
