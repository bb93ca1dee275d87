// Terms: IRIs and prefixed names, variables, blank nodes, literals, "a" and quoted triples; and
// the decoding of escape sequences in strings, IRIs and prefixed local names.
#include "lowering.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <zinq/tokenizer/string_escape.hpp>

namespace zinq::parse_sparql::detail {
namespace {

// Writes a code point as UTF-8 in one to four bytes; the branches cut at the largest value each
// length can hold. U+00E9 takes two: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9. U+20AC takes
// three, E2 82 AC. It makes no range check of its own, so the caller must rule out surrogates and
// values beyond U+10FFFF first.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += char(code);
  } else if (code < 0x800) {
    out += char(0xC0 | (code >> 6));
    out += char(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += char(0xE0 | (code >> 12));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  } else {
    out += char(0xF0 | (code >> 18));
    out += char(0x80 | ((code >> 12) & 0x3F));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  }
}

// Reads the hex digits of \u (4) or \U (8) at text[at..]; appends the character. False when a
// digit is missing or the value is a surrogate or beyond U+10FFFF.
bool decode_code_point(std::string_view text, std::size_t at, std::size_t digits,
                       std::string& out) {
  if (at + digits > text.size()) return false;
  std::uint32_t code = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    const char c = text[i];
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = std::uint32_t(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = std::uint32_t(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = std::uint32_t(c - 'A' + 10);
    } else {
      return false;
    }
    // Eight hex digits make at most 0xFFFFFFFF, which still fits 32 bits, so the sum cannot wrap
    // and the range test below sees the true value.
    code = code * 16 + digit;
  }
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  append_utf8(out, code);
  return true;
}

// Decodes `text`; `simple` says which escaped characters stand for themselves or another.
template <typename Simple>
std::optional<std::string> decode(std::string_view text, Simple simple) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Working byte by byte is sound for UTF-8, since no byte of a multi-byte character equals the
    // backslash.
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A backslash with nothing after it is malformed, and this test also guards the read of the
    // next character.
    if (i + 1 >= text.size()) return std::nullopt;
    const char escaped = text[i + 1];
    if (escaped == 'u' || escaped == 'U') {
      const std::size_t digits = escaped == 'u' ? 4 : 8;
      if (!decode_code_point(text, i + 2, digits, out)) return std::nullopt;
      i += 1 + digits;
      continue;
    }
    // The letters u and U were dealt with above, so the callback is asked about other characters
    // only; nullopt from it makes the whole text invalid.
    const std::optional<char> plain = simple(escaped);
    if (!plain) return std::nullopt;
    out += *plain;
    ++i;
  }
  return out;
}

// Tries the triple quotes first. With the single-quote rule first, a triple-quoted text would lose
// one quote at each end and keep two. Text without a matching pair is returned unchanged, and the
// result is a view into the argument, valid as long as its characters are.
std::string_view strip_quotes(std::string_view text) {
  for (const std::string_view quotes : {"\"\"\"", "'''"}) {
    // Six is the length of an opening and a closing triple quote, so the same quote characters
    // cannot count as both. Exactly six quotes give the empty string.
    if (text.size() >= 6 && text.starts_with(quotes) && text.ends_with(quotes)) {
      return text.substr(3, text.size() - 6);
    }
  }
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

}  // namespace

// Strips the quotes from the written text before decoding, so a quote produced by an escape is not
// mistaken for a delimiter.
std::optional<std::string> decode_string_token(std::string_view token) {
  return decode(strip_quotes(token), tokenizer::string_escape_char);
}

// The brackets are optional: text without them is decoded as it stands, and <> gives an empty IRI.
// A backslash before anything but u or U yields nullopt.
std::optional<std::string> decode_iri_token(std::string_view token) {
  if (token.size() > 1 && token.front() == '<' && token.back() == '>') {
    token = token.substr(1, token.size() - 2);
  }
  // Only \u and \U may stand in an IRI.
  return decode(token, [](char) { return std::optional<char>(); });
}

// Later colons belong to the local part, so ex:a:b splits into ex and a:b, and :x has an empty
// prefix. Text with no colon becomes the prefix with an empty local part. There is no failure
// result.
model::PrefixedIri split_prefixed_name(std::string_view text, model::TextSpan span) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {std::string(text), "", span};
  std::string local;
  const std::string_view written = text.substr(colon + 1);
  // PN_LOCAL_ESC: a backslash before one of the reserved characters stands for that character.
  for (std::size_t i = 0; i < written.size(); ++i) {
    // Skips the backslash and copies what follows, so a\,b becomes a,b. A backslash at the very
    // end has nothing to stand for and is copied itself.
    if (written[i] == '\\' && i + 1 < written.size()) ++i;
    local += written[i];
  }
  return {std::string(text.substr(0, colon)), std::move(local), span};
}

