// The per-query state behind FunctionState: compiled patterns and the blank-node salt.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <zinq/executor/builtin.hpp>
#include <zinq/runtime/cancellation.hpp>

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;
using pcre2_code_8 = pcre2_real_code_8;
using pcre2_match_context_8 = pcre2_real_match_context_8;

namespace zinq::executor {

struct FunctionState::Impl {
  struct CodeDeleter {
    void operator()(pcre2_code_8* code) const;
  };
  struct MatchContextDeleter {
    void operator()(pcre2_match_context_8* context) const;
  };
  using CodePtr = std::unique_ptr<pcre2_code_8, CodeDeleter>;

  // The compiled form of a pattern with its flags group, or null when it does not compile;
  // with `invalid_utf`, it matches text that is not valid UTF-8 as far as it is valid, without,
  // it takes only text already checked.
  const pcre2_code_8* compiled(const std::string& expression, bool invalid_utf = true);
  pcre2_match_context_8* match_context();

  // Keys BNODE's digest of a literal, so a label never shows the text it was made from and two
  // queries give unrelated labels for the same text.
  std::array<std::uint8_t, 32> bnode_salt{};
  // The query's cancellation, which long loops of the built-ins test (REPLACE between
  // matches); set for each call from the evaluation's context.
  const runtime::CancellationToken* cancel = nullptr;
  // The solution a BNODE(text) call is made for, when the evaluation names it; without it,
  // every call makes a new node.
  std::optional<std::uint64_t> bnode_solution;

 private:
  // The two compiled forms of a pattern (plain, and matching text that is not valid UTF-8)
  // are cached apart, each keyed by the pattern itself.
  std::unordered_map<std::string, CodePtr> regexes_;
  std::unordered_map<std::string, CodePtr> invalid_utf_regexes_;
  std::unique_ptr<pcre2_match_context_8, MatchContextDeleter> match_context_;
};

}  // namespace zinq::executor
