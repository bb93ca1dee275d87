// Triples of a basic graph pattern, RDF-star triple terms and annotations, blank-node property
// lists, and the single terms: IRIs, prefixed names, variables, blank nodes, "a", booleans,
// numbers and string literals with a language tag or a datatype.
#include "sparql_parser.hpp"

#include <algorithm>
#include <utility>

namespace zinq::parse_sparql::detail {
namespace {

// A blank-node property list that holds properties, or a list that holds members, may stand as
// a triple of its own.
bool is_filled_property_list(const SyntaxNode& term) {
  // Brackets and trivia do not count as members, so "()" still needs a predicate after it while
  // "(1 2)" does not. For a blank node the test is a PredicateObjectList child, which "[]" lacks.
  if (term.kind == K::Collection) {
    return std::ranges::any_of(term.children, [](const SyntaxNode& child) {
      return child.kind != K::Whitespace && child.kind != K::Comment &&
             child.kind != K::Punctuation;
    });
  }
  if (term.kind != K::BlankNodeAnon) return false;
  for (const SyntaxNode& child : term.children) {
    if (child.kind == K::PredicateObjectList) return true;
  }
  return false;
}

}  // namespace

OptNode SparqlParser::parse_triples_same_subject() {
  OptNode term = parse_term();
  if (!term) return std::nullopt;
  // Must be read before the term is moved into the subject below. It lets "[ :p 1 ]" pass without
  // a predicate, while a lone "?s" is reported.
  const bool stands_alone = is_filled_property_list(*term);
  Children subject;
  subject.push_back(std::move(*term));
  Children triple;
  triple.push_back(finish_node(K::Subject, std::move(subject)));
  if (OptNode properties = parse_property_list()) {
    triple.push_back(std::move(*properties));
  } else if (!stands_alone) {
    require("predicate");
  }
  return finish_node(K::TriplePattern, std::move(triple));
}

OptNode SparqlParser::parse_property_list() {
  OptNode first = parse_predicate_object();
  if (!first) return std::nullopt;
  Children list;
  list.push_back(std::move(*first));
  // In ":p 1 ; ; :q 2 ;" the first ";" is followed by no verb and the loop just goes round, the
  // second brings in the pair for :q, and the third ends the list. All three stay in the node as
  // children.
  while (at(Tk::OpSemicolon)) {
    take(list);
    collect_trivia(list);
    // Repeated and trailing ";" are allowed.
    const std::optional<Tk> next = peek_kind();
    if (next && is_verb_start(*next)) {
      push_child(list, parse_predicate_object());
    }
  }
  return finish_node(K::PredicateObjectList, std::move(list));
}

OptNode SparqlParser::parse_predicate_object() {
  // A variable cannot be part of a property path, so it is read as a plain term.
  OptNode verb = at(Tk::Variable) ? parse_term() : parse_path();
  if (!verb) return std::nullopt;
  Children pair;
  pair.push_back(std::move(*verb));
  Children objects;
  parse_object(objects);
  while (at(Tk::OpComma)) {
    take(objects);
    parse_object(objects);
  }
  // An empty list is left out, as finish_node would give a node without children the span 0 to 0.
  if (!objects.empty()) pair.push_back(finish_node(K::ObjectList, std::move(objects)));
  return finish_node(K::PredicateObject, std::move(pair));
}

// One object and the annotation that may follow it; a missing object would drop the triple.
void SparqlParser::parse_object(Children& object_list) {
  collect_trivia(object_list);
  if (OptNode object = parse_term()) {
    object_list.push_back(std::move(*object));
    // The annotation becomes the next sibling of its object, so their order in the list is what
    // ties the two together.
    push_child(object_list, parse_annotation());
  } else {
    require("object");
  }
}

OptNode SparqlParser::parse_annotation() {
  if (!at(Tk::OpLBracePipe)) return std::nullopt;
  // Objects inside an annotation may carry annotations again, so the recursion is counted. Past
  // the limit, enter records the depth error and stops the parser; the empty result then causes no
  // second error in the callers.
  Nesting nesting(*this);
  if (!nesting.enter()) return std::nullopt;
  Children children;
  take(children);
  collect_trivia(children);
  push_required(children, parse_property_list(), "predicate");
  take_required(children, Tk::OpPipeRBrace);
  return finish_node(K::AnnotationPattern, std::move(children));
}

// Leading trivia becomes part of the term's node. For strings and bracketed forms it is collected
// here and handed over, because those methods begin with bump_into, which takes the very next
// token without skipping trivia. When no term starts here nothing is recorded, and the caller
// decides whether that is an error.
OptNode SparqlParser::parse_term() {
  const std::optional<Tk> kind = peek_kind();
  if (!kind) return std::nullopt;
  Children children;
  switch (*kind) {
    case Tk::True:
    case Tk::False:
    case Tk::A:
    case Tk::IriRef:
    case Tk::PrefixedName:
    case Tk::PrefixNamespace:
    case Tk::Variable:
    case Tk::BlankNode:
    case Tk::Integer:
    case Tk::Decimal:
    case Tk::Double:
      take(children);
      return finish_node(leaf_kind(*kind), std::move(children));
    case Tk::String1:
    case Tk::String2:
    case Tk::LongString1:
    case Tk::LongString2:
      collect_trivia(children);
      return parse_string_literal(std::move(children));
    case Tk::OpPlus:
    case Tk::OpMinus: {
      // A signed number: the sign and the number, written together.
      const std::optional<Tk> number = peek_second_kind();
      // An empty optional differs from all three kinds, so a sign at the end of input is refused
      // too, with nothing consumed.
      if (number != Tk::Integer && number != Tk::Decimal && number != Tk::Double) {
        return std::nullopt;
      }
      take(children);
      take(children);
      // The number decides the kind: "-5" becomes an integer node with the sign and the digits as
      // separate children.
      return finish_node(leaf_kind(*number), std::move(children));
    }
    case Tk::OpLBracket:
      collect_trivia(children);
      return parse_blank_node_property_list(std::move(children));
    case Tk::OpLParen:
      collect_trivia(children);
      return parse_collection(std::move(children));
    case Tk::OpLtLt:
      collect_trivia(children);
      return parse_triple_term(std::move(children));
    default:
      return std::nullopt;  // the trivia stay for whoever reads next
  }
}

SyntaxNode SparqlParser::parse_string_literal(Children&& leading) {
  Children children = std::move(leading);
  bump_into(children);
  if (at(Tk::LangTag)) {
    take(children);
  } else if (at(Tk::OpDoubleCaret)) {
    take(children);
    collect_trivia(children);
    push_required(children, parse_iri(), "IRI");
  }
  return finish_node(K::StringLiteral, std::move(children));
}

OptNode SparqlParser::parse_blank_node_property_list(Children&& leading) {
  Nesting nesting(*this);
  if (!nesting.enter()) return std::nullopt;
  Children children = std::move(leading);
  bump_into(children);  // [
  collect_trivia(children);
  if (!at(Tk::OpRBracket)) {
    // A missing property list is not reported at this point; the check for the closing bracket
    // below covers the token that stopped it.
    push_child(children, parse_property_list());
    collect_trivia(children);
  }
  take_required(children, Tk::OpRBracket);
  return finish_node(K::BlankNodeAnon, std::move(children));
}

OptNode SparqlParser::parse_collection(Children&& leading) {
  Nesting nesting(*this);
  if (!nesting.enter()) return std::nullopt;
  Children children = std::move(leading);
  bump_into(children);  // (
  while (peek_kind() && !at(Tk::OpRParen)) {
    OptNode member = parse_term();
    // Without this break a token that starts no term would be looked at forever. In "(1 ; 2)" the
    // loop stops at ";" and the missing ")" is reported there.
    if (!member) break;
    children.push_back(std::move(*member));
  }
  collect_trivia(children);
  take_required(children, Tk::OpRParen);
  return finish_node(K::Collection, std::move(children));
}

OptNode SparqlParser::parse_triple_term(Children&& leading) {
  Nesting nesting(*this);
  if (!nesting.enter()) return std::nullopt;
  Children children = std::move(leading);
  bump_into(children);  // <<
  // Each position names itself in the error. "<< ?s ?p >>" reports the object at ">>", which is
  // then taken as usual; "<< >>" reports only the subject, because the other two misses fall on
  // the same token.
  for (const std::string_view position : {"subject", "predicate", "object"}) {
    push_required(children, parse_term(), position);
  }
  collect_trivia(children);
  take_required(children, Tk::OpGtGt);
  return finish_node(K::TripleTerm, std::move(children));
}

// Neither consumes nor records anything when the next token is no IRI, so the caller can name what
// it expected.
OptNode SparqlParser::parse_iri() {
  const std::optional<Tk> kind = peek_kind();
  if (!kind || !is_iri_like(*kind)) return std::nullopt;
  Children children;
  take(children);
  return finish_node(leaf_kind(*kind), std::move(children));
}

}  // namespace zinq::parse_sparql::detail