// Follows the first significant child down to a leaf, so it accepts the string token itself or a
// node wrapped around it. A wrapper with no significant children yields an empty string. A bad
// escape is reported at the leaf's offset, not at the outer node's.
Lowered<std::string> Lowering::lower_string(const SyntaxNode& node) {
  const SyntaxNode* token = &node;
  while (!token->is_leaf()) {
    const std::vector<const SyntaxNode*> children = significant_children(*token);
    if (children.empty()) return std::string();
    token = children.front();
  }
  std::optional<std::string> value = decode_string_token(*token->text);
  if (!value) {
    return std::unexpected(
        lowering_error(token->start, "invalid escape sequence in string", "string"));
  }
  return std::move(*value);
}

// Tells three written forms apart: a bare prefix such as ex:, a bracketed IRI and a prefixed name.
// Prefixes are kept as written and not resolved here.
Lowered<model::SpannedIri> Lowering::lower_iri(const SyntaxNode& node) {
  const model::TextSpan span = span_of(node);
  const std::string_view text = node_text(node);
  if (node.kind == K::PrefixNs) {
    std::string_view prefix = text;
    if (prefix.ends_with(':')) prefix.remove_suffix(1);
    return model::PrefixedIri{std::string(prefix), "", span};
  }
  // A node of some other kind counts as a full IRI when its text opens with a bracket. That serves
  // wrapper nodes, because node_text finds the text of the token inside.
  if (node.kind == K::IriRef || (node.kind != K::PrefixedName && text.starts_with('<'))) {
    std::optional<std::string> value = decode_iri_token(text);
    if (!value) {
      return std::unexpected(lowering_error(node.start, "invalid escape sequence in IRI", "IRI"));
    }
    return model::FullIri{std::move(*value), span};
  }
  return split_prefixed_name(text, span);
}

model::SpannedVariable Lowering::lower_variable(const SyntaxNode& node) {
  std::string_view text = node_text(node);
  // One leading mark is dropped, so ?x and $x give the same name.
  if (!text.empty() && (text.front() == '?' || text.front() == '$')) text.remove_prefix(1);
  return {std::string(text), span_of(node)};
}

namespace {

// The text of a number; a signed one is its sign and number leaves, which must touch ("+5", not
// "+ 5"), and keeps its sign in the lexical form.
Lowered<std::string> number_text(const SyntaxNode& node) {
  const std::vector<const SyntaxNode*> parts = significant_children(node);
  // Anything but two parts is a plain number, taken from the node's first non-empty text.
  if (parts.size() != 2) return std::string(node_text(node));
  // significant_children has already dropped the whitespace, so a gap shows only in the offsets.
  // With the sign at 0, "+5" has both at 1, while "+ 5" has 1 and 2 and is refused at offset 1.
  if (parts[0]->end != parts[1]->start) {
    return std::unexpected(
        lowering_error(parts[0]->end, "space after the sign", "a signed number written together"));
  }
  std::string text(node_text(*parts[0]));
  text += node_text(*parts[1]);
  return text;
}

}  // namespace

