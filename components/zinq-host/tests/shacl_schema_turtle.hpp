// A test-only writer of a schema as Turtle, shared by the oracle tests and the write-back tool
// they run: only what the schema holds, in the vocabulary the loader reads, every structure
// (path, list) as a blank node or collection of its own.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <zinq/host/shacl_loader.hpp>
#include <zinq/rdf_turtle/turtle_writer.hpp>

namespace zinq::host::test {
namespace schema_turtle {

using namespace protocol;
using rdf_turtle::append_escaped_literal;
using rdf_turtle::append_iri_ref;

// Joined with a local name by sh(), so SHACL terms go out as full IRIs and the written text needs
// no prefix declarations.
inline constexpr std::string_view kSh = "http://www.w3.org/ns/shacl#";

// Turns a schema into Turtle by appending to one string, out_. A shape is one statement: its IRI,
// then "a" and its type, then predicate and object pairs that each open with a semicolon, and last
// the full stop written by common(). Lists and paths are written inline where they are used, while
// shapes refer to each other by IRI. Since the helpers append in call order, the order of calls is
// the order of the text.
class SchemaTurtle {
 public:
  // Statements that refer to one another by IRI may stand in any order in Turtle, so node shapes
  // can name property shapes that are written after them. Use one writer for one schema: the text
  // is moved out at the end, and faults_ is not cleared between calls.
  std::string write(const Schema& schema) {
    for (const auto& s : schema.node_shapes) node_shape(s);
    for (const auto& s : schema.property_shapes) property_shape(s);
    // An identity key is a statement of its own about the target class, outside the SHACL
    // vocabulary, with the key's properties as one collection.
    for (const auto& k : schema.identity_keys) {
      iri(k.target_class.text());
      out_ += " <http://www.w3.org/2002/07/owl#hasKey> ";
      iri_list(k.properties);
      out_ += " .\n";
    }
    return std::move(out_);
  }
  // What the writer met that a schema read from Turtle never holds; empty when all is well.
  [[nodiscard]] const std::vector<std::string>& faults() const { return faults_; }

