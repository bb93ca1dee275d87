/*
 * Reads Turtle by recursive descent and hands each triple to the sink as soon as its object is
 * complete, so no document tree is built. The run loop takes one statement at a time: directives
 * change the prefix map and the base for what follows, while other statements go through the
 * subject, verb and object rules to emit. Nested property lists and lists emit their own triples
 * while they are being read, before the triple that refers to them. A failed rule stores its error
 * and unwinds to the loop, but triples already sent stay with the consumer.
 */
#include "turtle_parser.hpp"

#include <utility>
#include <vector>

namespace zinq::rdf_turtle::detail {

using rdf_model::BlankNode;
using rdf_model::Iri;
using rdf_model::RdfObject;
using rdf_model::RdfSubject;
using rdf_model::RdfTriple;

TurtleParser::TurtleParser(rdf_model::ByteSource& source, const rdf_model::TripleSink& sink,
                           const TurtleOptions& options)
    : in_(source), sink_(sink), options_(options), max_depth_(options.max_depth) {
  if (options.base) {
    // A bad base is recorded here because a constructor cannot return it; run then skips its loop
    // and reports it.
    if (auto ok = resolver_.set_base(*options.base); !ok) fail_at(ok.error(), 0);
  }
}

std::expected<std::uint64_t, rdf_model::RdfParseError> TurtleParser::run() {
  while (!error_) {
    skip_ws();
    if (in_.peek() < 0) break;
    statement();
  }
  // Looked at before the syntax error: a source that fails in the middle of a statement also
  // causes a message such as "found end of input", which would hide the real cause.
  if (in_.read_error()) {
    return std::unexpected(rdf_model::RdfParseError{"read failed: " + *in_.read_error(),
                                                    in_.position_at(in_.offset()),
                                                    rdf_model::RdfSyntax::Turtle});
  }
  if (error_) return std::unexpected(std::move(*error_));
  return emitted_;
}

bool TurtleParser::statement() {
  const int c = in_.peek();
  if (c == '@') {
    // The case-sensitive form also checks what follows the word, so "@prefixes" is not taken for
    // "@prefix".
    if (starts_keyword("@prefix", false)) return prefix_directive(false);
    if (starts_keyword("@base", false)) return base_directive(false);
    return fail("expected '@prefix' or '@base'");
  }
  if ((c == 'P' || c == 'p') && starts_keyword("PREFIX", true)) return prefix_directive(true);
  if ((c == 'B' || c == 'b') && starts_keyword("BASE", true)) return base_directive(true);
  return triples();
}

bool TurtleParser::prefix_directive(bool sparql_form) {
  // Steps over "PREFIX" (6 bytes) or "@prefix" (7).
  in_.advance(sparql_form ? 6 : 7);
  skip_ws();
  std::string prefix;
  if (!prefix_namespace(prefix, true)) return false;
  std::string iri;
  if (!directive_iri(sparql_form, iri)) return false;
  // Called before the two strings are moved into the map. The callback hears of every declaration,
  // repeated ones included, while the map keeps just the latest IRI for a prefix.
  if (options_.on_prefix) options_.on_prefix(prefix, iri);
  prefixes_.insert_or_assign(std::move(prefix), std::move(iri));
  return true;
}

bool TurtleParser::base_directive(bool sparql_form) {
  in_.advance(sparql_form ? 4 : 5);
  std::string iri;
  if (!directive_iri(sparql_form, iri)) return false;
  // The IRI has already been resolved against the previous base by iri_ref, so a relative base
  // builds on the one before it.
  if (auto ok = resolver_.set_base(iri); !ok) return fail(ok.error());
  return true;
}

bool TurtleParser::directive_iri(bool sparql_form, std::string& iri) {
  skip_ws();
  // Known to fail here; expect_char is used for its message, which names what was found.
  if (in_.peek() != '<') return expect_char('<');
  if (!iri_ref(iri)) return false;
  if (sparql_form) return true;  // the SPARQL forms take no "."
  skip_ws();
  return expect_char('.');
}

bool TurtleParser::triples() {
  RdfSubject s;
  if (in_.peek() == '[') {
    std::string label;
    bool had_properties = false;
    if (!bracketed_node(label, had_properties)) return false;
    // The node's own triples have been emitted by now; the label lets further predicates after the
    // "]" speak of the same node.
    s = BlankNode{std::move(label)};
    skip_ws();
    // A property list may stand alone; an empty "[]" is a plain subject.
    if (!(had_properties && in_.peek() == '.')) {
      if (!predicate_object_list(s)) return false;
      skip_ws();
    }
  } else {
    if (!subject(s)) return false;
    skip_ws();
    if (!predicate_object_list(s)) return false;
    skip_ws();
  }
  return expect_char('.');
}

bool TurtleParser::subject(RdfSubject& out) {
  // The object rule reads every term; a subject is any of them but a literal.
  RdfObject term;
  // Whatever a list or property list in subject position contains is emitted during this call.
  if (!object(term, "a subject")) return false;
  if (auto* iri = std::get_if<Iri>(&term)) {
    out = std::move(*iri);
  } else if (auto* node = std::get_if<BlankNode>(&term)) {
    out = std::move(*node);
  } else if (auto* quoted = std::get_if<rdf_model::Triple>(&term)) {
    out = std::move(*quoted);
  } else {
    // Found after the literal has been read, so the reported position lies behind it.
    return fail("a literal cannot be a subject");
  }
  return true;
}

// Reads "p o, o2; p2 o3" and emits one triple per object. The predicate is local to the call
// because a nested "[...]" runs this same rule before the outer triple is emitted.
bool TurtleParser::predicate_object_list(const RdfSubject& subject) {
  std::string predicate;
  for (;;) {
    if (!verb(predicate)) return false;
    for (;;) {
      RdfObject o;
      if (!object(o)) return false;
      // For ":a :p [ :q :r ]" the triple about the new node goes out inside object, and the one
      // about ":a" follows here.
      if (!emit(subject, predicate, std::move(o))) return false;
      skip_ws();
      if (in_.peek() != ',') break;
      in_.advance(1);
    }
    if (in_.peek() != ';') return true;
    // Turtle admits repeated and trailing semicolons, so "p o ;; ." is complete. After them, a
    // closing token or the end of input finishes the list and anything else must be a verb.
    while (in_.peek() == ';') {
      in_.advance(1);
      skip_ws();
    }
    const int c = in_.peek();
    if (c == '.' || c == ']' || c < 0 || (c == '>' && in_.ensure(2) && in_.at(1) == '>')) {
      return true;
    }
  }
}

// Chooses the rule by the first byte and leaves the cursor just behind the term. Lists and
// property lists yield a node that stands for them.
bool TurtleParser::object(RdfObject& out, std::string_view role) {
  skip_ws();
  const int c = in_.peek();
  switch (c) {
    case '<': {
      if (in_.ensure(2) && in_.at(1) == '<') {
        RdfTriple quoted;
        if (!quoted_triple(quoted)) return false;
        out = rdf_model::Triple(std::move(quoted));
        return true;
      }
      std::string iri;
      if (!iri_ref(iri)) return false;
      out = Iri{std::move(iri)};
      return true;
    }
    case '_': {
      std::string label;
      if (!blank_node_label(label)) return false;
      out = BlankNode{std::move(label)};
      return true;
    }
    case '"':
    case '\'':
      return string_literal(out);
    case '(':
      return collection(out);
    case '[': {
      std::string label;
      bool had_properties = false;
      if (!bracketed_node(label, had_properties)) return false;
      out = BlankNode{std::move(label)};
      return true;
    }
    case '+':
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return numeric_literal(out);
    case '.':
      // ".5" is a number, whereas a dot without a digit means that the term is missing.
      if (in_.ensure(2) && rdf_model::is_ascii_digit(static_cast<unsigned char>(in_.at(1)))) {
        return numeric_literal(out);
      }
      return fail("expected " + std::string(role) + ", found '.'");
    case 't':
    case 'f': {
      const std::string_view word = c == 't' ? "true" : "false";
      // A word that merely starts this way, as in "true:x" or "foo:bar", falls through to the
      // prefixed names.
      if (starts_keyword(word, false)) {
        in_.advance(word.size());
        out = rdf_model::TypedLiteral{std::string(word), std::string(rdf_model::kXsdBoolean)};
        return true;
      }
      break;
    }
    case -1:
      return fail("expected " + std::string(role) + ", found end of input");
    case ',':
    case ';':
    case ']':
    case ')':
    case '}':
    case '|':
    case '>':
      return fail("expected " + std::string(role) + ", found '" + static_cast<char>(c) + "'");
    default:
      break;
  }
  std::string iri;
  if (!prefixed_name(iri)) return false;
  out = Iri{std::move(iri)};
  return true;
}

bool TurtleParser::bracketed_node(std::string& label, bool& had_properties) {
  if (!enter()) return false;
  in_.advance(1);  // "["
  skip_ws();
  // Taken before the contents are read, so an outer node has a lower number than the nodes within
  // it.
  label = new_label();
  had_properties = in_.peek() != ']';
  // Tells the caller whether "[...]" may stand alone as a statement.
  if (had_properties) {
    const RdfSubject node = BlankNode{label};
    if (!predicate_object_list(node)) return false;
    skip_ws();
  }
  if (!expect_char(']')) return false;
  leave();
  return true;
}

// For "(1 2)" with fresh labels 0 and 1, node 0 gets first 1 and rest node 1, then node 1 gets
// first 2 and rest nil. The head label is kept apart because the current node moves along the
// list.
bool TurtleParser::collection(RdfObject& out) {
  if (!enter()) return false;
  in_.advance(1);  // "("
  skip_ws();
  if (in_.peek() == ')') {
    in_.advance(1);
    out = Iri{std::string(rdf_model::kRdfNil)};
    leave();
    return true;
  }
  const std::string first(rdf_model::kRdfFirst);
  const std::string rest(rdf_model::kRdfRest);
  std::string head = new_label();
  RdfSubject node = BlankNode{head};
  for (;;) {
    RdfObject element;
    if (!object(element)) return false;
    if (!emit(node, first, std::move(element))) return false;
    skip_ws();
    if (in_.peek() == ')') {
      in_.advance(1);
      if (!emit(node, rest, Iri{std::string(rdf_model::kRdfNil)})) return false;
      break;
    }
    std::string next = new_label();
    if (!emit(node, rest, BlankNode{next})) return false;
    node = BlankNode{std::move(next)};
  }
  out = BlankNode{std::move(head)};
  leave();
  return true;
}

// Returns the triple as a value and does not emit it: quoting a triple does not assert it.
bool TurtleParser::quoted_triple(RdfTriple& out) {
  if (!enter()) return false;
  in_.advance(2);  // "<<"
  if (!subject(out.subject)) return false;
  if (!verb(out.predicate)) return false;
  if (!object(out.object)) return false;
  skip_ws();
  if (!(in_.ensure(2) && in_.at(0) == '>' && in_.at(1) == '>')) return fail("expected '>>'");
  in_.advance(2);
  leave();
  return true;
}

bool TurtleParser::emit(const RdfSubject& subject, const std::string& predicate,
                        RdfObject&& object) {
  out_.subject = subject;
  // The one output triple is overwritten for each emission, so a consumer that keeps triples needs
  // its own copy.
  out_.predicate = predicate;
  out_.object = std::move(object);
  ++emitted_;
  // Runs before the sink and reports the place right behind the object, ahead of any "," or ".".
  if (options_.on_triple_end) options_.on_triple_end(in_.position_at(in_.offset()));
  // A sink that returns false ends the read through the same path as a syntax error.
  if (!sink_(out_)) return fail(rdf_model::kStoppedByConsumer);
  return true;
}

// Bounds the recursion, since brackets, lists and quoted triples call back into object. With a
// limit of 2 the third open level fails. A failure leaves the depth raised, which no longer
// matters because the read is over.
bool TurtleParser::enter() {
  if (++depth_ > max_depth_) {
    return fail("nesting deeper than " + std::to_string(max_depth_) + " levels");
  }
  return true;
}

// The leading "-" cannot begin a label written in the document, so generated and written labels do
// not collide.
std::string TurtleParser::new_label() { return "-anon" + std::to_string(blank_counter_++); }

bool TurtleParser::fail(std::string message) { return fail_at(std::move(message), in_.offset()); }

// Keeps the first error and returns false so that rules can return the call itself. The offset is
// absolute because quoting the context may refill the buffer, and its byte must still be held.
bool TurtleParser::fail_at(std::string message, std::uint64_t context_offset) {
  if (error_) return false;
  const std::string context = in_.context_at(context_offset);
  error_ = rdf_model::RdfParseError{message + " (near: \"" + context + "\")",
                                    in_.position_at(context_offset),
                                    rdf_model::RdfSyntax::Turtle};
  return false;
}

}  // namespace zinq::rdf_turtle::detail

namespace zinq::rdf_turtle {

std::expected<std::uint64_t, rdf_model::RdfParseError> read_turtle(
    rdf_model::ByteSource& source, const rdf_model::TripleSink& sink,
    const TurtleOptions& options) {
  detail::TurtleParser parser(source, sink, options);
  return parser.run();
}

std::expected<std::vector<rdf_model::RdfTriple>, rdf_model::RdfParseError> parse_turtle(
    std::string_view text, const TurtleOptions& options) {
  rdf_model::StringSource source(text);
  std::vector<rdf_model::RdfTriple> triples;
  auto read = read_turtle(
      source,
      [&](const rdf_model::RdfTriple& triple) {
        rdf_model::emit_triple(triples, triple);
        return true;
      },
      options);
  // An error discards the triples collected before it.
  if (!read) return std::unexpected(std::move(read.error()));
  return triples;
}

}  // namespace zinq::rdf_turtle
