/*
 * Reads directives out of a statement's comment lines, such as "# zinq-branch: dev", and settles
 * which directive of a kind is in effect. parse_query_directives cuts the text into lines and
 * hands each one, with its offset, to directive_of_line, which trims, checks the prefix and splits
 * at the colon. Trimming goes by Unicode white space, decoded from UTF-8 at either end of a view.
 * add_query_directive adds one more directive to a list and weighs precedences;
 * reasoner_directive_value reads the outcome.
 */
#include <algorithm>
#include <array>

#include <zinq/statement_pipeline/directives.hpp>

namespace zinq::statement_pipeline {

namespace {

// The 25 code points of the Unicode White_Space property.
constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_white_space(char32_t c) {
  return std::find(kWhiteSpace.begin(), kWhiteSpace.end(), c) != kWhiteSpace.end();
}

// The length of the white-space character at the start of `text`, or 0.
std::size_t leading_space_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  // The lead byte gives the length; a stray continuation byte (0x80 to 0xBF) gives 0 and so counts
  // as no space.
  std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (length == 0 || length > text.size()) return 0;
  // The mask keeps the lead byte's payload bits. For E2 80 83 the length is 3, so c starts as 0xE2
  // & 0x0F = 2, becomes 0x80 and then 0x2003, which is in the table.
  char32_t c = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  return is_white_space(c) ? length : 0;
}

// The length of the white-space character at the end of `text`, or 0.
std::size_t trailing_space_length(std::string_view text) {
  for (std::size_t length = 1; length <= std::min<std::size_t>(4, text.size()); ++length) {
    const auto b = static_cast<unsigned char>(text[text.size() - length]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::string_view last = text.substr(text.size() - length);
    // The character found must reach exactly to the end: for a space followed by a stray 0x80, the
    // walk stops at the space with length 2, but the space is 1 long, so nothing is trimmed.
    return leading_space_length(last) == length ? length : 0;
  }
  return 0;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::optional<DirectiveKind> kind_of_key(std::string_view key) {
  if (key == "branch") return DirectiveKind::Branch;
  if (key == "explain") return DirectiveKind::Explain;
  if (key == "reasoner") return DirectiveKind::Reasoner;
  if (key == "workspace") return DirectiveKind::Workspace;
  return std::nullopt;
}

// `start` is the line's offset in the whole text, so the span covers the untrimmed line without
// its line end. The first colon splits key from value: "# zinq-branch: a:b" has the value "a:b".
std::optional<QueryDirective> directive_of_line(std::string_view line, std::size_t start) {
  const std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty() || trimmed.front() != '#') return std::nullopt;
  const std::string_view rest = trim_white_space_start(trimmed.substr(1));
  constexpr std::string_view kPrefix = "zinq-";
  if (!rest.starts_with(kPrefix)) return std::nullopt;
  const std::string_view body = rest.substr(kPrefix.size());
  const std::size_t colon = body.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto kind = kind_of_key(trim_white_space(body.substr(0, colon)));
  if (!kind) return std::nullopt;
  const std::string_view value = trim_white_space(body.substr(colon + 1));
  QueryDirective directive;
  directive.span = std::pair{start, start + line.size()};
  directive.kind = *kind;
  directive.precedence = kCommentPrecedence;
  if (*kind == DirectiveKind::Explain) {
    // Any value but "true", in whatever ASCII case, still yields a directive, with the flag false.
    directive.flag = ascii_iequals(value, "true");
  } else {
    directive.value = std::string(value);
  }
  return directive;
}

}  // namespace

std::string_view trim_white_space_start(std::string_view text) {
  while (const std::size_t n = leading_space_length(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_white_space_start(text);
  while (const std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

DirectiveList parse_query_directives(std::string_view text) {
  DirectiveList out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    std::size_t line_end = end;
    // For "a\r\nb" the feed is at 2, the line ends at 1 and the next starts at 3.
    if (feed != std::string_view::npos && line_end > start && text[line_end - 1] == '\r') --line_end;
    if (auto directive = directive_of_line(text.substr(start, line_end - start), start)) {
      out.push_back(std::move(*directive));
    }
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return out;
}

void add_query_directive(DirectiveList& list, QueryDirective directive) {
  const DirectiveKind kind = directive.kind;
  list.push_back(std::move(directive));
  // The whole kind is weighed again, since the newcomer may displace entries that were in effect.
  // With precedences 1, 2 and 2, both entries of 2 are in effect; other kinds are untouched.
  std::uint8_t highest = 0;
  for (const auto& entry : list) {
    if (entry.kind == kind) highest = std::max(highest, entry.precedence);
  }
  for (auto& entry : list) {
    if (entry.kind == kind) entry.in_effect = entry.precedence == highest;
  }
}

// When several reasoner entries tie, the first in the list answers.
std::optional<std::string> reasoner_directive_value(const DirectiveList& list) {
  for (const auto& entry : list) {
    if (entry.kind == DirectiveKind::Reasoner && entry.in_effect) return entry.value;
  }
  return std::nullopt;
}

}  // namespace zinq::statement_pipeline
