/*
 * Checks custom rules, gives a rule program one canonical text with a BLAKE3 fingerprint, and
 * reads a rule set's id from an environment variable. A rule passes when each variable of its head
 * also occurs in its body. The fingerprint hashes exactly the canonical text, so a change to that
 * format changes the fingerprints of unchanged programs.
 */
#include <zinq/reasoner/custom_rules.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <span>

#include <zinq/blockstore/utf8.hpp>
#include <zinq/core/blake3.hpp>

namespace zinq::reasoner {

std::string CustomRuleError::to_string() const {
  std::string text =
      "rule at index " + std::to_string(index) + " is unsafe; missing head variables in body: ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) text += ", ";
    text += missing[i];
  }
  return text;
}

std::expected<std::vector<CustomRule>, CustomRuleError> validate_custom_rules(
    std::vector<CustomRule> rules) {
  for (std::size_t index = 0; index < rules.size(); ++index) {
    const CustomRule& rule = rules[index];
    // Views into the rule's own strings, valid because the rules are not moved until the loops are
    // done.
    std::set<std::string_view> body;
    for (const auto& atom : rule.body) {
      for (const auto& arg : atom.args) {
        if (arg.kind == 0) body.insert(arg.text);
      }
    }
    // A set, so the names are reported once each and sorted: head p(?y,?x,?y) with body q(?x)
    // reports just y.
    std::set<std::string> missing;
    for (const auto& arg : rule.head.args) {
      if (arg.kind == 0 && !body.contains(arg.text)) missing.insert(arg.text);
    }
    if (!missing.empty()) {
      return std::unexpected(CustomRuleError{index, {missing.begin(), missing.end()}});
    }
  }
  return rules;
}

namespace {

void write_atom(std::string& out, const RuleAtom& atom) {
  out += atom.predicate;
  out += '(';
  for (std::size_t i = 0; i < atom.args.size(); ++i) {
    if (i > 0) out += ',';
    // The prefix keeps a variable and a constant of the same text apart, as in p(?x,:x).
    out += atom.args[i].kind == 0 ? '?' : ':';
    out += atom.args[i].text;
  }
  out += ')';
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence at `at` and its length.
char32_t decode_at(std::string_view s, std::size_t at, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // The shift leaves the payload bits of the lead byte. For E2 80 83 the length is 3 and the mask
  // 0x0F, giving 2, then 0x80, then 0x2003.
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (byte(at + i) & 0x3F);
  return c;
}

}  // namespace

// Follows the given order of rules and atoms, so reordering them or renaming a variable yields a
// different text. No rules give an empty text.
std::string custom_program_text(const std::vector<CustomRule>& rules) {
  std::string text;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (r > 0) text += '\n';
    write_atom(text, rules[r].head);
    text += ":-";
    for (std::size_t b = 0; b < rules[r].body.size(); ++b) {
      if (b > 0) text += ',';
      write_atom(text, rules[r].body[b]);
    }
  }
  return text;
}

std::string custom_program_fingerprint(const std::vector<CustomRule>& rules) {
  core::Blake3Hasher hasher;
  hasher.update(std::string_view(custom_program_text(rules)));
  const core::Blake3Digest digest = hasher.finalize();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const std::uint8_t b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0F];
  }
  return hex;
}

std::optional<CustomRuleSet> custom_rule_set_from_value(std::string_view value) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(value.data()),
                                            value.size());
  // Must come before the trimming, since decode_at reads continuation bytes without checking
  // bounds.
  if (blockstore::check_utf8(bytes)) return std::nullopt;
  std::size_t begin = 0;
  while (begin < value.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode_at(value, begin, length))) break;
    begin += length;
  }
  std::size_t end = value.size();
  while (end > begin) {
    // Steps back over continuation bytes to the start of the last character, so a multi-byte space
    // is removed whole.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(value[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    if (!is_white_space(decode_at(value, start, length))) break;
    end = start;
  }
  if (begin == end) return std::nullopt;
  // Only the id is filled in; the rules stay empty.
  return CustomRuleSet{std::string(value.substr(begin, end - begin)), {}};
}

std::optional<CustomRuleSet> custom_rule_set_from_env() {
  const char* value = std::getenv(kCustomRuleSetVariable);
  if (value == nullptr) return std::nullopt;
  return custom_rule_set_from_value(value);
}

}  // namespace zinq::reasoner
