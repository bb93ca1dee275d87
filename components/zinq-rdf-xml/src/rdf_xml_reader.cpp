// The RDF/XML grammar (W3C RDF 1.1 XML Syntax, section 7) as a machine over element starts,
// ends and text. Each open element that carries RDF state has a frame: the document element
// rdf:RDF, node elements (a subject) and property elements (a predicate of the node beneath).
// A parseType="Resource" property element pushes a second, implicit node frame for its blank
// node, which its end tag removes together with the property frame.
#include <zinq/rdf_xml/rdf_xml_reader.hpp>

#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include <zinq/rdf_model/lexical.hpp>

#include "xml_literal.hpp"
#include "xml_pull.hpp"

namespace zinq::rdf_xml {

namespace {

using rdf_model::BlankNode;
using rdf_model::Iri;
using rdf_model::IriResolver;
using rdf_model::LangLiteral;
using rdf_model::Literal;
using rdf_model::RdfObject;
using rdf_model::RdfParseError;
using rdf_model::RdfSubject;
using rdf_model::RdfTriple;
using rdf_model::TypedLiteral;

constexpr std::string_view kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
// The emit method takes its predicate as a std::string, so these are built once instead of for
// every triple.
const std::string kRdfTypeIri(rdf_model::kRdfType);
const std::string kRdfFirstIri(rdf_model::kRdfFirst);
const std::string kRdfRestIri(rdf_model::kRdfRest);
const std::string kRdfNilIri(rdf_model::kRdfNil);
const std::string kRdfSubjectIri = std::string(kRdf) + "subject";
const std::string kRdfPredicateIri = std::string(kRdf) + "predicate";
const std::string kRdfObjectIri = std::string(kRdf) + "object";
const std::string kRdfStatementIri = std::string(kRdf) + "Statement";
const std::string kXmlLiteralIri = std::string(kRdf) + "XMLLiteral";

using Status = std::expected<void, std::string>;
// Carries only the message. Parser::run adds the prefix and the position when it turns the message
// into an RdfParseError.
std::unexpected<std::string> fault(std::string message) { return std::unexpected(std::move(message)); }

enum class ParseType : std::uint8_t { None, Literal, Resource, Collection };
enum class FrameKind : std::uint8_t { Root, Node, Property };

// True for empty text too, so an element without any text counts as blank.
bool is_xml_space(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// XML NCName: a name without ":".
bool is_ncname(std::string_view text) {
  // Decodes one code point at a time. The first must be a letter or "_", later ones may also be
  // digits, "-" or ".": "a.b" passes, "-a" does not. Malformed UTF-8 is refused.
  const char* p = text.data();
  const char* end = p + text.size();
  bool first = true;
  while (p < end) {
    char32_t c = 0;
    const std::size_t n = rdf_model::decode_utf8(p, end, c);
    if (n == 0) return false;
    const bool ok = first ? rdf_model::is_pn_chars_u(c) : (rdf_model::is_pn_chars(c) || c == '.');
    if (!ok) return false;
    first = false;
    p += n;
  }
  // Still true when no character was read, so the empty string is not a name.
  return !first;
}

bool starts_with_xml(std::string_view text) {
  // Setting bit 0x20 folds ASCII capitals to small letters, so "XML" and "Xml" match as well.
  return text.size() >= 3 && (text[0] | 0x20) == 'x' && (text[1] | 0x20) == 'm' && (text[2] | 0x20) == 'l';
}

// Names of the RDF namespace that the grammar keeps out of some positions.
bool is_core_syntax_term(std::string_view local) {
  // The names li and Description are missing here because each is valid in one element position,
  // li as a property and Description as a node. Callers test them separately where they are not
  // allowed.
  return local == "RDF" || local == "ID" || local == "about" || local == "parseType" ||
         local == "resource" || local == "nodeID" || local == "datatype";
}
bool is_old_term(std::string_view local) {
  // Refused as node elements, as property elements and as attributes of either.
  return local == "aboutEach" || local == "aboutEachPrefix" || local == "bagID";
}

// State of one open element. A frame outlives its element: Parser::push resets it for the next
// element at that depth, which keeps the capacity of its strings. A new field must therefore be
// reset in push as well, or it leaks from one element into the next.
struct Frame {
  FrameKind kind = FrameKind::Root;
  // Shared with the frame beneath until an xml:base gives this element its own. Null while no base
  // is known.
  std::shared_ptr<const IriResolver> base;
  std::string lang;
  bool has_lang = false;
  // Node frames.
  RdfSubject subject;
  // Number of rdf:li children so far. It belongs to the node, so a nested node counts from one
  // again.
  std::uint64_t li = 0;
  // Property frames.
  std::string predicate;
  ParseType parse_type = ParseType::None;
  std::string reify;  // rdf:ID, resolved; empty when absent
  std::string datatype;
  // A flag of its own because the resolved IRI can be empty: without a base, rdf:datatype="" stays
  // as written.
  bool has_datatype = false;
  std::string text;
  bool has_node = false;  // a node element stood inside
  bool empty_form = false;  // rdf:resource, rdf:nodeID or property attributes gave the object
  // Set from rdf:resource or rdf:nodeID at the start tag, or by the node element inside. An
  // element that has both is refused in end_property.
  std::optional<RdfObject> object;
  // Held back until the end tag, when the element is known to be empty and the node they describe
  // is settled.
  std::vector<std::pair<std::string, RdfObject>> property_attributes;
  std::vector<RdfObject> items;  // parseType="Collection"
};

// Reads one document and is then spent: counters, frames and the set of used rdf:ID values are not
// reset.
class Parser {
 public:
  Parser(rdf_model::ByteSource& source, const rdf_model::TripleSink& sink, const RdfXmlOptions& options)
      : xml_(source), sink_(sink) {
    // A constructor has no result to return, so a base that cannot be set is remembered here and
    // reported by run before any input is read.
    if (options.base) {
      auto resolver = std::make_shared<IriResolver>();
      if (auto ok = resolver->set_base(*options.base); ok) {
        initial_base_ = std::move(resolver);
      } else {
        setup_fault_ = ok.error();
      }
    }
  }

  std::expected<std::uint64_t, RdfParseError> run() {
    if (setup_fault_) return error(*setup_fault_);
    for (;;) {
      auto event = xml_.next();
      if (!event) {
        // Messages marked as the XML layer's own go out unchanged, the others get a prefix that
        // says they come from XML parsing.
        return error(event.error().own ? event.error().message
                                       : "XML parse error: " + event.error().message);
      }
      Status status;
      switch (*event) {
        case XmlPull::Event::Start:
          status = on_start();
          // An empty-element tag gets no End event of its own, so its end is handled right here.
          // Without this its frame would stay open and the next sibling would be taken for a
          // child.
          if (status && xml_.empty()) status = on_end();
          break;
        case XmlPull::Event::End:
          status = on_end();
          break;
        case XmlPull::Event::Text:
          status = on_text(xml_.text());
          break;
        case XmlPull::Event::Eof:
          return emitted_;
      }
      if (!status) return error(status.error());
    }
  }

 private:
  // Reads the position at the moment of the fault, so it must be called before the XML reader
  // moves on. The offset in the text and the one in the position are the same value.
  std::unexpected<RdfParseError> error(const std::string& message) const {
    RdfParseError e;
    const std::uint64_t at = xml_.offset();
    e.detail = "RDF/XML: " + message + " (at byte " + std::to_string(at) + ")";
    e.position.line = xml_.line();
    e.position.column = xml_.column();
    e.position.offset = at;
    return std::unexpected(std::move(e));
  }

  // Needs an open frame. The reference must not be used after a push, which may move all frames
  // when the vector grows.
  Frame& top() { return frames_[depth_ - 1]; }

  // A fresh frame on top, its base and language inherited from the frame beneath.
  Frame& push(FrameKind kind) {
    // Growth comes first, since it would invalidate the references to this frame and the one below
    // that are taken next. Popped frames stay in the vector, so it grows only when the document
    // nests deeper than before.
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_];
    if (depth_ > 0) {
      const Frame& below = frames_[depth_ - 1];
      f.base = below.base;
      f.lang = below.lang;
      f.has_lang = below.has_lang;
    } else {
      f.base = initial_base_;
      f.lang.clear();
      f.has_lang = false;
    }
    ++depth_;
    // The subject is the one field not reset: start_node and the parseType="Resource" branch set
    // it for node frames, and it is not read from other kinds.
    f.kind = kind;
    f.li = 0;
    f.predicate.clear();
    f.parse_type = ParseType::None;
    f.reify.clear();
    f.datatype.clear();
    f.has_datatype = false;
    f.text.clear();
    f.has_node = false;
    f.empty_form = false;
    f.object.reset();
    f.property_attributes.clear();
    f.items.clear();
    return f;
  }

  // xml:lang and xml:base of the current element, applied to its new frame.
  Status apply_xml_attributes(Frame& f) {
    // Callers run this before they resolve any reference or build any literal, because xml:base
    // and xml:lang govern the whole element wherever they stand among its attributes.
    for (const XmlAttribute& a : xml_.attributes()) {
      if (a.name.ns != kXmlNamespace) continue;
      if (a.name.local == "lang") {
        // xml:lang="" takes the language away.
        f.lang = a.value;
        f.has_lang = !a.value.empty();
      } else if (a.name.local == "base") {
        // Works on a copy because the frames beneath share the old resolver and must find their
        // base unchanged when this element ends.
        auto next = std::make_shared<IriResolver>(f.base ? *f.base : IriResolver());
        if (auto ok = next->set_base(a.value); !ok) return fault("xml:base: " + ok.error());
        f.base = std::move(next);
      }
    }
    return {};
  }

  // Forbidden characters are looked for after resolution, so a bad character from either the base
  // or the reference is caught. Without a base only this check applies.
  std::expected<std::string, std::string> resolve(const Frame& f, std::string_view reference) const {
    std::string out(reference);
    if (f.base) {
      if (auto ok = f.base->resolve(out); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = check_iri(out); !ok) return std::unexpected(ok.error());
    return out;
  }

  // Also applied to names built from a namespace and a local part, since a namespace declaration
  // can hold any text.
  static Status check_iri(std::string_view iri) {
    for (char c : iri) {
      if (rdf_model::is_iri_forbidden(static_cast<unsigned char>(c))) {
        return fault("IRI <" + std::string(iri) + "> holds a character that IRIs do not admit");
      }
    }
    return {};
  }

  // The first label is "-rdfxml0". Made-up subjects, parseType="Resource" nodes, list cells and
  // omitted objects all draw from this one counter.
  std::string new_label() { return "-rdfxml" + std::to_string(blank_counter_++); }

  Status id_iri(const Frame& f, const std::string& id, std::string& out) {
    if (!is_ncname(id)) return fault("rdf:ID \"" + id + "\" is not an XML name");
    auto iri = resolve(f, "#" + id);
    if (!iri) return fault(iri.error());
    if (!ids_.insert(*iri).second) return fault("rdf:ID \"" + id + "\" is used twice with the same base");
    out = std::move(*iri);
    return {};
  }

  // Every triple passes through here. The sink sees the one scratch triple, which the next call
  // overwrites, so a consumer that keeps triples must copy them. A sink that returns false ends
  // the read with the kStoppedByConsumer message.
  Status emit(const RdfSubject& subject, const std::string& predicate, RdfObject object) {
    scratch_.subject = subject;
    scratch_.predicate = predicate;
    scratch_.object = std::move(object);
    ++emitted_;
    if (!sink_(scratch_)) return fault(rdf_model::kStoppedByConsumer);
    return {};
  }

  // An attribute's meaning: its namespace and local name, with the grammar's treatment of
  // unqualified names (ID, about, resource, parseType and type stand for the rdf: names).
  // Returns false for attributes that carry nothing for RDF.
  static bool attribute_name(const XmlAttribute& a, std::string_view& ns, std::string_view& local) {
    local = a.name.local;
    ns = a.name.ns;
    if (ns == kXmlNamespace || starts_with_xml(a.name.prefix)) return false;
    // An unprefixed attribute has no namespace in XML. Apart from the names below it is ignored,
    // so a bare nodeID or datatype has no effect.
    if (ns.empty()) {
      if (local == "ID" || local == "about" || local == "resource" || local == "parseType" || local == "type") {
        ns = kRdf;
        return true;
      }
      return false;
    }
    return true;
  }

  Status element_iri(std::string& out) const {
    const XmlName& name = xml_.name();
    if (name.ns.empty()) return fault("element <" + name.local + "> has no namespace");
    out = name.ns + name.local;
    return check_iri(out);
  }

  Status on_start() {
    // Inside a literal, elements are markup to be written out, not RDF. They get no frame, and the
    // property element stays on top until its own end tag.
    if (depth_ > 0 && top().kind == FrameKind::Property && top().parse_type == ParseType::Literal) {
      literal_.start(top().text, xml_.name(), xml_.attributes());
      return {};
    }
    const XmlName& name = xml_.name();
    const bool is_rdf = name.ns == kRdf;
    // Only the document element may be rdf:RDF. Deeper down the name reaches start_node or
    // start_property, and both refuse it.
    if (depth_ == 0 && is_rdf && name.local == "RDF") {
      Frame& f = push(FrameKind::Root);
      return apply_xml_attributes(f);
    }
    // Levels alternate: a node holds properties, and a property or the root holds nodes. At depth
    // 0 the document element is itself a node element, since rdf:RDF may be left out.
    if (depth_ == 0 || top().kind != FrameKind::Node) return start_node();
    return start_property();
  }

  Status start_node() {
    const XmlName& name = xml_.name();
    std::string type_iri;
    if (auto ok = element_iri(type_iri); !ok) return ok;
    if (name.ns == kRdf && (is_core_syntax_term(name.local) || is_old_term(name.local) || name.local == "li")) {
      return fault("rdf:" + name.local + " cannot be a node element");
    }
    if (depth_ > 0) {
      Frame& holder = top();
      if (holder.kind == FrameKind::Property) {
        // Blank text before the node is let through and later dropped. A collection may hold
        // several nodes, so the test is for plain property elements only.
        if (holder.parse_type == ParseType::None && (holder.has_node || !is_xml_space(holder.text))) {
          return fault("a property element holds more than one node or text beside a node");
        }
      }
    }
    Frame& f = push(FrameKind::Node);
    if (auto ok = apply_xml_attributes(f); !ok) return ok;
    const XmlAttribute* about = nullptr;
    const XmlAttribute* id = nullptr;
    const XmlAttribute* node_id = nullptr;
    const XmlAttribute* type = nullptr;
    // First pass: finds what names the subject and refuses misplaced rdf: names. Attributes come
    // in any order, so no triple is emitted until the subject is known.
    for (const XmlAttribute& a : xml_.attributes()) {
      std::string_view ns, local;
      if (!attribute_name(a, ns, local) || ns != kRdf) continue;
      if (local == "about") about = &a;
      else if (local == "ID") id = &a;
      else if (local == "nodeID") node_id = &a;
      else if (local == "type") type = &a;
      else if (is_core_syntax_term(local) || is_old_term(local) || local == "li" || local == "Description") {
        return fault("rdf:" + std::string(local) + " is not allowed on a node element");
      }
    }
    // Each comparison counts as 0 or 1, so the sum is the number of these attributes present.
    if ((about != nullptr) + (id != nullptr) + (node_id != nullptr) > 1) {
      return fault("a node element takes only one of rdf:about, rdf:ID and rdf:nodeID");
    }
    if (about != nullptr) {
      auto iri = resolve(f, about->value);
      if (!iri) return fault(iri.error());
      f.subject = Iri{std::move(*iri)};
    } else if (id != nullptr) {
      std::string iri;
      if (auto ok = id_iri(f, id->value, iri); !ok) return ok;
      f.subject = Iri{std::move(iri)};
    } else if (node_id != nullptr) {
      if (!is_ncname(node_id->value)) return fault("rdf:nodeID \"" + node_id->value + "\" is not an XML name");
      f.subject = BlankNode{node_id->value};
    } else {
      f.subject = BlankNode{new_label()};
    }
    // The node is the object of the property element that holds it.
    if (depth_ > 1) {
      // Looked up again because the push above may have moved the frames. The new node is at
      // depth_ - 1, its holder one below.
      Frame& holder = frames_[depth_ - 2];
      if (holder.kind == FrameKind::Property) {
        // Only recorded here. The triple that links the two waits for the holder's end tag, so it
        // follows the triples from inside the node.
        RdfObject object = subject_object(f.subject);
        if (holder.parse_type == ParseType::Collection) {
          holder.items.push_back(std::move(object));
        } else {
          holder.has_node = true;
          holder.object = std::move(object);
        }
      }
    }
    // Any element name but rdf:Description states the type of the node: voc:Thing gives an
    // rdf:type triple with that IRI.
    if (!(name.ns == kRdf && name.local == "Description")) {
      if (auto ok = emit(f.subject, kRdfTypeIri, Iri{type_iri}); !ok) return ok;
    }
    // The value of rdf:type is an IRI reference, unlike that of other property attributes, which
    // become literals.
    if (type != nullptr) {
      auto iri = resolve(f, type->value);
      if (!iri) return fault(iri.error());
      if (auto ok = emit(f.subject, kRdfTypeIri, Iri{std::move(*iri)}); !ok) return ok;
    }
    // Second pass: what remains are property attributes, each a triple with a literal in the
    // element's language.
    for (const XmlAttribute& a : xml_.attributes()) {
      std::string_view ns, local;
      if (!attribute_name(a, ns, local) || (ns == kRdf && (local == "about" || local == "ID" ||
                                                          local == "nodeID" || local == "type"))) {
        continue;
      }
      std::string predicate = std::string(ns) + std::string(local);
      if (auto ok = check_iri(predicate); !ok) return ok;
      if (auto ok = emit(f.subject, predicate, literal(f, a.value)); !ok) return ok;
    }
    return {};
  }

  // The parser creates only IRIs and blank nodes as subjects, and std::get relies on that: it
  // throws for any other alternative.
  static RdfObject subject_object(const RdfSubject& s) {
    if (const auto* iri = std::get_if<Iri>(&s)) return *iri;
    return std::get<BlankNode>(s);
  }

  static RdfObject literal(const Frame& f, const std::string& value) {
    if (f.has_lang) return LangLiteral{value, f.lang};
    return Literal{value};
  }

  Status start_property() {
    const XmlName& name = xml_.name();
    Frame& node = top();
    std::string predicate;
    if (name.ns == kRdf && name.local == "li") {
      // The counter goes up before use, so the first rdf:li becomes rdf:_1 and the second rdf:_2.
      // An explicit rdf:_3 does not move it.
      predicate = std::string(kRdf) + "_" + std::to_string(++node.li);
    } else {
      if (auto ok = element_iri(predicate); !ok) return ok;
      if (name.ns == kRdf && (is_core_syntax_term(name.local) || is_old_term(name.local) ||
                              name.local == "Description")) {
        return fault("rdf:" + name.local + " cannot be a property element");
      }
    }
    // Copied before the push, which may move the frames and leave the reference to the node
    // dangling.
    const RdfSubject subject = node.subject;
    Frame& f = push(FrameKind::Property);
    f.predicate = std::move(predicate);
    if (auto ok = apply_xml_attributes(f); !ok) return ok;
    const XmlAttribute* resource = nullptr;
    const XmlAttribute* node_id = nullptr;
    const XmlAttribute* parse_type = nullptr;
    for (const XmlAttribute& a : xml_.attributes()) {
      std::string_view ns, local;
      if (!attribute_name(a, ns, local)) continue;
      if (ns == kRdf) {
        if (local == "resource") { resource = &a; continue; }
        if (local == "nodeID") { node_id = &a; continue; }
        if (local == "parseType") { parse_type = &a; continue; }
        if (local == "datatype") {
          auto iri = resolve(f, a.value);
          if (!iri) return fault(iri.error());
          f.datatype = std::move(*iri);
          f.has_datatype = true;
          continue;
        }
        if (local == "ID") {
          // On a property element rdf:ID names the statement, not a node. The IRI is kept until
          // the triple is emitted.
          if (auto ok = id_iri(f, a.value, f.reify); !ok) return ok;
          continue;
        }
        if (is_core_syntax_term(local) || is_old_term(local) || local == "li" || local == "Description") {
          return fault("rdf:" + std::string(local) + " is not allowed on a property element");
        }
      }
      std::string attribute_predicate = std::string(ns) + std::string(local);
      if (auto ok = check_iri(attribute_predicate); !ok) return ok;
      RdfObject value;
      // As on node elements, rdf:type takes an IRI here while other property attributes take a
      // literal.
      if (ns == kRdf && local == "type") {
        auto iri = resolve(f, a.value);
        if (!iri) return fault(iri.error());
        value = Iri{std::move(*iri)};
      } else {
        value = literal(f, a.value);
      }
      f.property_attributes.emplace_back(std::move(attribute_predicate), std::move(value));
    }
    if (resource != nullptr && node_id != nullptr) {
      return fault("a property element takes only one of rdf:resource and rdf:nodeID");
    }
    // Of the rdf: attributes only rdf:ID may stand beside parseType, so such a property can still
    // be reified.
    if (parse_type != nullptr) {
      if (resource != nullptr || node_id != nullptr || f.has_datatype || !f.property_attributes.empty()) {
        return fault("rdf:parseType cannot stand beside rdf:resource, rdf:nodeID, rdf:datatype or property attributes");
      }
      const std::string& value = parse_type->value;
      if (value == "Literal") {
        f.parse_type = ParseType::Literal;
        // One writer serves every literal of the document, so what an earlier one left must be
        // cleared. Literals cannot nest, as elements inside one open no frames.
        literal_.reset();
      } else if (value == "Resource") {
        f.parse_type = ParseType::Resource;
      } else if (value == "Collection") {
        f.parse_type = ParseType::Collection;
      } else {
        return fault("unsupported parseType: " + value);
      }
    }
    if (f.has_datatype && (resource != nullptr || node_id != nullptr || !f.property_attributes.empty())) {
      return fault("rdf:datatype cannot stand beside rdf:resource, rdf:nodeID or property attributes");
    }
    if (resource != nullptr) {
      auto iri = resolve(f, resource->value);
      if (!iri) return fault(iri.error());
      f.object = Iri{std::move(*iri)};
      // Promises an element without content, which can only be checked once its end tag arrives.
      f.empty_form = true;
    } else if (node_id != nullptr) {
      if (!is_ncname(node_id->value)) return fault("rdf:nodeID \"" + node_id->value + "\" is not an XML name");
      f.object = BlankNode{node_id->value};
      f.empty_form = true;
    } else if (!f.property_attributes.empty()) {
      f.empty_form = true;
    }
    // The object is a new blank node, known already, so the triple goes out at the start tag. The
    // implicit node frame then makes the child elements properties of that node. The property
    // frame must not be touched after the second push, which may move it.
    if (f.parse_type == ParseType::Resource) {
      BlankNode blank{new_label()};
      if (auto ok = emit_statement(f, subject, blank); !ok) return ok;
      Frame& inner = push(FrameKind::Node);
      inner.subject = std::move(blank);
    }
    return {};
  }

  // The triple of a property element, and its reification when the element has rdf:ID.
  Status emit_statement(const Frame& f, const RdfSubject& subject, RdfObject object) {
    // With rdf:ID five triples result: the statement itself, then its type, subject, predicate and
    // object. The object is copied for the first and moved only into the last.
    if (f.reify.empty()) return emit(subject, f.predicate, std::move(object));
    if (auto ok = emit(subject, f.predicate, object); !ok) return ok;
    const RdfSubject statement = Iri{f.reify};
    if (auto ok = emit(statement, kRdfTypeIri, Iri{kRdfStatementIri}); !ok) return ok;
    if (auto ok = emit(statement, kRdfSubjectIri, subject_object(subject)); !ok) return ok;
    if (auto ok = emit(statement, kRdfPredicateIri, Iri{f.predicate}); !ok) return ok;
    return emit(statement, kRdfObjectIri, std::move(object));
  }

  Status on_text(std::string_view text) {
    // Text outside all frames, before or after the document element, carries nothing for RDF.
    if (depth_ == 0) return {};
    Frame& f = top();
    if (f.kind == FrameKind::Property) {
      if (f.parse_type == ParseType::Literal) {
        XmlLiteralWriter::text(f.text, text);
        return {};
      }
      if (f.parse_type == ParseType::None) {
        // Catches text after a node, while start_node catches text before one. Text may arrive in
        // several pieces, so it is collected and judged as a whole at the end tag.
        if (f.has_node && !is_xml_space(text)) return fault("text beside a node inside a property element");
        f.text.append(text);
        return {};
      }
    }
    // Reached for the root, for nodes and for collections, where only white space may stand
    // between elements. Text in a parseType="Resource" element lands here too, through its
    // implicit node.
    if (!is_xml_space(text)) return fault("text is not allowed here");
    return {};
  }

  Status on_end() {
    if (depth_ == 0) return {};
    Frame& f = top();
    // A depth above zero means the tag closes an element inside the literal. At zero it is the
    // property element's own end tag, which falls through to end_property.
    if (f.kind == FrameKind::Property && f.parse_type == ParseType::Literal && literal_.depth() > 0) {
      literal_.end(f.text);
      return {};
    }
    if (f.kind == FrameKind::Property) return end_property();
    --depth_;
    // The implicit node of a parseType="Resource" property element ends with it.
    if (f.kind == FrameKind::Node && depth_ > 0 && top().kind == FrameKind::Property &&
        top().parse_type == ParseType::Resource) {
      --depth_;
    }
    return {};
  }

  Status end_property() {
    Frame& f = top();
    // The frame leaves the stack here but stays in the vector, so the reference remains valid as
    // long as nothing is pushed before the return. The frame beneath a property is always a node,
    // which supplies the subject.
    --depth_;
    const RdfSubject& subject = frames_[depth_ - 1].subject;
    switch (f.parse_type) {
      case ParseType::Literal:
        return emit_statement(f, subject, TypedLiteral{std::move(f.text), kXmlLiteralIri});
      case ParseType::Resource:
        return {};
      case ParseType::Collection: {
        // An empty collection is rdf:nil itself and needs no list cell.
        if (f.items.empty()) return emit_statement(f, subject, Iri{kRdfNilIri});
        // One blank node per item, each with rdf:first and rdf:rest, and the last rest is rdf:nil.
        // Two items give four list triples. The triple that points to the head comes last.
        const BlankNode head{new_label()};
        RdfSubject current = head;
        for (std::size_t i = 0; i < f.items.size(); ++i) {
          if (auto ok = emit(current, kRdfFirstIri, std::move(f.items[i])); !ok) return ok;
          if (i + 1 == f.items.size()) {
            if (auto ok = emit(current, kRdfRestIri, Iri{kRdfNilIri}); !ok) return ok;
          } else {
            BlankNode next{new_label()};
            if (auto ok = emit(current, kRdfRestIri, next); !ok) return ok;
            current = std::move(next);
          }
        }
        return emit_statement(f, subject, head);
      }
      case ParseType::None:
        break;
    }
    if (f.has_node) {
      // Checked this late because the node inside arrives after the attributes. Without it the
      // node would silently replace the object that rdf:resource gave.
      if (f.empty_form || f.has_datatype) {
        return fault("a property element with a node inside takes no rdf:resource, rdf:nodeID, rdf:datatype or property attributes");
      }
      return emit_statement(f, subject, std::move(*f.object));
    }
    if (f.empty_form) {
      if (!is_xml_space(f.text)) {
        return fault("a property element with rdf:resource, rdf:nodeID or property attributes must be empty");
      }
      // No object means that only property attributes were given, so they describe a new blank
      // node.
      RdfObject object = f.object ? std::move(*f.object) : RdfObject(BlankNode{new_label()});
      if (!f.property_attributes.empty()) {
        // Property attributes belong to the object, not to the enclosing node: beside
        // rdf:resource="item1", voc:x="a" states voc:x of item1.
        const RdfSubject owner = std::holds_alternative<Iri>(object)
                                     ? RdfSubject(std::get<Iri>(object))
                                     : RdfSubject(std::get<BlankNode>(object));
        for (auto& [predicate, value] : f.property_attributes) {
          if (auto ok = emit(owner, predicate, std::move(value)); !ok) return ok;
        }
      }
      return emit_statement(f, subject, std::move(object));
    }
    // A datatype wins over any xml:lang in scope, since a typed literal has no language.
    if (f.has_datatype) return emit_statement(f, subject, TypedLiteral{std::move(f.text), f.datatype});
    // Plain content, white space included. An element with neither text nor attributes gives the
    // empty string as its literal.
    return emit_statement(f, subject, literal(f, f.text));
  }

  XmlPull xml_;
  // Held by reference, so the sink must outlive the parser.
  const rdf_model::TripleSink& sink_;
  std::shared_ptr<const IriResolver> initial_base_;
  std::optional<std::string> setup_fault_;
  std::vector<Frame> frames_;
  // Number of open frames. It can be less than frames_.size(), which stays at the deepest nesting
  // reached, so the top is found through this and not through back().
  std::size_t depth_ = 0;
  std::uint64_t blank_counter_ = 0;
  std::uint64_t emitted_ = 0;
  // Resolved rdf:ID values, kept to the end of the document to find repeats. Apart from the
  // frames, this is the state that grows with the input.
  std::unordered_set<std::string> ids_;
  XmlLiteralWriter literal_;
  RdfTriple scratch_;
};

}  // namespace

std::expected<std::uint64_t, RdfParseError> read_rdf_xml(rdf_model::ByteSource& source,
                                                          const rdf_model::TripleSink& sink,
                                                          const RdfXmlOptions& options) {
  // A new parser for each call restarts the blank node counter, so labels from two documents can
  // coincide and need renaming before their graphs are merged.
  Parser parser(source, sink, options);
  return parser.run();
}

std::expected<std::vector<RdfTriple>, RdfParseError> parse_rdf_xml(std::string_view text,
                                                                   const RdfXmlOptions& options) {
  std::vector<RdfTriple> out;
  rdf_model::StringSource source(text);
  auto read = read_rdf_xml(source, [&](const RdfTriple& t) { out.push_back(t); return true; }, options);
  // Triples collected before the error are dropped, so a caller gets the whole document or
  // nothing.
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

}  // namespace zinq::rdf_xml
