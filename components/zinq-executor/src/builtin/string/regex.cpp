// REGEX and REPLACE on PCRE2. Patterns come from query text, so every match runs under a step
// and depth limit and a pattern has a length cap. REGEX matches text that is not valid UTF-8 as
// far as it is valid instead of refusing it wholesale; REPLACE checks its text once and refuses
// text that is not valid UTF-8, then matches without checking again.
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

const pcre2_code_8* FunctionState::Impl::compiled(const std::string& expression,
                                                  bool invalid_utf) {
  auto& cache = invalid_utf ? invalid_utf_regexes_ : regexes_;
  if (auto it = cache.find(expression); it != cache.end()) return it->second.get();
  int error = 0;
  PCRE2_SIZE offset = 0;
  CodePtr code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                             PCRE2_UTF | PCRE2_UCP | (invalid_utf ? PCRE2_MATCH_INVALID_UTF : 0),
                             &error, &offset, nullptr));
  if (!code) return nullptr;
  // A query uses few patterns; one built from solution data may differ per row, so the cache is
  // emptied when full rather than growing with the data.
  if (cache.size() >= kRegexCacheEntries) cache.clear();
  const auto* raw = code.get();
  cache.emplace(expression, std::move(code));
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

// Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t code = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= text.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      code = (code << 6) | (b & 0x3F);
    }
    if ((n == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (n == 3 && (code < 0x10000 || code > 0x10FFFF))) {
      return false;
    }
    i += n + 1;
  }
  return true;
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
  // The text is checked for UTF-8 once, here, so that no match checks it again: a global
  // substitution that re-reads the text at every match is quadratic in the matches.
  if (!valid_utf8(lt->value)) return std::nullopt;
  auto& impl = state.impl();
  const auto* code = impl.compiled(*expression, /*invalid_utf=*/false);
  if (!code) return std::nullopt;
  std::unique_ptr<pcre2_match_data_8, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) return std::nullopt;
  const auto subject = reinterpret_cast<PCRE2_SPTR>(lt->value.data());
  const PCRE2_SIZE length = lt->value.size();
  // "$n", "${n}", "$name", "${name}" insert a group; "$$" a dollar; a group the pattern lacks,
  // or one that did not take part, inserts nothing.
  const std::uint32_t expand = PCRE2_SUBSTITUTE_MATCHED | PCRE2_SUBSTITUTE_REPLACEMENT_ONLY |
                               PCRE2_SUBSTITUTE_UNKNOWN_UNSET | PCRE2_SUBSTITUTE_UNSET_EMPTY |
                               PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK;
  std::string out;
  std::string piece(lr->value.size() + 16, '\0');
  PCRE2_SIZE copied = 0;  // the text before this has been handed to `out`
  PCRE2_SIZE offset = 0;
  std::uint32_t options = 0;
  for (std::uint64_t matches = 0;; ++matches) {
    if (matches % 1024 == 1023 && impl.cancel != nullptr && impl.cancel->is_cancelled()) {
      return std::nullopt;
    }
    const int rc = pcre2_match(code, subject, length, offset, options | PCRE2_NO_UTF_CHECK,
                               data.get(), impl.match_context());
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (options == 0 || offset >= length) break;
      // No non-empty match where an empty one was: step over one character and go on.
      std::size_t step = 1;
      while (offset + step < length && (lt->value[offset + step] & 0xC0) == 0x80) ++step;
      offset += step;
      options = 0;
      continue;
    }
    if (rc < 0) return std::nullopt;  // limits reached, or anything else the engine refuses
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const PCRE2_SIZE start = ovector[0];
    const PCRE2_SIZE end = ovector[1];
    if (start < copied || end < start) return std::nullopt;  // \K can move a match backwards
    out.append(lt->value, copied, start - copied);
    for (int attempt = 0;; ++attempt) {
      PCRE2_SIZE size = piece.size();
      const int done = pcre2_substitute(code, subject, length, 0, expand, data.get(),
                                        impl.match_context(),
                                        reinterpret_cast<PCRE2_SPTR>(lr->value.data()),
                                        lr->value.size(),
                                        reinterpret_cast<PCRE2_UCHAR*>(piece.data()), &size);
      if (done == PCRE2_ERROR_NOMEMORY && attempt == 0) {
        piece.assign(size, '\0');
        continue;
      }
      if (done < 0) return std::nullopt;
      out.append(piece, 0, size);
      break;
    }
    copied = end;
    offset = end;
    // After an empty match the next one must not be empty at the same place.
    options = start == end ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
  }
  out.append(lt->value, copied, std::string::npos);
  return literal_like(*lt, std::move(out));
}

}  // namespace zinq::executor
