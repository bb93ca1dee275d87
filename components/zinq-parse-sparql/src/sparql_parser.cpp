#include "sparql_parser.hpp"

#include <utility>

#include <zinq/parse_sparql/parse_sparql_syntax.hpp>

namespace zinq::parse_sparql {
namespace detail {

using tokenizer::ParseError;
using tokenizer::SourcePosition;
using tokenizer::sparql_token_description;

namespace {

constexpr bool is_trivia(Tk kind) { return kind >= tokenizer::SparqlTokenSet::first_trivia; }

}  // namespace

SparqlParser::SparqlParser(std::string_view source, const SparqlTokens& tokens)
    : source_(source), tokens_(tokens), next_significant_(tokens.size() + 1) {
  // Peeking past trivia is a look-up, so a long run of comments costs nothing per peek.
  next_significant_[tokens.size()] = tokens.size();
  for (std::size_t i = tokens.size(); i-- > 0;) {
    next_significant_[i] = is_trivia(tokens[i].kind) ? next_significant_[i + 1] : i;
  }
}

std::size_t SparqlParser::next_index() const {
  return stopped_ ? tokens_.size() : next_significant_[pos_];
}

std::optional<Tk> SparqlParser::peek_kind() const {
  const std::size_t index = next_index();
  if (index == tokens_.size()) return std::nullopt;
  return tokens_[index].kind;
}

std::optional<Tk> SparqlParser::peek_second_kind() const {
  const std::size_t index = next_index();
  if (index == tokens_.size()) return std::nullopt;
  const std::size_t second = next_significant_[index + 1];
  if (second == tokens_.size()) return std::nullopt;
  return tokens_[second].kind;
}

void SparqlParser::collect_trivia(Children& into) {
  while (pos_ < tokens_.size() && is_trivia(tokens_[pos_].kind)) bump_into(into);
}

OptNode SparqlParser::bump_leaf() {
  if (pos_ >= tokens_.size()) return std::nullopt;
  const auto& token = tokens_[pos_++];
  return make_leaf(leaf_kind(token.kind), token.start, token.end, token.text);
}

void SparqlParser::bump_into(Children& into) { push_child(into, bump_leaf()); }

void SparqlParser::take(Children& into) {
  collect_trivia(into);
  bump_into(into);
}

OptNode SparqlParser::expect_token(Tk kind) {
  if (peek_kind() == kind) {
    Children children;
    take(children);
    return finish_node(leaf_kind(kind), std::move(children));
  }
  record_expected(sparql_token_description(kind));
  return std::nullopt;
}

SyntaxNode SparqlParser::make_leaf(SparqlSyntaxKind kind, std::size_t start, std::size_t end,
                                   std::string_view text) {
  return SyntaxNode{kind, std::string(text), start, end, {}};
}

SyntaxNode SparqlParser::finish_node(SparqlSyntaxKind kind, Children&& children) {
  SyntaxNode node{kind, std::nullopt, 0, 0, std::move(children)};
  if (!node.children.empty()) {
    node.start = node.children.front().start;
    node.end = node.children.back().end;
  }
  return node;
}

void SparqlParser::push_child(Children& into, OptNode node) {
  if (node) into.push_back(std::move(*node));
}

void SparqlParser::push_required(Children& into, OptNode node, std::string_view expected) {
  if (node) {
    into.push_back(std::move(*node));
  } else {
    require(expected);
  }
}

SourcePosition SparqlParser::position_at(std::size_t offset) {
  // Errors come mostly in source order, so count on from the last position instead of from the
  // start of the text each time; the count follows source_position_at exactly.
  if (offset < cached_position_.offset) {
    cached_position_ = SourcePosition{};
  }
  SourcePosition position = cached_position_;
  const std::size_t stop = std::min(offset, source_.size());
  for (std::size_t i = position.offset; i < stop; ++i) {
    const auto byte = static_cast<unsigned char>(source_[i]);
    if (byte == '\n') {
      ++position.line;
      position.column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++position.column;
    }
  }
  position.offset = stop;
  cached_position_ = position;
  position.offset = offset;
  return position;
}

void SparqlParser::push_error(ParseError error, std::size_t offset) {
  if (stopped_) return;
  last_error_offset_ = offset;
  if (errors_.size() < tokenizer::kMaxListedErrors) {
    errors_.push_back(std::move(error));
  } else if (unlisted_.count++ == 0) {
    unlisted_.position = position_at(offset);
  }
}

void SparqlParser::error_at_next(std::string_view expected) {
  const std::size_t index = next_index();
  if (errors_.size() >= tokenizer::kMaxListedErrors && unlisted_.count != 0) {
    // Past the cap only the count grows: no position or texts to build.
    if (!stopped_) {
      ++unlisted_.count;
      last_error_offset_ = index < tokens_.size() ? tokens_[index].start : source_.size();
    }
    return;
  }
  if (index < tokens_.size()) {
    const auto& token = tokens_[index];
    push_error(tokenizer::UnexpectedToken{position_at(token.start),
                                          std::string(sparql_token_description(token.kind)),
                                          std::string(expected)},
               token.start);
  } else {
    push_error(tokenizer::UnexpectedEof{position_at(source_.size()), std::string(expected)},
               source_.size());
  }
}

void SparqlParser::record_expected(std::string_view expected) { error_at_next(expected); }

void SparqlParser::require(std::string_view expected) {
  const std::size_t index = next_index();
  const std::size_t offset = index < tokens_.size() ? tokens_[index].start : source_.size();
  if (last_error_offset_ == offset) return;
  error_at_next(expected);
}

bool SparqlParser::take_required(Children& into, Tk kind) {
  if (at(kind)) {
    take(into);
    return true;
  }
  require(sparql_token_description(kind));
  return false;
}

bool SparqlParser::enter() {
  ++depth_;
  if (stopped_) return false;
  if (depth_ <= kMaxNestingDepth) return true;
  record_expected(kNestingExpected);
  // Unwind: from here on every production sees the end of input and records nothing more, so
  // the depth error is the only one and no level deeper is entered.
  stopped_ = true;
  return false;
}

std::vector<ParseError> SparqlParser::take_errors() {
  std::vector<ParseError> errors = std::move(errors_);
  if (unlisted_.count != 0) errors.emplace_back(unlisted_);
  return errors;
}

void SparqlParser::parse_prologue(Children& root) {
  // BASE, PREFIX and VERSION in any order and number. A declaration that fails has recorded its
  // error; its tokens are dropped and the loop goes on from the token that stopped it.
  for (;;) {
    OptNode declaration;
    if (at(Tk::Base)) {
      declaration = parse_base_decl();
    } else if (at(Tk::Prefix)) {
      declaration = parse_prefix_decl();
    } else if (at(Tk::Version)) {
      declaration = parse_version_decl();
    } else {
      break;
    }
    if (declaration) root.push_back(std::move(*declaration));
  }
}

SyntaxNode SparqlParser::parse_root() {
  Children root;
  collect_trivia(root);
  // Pragmas stand in front of the statement: before its prologue or between prologue and form.
  while (at_pragma()) root.push_back(parse_pragma());
  parse_prologue(root);
  while (at_pragma()) root.push_back(parse_pragma());

  const std::optional<Tk> kind = peek_kind();
  if (!kind) {
    record_expected("query or update keyword");
  } else if (*kind == Tk::Select) {
    root.push_back(parse_select_query());
  } else if (*kind == Tk::Construct) {
    root.push_back(parse_construct_query());
  } else if (*kind == Tk::Describe) {
    root.push_back(parse_describe_query());
  } else if (*kind == Tk::Ask) {
    root.push_back(parse_ask_query());
  } else if (*kind == Tk::Json) {
    root.push_back(parse_json_query());
  } else if (at_branch_statement()) {
    root.push_back(parse_branch_statement());
  } else if (at_update_operation()) {
    // A sequence of operations joined by ";", each after a prologue of its own; a ";" may end
    // the sequence.
    root.push_back(parse_update_operation());
    while (at(Tk::OpSemicolon) && !has_errors()) {
      take(root);
      parse_prologue(root);
      if (!at_update_operation()) break;
      root.push_back(parse_update_operation());
    }
  } else {
    collect_trivia(root);
    record_expected("query or update keyword");
    if (OptNode leaf = bump_leaf()) {
      leaf->kind = K::Error;
      root.push_back(std::move(*leaf));
    }
  }

  collect_trivia(root);
  // A text holds one statement: whatever follows it would otherwise be silently dropped (a
  // LIMIT after an OFFSET, a HAVING whose condition starts with a call). When an error stands
  // already, the leftover is its consequence and is not reported again.
  if (peek_kind() && !has_errors()) record_expected("end of input");
  return finish_node(K::Root, std::move(root));
}

}  // namespace detail

std::expected<SyntaxNode, tokenizer::ParseError> parse_sparql_syntax(std::string_view text) {
  auto tokens = tokenizer::tokenize<tokenizer::SparqlTokenSet>(text);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  detail::SparqlParser parser(text, *tokens);
  SyntaxNode root = parser.parse_root();
  std::vector<tokenizer::ParseError> errors = parser.take_errors();
  if (errors.empty()) return root;
  if (errors.size() == 1) return std::unexpected(std::move(errors.front()));
  return std::unexpected(tokenizer::ParseError(tokenizer::Multiple{std::move(errors)}));
}

}  // namespace zinq::parse_sparql
