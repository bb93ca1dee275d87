// libFuzzer entry: any bytes through parse_sparql_syntax and, when the tree stands, through the
// lowering. Checks what must hold for every input: a tree that stands holds every token of the
// text in order, with spans that nest; its depth stays bounded whatever the nesting of the input;
// errors are listed within their cap and point into the text; the lowering either gives a
// statement (which prints) or one error at an offset inside the text; a statement translates
// into the algebra or fails with a displayable error, and a translation renders as a plan, its
// copy compares equal and translating again gives an equal statement.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include <zinq/parse_sparql/model/model_text.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/parse_sparql/parse_sparql_syntax.hpp>
#include <zinq/parse_sparql/syntax_tree_text.hpp>
#include <zinq/parse_sparql/translate.hpp>
#include <zinq/algebra/plan_text.hpp>
#include <zinq/algebra/variables.hpp>
#include <zinq/tokenizer/tokenize.hpp>

namespace {

using zinq::parse_sparql::SyntaxNode;

// Every level of nesting the parser admits builds a bounded number of tree levels.
constexpr std::size_t kMaxTreeDepth = 16 * zinq::parse_sparql::kMaxNestingDepth;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_tree(const SyntaxNode& root, std::string_view text) {
  check(root.kind == zinq::parse_sparql::SparqlSyntaxKind::Root);
  check(zinq::parse_sparql::syntax_tree_source(root) == text);
  std::size_t offset = 0;
  std::vector<std::pair<const SyntaxNode*, std::size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    check(depth <= kMaxTreeDepth);
    if (node->is_leaf()) {
      check(node->children.empty());
      check(node->start == offset && node->end == offset + node->text->size());
      offset = node->end;
      continue;
    }
    if (!node->children.empty()) {
      check(node->start == node->children.front().start);
      check(node->end == node->children.back().end);
    }
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
      stack.emplace_back(&*it, depth + 1);
    }
  }
  check(offset == text.size());
}

void check_error(const zinq::tokenizer::ParseError& error, std::string_view text) {
  check(!error.to_string().empty());
  if (const auto* multiple = error.get_if<zinq::tokenizer::Multiple>()) {
    check(multiple->errors.size() >= 2);
    check(multiple->errors.size() <= zinq::tokenizer::kMaxListedErrors + 1);
    for (const auto& each : multiple->errors)
      check(each.get_if<zinq::tokenizer::Multiple>() == nullptr);
  }
  if (const auto* token = error.get_if<zinq::tokenizer::UnexpectedToken>()) {
    check(token->position.offset < text.size());
  }
  if (const auto* eof = error.get_if<zinq::tokenizer::UnexpectedEof>()) {
    check(eof->position.offset == text.size());
  }
}

void check_translation(const zinq::parse_sparql::model::SparqlStatement& statement) {
  const auto translated = zinq::parse_sparql::translate_sparql_statement(statement, {});
  if (!translated) {
    check(!translated.error().to_string().empty());
    return;
  }
  const std::string plan = zinq::algebra::render_plan(translated->root);
  check(!plan.empty() && plan.back() == '\n');
  (void)zinq::algebra::compact_iris_in_text(
      plan, zinq::algebra::build_prefix_map(translated->prefixes));
  zinq::algebra::VariableSet variables;
  zinq::algebra::collect_pattern_variables(translated->root, variables);
  const zinq::algebra::AlgebraStatement copy = *translated;
  check(copy == *translated);
  const auto again = zinq::parse_sparql::translate_sparql_statement(statement, {});
  check(again && *again == *translated);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto root = zinq::parse_sparql::parse_sparql_syntax(text);
  if (root) {
    check_tree(*root, text);
    const auto statement = zinq::parse_sparql::lower_sparql_syntax(*root);
    if (statement) {
      check(!zinq::parse_sparql::model::statement_text(*statement).empty());
      check_translation(*statement);
    } else {
      const auto* token = statement.error().get_if<zinq::tokenizer::UnexpectedToken>();
      check(token != nullptr && token->position.offset <= text.size());
    }
  } else {
    check_error(root.error(), text);
  }
  return 0;
}
