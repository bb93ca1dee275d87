// The lowering's driver: the check of the root, the walk over its children, the prologue
// (BASE, PREFIX) and the pragmas; and the reading helpers every lowering step shares.
#include "lowering.hpp"

#include <utility>

#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/parse_sparql/parse_sparql_syntax.hpp>

namespace zinq::parse_sparql {
namespace detail {
namespace {

// Folds just the letters A to Z, so the result does not depend on the locale and bytes outside
// ASCII must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Lets the lowering steps address children by position without regard to layout. The pointers
// refer into node.children, so they hold only while the tree is alive and its child vectors are
// not changed.
std::vector<const SyntaxNode*> significant_children(const SyntaxNode& node) {
  std::vector<const SyntaxNode*> out;
  out.reserve(node.children.size());
  for (const SyntaxNode& child : node.children) {
    if (child.kind != K::Whitespace && child.kind != K::Comment) out.push_back(&child);
  }
  return out;
}

// A node with its own text returns it; otherwise the search goes depth first and returns the first
// non-empty text below, not a concatenation. The result is a view, so code that keeps it copies it
// into a std::string.
std::string_view node_text(const SyntaxNode& node) {
  if (node.text) return *node.text;
  for (const SyntaxNode& child : node.children) {
    if (child.kind == K::Whitespace || child.kind == K::Comment) continue;
    const std::string_view text = node_text(child);
    if (!text.empty()) return text;
  }
  return {};
}

model::TextSpan span_of(const SyntaxNode& node) { return {node.start, node.end}; }

// The kind is tested first, so a literal or a name that happens to spell the word does not match.
bool keyword_is(const SyntaxNode& node, std::string_view word) {
  return node.kind == K::Keyword && node.text && equals_ignoring_case(*node.text, word);
}

// Looks at direct children only, so a keyword deeper in the tree does not count for this node.
bool has_keyword(const SyntaxNode& node, std::string_view word) {
  for (const SyntaxNode& child : node.children) {
    if (keyword_is(child, word)) return true;
  }
  return false;
}

// Returns a pointer into node.children, or null when no direct child has the kind; callers handle
// the null case themselves.
const SyntaxNode* first_child_of(const SyntaxNode& node, SparqlSyntaxKind kind) {
  for (const SyntaxNode& child : node.children) {
    if (child.kind == kind) return &child;
  }
  return nullptr;
}

// PrefixNs is included because SPARQL allows a prefixed name with an empty local part, such as
// "ex:", wherever an IRI may stand.
bool is_iri_kind(SparqlSyntaxKind kind) {
  return kind == K::IriRef || kind == K::PrefixedName || kind == K::PrefixNs;
}

// A new term kind must be added here to be picked up in VALUES rows and, through
// is_expression_kind, in expressions.
bool is_term_kind(SparqlSyntaxKind kind) {
  switch (kind) {
    case K::IriRef:
    case K::PrefixedName:
    case K::PrefixNs:
    case K::Variable:
    case K::BlankNodeLabel:
    case K::BlankNodeAnon:
    case K::Collection:
    case K::StringLiteral:
    case K::IntegerLiteral:
    case K::DecimalLiteral:
    case K::DoubleLiteral:
    case K::BooleanLiteral:
    case K::RdfType:
    case K::TripleTerm:
      return true;
    default:
      return false;
  }
}

// A bare term is a complete expression, as in "GROUP BY ?x", so kinds other than the compound ones
// fall through to is_term_kind. Lists that filter by this function silently skip kinds it rejects.
bool is_expression_kind(SparqlSyntaxKind kind) {
  switch (kind) {
    case K::BinaryExpr:
    case K::UnaryExpr:
    case K::FunctionCall:
    case K::Aggregate:
    case K::ExistsExpr:
    case K::InExpr:
    case K::ParenExpr:
      return true;
    default:
      return is_term_kind(kind);
  }
}

// Line and column are filled with 0; the offset alone carries the position.
tokenizer::ParseError lowering_error(std::size_t offset, std::string found, std::string expected) {
  return tokenizer::UnexpectedToken{tokenizer::SourcePosition{0, 0, offset}, std::move(found),
                                    std::move(expected)};
}

namespace {

// The pragma's keyword decides; COMMIT keeps its MESSAGE or AUTHOR text.
Lowered<model::PragmaKind> lower_pragma(Lowering& lowering, const SyntaxNode& node) {
  const std::vector<const SyntaxNode*> words = significant_children(node);
  const auto text_at = [&](std::size_t index) -> Lowered<std::string> {
    if (index >= words.size()) return std::string();
    const SyntaxNode& word = *words[index];
    // String literals go through lower_string, which can fail, and that is why text_at returns a
    // Lowered value.
    if (word.kind == K::StringLiteral) return lowering.lower_string(word);
    return std::string(node_text(word));  // an IRI after AUTHOR, kept as written
  };
  if (words.empty()) return model::ExplainPragma{};
  const SyntaxNode& keyword = *words.front();
  if (keyword_is(keyword, "BRANCH")) {
    auto name = text_at(1);
    if (!name) return std::unexpected(std::move(name.error()));
    return model::BranchPragma{std::move(*name)};
  }
  if (keyword_is(keyword, "ASOF")) {
    auto point = text_at(1);
    if (!point) return std::unexpected(std::move(point.error()));
    return model::AsOfPragma{std::move(*point)};
  }
  if (keyword_is(keyword, "COMMIT")) {
    if (words.size() < 2) return model::CommitPragma{};
    const bool message = keyword_is(*words[1], "MESSAGE");
    if (!message && !keyword_is(*words[1], "AUTHOR")) return model::CommitPragma{};
    auto text = text_at(2);
    if (!text) return std::unexpected(std::move(text.error()));
    if (message) return model::CommitMessagePragma{std::move(*text)};
    return model::CommitAuthorPragma{std::move(*text)};
  }
  return model::ExplainPragma{};
}

// The default body: SELECT * with nothing else, spanning `span`.
model::SelectQuery default_body(model::TextSpan span) {
  model::SelectQuery query;
  query.select.span = span;
  query.span = span;
  return query;
}

}  // namespace

Lowered<model::SparqlStatement> Lowering::lower_root(const SyntaxNode& root) {
  if (root.kind != K::Root) {
    return std::unexpected(tokenizer::ParseError(
        tokenizer::UnexpectedToken{tokenizer::SourcePosition{1, 1, 0},
                                   std::string(syntax_kind_name(root.kind)), "Root node"}));
  }
  model::SparqlStatement statement;
  statement.span = span_of(root);
  std::optional<model::StatementBody> body;
  std::optional<model::UpdateSequence> updates;
  // Generic because each query form returns a different Lowered type. It passes an error on or
  // stores the value in the body variant, replacing an earlier one.
  const auto set_body = [&](auto lowered) -> Lowered<void> {
    if (!lowered) return std::unexpected(std::move(lowered.error()));
    body.emplace(std::move(*lowered));
    return {};
  };
  for (const SyntaxNode* child : significant_children(root)) {
    // Starts out as success, so cases that do not assign it pass the check after the switch.
    Lowered<void> step;
    switch (child->kind) {
      case K::BaseDecl: {
        const SyntaxNode* iri = first_child_of(*child, K::IriRef);
        // A declaration without an IRI token is read as "<>", the empty IRI reference.
        auto text = decode_iri_token(iri ? node_text(*iri) : std::string_view("<>"));
        if (!text) {
          return std::unexpected(
              lowering_error(child->start, "invalid escape sequence in IRI", "IRI"));
        }
        statement.base = model::BaseDeclaration{std::move(*text), span_of(*child)};
        break;
      }
      case K::PrefixDecl: {
        const SyntaxNode* ns = first_child_of(*child, K::PrefixNs);
        const SyntaxNode* iri = first_child_of(*child, K::IriRef);
        std::string_view prefix = ns ? node_text(*ns) : std::string_view();
        // The token includes its colon: "ex:" is stored as "ex", and ":" alone as the empty
        // prefix. Repeated declarations of a prefix are all kept, in source order.
        if (prefix.ends_with(':')) prefix.remove_suffix(1);
        auto text = decode_iri_token(iri ? node_text(*iri) : std::string_view("<>"));
        if (!text) {
          return std::unexpected(
              lowering_error(child->start, "invalid escape sequence in IRI", "IRI"));
        }
        statement.prefixes.push_back({std::string(prefix), std::move(*text), span_of(*child)});
        break;
      }
      case K::Pragma: {
        auto kind = lower_pragma(*this, *child);
        if (!kind) return std::unexpected(std::move(kind.error()));
        statement.pragmas.push_back({std::move(*kind), span_of(*child)});
        break;
      }
      case K::SelectQuery:
        step = set_body(lower_select_query(*child));
        break;
      case K::ConstructQuery:
        step = set_body(lower_construct_query(*child));
        break;
      case K::DescribeQuery:
        step = set_body(lower_describe_query(*child));
        break;
      case K::AskQuery:
        step = set_body(lower_ask_query(*child));
        break;
      case K::JsonQuery:
        // The model has no JSON form; answering it as an empty SELECT would report success
        // for a query that never ran.
        return std::unexpected(lowering_error(child->start, "JSON query",
                                              "SELECT, CONSTRUCT, DESCRIBE or ASK query (JSON "
                                              "queries are not supported)"));
      case K::InsertData:
      case K::DeleteData:
      case K::Modify:
      case K::LoadUpdate:
      case K::ClearUpdate:
      case K::DropUpdate:
      case K::CreateUpdate:
      case K::CopyUpdate:
      case K::MoveUpdate:
      case K::AddUpdate: {
        auto operation = lower_update(*child);
        if (!operation) return std::unexpected(std::move(operation.error()));
        // The first operation creates the sequence and fixes its start, and each operation moves
        // the end. Operations at 0 to 20 and 25 to 40 give a span of 0 to 40, with the separator
        // inside it.
        if (!updates) updates.emplace().span = span_of(*child);
        updates->operations.push_back(std::move(*operation));
        updates->span.end = child->end;
        break;
      }
      case K::CreateBranch:
      case K::DropBranch:
        step = set_body(lower_branch(*child));
        break;
      default:
        break;  // VERSION declarations, ";" and anything else have no effect
    }
    if (!step) return std::unexpected(std::move(step.error()));
  }
  // Runs after the loop so that all operations end up in one body; when there are any, the
  // sequence replaces a body set earlier.
  if (updates) body.emplace(std::move(*updates));
  // Text with only a prologue, or none at all, still gets a body, so consumers always find one.
  statement.body = body ? std::move(*body) : model::StatementBody(default_body(statement.span));
  return statement;
}

}  // namespace detail

// Each call uses a fresh Lowering, so nothing carries over from one statement to the next.
std::expected<model::SparqlStatement, tokenizer::ParseError> lower_sparql_syntax(
    const SyntaxNode& root) {
  detail::Lowering lowering;
  return lowering.lower_root(root);
}

// Parses, then lowers, and turns an error from either stage into text. The syntax tree is local
// and dies on return, so the statement must not keep views or pointers into it.
std::expected<model::SparqlStatement, std::string> parse_sparql(std::string_view text) {
  auto root = parse_sparql_syntax(text);
  if (!root) return std::unexpected(root.error().to_string());
  auto statement = lower_sparql_syntax(*root);
  if (!statement) return std::unexpected(statement.error().to_string());
  // The two expected types differ in their error type, so the value is moved out and wrapped anew.
  return std::move(*statement);
}

}  // namespace zinq::parse_sparql
