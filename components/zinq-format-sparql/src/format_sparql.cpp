// The writing rules of the SPARQL formatter. Every rule walks the visible children of its node
// (the children without the Whitespace leaves); "first", "next" and "previous" refer to them.
#include <zinq/format_sparql/format_sparql.hpp>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

namespace zinq::format_sparql {
namespace {

using parse_sparql::SparqlSyntaxKind;
using parse_sparql::SyntaxNode;
using K = SparqlSyntaxKind;

// Comments count as visible, so every rule that walks visible children also meets them and has to
// pass them on, usually through write(), which gives them a line of their own.
bool visible(const SyntaxNode& node) { return node.kind != K::Whitespace; }

// A leaf whose text is exactly `text`; a node without text never matches.
bool has_text(const SyntaxNode& node, std::string_view text) {
  // The kind is not looked at, so callers that must tell punctuation from another leaf with the
  // same text test the kind as well.
  return node.text.has_value() && *node.text == text;
}

// Whether a keyword's text is `upper` in any ASCII case.
bool keyword_is(const SyntaxNode& node, std::string_view upper) {
  // `upper` must already be in upper case, because just the node's side is folded. The size test
  // comes first and keeps the index into `upper` in range.
  if (node.kind != K::Keyword || !node.text || node.text->size() != upper.size()) return false;
  for (std::size_t i = 0; i < upper.size(); ++i) {
    char c = (*node.text)[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// The visible child after index `i`, or null.
const SyntaxNode* next_visible(const SyntaxNode& parent, std::size_t i) {
  // The child returned may be a comment, since comments are visible.
  for (std::size_t j = i + 1; j < parent.children.size(); ++j) {
    if (visible(parent.children[j])) return &parent.children[j];
  }
  return nullptr;
}

// These clauses start a new line in the SELECT and CONSTRUCT rules; the DESCRIBE rule reaches the
// same layout through its default case.
bool is_modifier_clause(K kind) {
  return kind == K::GroupClause || kind == K::HavingClause || kind == K::OrderClause ||
         kind == K::LimitClause || kind == K::OffsetClause;
}

// Takes code points, not bytes: U+0085 reaches this test after trimmed_length has decoded the two
// bytes C2 85, as (0x02 << 6) | 0x05. Invisible characters outside the White_Space property, such
// as U+200B, are not matched and stay in the text.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The length of `text` without the Unicode White_Space characters at its end. A byte sequence
// that is not a whole UTF-8 character ends the trim.
std::size_t trimmed_length(std::string_view text) {
  // Works backwards one character at a time, so a multi-byte space is removed whole or not at all.
  // For "#x" + U+3000 + " \t" (7 bytes) the tab and the space bring `end` to 5, then E3 80 80
  // decodes to 0x3000 and brings it to 2, where "x" stops the loop.
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    // Steps back over continuation bytes (10xxxxxx) to the lead byte. The bound of four bytes is
    // the longest UTF-8 character, so a long run of stray continuation bytes is not scanned to its
    // start.
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto lead = static_cast<unsigned char>(text[start]);
    const std::size_t length = end - start;
    std::uint32_t cp = 0;
    // The lead byte has to announce exactly the length found. If it does not, the sequence is
    // broken and the trim ends there, leaving those bytes in place.
    if (length == 1 && lead < 0x80) {
      cp = lead;
    } else if (length == 2 && (lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F;
    } else if (length == 3 && (lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F;
    } else {
      break;  // a four-byte character (none is white space) or a broken sequence
    }
    // Each continuation byte adds six bits. For E3 80 80, cp goes 0x3, 0xC0, 0x3000.
    for (std::size_t i = start + 1; i < end; ++i) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    if (!is_white_space(cp)) break;
    end = start;
  }
  return end;
}

// A byte that may sit on either side of a join inside one name token: ASCII letters and digits,
// "_", ":" and the bytes of non-ASCII characters.
bool name_byte(char c) {
  // The cast matters where char is signed: without it the bytes of non-ASCII characters would be
  // negative and fail the `>= 0x80` test.
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || byte == '_' || byte == ':' || byte >= 0x80;
}

// The text of a PrefixNs node: a view of its own (the parser makes it a leaf), or its children's
// texts other than trivia joined in `scratch`.
std::string_view prefix_ns_text(const SyntaxNode& node, std::string& scratch) {
  // The view may point into `scratch`, so `scratch` has to outlive it, and another call with the
  // same `scratch` invalidates it. write_root can share one string across its loop because it
  // takes the size at once.
  if (node.text) return *node.text;
  scratch.clear();
  for (const SyntaxNode& child : node.children) {
    if (child.kind != K::Whitespace && child.kind != K::Comment && child.text) {
      scratch += *child.text;
    }
  }
  return scratch;
}

}  // namespace

std::string format_sparql(const SyntaxNode& root) {
  // A fresh formatter per call keeps the indentation, prefix width and buffer of one run out of
  // the next. finish() is rvalue-qualified because it moves the buffer out, hence the std::move.
  SparqlFormatter formatter;
  formatter.write_root(root);
  return std::move(formatter).finish();
}

std::string SparqlFormatter::finish() && {
  // Rules may leave separators or several line breaks at the end; they are cut here together, so
  // no rule has to know whether it is the last one.
  out_.resize(trimmed_length(out_));
  out_ += '\n';
  return std::move(out_);
}

// --- Output primitives ---------------------------------------------------------------------

void SparqlFormatter::line_break() {
  // Does not check what came before, so two calls in a row make a blank line. Setting the flag is
  // what makes the next indent() write spaces and the next separator() write none.
  out_ += '\n';
  at_line_start_ = true;
}

// Acts once per line: the first token gets the indentation and later calls return at once, so
// every rule can call it before its text. At level 0 it adds no bytes but still clears the flag,
// without which separator() would stay silent after the first token.
void SparqlFormatter::indent() {
  if (!at_line_start_) return;
  out_.append(2 * indent_, ' ');
  at_line_start_ = false;
}

// Repeated calls leave one space, so a rule may ask for a space after a token and the next rule
// for one before it. At the start of a line it does nothing, which keeps separators from shifting
// the indentation.
void SparqlFormatter::separator() {
  if (at_line_start_) return;
  if (out_.empty() || (out_.back() != '\n' && out_.back() != ' ')) out_ += ' ';
}

void SparqlFormatter::ensure_blank_line() {
  // Tops up to two line breaks: "x" and "x\n" both become "x\n\n", and a text that already ends in
  // a blank line is left alone.
  if (out_.ends_with("\n\n")) return;
  if (!out_.ends_with('\n')) out_ += '\n';
  line_break();
}

// --- The root ------------------------------------------------------------------------------

void SparqlFormatter::write_root(const SyntaxNode& root) {
  // The output is about the input's length: keywords keep theirs, and indentation and
  // separators add a little.
  out_.reserve(out_.size() + root.end + root.end / 4);
  // The width has to be known before the first declaration is written, so the namespaces are
  // measured in a pass of their own. With "foaf:" and "ex:" it becomes 5.
  std::string scratch;
  for (const SyntaxNode& child : root.children) {
    if (child.kind != K::PrefixDecl) continue;
    const auto ns = std::find_if(child.children.begin(), child.children.end(),
                                 [](const SyntaxNode& c) { return c.kind == K::PrefixNs; });
    if (ns == child.children.end()) continue;
    prefix_width_ = std::max(prefix_width_, prefix_ns_text(*ns, scratch).size());
  }
  bool after_prologue = false;
  for (const SyntaxNode& child : root.children) {
    switch (child.kind) {
      case K::Whitespace:
        break;
      case K::Comment:
        write_comment(child);
        break;
      // The ";" between two updates is put straight after the first one and ends the line, giving
      // "};" and then "CLEAR ALL" on the next line.
      case K::Punctuation:
        indent();
        append(child.text ? std::string_view(*child.text) : std::string_view(";"));
        line_break();
        break;
      case K::BaseDecl:
      case K::PrefixDecl:
      case K::Pragma:
        // Set again by every declaration, so a prologue further on in the text gets its blank line
        // too. Comments do not touch the flag: one that stands between the prologue and the query
        // is written before the blank line.
        after_prologue = true;
        write(child);
        break;
      default:
        if (after_prologue) ensure_blank_line();
        after_prologue = false;
        write(child);
        break;
    }
  }
}

// --- Dispatch ------------------------------------------------------------------------------

void SparqlFormatter::write(const SyntaxNode& node) {
  // Leaves the choice of rule to the kind alone. A rule for a pattern that stands in a group, such
  // as FILTER, BIND or VALUES, ends its own line, because write_group adds no line breaks between
  // its children.
  switch (node.kind) {
    case K::BaseDecl:
    case K::Pragma:
      write_general(node);
      line_break();
      return;
    case K::PrefixDecl:
      return write_prefix_decl(node);
    case K::SelectQuery:
      return write_select_query(node);
    case K::ConstructQuery:
      return write_construct_query(node);
    case K::DescribeQuery:
      return write_describe_query(node);
    case K::AskQuery:
      return write_ask_query(node);
    case K::WhereClause:
    case K::ExistsExpr:
    case K::InsertData:
    case K::DeleteData:
      return write_where(node);
    case K::Modify:
      return write_modify(node);
    case K::GroupGraphPattern:
      return write_group(node);
    case K::BasicGraphPattern:
      return write_basic_graph_pattern(node);
    case K::TriplePattern:
      return write_triple_pattern(node);
    case K::PredicateObjectList:
      return write_predicate_object_list(node);
    case K::ObjectList:
      return write_object_list(node);
    case K::OptionalPattern:
    case K::MinusPattern:
    case K::LateralPattern:
      return write_keyword_group_pattern(node);
    case K::UnionPattern:
      return write_union(node);
    case K::GraphPattern:
    case K::ServicePattern:
      return write_graph_or_service(node);
    case K::BranchPattern:
    case K::HistoryPattern:
      return write_branch_or_history(node);
    case K::DeltaPattern:
      return write_delta(node);
    case K::FilterPattern:
      return write_filter(node);
    case K::BindPattern:
      return write_bind(node);
    case K::ValuesPattern:
      write_general(node);
      line_break();
      return;
    case K::SubSelect:
      return write_sub_select(node);
    case K::SelectVar: {
      // Chosen by the first token: a comment in front of "(" must not turn "(?e AS ?v)" into
      // the verbatim "(?eAS?v)".
      const auto first = std::find_if(node.children.begin(), node.children.end(),
                                      [](const SyntaxNode& c) { return !c.is_trivia(); });
      if (first != node.children.end() && has_text(*first, "(")) return write_call(node);
      return write_verbatim(node);
    }
    case K::UnaryExpr:
      return write_unary(node);
    case K::OrderCondition:
    case K::FunctionCall:
    case K::ParenExpr:
    case K::ExprList:
      return write_call(node);
    case K::Aggregate:
      return write_aggregate(node);
    case K::Keyword:
      return write_keyword(node);
    case K::Comment:
      return write_comment(node);
    case K::Whitespace:
      return;
    case K::PropertyPath:
    case K::IriRef:
    case K::PrefixedName:
    case K::PrefixNs:
    case K::Variable:
    case K::BlankNodeLabel:
    case K::StringLiteral:
    case K::IntegerLiteral:
    case K::DecimalLiteral:
    case K::DoubleLiteral:
    case K::BooleanLiteral:
    case K::LangTag:
    case K::DatatypeAnnotation:
    case K::RdfType:
    case K::Operator:
    case K::Punctuation:
    case K::Error:
      return write_verbatim(node);
    default:
      // SelectClause, DatasetClause, Subject, PredicateObject, ValuesDataRow, the solution
      // modifiers, expressions with operators, the graph-management updates, the branch
      // statements, bracketed blank nodes, triple terms and collections (whose members must stay
      // apart), and anything else.
      return write_general(node);
  }
}

// --- Rules ---------------------------------------------------------------------------------

void SparqlFormatter::write_general(const SyntaxNode& node) {
  // The space goes before each child but the first, so none trails the last. After a child that
  // ended its line, such as a comment, separator() does nothing and the next child starts at the
  // indentation.
  bool first = true;
  for (const SyntaxNode& child : node.children) {
    if (!visible(child)) continue;
    if (!first) separator();
    first = false;
    write(child);
  }
}

// With a width of 5, "ex:" (3 bytes) is followed by 2 + 1 spaces and "foaf:" by 0 + 1, so both
// IRIs start in the same column.
void SparqlFormatter::write_prefix_decl(const SyntaxNode& node) {
  for (const SyntaxNode& child : node.children) {
    if (!visible(child)) continue;
    if (child.kind == K::PrefixNs) {
      std::string scratch;
      const std::string_view text = prefix_ns_text(child, scratch);
      indent();
      append(text);
      // The width covers declarations directly under the root. For a longer namespace elsewhere
      // the unsigned difference would wrap to a huge number, so the padding falls back to 0.
      const std::size_t pad = prefix_width_ > text.size() ? prefix_width_ - text.size() : 0;
      out_.append(pad + 1, ' ');
    } else {
      write(child);
      if (child.kind == K::Keyword) separator();
    }
  }
  line_break();
}

// The WHERE clause stays on the line of whatever precedes it, the select clause or the last
// dataset clause, while dataset clauses and solution modifiers each start a line.
void SparqlFormatter::write_select_query(const SyntaxNode& node) {
  for (const SyntaxNode& child : node.children) {
    if (!visible(child)) continue;
    if (child.kind == K::SelectClause) {
      write_general(child);
    } else if (child.kind == K::DatasetClause) {
      line_break();
      write_general(child);
    } else if (child.kind == K::WhereClause) {
      separator();
      write_where(child);
    } else if (is_modifier_clause(child.kind)) {
      line_break();
      write(child);
    } else {
      write(child);
    }
  }
}

// Unlike SELECT, the WHERE clause starts a new line here, below the closing brace of the template.
void SparqlFormatter::write_construct_query(const SyntaxNode& node) {
  for (const SyntaxNode& child : node.children) {
    if (!visible(child)) continue;
    if (child.kind == K::DatasetClause) {
      line_break();
      write_general(child);
    } else if (child.kind == K::WhereClause) {
      line_break();
      write_where(child);
    } else if (child.kind == K::GroupGraphPattern) {
      write_group(child);
    } else if (is_modifier_clause(child.kind)) {
      line_break();
      write(child);
    } else if (child.kind == K::Keyword) {
      write(child);
      separator();
    } else {
      write(child);
    }
  }
}

// Resources and variables follow DESCRIBE on its line, each after one space.
void SparqlFormatter::write_describe_query(const SyntaxNode& node) {
  for (const SyntaxNode& child : node.children) {
    if (!visible(child)) continue;
    switch (child.kind) {
      case K::DatasetClause:
        line_break();
        write_general(child);
        break;
      case K::WhereClause:
        line_break();
        write_where(child);
        break;
      case K::IriRef:
      case K::PrefixedName:
      case K::Variable:
        separator();
        write(child);
        break;
      case K::Keyword:
        write(child);
        break;
      default:
        // "*" belongs on the line of the keyword; other kinds that land here, such as ORDER BY or
        // LIMIT clauses, start a new line.
        if (child.kind == K::Operator && has_text(child, "*")) {
          separator();
        } else {
          line_break();
        }
        write(child);
        break;
    }
  }
}

void SparqlFormatter::write_ask_query(const SyntaxNode& node) {
  for (const SyntaxNode& child : node.children) {
    if (!visible(child)) continue;
    if (child.kind == K::DatasetClause) {
      line_break();
      write_general(child);
    } else if (child.kind == K::WhereClause) {
      line_break();
      write_where(child);
    } else {
      write(child);
    }
  }
}

// Serves WHERE, EXISTS, INSERT DATA and DELETE DATA, which share the shape of keywords and then a
// group. The keyword may be absent, as in "SELECT * {". The line is left open after "}", so the
// caller decides what follows.
void SparqlFormatter::write_where(const SyntaxNode& node) {
  for (const SyntaxNode& child : node.children) {
    if (!visible(child)) continue;
    if (child.kind == K::GroupGraphPattern) {
      write_group(child);
    } else if (child.kind == K::Keyword) {
      write(child);
      separator();
    } else {
      write(child);
    }
  }
}

// The break after a template group puts the next keyword (INSERT, USING, WHERE) on its own line.
// The WHERE clause gets no such break, so a ";" after the update can sit against its brace.
void SparqlFormatter::write_modify(const SyntaxNode& node) {
  for (const SyntaxNode& child : node.children) {
    if (!visible(child)) continue;
    if (child.kind == K::WhereClause) {
      write_where(child);
    } else if (child.kind == K::GroupGraphPattern) {
      write_group(child);
      line_break();
    } else if (child.kind == K::Keyword) {
      write(child);
      separator();
    } else {
      // The WITH graph and the USING clauses: the keyword after them must not touch a
      // prefixed name ("WITH ex:g DELETE", not "WITH ex:gDELETE").
      write(child);
      separator();
    }
  }
}

// The rule writes the braces itself and skips the ones in the tree. A comment counts as content,
// so a group holding nothing else is not collapsed to "{ }" and the comment survives. Nothing
// follows "}", because the callers need different things there: " UNION", a line break or ";".
void SparqlFormatter::write_group(const SyntaxNode& node) {
  const auto inner = [](const SyntaxNode& child) {
    return visible(child) &&
           !(child.kind == K::Punctuation && (has_text(child, "{") || has_text(child, "}")));
  };
  indent();
  append("{");
  if (std::none_of(node.children.begin(), node.children.end(), inner)) {
    append(" }");
    return;
  }
  line_break();
  ++indent_;
  for (const SyntaxNode& child : node.children) {
    if (inner(child)) write(child);
  }
  // Lowered before indent(), so that the closing brace lines up with the line that opened the
  // group.
  --indent_;
  indent();
  append("}");
}

// The dots of the input are skipped because write_triple_pattern ends every triple with its own;
// keeping them would double the dot.
void SparqlFormatter::write_basic_graph_pattern(const SyntaxNode& node) {
  for (const SyntaxNode& child : node.children) {
    if (!visible(child) || child.kind == K::Punctuation) continue;
    if (child.kind == K::TriplePattern) {
      write_triple_pattern(child);
    } else {
      write(child);
    }
  }
}

// If the last thing written was a comment, its line has ended, so indent() starts a new one and
// the dot cannot be swallowed by the comment.
void SparqlFormatter::write_triple_pattern(const SyntaxNode& node) {
  write_general(node);
  indent();
  append(" .");
  line_break();
}

// The " ;" is made anew between two pairs, not copied, so repeated or dangling semicolons vanish.
// Anything else between the pairs, comments included, is not written.
void SparqlFormatter::write_predicate_object_list(const SyntaxNode& node) {
  bool first = true;
  for (const SyntaxNode& child : node.children) {
    if (child.kind != K::PredicateObject) continue;
    if (!first) {
      indent();
      append(" ;");
      line_break();
      // Later pairs stand one level deeper than the subject: at level 1 that is 4 spaces. indent()
      // would write 2, so the spaces are added by hand and the flag is cleared to keep indent()
      // from adding more.
      out_.append(2 * indent_ + 2, ' ');
      at_line_start_ = false;
    }
    first = false;
    write_general(child);
  }
}

// Gives "?name , ?alt". The space after the comma waits for the next child, so a trailing comma
// leaves none. `after_comma` matters for a punctuation child, which otherwise joins what precedes
// it; other kinds get their space from the second test.
void SparqlFormatter::write_object_list(const SyntaxNode& node) {
  bool first = true;
  bool after_comma = false;
  for (const SyntaxNode& child : node.children) {
    if (!visible(child)) continue;
    if (child.kind == K::Punctuation && has_text(child, ",")) {
      indent();
      append(" ,");
      after_comma = true;
    } else {
      if (after_comma || (!first && child.kind != K::Punctuation)) separator();
      after_comma = false;
      write(child);
    }
    first = false;
  }
}

void SparqlFormatter::write_keyword_group_pattern(const SyntaxNode& node) {
  for (const SyntaxNode& child : node.children) {
    if (!visible(child)) continue;
    if (child.kind == K::GroupGraphPattern) {
      write_group(child);
      line_break();
    } else if (child.kind == K::Keyword) {
      write(child);
      separator();
    } else {
      write(child);
    }
  }
}

// The line ends once, after the last group, so that "} UNION {" stays on one line.
void SparqlFormatter::write_union(const SyntaxNode& node) {
  for (const SyntaxNode& child : node.children) {
    if (!visible(child)) continue;
    if (child.kind == K::GroupGraphPattern) {
      write_group(child);
    } else if (child.kind == K::Keyword) {
      separator();
      write(child);
      separator();
    } else {
      write(child);
    }
  }
  line_break();
}

void SparqlFormatter::write_graph_or_service(const SyntaxNode& node) {
  for (const SyntaxNode& child : node.children) {
    if (!visible(child)) continue;
    switch (child.kind) {
      case K::IriRef:
      case K::PrefixedName:
      case K::Variable:
      case K::Keyword:
        write(child);
        separator();
        break;
      case K::GroupGraphPattern:
        write_group(child);
        line_break();
        break;
      default:
        write(child);
        break;
    }
  }
}

void SparqlFormatter::write_branch_or_history(const SyntaxNode& node) {
  for (const SyntaxNode& child : node.children) {
    if (!visible(child)) continue;
    if (child.kind == K::GroupGraphPattern) {
      write_group(child);
      line_break();
    } else if (child.kind == K::StringLiteral || child.kind == K::Keyword) {
      write(child);
      separator();
    } else {
      write(child);
    }
  }
}

// Children are set apart by a space in front, not after, so the group's opening brace is separated
// from whatever kind of child comes before it.
void SparqlFormatter::write_delta(const SyntaxNode& node) {
  for (const SyntaxNode& child : node.children) {
    if (!visible(child)) continue;
    separator();
    if (child.kind == K::GroupGraphPattern) {
      write_group(child);
      line_break();
    } else {
      write(child);
    }
  }
}

void SparqlFormatter::write_filter(const SyntaxNode& node) {
  // Looks for "(" among the direct children. With it the children are written without spaces,
  // "FILTER(?x != 1)", and the spaces inside come from the expression's own rule. A bare call has
  // its parenthesis one level down, so it takes the general rule: "FILTER REGEX(?n, 'x')".
  const bool parenthesised = std::any_of(
      node.children.begin(), node.children.end(),
      [](const SyntaxNode& child) { return visible(child) && has_text(child, "("); });
  if (parenthesised) {
    for (const SyntaxNode& child : node.children) {
      if (visible(child)) write(child);
    }
  } else {
    write_general(node);
  }
  line_break();
}

// Just AS is spaced here; the parentheses and the expression bring their own text, as in "BIND(1 +
// 2 AS ?x)".
void SparqlFormatter::write_bind(const SyntaxNode& node) {
  for (const SyntaxNode& child : node.children) {
    if (!visible(child)) continue;
    if (keyword_is(child, "AS")) {
      separator();
      write(child);
      separator();
    } else {
      write(child);
    }
  }
  line_break();
}

// The select query leaves its last line open; the break added here puts the brace of the enclosing
// group on a line of its own.
void SparqlFormatter::write_sub_select(const SyntaxNode& node) {
  for (const SyntaxNode& child : node.children) {
    if (visible(child)) write(child);
  }
  line_break();
}

// No space between operator and operand, so "- 1" is written "-1".
void SparqlFormatter::write_unary(const SyntaxNode& node) {
  for (const SyntaxNode& child : node.children) {
    if (visible(child)) write(child);
  }
}

// A keyword gets a space on each side except next to "(". In "(COUNT(*) AS ?n)" AS has an
// aggregate before it and a variable after it, so both spaces are written; in "REGEX(?n, 'x')" the
// name touches its parenthesis.
void SparqlFormatter::write_call(const SyntaxNode& node) {
  const SyntaxNode* previous = nullptr;
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    const SyntaxNode& child = node.children[i];
    if (!visible(child)) continue;
    if (child.kind == K::Keyword) {
      if (previous != nullptr && !has_text(*previous, "(")) separator();
      write(child);
      const SyntaxNode* next = next_visible(node, i);
      if (next == nullptr || !has_text(*next, "(")) separator();
    } else if (child.kind == K::Punctuation && has_text(child, ",")) {
      indent();
      append(", ");
    } else {
      write(child);
    }
    previous = &child;
  }
}

// The ";" test must come before the general punctuation branch, which would write it without its
// space. "group_concat(?x;separator=',')" becomes "GROUP_CONCAT(?x ; SEPARATOR = ',')".
void SparqlFormatter::write_aggregate(const SyntaxNode& node) {
  for (const SyntaxNode& child : node.children) {
    if (!visible(child)) continue;
    if (child.kind == K::Punctuation && has_text(child, ";")) {
      indent();
      append(" ;");
    } else if (child.kind == K::Operator && has_text(child, "=")) {
      indent();
      append(" = ");
    } else if (child.kind == K::Punctuation) {
      write_verbatim(child);
    } else if (keyword_is(child, "DISTINCT")) {
      separator();
      write(child);
      separator();
    } else if (keyword_is(child, "SEPARATOR")) {
      separator();
      write(child);
    } else {
      write(child);
    }
  }
}

// Upper-cases just the bytes it has appended, and just ASCII letters, so the length stays the
// same. Unlike write_verbatim it does not check for two names running together: the caller has to
// write a separator first where one is needed.
void SparqlFormatter::write_keyword(const SyntaxNode& node) {
  if (!node.text) return;
  indent();
  const std::size_t start = out_.size();
  out_ += *node.text;
  for (std::size_t i = start; i < out_.size(); ++i) {
    if (out_[i] >= 'a' && out_[i] <= 'z') out_[i] = static_cast<char>(out_[i] - 'a' + 'A');
  }
}

// A comment reaches to the end of its line, so the break after it is essential: a token written
// behind it would become part of the comment.
void SparqlFormatter::write_comment(const SyntaxNode& node) {
  if (!node.text) return;
  if (!at_line_start_) line_break();
  out_.append(2 * indent_, ' ');
  at_line_start_ = false;
  const std::string_view text = *node.text;
  // Trimming here keeps the white space at the end of a typed comment out of the middle of the
  // output, which finish() does not reach.
  append(text.substr(0, trimmed_length(text)));
  line_break();
}

// The join test reads the last byte of the whole output, so it also separates tokens written by
// two different rules. After indentation that byte is a space and nothing is added.
void SparqlFormatter::write_verbatim(const SyntaxNode& node) {
  if (node.text) {
    indent();
    // Tokens written side by side must not run into one name: the parser lets members of a
    // negated property set stand without "|" ("!(ex:a ex:b)"), and "ex:aex:b" would be one
    // prefixed name with another meaning.
    if (!node.text->empty() && !out_.empty() && name_byte(out_.back()) &&
        name_byte(node.text->front())) {
      out_ += ' ';
    }
    append(*node.text);
    return;
  }
  write_verbatim_children(node);
}

// Goes down without write(), so nothing below this node is upper-cased, indented as a pattern or
// spaced. Comments are dropped because each would break the line in the middle of a path:
// "<urn:a>/#c" followed by "<urn:b>" becomes "<urn:a>/<urn:b>".
void SparqlFormatter::write_verbatim_children(const SyntaxNode& node) {
  for (const SyntaxNode& child : node.children) {
    if (child.kind == K::Whitespace || child.kind == K::Comment) continue;
    write_verbatim(child);
  }
}

}  // namespace zinq::format_sparql