// Turns one node into one term by its kind, calling itself for the parts of a triple term. It may
// advance the blank node counter, so the order in which nodes are lowered decides the numbers they
// get.
Lowered<model::SparqlTerm> Lowering::lower_term(const SyntaxNode& node) {
  const model::TextSpan span = span_of(node);
  switch (node.kind) {
    case K::IriRef:
    case K::PrefixedName:
    case K::PrefixNs: {
      auto iri = lower_iri(node);
      if (!iri) return std::unexpected(std::move(iri.error()));
      return model::SparqlTerm(std::move(*iri));
    }
    case K::Variable:
      return lower_variable(node);
    case K::BlankNodeLabel: {
      std::string_view label = node_text(node);
      if (label.starts_with("_:")) label.remove_prefix(2);
      // A labelled node carries the number 0, which no bracketed node gets, as those count from 1.
      return model::BlankNode{std::string(label), 0, span};
    }
    case K::Collection:
      // Only the empty list is a single term; a list's members need triples to hold them.
      if (std::ranges::any_of(significant_children(node),
                              [](const SyntaxNode* child) { return is_term_kind(child->kind); })) {
        return std::unexpected(
            lowering_error(node.start, "collection", "term (collections stand only in triples)"));
      }
      // The empty list is the RDF nil resource. Writing it as a full IRI means the query need not
      // declare a prefix for it.
      return model::FullIri{"http://www.w3.org/1999/02/22-rdf-syntax-ns#nil", span};
    case K::BlankNodeAnon:
      // Here no triple could hold what the brackets say: refuse it rather than drop it.
      if (first_child_of(node, K::PredicateObjectList) != nullptr) {
        return std::unexpected(lowering_error(node.start, "blank node property list",
                                              "term (property lists stand only in triples)"));
      }
      // Incremented before use, so the first node is 1, and two pairs of brackets in one tree stay
      // two different nodes.
      return model::BlankNode{std::nullopt, ++anonymous_nodes_, span};
    case K::StringLiteral: {
      const std::vector<const SyntaxNode*> children = significant_children(node);
      model::StringLiteral literal;
      literal.span = span;
      if (!children.empty()) {
        auto value = lower_string(*children.front());
        if (!value) return std::unexpected(std::move(value.error()));
        literal.value = std::move(*value);
      }
      // The first language tag and the first datatype win; other children, the string itself among
      // them, match neither test. A literal "chat"@fr ends with the value chat and the language
      // fr.
      for (const SyntaxNode* child : children) {
        if (child->kind == K::LangTag && !literal.lang) {
          std::string_view tag = node_text(*child);
          if (tag.starts_with('@')) tag.remove_prefix(1);
          literal.lang = std::string(tag);
        } else if (is_iri_kind(child->kind) && !literal.datatype) {
          auto datatype = lower_iri(*child);
          if (!datatype) return std::unexpected(std::move(datatype.error()));
          literal.datatype = std::move(*datatype);
        }
      }
      return model::SparqlLiteral(std::move(literal));
    }
    case K::IntegerLiteral:
    case K::DecimalLiteral:
    case K::DoubleLiteral: {
      // The number stays text, so 1.50 keeps its final zero and no digits are lost to a
      // conversion.
      auto text = number_text(node);
      if (!text) return std::unexpected(std::move(text.error()));
      if (node.kind == K::IntegerLiteral) {
        return model::SparqlLiteral(model::IntegerLiteral{std::move(*text), span});
      }
      if (node.kind == K::DecimalLiteral) {
        return model::SparqlLiteral(model::DecimalLiteral{std::move(*text), span});
      }
      return model::SparqlLiteral(model::DoubleLiteral{std::move(*text), span});
    }
    case K::BooleanLiteral: {
      const std::string_view text = node_text(node);
      // Setting bit 0x20 lowers an ASCII capital, T (0x54) becoming t (0x74), so TRUE and True
      // match as well. Text other than this word gives false, not an error.
      const bool value = text.size() == 4 && (text[0] | 0x20) == 't' &&
                         (text[1] | 0x20) == 'r' && (text[2] | 0x20) == 'u' &&
                         (text[3] | 0x20) == 'e';
      return model::SparqlLiteral(model::BooleanLiteral{value, span});
    }
    case K::RdfType:
      return model::RdfType{span};
    case K::TripleTerm: {
      // The brackets around the triple are punctuation; without them the parts stand at 0, 1 and 2
      // as subject, predicate and object.
      std::vector<const SyntaxNode*> parts;
      for (const SyntaxNode* child : significant_children(node)) {
        if (child->kind != K::Punctuation) parts.push_back(child);
      }
      if (parts.size() < 3) {
        return std::unexpected(lowering_error(node.start, "incomplete triple term",
                                              "<< subject predicate object >>"));
      }
      // Lowered from left to right, so bracketed blank nodes are numbered in the order written and
      // the leftmost error is the one returned.
      auto subject = lower_term(*parts[0]);
      if (!subject) return subject;
      auto predicate = lower_term(*parts[1]);
      if (!predicate) return predicate;
      auto object = lower_term(*parts[2]);
      if (!object) return object;
      return model::TripleTerm{std::move(*subject), std::move(*predicate), std::move(*object),
                               span};
    }
    // Kinds without a case of their own are judged by their text. The tests run in order: empty
    // text, a variable mark, then an opening bracket or a colon for an IRI. What remains becomes a
    // variable of that name, so this branch can fail only through lower_iri.
    default: {
      const std::string_view text = node_text(node);
      if (text.empty()) return model::SpannedVariable{"", span};
      if (text.front() == '?' || text.front() == '$') {
        return model::SpannedVariable{std::string(text.substr(1)), span};
      }
      if (text.front() == '<' || text.find(':') != std::string_view::npos) {
        auto iri = lower_iri(node);
        if (!iri) return std::unexpected(std::move(iri.error()));
        return model::SparqlTerm(std::move(*iri));
      }
      return model::SpannedVariable{std::string(text), span};
    }
  }
}

}  // namespace zinq::parse_sparql::detail
