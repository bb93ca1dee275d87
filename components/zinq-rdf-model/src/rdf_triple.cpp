/*
 * Implements the deep-copying holder of quoted triples and the N-Triples text of terms and
 * triples. Rendering visits a term's variant with Renderer, which appends to one output string and
 * calls itself for quoted triples, so nesting of any depth ends up in the same buffer. Only the
 * overload for a whole triple adds the closing " .".
 */
#include <zinq/rdf_model/rdf_triple.hpp>

namespace zinq::rdf_model {

Triple::Triple(RdfTriple triple) : triple_(std::make_unique<RdfTriple>(std::move(triple))) {}
// Copying the RdfTriple copies any Triple inside it through this same constructor, level by level.
// The source must hold a triple, which a moved-from one does not.
Triple::Triple(const Triple& other) : triple_(std::make_unique<RdfTriple>(*other.triple_)) {}
Triple& Triple::operator=(const Triple& other) {
  // The copy is complete before the old triple is freed, so assigning from a Triple nested inside
  // this one works.
  if (this != &other) triple_ = std::make_unique<RdfTriple>(*other.triple_);
  return *this;
}
Triple::~Triple() = default;

bool operator==(const Triple& a, const Triple& b) { return *a.triple_ == *b.triple_; }

namespace {

// Escapes what would end or break a quoted string; other bytes, UTF-8 included, pass unchanged.
void append_escaped(std::string& out, const std::string& value) {
  for (char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
}

struct Renderer {
  std::string& out;
  void operator()(const Iri& iri) const { out.append("<").append(iri.text).append(">"); }
  void operator()(const BlankNode& node) const { out.append("_:").append(node.label); }
  void operator()(const Literal& literal) const {
    out.push_back('"');
    append_escaped(out, literal.value);
    out.push_back('"');
  }
  void operator()(const TypedLiteral& literal) const {
    out.push_back('"');
    append_escaped(out, literal.value);
    out.append("\"^^<").append(literal.datatype).append(">");
  }
  void operator()(const LangLiteral& literal) const {
    out.push_back('"');
    append_escaped(out, literal.value);
    out.append("\"@").append(literal.lang);
  }
  void operator()(const Triple& quoted) const {
    out += "<< ";
    std::visit(*this, quoted.triple().subject);
    out.append(" <").append(quoted.triple().predicate).append("> ");
    std::visit(*this, quoted.triple().object);
    out += " >>";
  }
};

}  // namespace

std::string to_ntriples(const RdfSubject& subject) {
  std::string out;
  std::visit(Renderer{out}, subject);
  return out;
}

std::string to_ntriples(const RdfObject& object) {
  std::string out;
  std::visit(Renderer{out}, object);
  return out;
}

std::string to_ntriples(const RdfTriple& triple) {
  std::string out = to_ntriples(triple.subject);
  out.append(" <").append(triple.predicate).append("> ");
  std::visit(Renderer{out}, triple.object);
  out += " .";
  return out;
}

}  // namespace zinq::rdf_model
