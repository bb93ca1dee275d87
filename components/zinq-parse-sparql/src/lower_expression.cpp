// Expressions: operators, built-in calls, aggregates, EXISTS, IN and NOT IN, and the terms at
// their leaves. The nesting the parser built decides precedence; nothing is re-associated.
#include "lowering.hpp"

#include <array>
#include <cctype>
#include <utility>

namespace zinq::parse_sparql::detail {
namespace {

// Turns expression nodes of the syntax tree into model expressions, one `lower_expression` call
// per node, recursing into the operands. The cases sort a node's significant children by kind:
// keyword and operator leaves set the operator, function or flags, and what remains is lowered in
// source order. The first error met ends the walk and is returned, re-wrapped where the result
// type differs. Operators, IN and parentheses that lack an operand get a nameless variable in its
// place. Both keyword tables are indexed by enum value, so their order has to match the model's
// `BuiltinFunction` and `AggregateFunction`.
constexpr std::array<std::string_view, model::kBuiltinFunctionCount> kBuiltinKeywords = {
    "STR",       "LANG",      "LANGMATCHES", "DATATYPE",  "BOUND",   "IRI",       "URI",
    "BNODE",     "RAND",      "ABS",         "CEIL",      "FLOOR",   "ROUND",     "CONCAT",
    "STRLEN",    "UCASE",     "LCASE",       "ENCODE_FOR_URI",       "CONTAINS",  "STRSTARTS",
    "STRENDS",   "STRBEFORE", "STRAFTER",    "YEAR",      "MONTH",   "DAY",       "HOURS",
    "MINUTES",   "SECONDS",   "TIMEZONE",    "TZ",        "NOW",     "UUID",      "STRUUID",
    "MD5",       "SHA1",      "SHA256",      "SHA384",    "SHA512",  "COALESCE",  "IF",
    "STRLANG",   "STRDT",     "SAMETERM",    "ISIRI",     "ISURI",   "ISBLANK",   "ISLITERAL",
    "ISNUMERIC", "REGEX",     "SUBSTR",      "REPLACE",
};

// The position is cast to `AggregateFunction`, so COUNT gives 0 and GROUP_CONCAT gives 6. A new
// entry needs the same place here as in the enum.
constexpr std::array<std::string_view, 7> kAggregateKeywords = {
    "COUNT", "SUM", "MIN", "MAX", "AVG", "SAMPLE", "GROUP_CONCAT",
};

// `token` must be a leaf, because its text is dereferenced unchecked. Symbols are compared exactly
// and IN through `keyword_is`; any other text, "=" among them, gives Equal.
model::BinaryOperator binary_operator(const SyntaxNode& token) {
  using Op = model::BinaryOperator;
  const std::string_view text = *token.text;
  if (text == "||") return Op::Or;
  if (text == "&&") return Op::And;
  if (text == "!=") return Op::NotEqual;
  if (text == "<") return Op::Less;
  if (text == ">") return Op::Greater;
  if (text == "<=") return Op::LessOrEqual;
  if (text == ">=") return Op::GreaterOrEqual;
  if (text == "+") return Op::Add;
  if (text == "-") return Op::Subtract;
  if (text == "*") return Op::Multiply;
  if (text == "/") return Op::Divide;
  if (keyword_is(token, "IN")) return Op::In;
  return Op::Equal;
}

// Fills a required operand that the tree does not have, with the span of the node that lacks it.
model::SparqlExpression empty_variable(const SyntaxNode& node) {
  return model::SparqlTerm(model::SpannedVariable{"", span_of(node)});
}

}  // namespace

Lowered<model::SparqlExpression> Lowering::lower_expression(const SyntaxNode& node) {
  const model::TextSpan span = span_of(node);
  const std::vector<const SyntaxNode*> children = significant_children(node);
  switch (node.kind) {
    case K::BinaryExpr: {
      model::BinaryOperator op = model::BinaryOperator::Equal;
      std::vector<model::SparqlExpression> operands;
      for (const SyntaxNode* child : children) {
        // In `?a + ?b` the "+" leaf sets `op` and the two variables are lowered as operands. The
        // leaf test has to come first, since `binary_operator` reads the token's text.
        if (child->is_leaf() && (child->kind == K::Keyword || child->kind == K::Operator)) {
          op = binary_operator(*child);
          continue;
        }
        auto operand = lower_expression(*child);
        if (!operand) return operand;
        operands.push_back(std::move(*operand));
      }
      if (operands.empty()) return empty_variable(node);
      // A node with a single operand applies no operator: the operand replaces it and keeps its
      // own span.
      if (operands.size() == 1) return std::move(operands.front());
      return model::BinaryExpression{op, std::move(operands[operands.size() - 2]),
                                     std::move(operands.back()), span};
    }
    case K::UnaryExpr: {
      // Not is both the starting value and the fallback below, so only "-" and "+" need a test of
      // their own.
      model::UnaryOperator op = model::UnaryOperator::Not;
      const SyntaxNode* operand_node = nullptr;
      for (const SyntaxNode* child : children) {
        if (child->is_leaf() && child->kind == K::Operator) {
          op = *child->text == "-"   ? model::UnaryOperator::Minus
               : *child->text == "+" ? model::UnaryOperator::Plus
                                     : model::UnaryOperator::Not;
        } else {
          operand_node = child;
        }
      }
      if (operand_node == nullptr) return model::UnaryExpression{op, empty_variable(node), span};
      auto operand = lower_expression(*operand_node);
      if (!operand) return operand;
      return model::UnaryExpression{op, std::move(*operand), span};
    }
    case K::FunctionCall: {
      // Set by the first name met and not replaced later. In `ex:f(ex:a)` the first IRI becomes
      // the name and the second, with `function` already set, is lowered as an argument. In
      // `STR(ex:a)` the keyword sets it first, so the IRI is an argument too.
      std::optional<model::FunctionName> function;
      std::vector<model::SparqlExpression> arguments;
      for (const SyntaxNode* child : children) {
        if (child->kind == K::Punctuation) continue;
        // A call by IRI: the IRI before the arguments names the function.
        if (!function && arguments.empty() &&
            (child->kind == K::IriRef || child->kind == K::PrefixedName ||
             child->kind == K::PrefixNs)) {
          auto iri = lower_iri(*child);
          if (!iri) return std::unexpected(std::move(iri.error()));
          function = std::move(*iri);
          continue;
        }
        if (child->kind == K::Keyword && child->is_leaf()) {
          std::string upper(*child->text);
          // The cast is needed because `toupper` is undefined for a negative `char`.
          for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
          for (std::size_t i = 0; i < kBuiltinKeywords.size(); ++i) {
            if (upper == kBuiltinKeywords[i] && !function) {
              // The table position is the enum value: LANG, at index 1, becomes the
              // `BuiltinFunction` with value 1.
              function = static_cast<model::BuiltinFunction>(i);
            }
          }
          // Keywords that name no function are passed over as well, so none of them reaches
          // `lower_expression` as an argument.
          continue;
        }
        auto argument = lower_expression(*child);
        if (!argument) return argument;
        arguments.push_back(std::move(*argument));
      }
      return model::FunctionCallExpression{function.value_or(model::BuiltinFunction::Str),
                                           std::move(arguments), span};
    }
    case K::Aggregate: {
      // For `GROUP_CONCAT(DISTINCT ?x; SEPARATOR=",")` the keywords set the function and
      // `distinct`, ?x becomes the argument, SEPARATOR raises `separator_next`, "=" is skipped and
      // the string becomes the separator.
      model::AggregateExpression aggregate;
      aggregate.span = span;
      bool star = false;
      bool separator_next = false;
      for (const SyntaxNode* child : children) {
        if (child->kind == K::Punctuation) continue;
        if (child->kind == K::Keyword) {
          if (keyword_is(*child, "DISTINCT")) aggregate.distinct = true;
          if (keyword_is(*child, "SEPARATOR")) separator_next = true;
          for (std::size_t i = 0; i < kAggregateKeywords.size(); ++i) {
            if (keyword_is(*child, kAggregateKeywords[i])) {
              aggregate.function = static_cast<model::AggregateFunction>(i);
            }
          }
          continue;
        }
        // Has to precede the general operator skip, or the star of `COUNT(*)` would be lost.
        // `argument` then stays empty.
        if (child->kind == K::Operator && node_text(*child) == "*") {
          star = true;
          continue;
        }
        if (child->kind == K::Operator) continue;  // the "=" after SEPARATOR
        // Tested before the argument check below, which would otherwise drop the string once an
        // argument is set. A string in front of SEPARATOR is still lowered as the argument.
        if (separator_next && child->kind == K::StringLiteral) {
          auto separator = lower_string(*child);
          if (!separator) return std::unexpected(std::move(separator.error()));
          aggregate.separator = std::move(*separator);
          continue;
        }
        if (star || aggregate.argument) continue;
        auto argument = lower_expression(*child);
        if (!argument) return argument;
        aggregate.argument = std::move(*argument);
      }
      return aggregate;
    }
    case K::ExistsExpr: {
      const SyntaxNode* group = first_child_of(node, K::GroupGraphPattern);
      // Starts with an empty group over the node's own span, which remains when no braced group is
      // found.
      model::ExistsExpression exists{has_keyword(node, "NOT"), {{}, span}, span};
      if (group != nullptr) {
        auto lowered = lower_group_pattern(*group);
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        exists.group = std::move(*lowered);
      }
      return exists;
    }
    case K::InExpr: {
      std::vector<model::SparqlExpression> operands;
      for (const SyntaxNode* child : children) {
        if (!is_expression_kind(child->kind)) continue;
        auto operand = lower_expression(*child);
        if (!operand) return operand;
        operands.push_back(std::move(*operand));
      }
      // Keeps `front()` below valid when no child is an expression.
      if (operands.empty()) operands.push_back(empty_variable(node));
      model::SparqlExpression tested = std::move(operands.front());
      // What is left after the tested value is the list: `?x IN (1, 2)` collects ?x, 1, 2, tests
      // ?x and keeps 1, 2. For `?x IN ()` the list is empty.
      operands.erase(operands.begin());
      return model::InExpression{has_keyword(node, "NOT"), std::move(tested), std::move(operands),
                                 span};
    }
    case K::ParenExpr:
      // Parentheses leave no node in the model; the nesting of the inner expression already holds
      // the grouping, and its span excludes the brackets.
      for (const SyntaxNode* child : children) {
        if (is_expression_kind(child->kind)) return lower_expression(*child);
      }
      return empty_variable(node);
    default: {
      auto term = lower_term(node);
      if (!term) return std::unexpected(std::move(term.error()));
      return model::SparqlExpression(std::move(*term));
    }
  }
}

}  // namespace zinq::parse_sparql::detail
