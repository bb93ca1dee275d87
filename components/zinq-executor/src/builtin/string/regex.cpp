// REGEX and REPLACE on PCRE2. Patterns come from query text, so every match runs under a step
// and depth limit, a pattern has a length cap, and text that is not valid UTF-8 is matched as
// far as it is valid instead of being refused wholesale.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <unordered_map>

#include <zinq/executor/builtin.hpp>

#include "builtin/function_state.hpp"

namespace zinq::executor {

void FunctionState::Impl::CodeDeleter::operator()(pcre2_code_8* code) const {
  pcre2_code_free(code);
}
void FunctionState::Impl::MatchContextDeleter::operator()(pcre2_match_context_8* context) const {
  pcre2_match_context_free(context);
}

pcre2_match_context_8* FunctionState::Impl::match_context() {
  if (!match_context_) {
    match_context_.reset(pcre2_match_context_create(nullptr));
    if (match_context_) {
      pcre2_set_match_limit(match_context_.get(), kRegexMatchLimit);
      pcre2_set_depth_limit(match_context_.get(), kRegexDepthLimit);
      // Backtracking memory in KiB.
      pcre2_set_heap_limit(match_context_.get(), 64 * 1024);
    }
  }
  return match_context_.get();
}

const pcre2_code_8* FunctionState::Impl::compiled(const std::string& expression) {
  if (auto it = regexes_.find(expression); it != regexes_.end()) return it->second.get();
  int error = 0;
  PCRE2_SIZE offset = 0;
  CodePtr code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                             nullptr));
  if (!code) return nullptr;
  // A query uses few patterns; one built from solution data may differ per row, so the cache is
  // emptied when full rather than growing with the data.
  if (regexes_.size() >= kRegexCacheEntries) regexes_.clear();
  const auto* raw = code.get();
  regexes_.emplace(expression, std::move(code));
  return raw;
}

namespace {

// The pattern with its flags as an inline group, or nothing when a flag is not i, m, s or x.
std::optional<std::string> build_regex_pattern(std::string_view pattern, std::string_view flags) {
  for (const char f : flags) {
    if (f != 'i' && f != 'm' && f != 's' && f != 'x') return std::nullopt;
  }
  if (pattern.size() > kMaxRegexPatternBytes) return std::nullopt;
  if (flags.empty()) return std::string(pattern);
  std::string out = "(?";
  out += flags;
  out += ')';
  out += pattern;
  return out;
}

std::string_view flags_of(const TermPattern* flags) {
  if (!flags) return {};
  const auto* literal = as_literal(*flags);
  return literal ? std::string_view(literal->value) : std::string_view();
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data_8* data) const { pcre2_match_data_free(data); }
};

}  // namespace

std::optional<TermPattern> regex_matches(const TermPattern& text, const TermPattern& pattern,
                                         const TermPattern* flags, FunctionState& state) {
  const auto* lt = as_literal(text);
  const auto* lp = as_literal(pattern);
  if (!lt || !lp) return std::nullopt;
  const auto expression = build_regex_pattern(lp->value, flags_of(flags));
  if (!expression) return std::nullopt;
  auto& impl = state.impl();
  const auto* code = impl.compiled(*expression);
  if (!code) return std::nullopt;
  std::unique_ptr<pcre2_match_data_8, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) return std::nullopt;
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(lt->value.data()), lt->value.size(),
                             0, 0, data.get(), impl.match_context());
  if (rc >= 0) return boolean_literal(true);
  if (rc == PCRE2_ERROR_NOMATCH) return boolean_literal(false);
  // Limits reached, or anything else the engine refuses.
  return std::nullopt;
}

std::optional<TermPattern> regex_replace(const TermPattern& text, const TermPattern& pattern,
                                         const TermPattern& replacement, const TermPattern* flags,
                                         FunctionState& state) {
  const auto* lt = as_literal(text);
  const auto* lp = as_literal(pattern);
  const auto* lr = as_literal(replacement);
  if (!lt || !lp || !lr) return std::nullopt;
  const auto expression = build_regex_pattern(lp->value, flags_of(flags));
  if (!expression) return std::nullopt;
  auto& impl = state.impl();
  const auto* code = impl.compiled(*expression);
  if (!code) return std::nullopt;
  // "$n", "${n}", "$name", "${name}" insert a group; "$$" a dollar; a group the pattern lacks,
  // or one that did not take part, inserts nothing.
  const std::uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNKNOWN_UNSET |
                                PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  std::string out(lt->value.size() + lr->value.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    const int rc = pcre2_substitute(
        code, reinterpret_cast<PCRE2_SPTR>(lt->value.data()), lt->value.size(), 0, options,
        nullptr, impl.match_context(), reinterpret_cast<PCRE2_SPTR>(lr->value.data()),
        lr->value.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out.assign(length, '\0');
      continue;
    }
    if (rc < 0) return std::nullopt;
    out.resize(length);
    return literal_like(*lt, std::move(out));
  }
  return std::nullopt;
}

}  // namespace zinq::executor