 private:
  void iri(std::string_view text) { append_iri_ref(out_, text); }
  void sh(std::string_view local) { iri(std::string(kSh) + std::string(local)); }
  // Opens a further predicate of the current subject. The leading semicolon needs a complete
  // predicate and object before it, which is why both shape writers put the type first; the caller
  // must append the object next.
  void pred(std::string_view local) {
    out_ += " ;\n  ";
    sh(local);
    out_ += ' ';
  }
  // Only the text is escaped; the datatype follows as an IRI. It is spelled out even for strings,
  // and integer(1) gives a quoted "1" with xsd:integer instead of the bare Turtle form.
  void literal(std::string_view text, std::string_view datatype) {
    out_ += '"';
    append_escaped_literal(out_, text);
    out_ += "\"^^";
    iri(datatype);
  }
  void integer(std::uint64_t n) {
    literal(std::to_string(n), "http://www.w3.org/2001/XMLSchema#integer");
  }
  void boolean(bool b) {
    literal(b ? "true" : "false", "http://www.w3.org/2001/XMLSchema#boolean");
  }
  void text(std::string_view t) { literal(t, "http://www.w3.org/2001/XMLSchema#string"); }
  void term(const Term& t) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Term::Iri>) {
            iri(v.value.text());
          } else if constexpr (std::is_same_v<V, Term::BlankNode>) {
            // The label is copied as the term holds it, with no escaping, so equal labels in the
            // schema stay one node in the text.
            out_ += "_:" + v.value;
          } else if constexpr (std::is_same_v<V, Term::Literal>) {
            literal(v.value.value, v.value.datatype.text());
          } else {
            // The remaining kind of term has a language tag, which takes the place of the
            // datatype, so literal() cannot be used here.
            out_ += '"';
            append_escaped_literal(out_, v.value.value);
            out_ += "\"@" + v.value.lang;
          }
        },
        t.value);
  }
  // In the parameter type, iri names a scope and not the member function: lookup of a name before
  // :: ignores functions. An empty vector gives "( )", the empty collection.
  void iri_list(const std::vector<iri::Iri>& items) {
    out_ += '(';
    for (const auto& i : items) {
      out_ += ' ';
      iri(i.text());
    }
    out_ += " )";
  }
  // Writes a path as one Turtle object and calls itself for the paths inside it, so nesting
  // follows the value. The inverse of a sequence of a and b becomes a blank node with
  // sh:inversePath and the collection "( a b )".
  void path(const ShaclPath& p) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          const auto wrapped = [&](std::string_view local, const ShaclPath& inner) {
            out_ += "[ ";
            sh(local);
            out_ += ' ';
            path(inner);
            out_ += " ]";
          };
          if constexpr (std::is_same_v<V, ShaclPath::Predicate>) {
            // A plain predicate is its own IRI, with no blank node around it.
            iri(v.value.text());
          } else if constexpr (std::is_same_v<V, ShaclPath::Sequence> ||
                               std::is_same_v<V, ShaclPath::Alternative>) {
            // Sequence and alternative share the list. A bare collection means a sequence, so an
            // alternative must be wrapped in a node with sh:alternativePath, or it would read back
            // as a sequence.
            if constexpr (std::is_same_v<V, ShaclPath::Alternative>) {
              out_ += "[ ";
              sh("alternativePath");
              out_ += ' ';
            }
            out_ += '(';
            for (const auto& step : v.value) {
              out_ += ' ';
              path(step);
            }
            out_ += " )";
            if constexpr (std::is_same_v<V, ShaclPath::Alternative>) out_ += " ]";
          } else if constexpr (std::is_same_v<V, ShaclPath::Inverse>) {
            wrapped("inversePath", *v.value);
          } else if constexpr (std::is_same_v<V, ShaclPath::ZeroOrMore>) {
            wrapped("zeroOrMorePath", *v.value);
          } else if constexpr (std::is_same_v<V, ShaclPath::OneOrMore>) {
            wrapped("oneOrMorePath", *v.value);
          } else {
            wrapped("zeroOrOnePath", *v.value);
          }
        },
        p.value);
  }
  static std::string_view node_kind(ShaclNodeKind kind) {
    // There is no default case, so a compiler can warn when a new kind is not handled. The return
    // after the switch is reached only by a value that matches no enumerator.
    switch (kind) {
      case ShaclNodeKind::Iri: return "IRI";
      case ShaclNodeKind::BlankNode: return "BlankNode";
      case ShaclNodeKind::Literal: return "Literal";
      case ShaclNodeKind::BlankNodeOrIri: return "BlankNodeOrIRI";
      case ShaclNodeKind::BlankNodeOrLiteral: return "BlankNodeOrLiteral";
      case ShaclNodeKind::IriOrLiteral: return "IRIOrLiteral";
    }
    return "";
  }
  // Writes one constraint as one or more predicates of the shape whose statement is open. In the
  // branches the comma operator runs the predicate before its object, and that order is what makes
  // the text valid.
  void component(const Component& c) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          const auto one = [&](std::string_view local) { pred(local); };
          if constexpr (std::is_same_v<V, Component::Class>) {
            one("class"), iri(v.value.text());
          } else if constexpr (std::is_same_v<V, Component::Datatype>) {
            one("datatype"), iri(v.value.text());
          } else if constexpr (std::is_same_v<V, Component::NodeKind>) {
            one("nodeKind"), sh(node_kind(v.value));
          } else if constexpr (std::is_same_v<V, Component::MinCount>) {
            one("minCount"), integer(v.value);
          } else if constexpr (std::is_same_v<V, Component::MaxCount>) {
            one("maxCount"), integer(v.value);
          } else if constexpr (std::is_same_v<V, Component::MinExclusive>) {
            one("minExclusive"), term(v.value);
          } else if constexpr (std::is_same_v<V, Component::MinInclusive>) {
            one("minInclusive"), term(v.value);
          } else if constexpr (std::is_same_v<V, Component::MaxExclusive>) {
            one("maxExclusive"), term(v.value);
          } else if constexpr (std::is_same_v<V, Component::MaxInclusive>) {
            one("maxInclusive"), term(v.value);
          } else if constexpr (std::is_same_v<V, Component::MinLength>) {
            one("minLength"), integer(v.value);
          } else if constexpr (std::is_same_v<V, Component::MaxLength>) {
            one("maxLength"), integer(v.value);
          } else if constexpr (std::is_same_v<V, Component::Pattern>) {
            one("pattern"), text(v.pattern);
            // Flags belong to the pattern just written and are left out when the schema has none.
            if (v.flags) one("flags"), text(*v.flags);
          } else if constexpr (std::is_same_v<V, Component::LanguageIn>) {
            one("languageIn");
            out_ += '(';
            for (const auto& tag : v.value) out_ += ' ', text(tag);
            out_ += " )";
          } else if constexpr (std::is_same_v<V, Component::UniqueLang>) {
            one("uniqueLang"), boolean(v.value);
          } else if constexpr (std::is_same_v<V, Component::Equals>) {
            // This and the next three comparisons hold a path, not an IRI, so path() writes them:
            // a plain predicate comes out as an IRI, and a composite path as its own structure.
            one("equals"), path(v.value);
          } else if constexpr (std::is_same_v<V, Component::Disjoint>) {
            one("disjoint"), path(v.value);
          } else if constexpr (std::is_same_v<V, Component::LessThan>) {
            one("lessThan"), path(v.value);
          } else if constexpr (std::is_same_v<V, Component::LessThanOrEquals>) {
            one("lessThanOrEquals"), path(v.value);
          } else if constexpr (std::is_same_v<V, Component::And>) {
            // The members are IRIs of shapes, kept in the schema's order in one collection per
            // component.
            one("and"), iri_list(v.value);
          } else if constexpr (std::is_same_v<V, Component::Or>) {
            one("or"), iri_list(v.value);
          } else if constexpr (std::is_same_v<V, Component::Xone>) {
            one("xone"), iri_list(v.value);
          } else if constexpr (std::is_same_v<V, Component::Not>) {
            one("not"), iri(v.value.text());
          } else if constexpr (std::is_same_v<V, Component::Node>) {
            one("node"), iri(v.value.text());
          } else if constexpr (std::is_same_v<V, Component::QualifiedValueShape>) {
            // One component spreads over up to four predicates. A count is written only if it is
            // set, so a missing bound stays different from a bound of zero; the disjoint flag is
            // written even when false.
            one("qualifiedValueShape"), iri(v.shape.text());
            if (v.min_count) one("qualifiedMinCount"), integer(*v.min_count);
            if (v.max_count) one("qualifiedMaxCount"), integer(*v.max_count);
            one("qualifiedValueShapesDisjoint"), boolean(v.disjoint);
          } else if constexpr (std::is_same_v<V, Component::HasValue>) {
            one("hasValue"), term(v.value);
          } else if constexpr (std::is_same_v<V, Component::In>) {
            one("in");
            out_ += '(';
            for (const auto& t : v.value) out_ += ' ', term(t);
            out_ += " )";
          } else {
            // The last alternative is the closed constraint. Both predicates are written in every
            // case, with "( )" when no property is ignored.
            one("closed"), boolean(v.is_closed);
            one("ignoredProperties"), iri_list(v.ignored_properties);
          }
        },
        c.value);
  }
  // Writes what both kinds of shape share and ends the statement with the full stop, so it must be
  // the last call for a shape.
  template <class Shape>
  void common(const Shape& s) {
    for (const auto& c : s.components) component(c);
    for (const auto& p : s.property_shapes) pred("property"), iri(p.text());
    if (s.deactivated) pred("deactivated"), boolean(true);
    static constexpr std::string_view kSeverity[] = {"Violation", "Warning", "Info"};
    // The severity's number is the index into the names, so their order must match the enum's and
    // its values must stay within 0 to 2. Severity is written for every shape, Violation included.
    pred("severity"), sh(kSeverity[static_cast<int>(s.severity)]);
    for (const auto& m : s.messages) pred("message"), text(m);
    out_ += " .\n";
  }
  void node_shape(const NodeShape& s) {
    iri(s.id.text());
    out_ += " a ";
    sh("NodeShape");
    for (const auto& t : s.targets) {
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // V is a single type on each visit, so at most one of these tests writes a predicate,
            // and the IRI after them is its object.
            if constexpr (std::is_same_v<V, Target::Node>) pred("targetNode");
            if constexpr (std::is_same_v<V, Target::Class>) pred("targetClass");
            if constexpr (std::is_same_v<V, Target::SubjectsOf>) pred("targetSubjectsOf");
            if constexpr (std::is_same_v<V, Target::ObjectsOf>) pred("targetObjectsOf");
            if constexpr (std::is_same_v<V, Target::ImplicitClass>) {
              faults_.push_back("an implicit class target, which the loader never makes");
            }
            iri(v.value.text());
          },
          t.value);
    }
    common(s);
  }
  void order(double value) {
    pred("order");
    // A decimal has no infinities and no NaN: those are written as the double they are.
    if (!std::isfinite(value)) {
      // NaN is tested first because it compares false with 0 and would otherwise come out as INF.
      literal(std::isnan(value) ? "NaN" : value < 0 ? "-INF" : "INF",
              "http://www.w3.org/2001/XMLSchema#double");
      return;
    }
    // SHACL reads sh:order as a decimal: the shortest digits that give the double back,
    // without an exponent (at most 309 integer digits, or 324 after the point).
    char digits[400];
    // With a fixed format and no precision, to_chars gives the shortest digits that read back to
    // the same double: 0.1 stays "0.1", 2.0 becomes "2", and 1e21 becomes a 1 with 21 zeros.
    auto [end, ec] =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
    if (ec != std::errc()) {
      faults_.push_back("an sh:order the writer could not give as digits");
      return;
    }
    // to_chars adds no terminating zero, so the length comes from the end pointer.
    literal(std::string_view(digits, end - digits), "http://www.w3.org/2001/XMLSchema#decimal");
  }
  void property_shape(const PropertyShape& s) {
    iri(s.id.text());
    out_ += " a ";
    sh("PropertyShape");
    // The path is the one property written unconditionally here; the others are optional.
    pred("path"), path(s.path);
    if (s.name) pred("name"), text(*s.name);
    if (s.description) pred("description"), text(*s.description);
    // The test asks whether a value is present, not whether it is nonzero, so an order of 0 is
    // written too. order() writes its own predicate.
    if (s.order) order(*s.order);
    if (s.default_value) pred("defaultValue"), term(*s.default_value);
    common(s);
  }

  // The text so far, shared by all the helpers; between two shapes it ends with a finished
  // statement.
  std::string out_;
  // An entry here does not stop the writing, so a caller has to look at faults() after write().
  std::vector<std::string> faults_;
};

}  // namespace schema_turtle

using schema_turtle::SchemaTurtle;

}  // namespace zinq::host::test
