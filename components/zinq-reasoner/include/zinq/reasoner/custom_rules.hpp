// Custom rule programs as far as the custom inferred workspace reads them: the safety check
// (every head variable occurs in the body), the fingerprint of a program (BLAKE3 of one
// canonical text), and the rule set the node is configured with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zinq::reasoner {

struct RuleTerm {
  // 0 is a variable (the text is its name); any other kind is a constant.
  std::uint32_t kind = 0;
  std::string text;
  friend bool operator==(const RuleTerm&, const RuleTerm&) = default;
};

struct RuleAtom {
  std::string predicate;
  std::vector<RuleTerm> args;
  friend bool operator==(const RuleAtom&, const RuleAtom&) = default;
};

struct CustomRule {
  RuleAtom head;
  std::vector<RuleAtom> body;
  friend bool operator==(const CustomRule&, const CustomRule&) = default;
};

struct CustomRuleError {
  std::size_t index = 0;
  // Each once, ascending bytewise.
  std::vector<std::string> missing;
  // "rule at index {} is unsafe; missing head variables in body: a, b"
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const CustomRuleError&, const CustomRuleError&) = default;
};

struct CustomRuleSet {
  // Never empty.
  std::string id;
  std::vector<CustomRule> rules;
};

// The rules unchanged, or the first unsafe one; later rules are not examined.
[[nodiscard]] std::expected<std::vector<CustomRule>, CustomRuleError> validate_custom_rules(
    std::vector<CustomRule> rules);

// The canonical text hashed by the fingerprint: one line per rule,
// head(?x,:c):-body1(?x),body2(?x,?y).
[[nodiscard]] std::string custom_program_text(const std::vector<CustomRule>& rules);
// 64 lower-case hex digits of BLAKE3 over the canonical text.
[[nodiscard]] std::string custom_program_fingerprint(const std::vector<CustomRule>& rules);

inline constexpr const char* kCustomRuleSetVariable = "ZINQ_CUSTOM_RULESET_ID";

// The id `value` names, trimmed of Unicode white space at both ends; nothing for text that is
// not UTF-8 or is empty once trimmed.
[[nodiscard]] std::optional<CustomRuleSet> custom_rule_set_from_value(std::string_view value);
// Read from ZINQ_CUSTOM_RULESET_ID at every call; the set carries no rules.
[[nodiscard]] std::optional<CustomRuleSet> custom_rule_set_from_env();

}  // namespace zinq::reasoner
