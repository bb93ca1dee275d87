/*
 * Turns RDF triples into a SHACL schema of property shapes, node shapes and identity keys. Triples
 * enter a ShapeGraph, either from a list of owned triples or quad by quad through
 * ShapeGraphReader, and each term gets an index into the graph's term table. parse_shapes_graph
 * builds a ShapeIndex over those indexes, sorts subjects by their rdf:type and parses them; the
 * first error ends the parse. The graph's terms are views, so what they lead into has to live
 * until the schema is built. Beside this path, quads can also be turned into plain triples, for
 * which TripleReader reuses terms it has just written.
 */
#include "zinq/host/shacl_loader.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <unordered_set>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/rdf_model/lexical.hpp>
#include <zinq/storage/dictionary.hpp>

namespace zinq::host {
namespace shacl_loading {
namespace {

using protocol::ClosedConstraint;
using protocol::Component;
using protocol::IdentityKey;
using protocol::NodeShape;
using protocol::PatternConstraint;
using protocol::PropertyShape;
using protocol::QualifiedValueShapeConstraint;
using protocol::Schema;
using protocol::Severity;
using protocol::ShaclNodeKind;
using protocol::ShaclPath;
using protocol::Target;
using Kind = ShaclError::Kind;

// Errors travel as values: a parse step that gets one hands it on unchanged, so the error that
// reaches the caller is the first one met.
template <class T>
using Loaded = std::expected<T, ShaclError>;

// Macros rather than constants, because the names below are made by joining adjacent string
// literals, which works for literals alone. They are undefined again at the end.
#define ZINQ_SH "http://www.w3.org/ns/shacl#"
#define ZINQ_RDF "http://www.w3.org/1999/02/22-rdf-syntax-ns#"

constexpr std::string_view kRdfType = ZINQ_RDF "type";
constexpr std::string_view kRdfFirst = ZINQ_RDF "first";
constexpr std::string_view kRdfRest = ZINQ_RDF "rest";
constexpr std::string_view kRdfNil = ZINQ_RDF "nil";
constexpr std::string_view kRdfsClass = "http://www.w3.org/2000/01/rdf-schema#Class";
constexpr std::string_view kOwlClass = "http://www.w3.org/2002/07/owl#Class";
constexpr std::string_view kOwlHasKey = "http://www.w3.org/2002/07/owl#hasKey";
constexpr std::string_view kXsdString = "http://www.w3.org/2001/XMLSchema#string";

constexpr std::string_view kNodeShape = ZINQ_SH "NodeShape";
constexpr std::string_view kPropertyShape = ZINQ_SH "PropertyShape";
constexpr std::string_view kPath = ZINQ_SH "path";

// A row that ties the IRI a graph uses to the enumerator it stands for; node_kind_from_iri
// searches the rows one by one.
struct NamedKind {
  std::string_view iri;
  ShaclNodeKind kind;
};
constexpr NamedKind kNodeKinds[] = {
    {ZINQ_SH "IRI", ShaclNodeKind::Iri},
    {ZINQ_SH "BlankNode", ShaclNodeKind::BlankNode},
    {ZINQ_SH "Literal", ShaclNodeKind::Literal},
    {ZINQ_SH "BlankNodeOrIRI", ShaclNodeKind::BlankNodeOrIri},
    {ZINQ_SH "BlankNodeOrLiteral", ShaclNodeKind::BlankNodeOrLiteral},
    {ZINQ_SH "IRIOrLiteral", ShaclNodeKind::IriOrLiteral},
};
// The same pairing for severities, searched by severity_from_iri.
struct NamedSeverity {
  std::string_view iri;
  Severity severity;
};
constexpr NamedSeverity kSeverities[] = {
    {ZINQ_SH "Violation", Severity::Violation},
    {ZINQ_SH "Warning", Severity::Warning},
    {ZINQ_SH "Info", Severity::Info},
};

using TermIndex = ShapeGraph::TermIndex;
using TermKind = ShapeGraph::TermKind;
using TermView = ShapeGraph::TermView;

// The kind has to be tested, not just the pointer: a literal's view also has its iri set, to the
// datatype. Without the test a literal typed xsd:string would pass for the IRI of xsd:string.
const iri::Iri* as_iri(const TermView& term) {
  return term.kind == TermKind::Iri ? term.iri : nullptr;
}

bool is_iri(const TermView& term, std::string_view text) {
  const iri::Iri* iri = as_iri(term);
  return iri != nullptr && iri->text() == text;
}

// A graph's term as term_display and term_text show it.
std::string display(const TermView& term) {
  switch (term.kind) {
    case TermKind::Iri: return "<" + std::string(term.iri->text()) + ">";
    case TermKind::BlankNode: return "_:" + std::string(term.text);
    case TermKind::Literal: return "\"" + std::string(term.text) + "\"";
    case TermKind::LangLiteral:
      return "\"" + std::string(term.text) + "\"@" + std::string(term.lang);
  }
  // Reached just for a kind outside the four enumerators.
  return {};
}

// An IRI's view leaves text empty and keeps its characters in the iri, hence the two sources. For
// a literal this is the value without quotes, tag or datatype. The result leads into the term's
// storage and copies nothing.
std::string_view text_of(const TermView& term) {
  return term.kind == TermKind::Iri ? term.iri->text() : term.text;
}

ShaclError invalid_iri(const TermView& term) {
  return ShaclError(Kind::InvalidIri, {display(term)});
}

// The node named in the error is the list node at which the reading stopped, not the head of the
// list.
ShaclError malformed_list(const TermView& node, std::string detail) {
  return ShaclError(Kind::MalformedList, {display(node), std::move(detail)});
}

// The IRI a value names, left in its term; a blank node or a literal is an invalid IRI.
Loaded<const iri::Iri*> iri_valued(const TermView& value) {
  const iri::Iri* iri = as_iri(value);
  if (iri == nullptr) return std::unexpected(invalid_iri(value));
  return iri;
}

// Just a literal whose text is exactly "true" counts. The datatype is not looked at, and an IRI or
// a blank node gives false rather than an error.
bool boolean_value(const TermView& value) {
  return value.kind == TermKind::Literal && value.text == "true";
}

// Reads an unsigned count: an optional "+", then decimal digits and nothing else. "+5" gives 5,
// while "", "+", "-1" and "5.0" give none. The datatype is not looked at.
std::optional<std::uint64_t> count_value(const TermView& value) {
  if (value.kind != TermKind::Literal) return std::nullopt;
  std::string_view text = value.text;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // A number above 64 bits, such as 18446744073709551616, passes the digit test and is turned down
  // here by the error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::optional<double> order_value(const TermView& value) {
  if (value.kind != TermKind::Literal) return std::nullopt;
  std::string_view text = value.text;
  // from_chars takes no "+" and reads "nan(...)"; the notation here is sign, digits, fraction,
  // exponent, or the words inf, infinity and nan.
  if (!text.empty() && text.front() == '+') {
    // Once the "+" is gone, a "-" would be taken by from_chars as a sign of its own, so "+-1" has
    // to be refused by hand.
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  double out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The end pointer has to reach the end of the text, or "1.5abc" would read as 1.5. A value out
  // of a double's range gives none too, through the error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// The predicates the loader acts on, named once when the index is built: the steps below
// switch on these instead of comparing each pair's IRI text against the vocabulary again.
enum class Pred : std::uint8_t {
  Other,  // any other IRI, and a predicate that is not an IRI
  Type, First, Rest, HasKey,
  Path, InversePath, ZeroOrMorePath, OneOrMorePath, ZeroOrOnePath, AlternativePath,
  Name, Description, Order, Message, Severity, Property, Deactivated, DefaultValue,
  TargetNode, TargetClass, TargetSubjectsOf, TargetObjectsOf,
  Class, Datatype, NodeKind, MinCount, MaxCount, MinExclusive, MinInclusive, MaxExclusive,
  MaxInclusive, MinLength, MaxLength, Pattern, Flags, LanguageIn, UniqueLang, Equals, Disjoint,
  LessThan, LessThanOrEquals, And, Or, Xone, Not, Node, QualifiedValueShape, QualifiedMinCount,
  QualifiedMaxCount, QualifiedValueShapesDisjoint, HasValue, In, Closed, IgnoredProperties,
};

// The local name is what follows the SHACL namespace; pred_of cuts the namespace off before it
// searches, so the rows do not repeat it.
struct NamedPred {
  std::string_view local;
  Pred pred;
};
// In local-name order, for a binary search.
constexpr NamedPred kShaclPreds[] = {
    {"alternativePath", Pred::AlternativePath},
    {"and", Pred::And},
    {"class", Pred::Class},
    {"closed", Pred::Closed},
    {"datatype", Pred::Datatype},
    {"deactivated", Pred::Deactivated},
    {"defaultValue", Pred::DefaultValue},
    {"description", Pred::Description},
    {"disjoint", Pred::Disjoint},
    {"equals", Pred::Equals},
    {"flags", Pred::Flags},
    {"hasValue", Pred::HasValue},
    {"ignoredProperties", Pred::IgnoredProperties},
    {"in", Pred::In},
    {"inversePath", Pred::InversePath},
    {"languageIn", Pred::LanguageIn},
    {"lessThan", Pred::LessThan},
    {"lessThanOrEquals", Pred::LessThanOrEquals},
    {"maxCount", Pred::MaxCount},
    {"maxExclusive", Pred::MaxExclusive},
    {"maxInclusive", Pred::MaxInclusive},
    {"maxLength", Pred::MaxLength},
    {"message", Pred::Message},
    {"minCount", Pred::MinCount},
    {"minExclusive", Pred::MinExclusive},
    {"minInclusive", Pred::MinInclusive},
    {"minLength", Pred::MinLength},
    {"name", Pred::Name},
    {"node", Pred::Node},
    {"nodeKind", Pred::NodeKind},
    {"not", Pred::Not},
    {"oneOrMorePath", Pred::OneOrMorePath},
    {"or", Pred::Or},
    {"order", Pred::Order},
    {"path", Pred::Path},
    {"pattern", Pred::Pattern},
    {"property", Pred::Property},
    {"qualifiedMaxCount", Pred::QualifiedMaxCount},
    {"qualifiedMinCount", Pred::QualifiedMinCount},
    {"qualifiedValueShape", Pred::QualifiedValueShape},
    {"qualifiedValueShapesDisjoint", Pred::QualifiedValueShapesDisjoint},
    {"severity", Pred::Severity},
    {"targetClass", Pred::TargetClass},
    {"targetNode", Pred::TargetNode},
    {"targetObjectsOf", Pred::TargetObjectsOf},
    {"targetSubjectsOf", Pred::TargetSubjectsOf},
    {"uniqueLang", Pred::UniqueLang},
    {"xone", Pred::Xone},
    {"zeroOrMorePath", Pred::ZeroOrMorePath},
    {"zeroOrOnePath", Pred::ZeroOrOnePath},
};

// A text in the SHACL namespace is decided in the table alone and does not reach the comparisons
// with the RDF and OWL names below. An unknown name gives Other, which the parsing steps pass
// over, so vocabulary the loader does not act on causes no error.
Pred pred_of(const TermView& predicate) {
  const iri::Iri* iri = as_iri(predicate);
  if (iri == nullptr) return Pred::Other;
  std::string_view text = iri->text();
  if (text.starts_with(ZINQ_SH)) {
    text.remove_prefix(std::string_view(ZINQ_SH).size());
    const auto* end = std::end(kShaclPreds);
    const auto* found = std::lower_bound(
        std::begin(kShaclPreds), end, text,
        [](const NamedPred& row, std::string_view local) { return row.local < local; });
    // lower_bound gives the first row that is not less, which need not be equal: "lang" lands on
    // "languageIn". The comparison turns such a neighbour into Other. The table has to stay in
    // byte order, or names in it would be missed here.
    return found != end && found->local == text ? found->pred : Pred::Other;
  }
  if (text == kRdfType) return Pred::Type;
  if (text == kRdfFirst) return Pred::First;
  if (text == kRdfRest) return Pred::Rest;
  if (text == kOwlHasKey) return Pred::HasKey;
  return Pred::Other;
}

// One of a subject's pairs: its predicate, named, and its object.
struct Pair {
  TermIndex predicate;
  TermIndex object;
  Pred pred;
};

// The subjects of a graph, each under a small id given in the order subjects first come, with
// their pairs side by side in one array in the order the triples came. The graph's terms are
// indexes, so a term is found as a subject by one look-up in a table as long as the terms.
class ShapeIndex {
 public:
  using Id = std::uint32_t;
  // Marks a term that is not a subject. The largest id value is given up for it, so ids have to
  // stay below.
  static constexpr Id kNone = std::numeric_limits<Id>::max();

  // Builds the index in two passes over the triples. The first gives out ids and counts the pairs
  // of each subject, the second puts each pair into the place reserved by those counts. This needs
  // no list per subject and keeps triple order within a subject.
  explicit ShapeIndex(const ShapeGraph& graph)
      : graph_(graph), subject_of_(graph.terms().size(), kNone) {
    const std::vector<ShapeGraph::TripleTerms>& triples = graph.triples();
    std::vector<std::uint32_t> next;
    for (const auto& triple : triples) {
      // A reference into the table, so the id assigned below is stored there and the subject's
      // next triple finds it.
      Id& id = subject_of_[triple.subject];
      if (id == kNone) {
        id = static_cast<Id>(subjects_.size());
        subjects_.push_back(triple.subject);
        next.push_back(0);
      }
      ++next[id];
    }
    // Turns counts into start positions. For subjects A, B, A the counts are 2 and 1, begin_
    // becomes 0, 2, 3, and next becomes 0, 2, the place where each subject's next pair goes. The
    // extra last entry closes the range of the last subject.
    begin_.resize(next.size() + 1);
    begin_[0] = 0;
    for (std::size_t id = 0; id < next.size(); ++id) {
      begin_[id + 1] = begin_[id] + next[id];
      next[id] = begin_[id];
    }
    pairs_.resize(triples.size());
    // A graph uses few predicates: each is named once.
    constexpr std::uint8_t kUnnamed = 0xff;
    // One slot per term, filled when the term is first met as a predicate. The marker 0xff must
    // not be the value of a Pred, so the enumeration has to stay below 255 entries.
    std::vector<std::uint8_t> named(graph.terms().size(), kUnnamed);
    for (const auto& triple : triples) {
      std::uint8_t& pred = named[triple.predicate];
      if (pred == kUnnamed) pred = static_cast<std::uint8_t>(pred_of(graph.term(triple.predicate)));
      // With the subjects A, B, A the pairs go to places 0, 2 and 1: A's two end up side by side,
      // in the order they came.
      pairs_[next[subject_of_[triple.subject]]++] =
          Pair{triple.predicate, triple.object, static_cast<Pred>(pred)};
    }
  }

  [[nodiscard]] std::size_t size() const { return subjects_.size(); }
  [[nodiscard]] TermIndex subject(Id id) const { return subjects_[id]; }
  [[nodiscard]] const TermView& view(TermIndex term) const { return graph_.term(term); }
  // Makes a term that owns its text, for values that go into the schema and outlive the graph.
  [[nodiscard]] Term record(TermIndex term) const { return graph_.record_term(term); }
  // The span leads into pairs_, which does not change after construction, so it stays valid while
  // the index lives.
  [[nodiscard]] std::span<const Pair> pairs(Id id) const {
    return {pairs_.data() + begin_[id], pairs_.data() + begin_[id + 1]};
  }
  // Gives kNone for a term that occurs just as predicate or object. There is no bounds check: the
  // index has to come from the same graph.
  [[nodiscard]] Id find(TermIndex term) const { return subject_of_[term]; }

 private:
  // A reference, not a copy: the graph has to outlive the index and must not gain terms meanwhile,
  // because subject_of_ has the length the term table had at construction.
  const ShapeGraph& graph_;
  std::vector<Id> subject_of_;
  std::vector<TermIndex> subjects_;
  std::vector<std::uint32_t> begin_;
  std::vector<Pair> pairs_;
};

// The nodes of an RDF collection, in order, as positions in the graph's term table.
Loaded<std::vector<TermIndex>> parse_rdf_list(const ShapeIndex& index, TermIndex head) {
  std::vector<TermIndex> items;
  // Ids of the nodes read: short lists stay in the vector.
  std::vector<ShapeIndex::Id> visited;
  std::unordered_set<ShapeIndex::Id> visited_many;
  TermIndex node = head;
  for (;;) {
    // The end of the list is tested before the look-up, because rdf:nil normally has no triples of
    // its own and would be reported as a missing node. A head that is rdf:nil itself gives an
    // empty list.
    if (is_iri(index.view(node), kRdfNil)) return items;
    // Only nodes in the index are ever marked, so one missing is not one met before.
    const ShapeIndex::Id id = index.find(node);
    if (id == ShapeIndex::kNone) {
      return std::unexpected(malformed_list(index.view(node), "list node not found in index"));
    }
    bool again = false;
    // Up to 16 nodes are compared one by one. At the 17th the vector has 16 ids and stops growing,
    // so this and later nodes take the other branch, which copies those 16 into the set once and
    // uses the set from then on.
    if (visited.size() < 16) {
      again = std::find(visited.begin(), visited.end(), id) != visited.end();
      if (!again) visited.push_back(id);
    } else {
      if (visited_many.empty()) visited_many.insert(visited.begin(), visited.end());
      again = !visited_many.insert(id).second;
    }
    // Each round either marks a new subject or stops, so the loop ends after at most as many
    // rounds as the graph has subjects. A list whose last rdf:rest leads back to its head stops
    // here.
    if (again) return std::unexpected(malformed_list(index.view(node), "cycle detected"));
    const Pair* first = nullptr;
    const Pair* rest = nullptr;
    // With several rdf:first or rdf:rest on one node, the first of each in triple order counts.
    for (const Pair& pair : index.pairs(id)) {
      if (first == nullptr && pair.pred == Pred::First) first = &pair;
      if (rest == nullptr && pair.pred == Pred::Rest) rest = &pair;
    }
    if (first == nullptr) {
      return std::unexpected(malformed_list(index.view(node), "missing rdf:first"));
    }
    if (rest == nullptr) {
      return std::unexpected(malformed_list(index.view(node), "missing rdf:rest"));
    }
    items.push_back(first->object);
    node = rest->object;
  }
}

// One item that is not an IRI fails the whole list, and no shortened list is returned.
Loaded<std::vector<iri::Iri>> parse_iri_list(const ShapeIndex& index, TermIndex head) {
  auto items = parse_rdf_list(index, head);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<iri::Iri> out;
  out.reserve(items->size());
  for (const TermIndex item : *items) {
    auto iri = iri_valued(index.view(item));
    if (!iri) return std::unexpected(std::move(iri.error()));
    out.push_back(**iri);
  }
  return out;
}

// The shape and parameter a path is read for, and the ids of the path nodes being read (to
// stop a path that leads back into itself).
struct PathWalk {
  // Views, as is the next field: the caller's texts have to live for the whole walk. They are used
  // for the text of a refusal and do not steer the parsing.
  std::string_view shape;
  std::string_view property;
  // Works as a stack: parse_shacl_path pushes a node before it reads what is below and pops it
  // when it returns. Its size is therefore the present nesting depth.
  std::vector<ShapeIndex::Id> open;
  // Path nodes read so far: a node shared by several branches is read again each time, so
  // a short chain of alternatives that each name the next node twice would double at every
  // level without this bound.
  std::size_t nodes = 0;
};

Loaded<ShaclPath> parse_shacl_path(const ShapeIndex& index, TermIndex node, PathWalk& walk);

// Reads the list's nodes first and the paths after, all under the same walk, so the items share
// its limits with the node that holds the list.
Loaded<std::vector<ShaclPath>> parse_path_list(const ShapeIndex& index, TermIndex head,
                                               PathWalk& walk) {
  auto items = parse_rdf_list(index, head);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<ShaclPath> out;
  out.reserve(items->size());
  for (const TermIndex item : *items) {
    auto path = parse_shacl_path(index, item, walk);
    if (!path) return std::unexpected(std::move(path.error()));
    out.push_back(std::move(*path));
  }
  return out;
}

// Reads the path under an operator such as sh:inversePath and puts it into the variant given. The
// recursion goes back through parse_shacl_path, where depth and cycles are checked.
template <class Variant>
Loaded<ShaclPath> wrapped(const ShapeIndex& index, TermIndex value, PathWalk& walk) {
  auto inner = parse_shacl_path(index, value, walk);
  if (!inner) return std::unexpected(std::move(inner.error()));
  return ShaclPath{Variant{std::move(*inner)}};
}

// An IRI is a plain predicate. Another node is an operator if it has one of the path predicates,
// and otherwise a sequence if it has rdf:first. A list of ex:a and a node with sh:inversePath ex:b
// gives Sequence{Predicate a, Inverse{Predicate b}} and counts two nodes, the list head and the
// inverse, as plain predicates return before the count.
Loaded<ShaclPath> parse_shacl_path(const ShapeIndex& index, TermIndex node, PathWalk& walk) {
  const TermView& view = index.view(node);
  if (const iri::Iri* iri = as_iri(view)) return ShaclPath{ShaclPath::Predicate{*iri}};
  const auto refuse = [&](std::string expected) {
    return std::unexpected(ShaclError(Kind::InvalidPropertyValue,
                                      {std::string(walk.shape), std::string(walk.property),
                                       std::move(expected), display(view)}));
  };
  // The node is not open yet, so kMaxPathDepth nodes can be open at once and the next one below
  // them is refused. This bounds the recursion, and with it the stack that a deeply nested graph
  // can use.
  if (walk.open.size() >= kMaxPathDepth) {
    return refuse("a path nested at most " + std::to_string(kMaxPathDepth) + " levels deep");
  }
  // Counts readings, not distinct nodes, and goes on counting when a branch is closed. With 20
  // levels that each name the next one twice, the last level alone would be read 2^19 = 524288
  // times, at a depth of just 20.
  if (++walk.nodes > kMaxPathNodes) {
    return refuse("a path of at most " + std::to_string(kMaxPathNodes) + " nodes");
  }
  // Open nodes are all in the index, so a node that is not cannot be one of them.
  const ShapeIndex::Id id = index.find(node);
  if (std::find(walk.open.begin(), walk.open.end(), id) != walk.open.end()) {
    return refuse("a path that does not contain itself");
  }
  if (id == ShapeIndex::kNone) return std::unexpected(invalid_iri(view));
  walk.open.push_back(id);
  // Closes the node on each way out, errors included. The nested calls have popped their own nodes
  // by then, so the last entry is this one. Without the pop, a node used by two branches side by
  // side would be refused as containing itself.
  struct Close {
    PathWalk& walk;
    ~Close() { walk.open.pop_back(); }
  } close{walk};
  bool has_first = false;
  // The first path operator in triple order decides and ends the loop. rdf:first is just noted, so
  // a node that has both an operator and rdf:first is read as the operator.
  for (const Pair& pair : index.pairs(id)) {
    const TermIndex value = pair.object;
    switch (pair.pred) {
      case Pred::InversePath: return wrapped<ShaclPath::Inverse>(index, value, walk);
      case Pred::ZeroOrMorePath: return wrapped<ShaclPath::ZeroOrMore>(index, value, walk);
      case Pred::OneOrMorePath: return wrapped<ShaclPath::OneOrMore>(index, value, walk);
      case Pred::ZeroOrOnePath: return wrapped<ShaclPath::ZeroOrOne>(index, value, walk);
      case Pred::AlternativePath: {
        auto list = parse_path_list(index, value, walk);
        if (!list) return std::unexpected(std::move(list.error()));
        return ShaclPath{ShaclPath::Alternative{std::move(*list)}};
      }
      case Pred::First: has_first = true; break;
      default: break;
    }
  }
  // Neither operator nor list: the node cannot be read as a path and is reported by its own name.
  if (!has_first) return std::unexpected(invalid_iri(view));
  // The node heads the sequence's list; it stays open while the items are read, so an item
  // that is the node itself is caught.
  auto list = parse_path_list(index, node, walk);
  if (!list) return std::unexpected(std::move(list.error()));
  return ShaclPath{ShaclPath::Sequence{std::move(*list)}};
}

// An IRI outside the table is an error of its own kind, apart from the invalid IRI reported when
// the value is no IRI at all.
Loaded<ShaclNodeKind> node_kind_from_iri(const iri::Iri& iri) {
  for (const auto& row : kNodeKinds) {
    if (row.iri == iri.text()) return row.kind;
  }
  return std::unexpected(ShaclError(Kind::UnknownNodeKind, {std::string(iri.text())}));
}

Loaded<Severity> severity_from_iri(const iri::Iri& iri) {
  for (const auto& row : kSeverities) {
    if (row.iri == iri.text()) return row.severity;
  }
  return std::unexpected(ShaclError(Kind::UnknownSeverity, {std::string(iri.text())}));
}

// At most one component per pair of these predicates: the room a shape's list takes, so the
// components are not moved while it grows.
std::size_t component_room(std::span<const Pair> pairs) {
  std::size_t room = 0;
  for (const Pair& pair : pairs) {
    switch (pair.pred) {
      // These five add no component of their own: flags go into the pattern, the three qualified
      // ones into the qualified value shape, and the ignored properties into the closed
      // constraint.
      case Pred::Flags:
      case Pred::QualifiedMinCount:
      case Pred::QualifiedMaxCount:
      case Pred::QualifiedValueShapesDisjoint:
      case Pred::IgnoredProperties: break;
      default:
        // Relies on the order of the enumeration: the constraint predicates have to lie together
        // from Class to IgnoredProperties. With sh:class, sh:pattern, sh:flags and a sh:minCount
        // that is no number, the room is 3 and 2 components are made.
        if (pair.pred >= Pred::Class && pair.pred <= Pred::IgnoredProperties) ++room;
        break;
    }
  }
  return room;
}

// Turns one subject's pairs into components. Most predicates give a component on the spot, in pair
// order. Pattern, qualified value shape and closed are built from several predicates that can come
// in any order, so their parts are collected in the variables below and joined after the loop.
// Predicates that are not constraints are passed over, as the calling shape parser reads those
// itself.
Loaded<std::vector<Component>> parse_constraint_components(const ShapeIndex& index,
                                                           std::string_view shape,
                                                           std::span<const Pair> pairs) {
  std::vector<Component> out;
  out.reserve(component_room(pairs));
  std::optional<std::string> pattern;
  std::optional<std::string> flags;
  std::optional<iri::Iri> qualified_shape;
  std::optional<std::uint64_t> qualified_min;
  std::optional<std::uint64_t> qualified_max;
  bool qualified_disjoint = false;
  std::optional<bool> closed;
  std::vector<iri::Iri> ignored;

  for (const Pair& pair : pairs) {
    const TermIndex value = pair.object;
    const TermView& term = index.view(value);
    // Fails when the value is not an IRI, which ends the parse, unlike append_count below.
    const auto append_iri = [&]<class C>(std::in_place_type_t<C>) -> Loaded<void> {
      auto iri = iri_valued(term);
      if (!iri) return std::unexpected(std::move(iri.error()));
      out.push_back(Component{C{**iri}});
      return {};
    };
    // A value that is not a count adds no component and raises no error.
    const auto append_count = [&]<class C>(std::in_place_type_t<C>) {
      if (auto count = count_value(term)) out.push_back(Component{C{*count}});
    };
    // Keeps the value as a full term, datatype included, since a bound can be a number, a date or
    // something else.
    const auto append_term = [&]<class C>(std::in_place_type_t<C>) {
      out.push_back(Component{C{index.record(value)}});
    };
    const auto append_path = [&]<class C>(std::in_place_type_t<C>) -> Loaded<void> {
      // The pointer is not null: the steps that call this are reached through a named predicate,
      // and pred_of names none but IRIs. Each value starts a new walk, so the limits on depth and
      // nodes apply to one path and do not add up over a shape.
      PathWalk walk{shape, as_iri(index.view(pair.predicate))->text(), {}};
      auto path = parse_shacl_path(index, value, walk);
      if (!path) return std::unexpected(std::move(path.error()));
      out.push_back(Component{C{std::move(*path)}});
      return {};
    };
    const auto append_iris = [&]<class C>(std::in_place_type_t<C>) -> Loaded<void> {
      auto list = parse_iri_list(index, value);
      if (!list) return std::unexpected(std::move(list.error()));
      out.push_back(Component{C{std::move(*list)}});
      return {};
    };
    // Starts as a success, and the cases that do not assign it leave it so; the test after the
    // switch then serves them all.
    Loaded<void> step;
    switch (pair.pred) {
      case Pred::Class: step = append_iri(std::in_place_type<Component::Class>); break;
      case Pred::Datatype: step = append_iri(std::in_place_type<Component::Datatype>); break;
      case Pred::NodeKind: {
        auto iri = iri_valued(term);
        if (!iri) return std::unexpected(std::move(iri.error()));
        auto kind = node_kind_from_iri(**iri);
        if (!kind) return std::unexpected(std::move(kind.error()));
        out.push_back(Component{Component::NodeKind{*kind}});
        break;
      }
      case Pred::MinCount: append_count(std::in_place_type<Component::MinCount>); break;
      case Pred::MaxCount: append_count(std::in_place_type<Component::MaxCount>); break;
      case Pred::MinExclusive: append_term(std::in_place_type<Component::MinExclusive>); break;
      case Pred::MinInclusive: append_term(std::in_place_type<Component::MinInclusive>); break;
      case Pred::MaxExclusive: append_term(std::in_place_type<Component::MaxExclusive>); break;
      case Pred::MaxInclusive: append_term(std::in_place_type<Component::MaxInclusive>); break;
      case Pred::MinLength: append_count(std::in_place_type<Component::MinLength>); break;
      case Pred::MaxLength: append_count(std::in_place_type<Component::MaxLength>); break;
      // Each part that is collected holds one value, so when the predicate repeats the last pair
      // counts.
      case Pred::Pattern: pattern = std::string(text_of(term)); break;
      case Pred::Flags: flags = std::string(text_of(term)); break;
      case Pred::LanguageIn: {
        auto items = parse_rdf_list(index, value);
        if (!items) return std::unexpected(std::move(items.error()));
        std::vector<std::string> tags;
        tags.reserve(items->size());
        // Takes the text of whatever term stands in the list, without a test of its kind.
        for (const TermIndex item : *items) tags.emplace_back(text_of(index.view(item)));
        out.push_back(Component{Component::LanguageIn{std::move(tags)}});
        break;
      }
      case Pred::UniqueLang:
        out.push_back(Component{Component::UniqueLang{boolean_value(term)}});
        break;
      case Pred::Equals: step = append_path(std::in_place_type<Component::Equals>); break;
      case Pred::Disjoint: step = append_path(std::in_place_type<Component::Disjoint>); break;
      case Pred::LessThan: step = append_path(std::in_place_type<Component::LessThan>); break;
      case Pred::LessThanOrEquals:
        step = append_path(std::in_place_type<Component::LessThanOrEquals>);
        break;
      case Pred::And: step = append_iris(std::in_place_type<Component::And>); break;
      case Pred::Or: step = append_iris(std::in_place_type<Component::Or>); break;
      case Pred::Xone: step = append_iris(std::in_place_type<Component::Xone>); break;
      case Pred::Not: step = append_iri(std::in_place_type<Component::Not>); break;
      case Pred::Node: step = append_iri(std::in_place_type<Component::Node>); break;
      case Pred::QualifiedValueShape: {
        auto iri = iri_valued(term);
        if (!iri) return std::unexpected(std::move(iri.error()));
        qualified_shape = **iri;
        break;
      }
      case Pred::QualifiedMinCount: qualified_min = count_value(term); break;
      case Pred::QualifiedMaxCount: qualified_max = count_value(term); break;
      case Pred::QualifiedValueShapesDisjoint: qualified_disjoint = boolean_value(term); break;
      case Pred::HasValue: append_term(std::in_place_type<Component::HasValue>); break;
      case Pred::In: {
        auto items = parse_rdf_list(index, value);
        if (!items) return std::unexpected(std::move(items.error()));
        std::vector<Term> values;
        values.reserve(items->size());
        // The items stay terms, so IRIs, blank nodes and literals can be mixed in one list.
        for (const TermIndex item : *items) values.push_back(index.record(item));
        out.push_back(Component{Component::In{std::move(values)}});
        break;
      }
      case Pred::Closed: closed = boolean_value(term); break;
      case Pred::IgnoredProperties: {
        auto list = parse_iri_list(index, value);
        if (!list) return std::unexpected(std::move(list.error()));
        ignored = std::move(*list);
        break;
      }
      default: break;
    }
    if (!step) return std::unexpected(std::move(step.error()));
  }
  // The parts are joined here, after the direct components. Flags without a pattern, qualified
  // counts without a qualified shape, and ignored properties without sh:closed have nothing to
  // belong to and are dropped.
  if (pattern) out.push_back(Component{PatternConstraint{std::move(*pattern), std::move(flags)}});
  if (qualified_shape) {
    out.push_back(Component{QualifiedValueShapeConstraint{
        std::move(*qualified_shape), qualified_min, qualified_max, qualified_disjoint}});
  }
  // Tested for presence, not for value: sh:closed false still gives a component, one that holds
  // false.
  if (closed) out.push_back(Component{ClosedConstraint{*closed, std::move(ignored)}});
  return out;
}

// Needs a subject that is an IRI and at least one sh:path, and fails without either. The pairs are
// gone over three times: for the path, for the descriptive fields, and for the constraints in
// parse_constraint_components.
Loaded<PropertyShape> parse_property_shape(const ShapeIndex& index, ShapeIndex::Id subject) {
  const iri::Iri* id = as_iri(index.view(index.subject(subject)));
  if (id == nullptr) return std::unexpected(invalid_iri(index.view(index.subject(subject))));
  const std::span<const Pair> pairs = index.pairs(subject);
  PropertyShape shape;
  shape.id = *id;
  // The first sh:path in triple order is used, and later ones are not read.
  auto path_pair = std::find_if(pairs.begin(), pairs.end(),
                                [](const Pair& pair) { return pair.pred == Pred::Path; });
  if (path_pair == pairs.end()) {
    return std::unexpected(
        ShaclError(Kind::MissingProperty, {std::string(id->text()), std::string(kPath)}));
  }
  PathWalk walk{id->text(), kPath, {}};
  auto path = parse_shacl_path(index, path_pair->object, walk);
  if (!path) return std::unexpected(std::move(path.error()));
  shape.path = std::move(*path);
  // Names, descriptions and other single values are overwritten when they repeat, so the last pair
  // counts, while messages and nested property shapes add up.
  for (const Pair& pair : pairs) {
    const TermIndex value = pair.object;
    const TermView& term = index.view(value);
    switch (pair.pred) {
      case Pred::Name: shape.name = std::string(text_of(term)); break;
      case Pred::Description: shape.description = std::string(text_of(term)); break;
      case Pred::Order:
        // A value that does not read as a number leaves the order as it was.
        if (auto order = order_value(term)) shape.order = *order;
        break;
      case Pred::Message: shape.messages.emplace_back(text_of(term)); break;
      case Pred::Severity: {
        auto iri = iri_valued(term);
        if (!iri) return std::unexpected(std::move(iri.error()));
        auto severity = severity_from_iri(**iri);
        if (!severity) return std::unexpected(std::move(severity.error()));
        shape.severity = *severity;
        break;
      }
      case Pred::Property: {
        auto iri = iri_valued(term);
        if (!iri) return std::unexpected(std::move(iri.error()));
        // Just the IRI is kept. The nested shape is parsed when its own subject comes up, so
        // shapes that refer to each other cause no recursion here.
        shape.property_shapes.push_back(**iri);
        break;
      }
      case Pred::Deactivated: shape.deactivated = boolean_value(term); break;
      case Pred::DefaultValue: shape.default_value = index.record(value); break;
      default: break;
    }
  }
  auto components = parse_constraint_components(index, id->text(), pairs);
  if (!components) return std::unexpected(std::move(components.error()));
  shape.components = std::move(*components);
  return shape;
}

// The counterpart of parse_property_shape without a path: targets take its place, and a sh:path on
// the subject is passed over. Constraints are read by the same function for both kinds of shape.
Loaded<NodeShape> parse_node_shape(const ShapeIndex& index, ShapeIndex::Id subject) {
  const iri::Iri* id = as_iri(index.view(index.subject(subject)));
  if (id == nullptr) return std::unexpected(invalid_iri(index.view(index.subject(subject))));
  const std::span<const Pair> pairs = index.pairs(subject);
  NodeShape shape;
  shape.id = *id;
  for (const Pair& pair : pairs) {
    const TermIndex value = pair.object;
    const TermView& term = index.view(value);
    // Wraps the value's IRI in the kind of target that the predicate stands for. Targets add up,
    // so a shape can have several of one kind.
    const auto target = [&]<class T>(std::in_place_type_t<T>) -> Loaded<void> {
      auto iri = iri_valued(term);
      if (!iri) return std::unexpected(std::move(iri.error()));
      shape.targets.push_back(Target{T{**iri}});
      return {};
    };
    Loaded<void> step;
    switch (pair.pred) {
      case Pred::TargetNode: step = target(std::in_place_type<Target::Node>); break;
      case Pred::TargetClass: step = target(std::in_place_type<Target::Class>); break;
      case Pred::TargetSubjectsOf: step = target(std::in_place_type<Target::SubjectsOf>); break;
      case Pred::TargetObjectsOf: step = target(std::in_place_type<Target::ObjectsOf>); break;
      case Pred::Property: {
        auto iri = iri_valued(term);
        if (!iri) return std::unexpected(std::move(iri.error()));
        shape.property_shapes.push_back(**iri);
        break;
      }
      case Pred::Deactivated: shape.deactivated = boolean_value(term); break;
      case Pred::Severity: {
        auto iri = iri_valued(term);
        if (!iri) return std::unexpected(std::move(iri.error()));
        auto severity = severity_from_iri(**iri);
        if (!severity) return std::unexpected(std::move(severity.error()));
        shape.severity = *severity;
        break;
      }
      case Pred::Message: shape.messages.emplace_back(text_of(term)); break;
      default: break;
    }
    if (!step) return std::unexpected(std::move(step.error()));
  }
  auto components = parse_constraint_components(index, id->text(), pairs);
  if (!components) return std::unexpected(std::move(components.error()));
  shape.components = std::move(*components);
  return shape;
}

// Adds to the schema directly instead of returning a list. A class with two owl:hasKey lists gives
// two keys, each with the properties of its own list.
Loaded<void> parse_identity_keys(const ShapeIndex& index, ShapeIndex::Id subject,
                                 Schema& schema) {
  const iri::Iri* id = as_iri(index.view(index.subject(subject)));
  if (id == nullptr) return std::unexpected(invalid_iri(index.view(index.subject(subject))));
  for (const Pair& pair : index.pairs(subject)) {
    if (pair.pred != Pred::HasKey) continue;
    auto list = parse_iri_list(index, pair.object);
    if (!list) return std::unexpected(std::move(list.error()));
    // A key without properties would identify nothing, so an empty list is skipped.
    if (list->empty()) continue;
    schema.identity_keys.push_back(IdentityKey{*id, std::move(*list)});
  }
  return {};
}

// Inserts the shape, replacing one of the same IRI. Shapes are keyed by their subject's id
// (the same IRI is the same subject); `at` holds each id's position in the table plus one.
template <class Shape>
void put_shape(protocol::ShapeTable<Shape>& table, std::vector<std::uint32_t>& at,
               ShapeIndex::Id subject, Shape shape) {
  // Zero means that the subject has no shape in this table yet, which is why positions are stored
  // plus one. The first shape stores 1 and is found at table[0].
  std::uint32_t& position = at[subject];
  if (position == 0) {
    table.push_back(std::move(shape));
    position = static_cast<std::uint32_t>(table.size());
  } else {
    // Reached when a subject occurs twice in the caller's list, as it does with a repeated
    // rdf:type triple. The shape keeps its first place in the table.
    table[position - 1] = std::move(shape);
  }
}

// Puts the fields in place of the "{}" marks, from left to right. "shape {}: missing required
// property {}" with the fields a and b gives "shape a: missing required property b". A mark
// without a field becomes empty, and surplus fields are left out. Inserted text is not scanned
// again, so a "{}" inside a field stays as it is.
std::string join_fields(std::string_view format, const std::vector<std::string>& fields) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}') {
      if (next < fields.size()) out += fields[next];
      ++next;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

// A dictionary text under the blank-node prefix names a blank node: its label is the rest of
// the text, its import scope included, so nodes of two uploads stay apart.
std::optional<std::string_view> blank_label(const iri::Iri& entry) {
  const std::string_view text = entry.text();
  if (!text.starts_with(blockstore::kBlankNodePrefix)) return std::nullopt;
  // A view into the entry's text, valid as long as the dictionary keeps the entry.
  return text.substr(blockstore::kBlankNodePrefix.size());
}

using TermValue = decltype(Term::value);

// Terms are built in the variant they live in: each move of a term on its way into the list
// visits the variant and moves it field by field, and a graph's reading made four per term.
Term term_of_entry(const iri::Iri& entry) {
  if (const auto label = blank_label(entry)) {
    return Term{TermValue(std::in_place_type<Term::BlankNode>, std::string(*label))};
  }
  return Term{TermValue(std::in_place_type<Term::Iri>, entry)};
}

// The datatypes most literals carry, checked once: a stored literal's datatype is a text, and
// comparing it with these costs less than checking it again as an IRI for every literal.
const iri::Iri* common_datatype(std::string_view text) {
  // Built at the first call and kept until the program ends, so a graph may hold pointers to these
  // for as long as it likes.
  static const iri::Iri kCommon[] = {
      iri::Iri::known(kXsdString),
      iri::Iri::known(rdf_model::kXsdInteger),
      iri::Iri::known(rdf_model::kXsdBoolean),
      iri::Iri::known(rdf_model::kXsdDecimal),
      iri::Iri::known(rdf_model::kXsdDouble),
      iri::Iri::known("http://www.w3.org/2001/XMLSchema#date"),
      iri::Iri::known("http://www.w3.org/2001/XMLSchema#dateTime"),
      iri::Iri::known(ZINQ_RDF "langString"),
  };
  for (const auto& common : kCommon) {
    if (common.text() == text) return &common;
  }
  return nullptr;
}

// A stored literal's datatype text as an IRI: xsd:string where none is stored, one of the
// common ones, or else what `uncommon` makes of the text (none for a text that is no IRI).
template <class Uncommon>
const iri::Iri* literal_datatype(std::string_view stored, Uncommon&& uncommon) {
  const std::string_view text = stored.empty() ? kXsdString : stored;
  // The callback runs for uncommon texts alone, so the cost of parsing, or of a look-up in a
  // cache, does not fall on the usual literals.
  if (const iri::Iri* common = common_datatype(text)) return common;
  return uncommon(text);
}

// The literal object of a quad; none for bytes the codec did not write or a datatype that is
// not an IRI.
std::optional<Term> literal_term(const blockstore::EncodedObject& object) {
  auto literal = blockstore::decode_literal(object);
  if (!literal) return std::nullopt;
  // A language tag decides the kind of the literal, and its stored datatype is then not looked at.
  if (!literal->language.empty()) {
    return Term{TermValue(std::in_place_type<Term::LangLiteral>,
                          protocol::TermLangLiteral{std::move(literal->lexical_form),
                                                    std::move(literal->language)})};
  }
  // Stands outside the lambda because the lambda returns a pointer to the value in it, which is
  // read after the lambda has ended.
  std::optional<iri::Iri> parsed;
  const auto checked = [&](std::string_view text) -> const iri::Iri* {
    auto iri = iri::Iri::parse(text);
    if (!iri) return nullptr;
    return &parsed.emplace(std::move(*iri));
  };
  const iri::Iri* datatype = literal_datatype(literal->datatype, checked);
  if (datatype == nullptr) return std::nullopt;
  // When the datatype was parsed here it can be moved out. Otherwise the pointer leads to one of
  // the shared common ones, which has to be copied.
  protocol::TermLiteral value{std::move(literal->lexical_form),
                              parsed ? std::move(*parsed) : *datatype};
  return Term{TermValue(std::in_place_type<Term::Literal>, std::move(value))};
}

// A quad's object where it is found: the dictionary's entry, or the literal decoded.
struct ObjectEntry {
  const iri::Iri* entry = nullptr;  // none for a literal
  std::optional<Term> literal;
};

// Filled in place, so a literal is not moved on its way out; false for an id not in the
// dictionary, a quoted triple and literal bytes the codec did not write.
bool read_object(const blockstore::EncodedObject& object, const storage::Dictionary& dictionary,
                 ObjectEntry& out) {
  // An id stands for an IRI or a blank node, told apart later by the entry's text; a literal is
  // held in the object itself and needs no dictionary.
  if (const blockstore::TermId* id = object.as_id()) {
    out.entry = dictionary.get_iri(*id);
    return out.entry != nullptr;
  }
  if (!blockstore::is_literal_object(object)) return false;
  out.literal = literal_term(object);
  return out.literal.has_value();
}

// To be called after read_object has returned true, since it takes the literal without a test when
// there is no entry. The literal is moved out, so one call is all an entry allows.
Term object_term(ObjectEntry& object) {
  return object.entry != nullptr ? term_of_entry(*object.entry) : std::move(*object.literal);
}

// A quad's terms where they are found: the dictionary's entries, and the object.
struct QuadEntries {
  const iri::Iri* subject = nullptr;
  const iri::Iri* predicate = nullptr;
  ObjectEntry object;
};

// Looks up all the terms before one is built, so a quad that cannot be read costs no copies of
// text. The result leads into the dictionary and must not outlive it.
std::optional<QuadEntries> entries_of(const blockstore::EncodedQuad& quad,
                                      const storage::Dictionary& dictionary) {
  QuadEntries out;
  out.subject = dictionary.get_iri(quad.subject);
  if (out.subject == nullptr) return std::nullopt;
  out.predicate = dictionary.get_iri(quad.predicate);
  if (out.predicate == nullptr) return std::nullopt;
  if (!read_object(quad.object, dictionary, out.object)) return std::nullopt;
  return out;
}

}  // namespace

// An open-addressing table of small values (indexes into a list its caller keeps) under 64-bit
// hashes; the caller says which stored value is the one it looks for. Half full at most. Out
// of the unnamed namespace: the reader's state, a member of a named class, holds some.
class FlatTable {
 public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  template <class Same>
  [[nodiscard]] std::uint32_t find(std::uint64_t hash, const Same& same) const {
    // A table without slots has to be left here, because the loop would read the first slot of an
    // empty list.
    if (values_.empty()) return kNone;
    // Goes from slot to slot, round the end, until the value or a free slot is met. At least half
    // of the slots are free, so the loop ends. A value is not removed once placed, so a free slot
    // proves that the one looked for is absent.
    for (std::uint64_t at = hash & mask_;; at = (at + 1) & mask_) {
      const std::uint32_t value = values_[at];
      if (value == 0) return kNone;
      // The whole hash is compared first: values whose hashes share just the low bits meet in one
      // run of slots, and the cheaper test keeps most of them from the caller's comparison. The
      // stored value is one higher than the real one, as zero marks a free slot.
      if (hashes_[at] == hash && same(value - 1)) return value - 1;
    }
  }
  // A value not in the table yet.
  void insert(std::uint64_t hash, std::uint32_t value) {
    // Grows before the table would be more than half full. The first value makes 64 slots, the
    // 32nd still fits as 2 * 32 = 64, and the 33rd doubles them to 128.
    if (2 * (used_ + 1) > values_.size()) grow();
    place(hash, value);
    ++used_;
  }

 private:
  void place(std::uint64_t hash, std::uint32_t value) {
    // Takes the first free slot after the hash's own. There is no test for a value that is present
    // already; keeping values unique is left to the caller.
    std::uint64_t at = hash & mask_;
    while (values_[at] != 0) at = (at + 1) & mask_;
    hashes_[at] = hash;
    values_[at] = value + 1;
  }
  void grow() {
    std::vector<std::uint64_t> hashes = std::move(hashes_);
    std::vector<std::uint32_t> values = std::move(values_);
    // The size stays a power of two, which is what lets size - 1 serve as the mask that picks a
    // slot.
    const std::size_t size = values.empty() ? 64 : 2 * values.size();
    hashes_.assign(size, 0);
    values_.assign(size, 0);
    mask_ = size - 1;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The slot depends on the mask, so each value is placed anew, from its stored hash and
      // without asking the caller. The number of values does not change, so used_ is left alone.
      if (values[i] != 0) place(hashes[i], values[i] - 1);
    }
  }

  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint32_t> values_;
  std::size_t used_ = 0;
  std::uint64_t mask_ = 0;
};

namespace {

// A term's view over where it is held: a dictionary entry or a triple's term.
ShapeGraph::TermView view_of_entry(const iri::Iri& entry) {
  if (const auto label = blank_label(entry)) {
    return {ShapeGraph::TermKind::BlankNode, nullptr, *label, {}};
  }
  return {ShapeGraph::TermKind::Iri, &entry, {}, {}};
}

// The counterpart for a term that is held as a value. The views lead into the term's own strings,
// so the term must neither move nor change while its view is in use.
ShapeGraph::TermView view_of_term(const Term& term) {
  using K = ShapeGraph::TermKind;
  return std::visit(
      [](const auto& v) -> ShapeGraph::TermView {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Term::Iri>) {
          return {K::Iri, &v.value, {}, {}};
        } else if constexpr (std::is_same_v<V, Term::BlankNode>) {
          return {K::BlankNode, nullptr, v.value, {}};
        } else if constexpr (std::is_same_v<V, Term::Literal>) {
          // The iri is the datatype here and not the term's own IRI, which is why readers of a
          // view have to look at the kind first.
          return {K::Literal, &v.value.datatype, v.value.value, {}};
        } else {
          return {K::LangLiteral, nullptr, v.value.value, v.value.lang};
        }
      },
      term.value);
}

}  // namespace
}  // namespace shacl_loading

using namespace shacl_loading;

// Mixes the parts that make up a term, one after another, starting from the number of its
// alternative. Through that start an IRI and a blank node of the same text get different seeds. A
// field that equality does not compare must not be mixed in, or equal terms could get different
// hashes and be missed.
std::size_t TermHash::operator()(const Term& term) const noexcept {
  const std::hash<std::string_view> h;
  std::size_t seed = term.value.index();
  const auto mix = [&](std::string_view text) {
    seed ^= h(text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Term::Iri>) {
          mix(v.value.text());
        } else if constexpr (std::is_same_v<V, Term::BlankNode>) {
          mix(v.value);
        } else if constexpr (std::is_same_v<V, Term::Literal>) {
          mix(v.value.value);
          // Two literals with the same text and different datatypes are different terms, so the
          // datatype goes into the hash.
          mix(v.value.datatype.text());
        } else {
          mix(v.value.value);
          mix(v.value.lang);
        }
      },
      term.value);
  return seed;
}

SubjectIndex group_triples_by_subject(std::vector<Triple> triples) {
  SubjectIndex index;
  // An upper bound for the number of subjects, enough to keep the table from growing during the
  // loop.
  index.reserve(triples.size());
  // A document and a stored page both give a subject's triples one after another: each such
  // run costs one look-up, and its pairs are appended to a list grown once.
  for (std::size_t i = 0; i < triples.size();) {
    // Finds the end of the run before its first subject is moved into the index. The subjects A,
    // A, B, A make three runs, and A ends up with one list of three pairs in their original order.
    std::size_t end = i + 1;
    while (end < triples.size() && triples[end].subject == triples[i].subject) ++end;
    // try_emplace leaves its argument alone when the subject is present, and gives the existing
    // list, to which the run is added.
    PredicateObjects& pairs = index.try_emplace(std::move(triples[i].subject)).first->second;
    // Room for a first run only: a subject seen again grows as a vector does, so subjects
    // that take turns do not copy their lists on every run.
    if (pairs.empty()) pairs.reserve(end - i);
    for (; i < end; ++i) {
      pairs.emplace_back(std::move(triples[i].predicate), std::move(triples[i].object));
    }
  }
  return index;
}

// The fields have to be stored in the order of the marks in the format. InvalidPropertyValue takes
// four: shape, property, what was expected and what was found.
std::string ShaclError::message() const {
  switch (kind_) {
    case Kind::MissingProperty:
      return join_fields("shape {}: missing required property {}", fields_);
    case Kind::InvalidPropertyValue:
      return join_fields("shape {}: property {} expected {}, found {}", fields_);
    case Kind::InvalidIri: return join_fields("invalid IRI: {}", fields_);
    case Kind::ShapeNotFound: return join_fields("shape not found: {}", fields_);
    case Kind::MalformedList: return join_fields("malformed RDF list at node {}: {}", fields_);
    case Kind::UnknownNodeKind: return join_fields("unknown sh:nodeKind value: {}", fields_);
    case Kind::UnknownSeverity: return join_fields("unknown sh:severity value: {}", fields_);
  }
  return {};
}

std::string term_display(const Term& term) { return display(view_of_term(term)); }

// The result leads into the term that was passed, not into the temporary view, so it is valid as
// long as that term and must not be taken from a temporary that ends first.
std::string_view term_text(const Term& term) { return text_of(view_of_term(term)); }

// Collects the subjects by type first and parses them after, so a shape can refer to one that
// comes later in the graph. A subject without a fitting rdf:type is read just as far as a shape,
// list or path leads to it. The schema gets its own copies of IRIs and texts, so the graph may go
// once this returns.
std::expected<protocol::Schema, ShaclError> parse_shapes_graph(const ShapeGraph& graph) {
  const ShapeIndex index(graph);
  Schema schema;
  std::vector<ShapeIndex::Id> property_shapes;
  std::vector<ShapeIndex::Id> node_shapes;
  std::vector<ShapeIndex::Id> classes;
  for (ShapeIndex::Id subject = 0; subject < index.size(); ++subject) {
    // Goes over all the types of a subject, because one that is both a node shape and a property
    // shape has to get into both lists.
    for (const Pair& pair : index.pairs(subject)) {
      if (pair.pred != Pred::Type) continue;
      const iri::Iri* type = as_iri(index.view(pair.object));
      if (type == nullptr) continue;
      const std::string_view text = type->text();
      if (text == kPropertyShape) property_shapes.push_back(subject);
      if (text == kNodeShape) node_shapes.push_back(subject);
      if (text == kRdfsClass || text == kOwlClass) classes.push_back(subject);
    }
  }
  // The positions for put_shape, one per subject, used for one table at a time.
  std::vector<std::uint32_t> at(index.size(), 0);
  schema.property_shapes.reserve(property_shapes.size());
  for (const ShapeIndex::Id subject : property_shapes) {
    auto shape = parse_property_shape(index, subject);
    if (!shape) return std::unexpected(std::move(shape.error()));
    put_shape(schema.property_shapes, at, subject, std::move(*shape));
  }
  // Has to be cleared between the tables. A subject that is both kinds of shape would otherwise
  // bring its position in the property shapes along, and put_shape would write to that place in
  // the node shapes, which may not exist.
  std::fill(at.begin(), at.end(), 0);
  schema.node_shapes.reserve(node_shapes.size());
  for (const ShapeIndex::Id subject : node_shapes) {
    auto shape = parse_node_shape(index, subject);
    if (!shape) return std::unexpected(std::move(shape.error()));
    put_shape(schema.node_shapes, at, subject, std::move(*shape));
  }
  for (const ShapeIndex::Id subject : classes) {
    auto keys = parse_identity_keys(index, subject, schema);
    if (!keys) return std::unexpected(std::move(keys.error()));
  }
  return schema;
}

std::expected<protocol::Schema, ShaclError> parse_shapes_graph(std::vector<Triple> triples) {
  // The temporary graph keeps the triples and lives until the call has returned, which is long
  // enough because the schema holds no views.
  return parse_shapes_graph(ShapeGraph(std::move(triples)));
}

// Takes over the triples and gives each distinct term one index. The views in terms_ lead into
// kept_, so that list must not change afterwards. One index per term is what makes the later
// look-ups work: a list node named as an object has to have the same index as where it is a
// subject.
ShapeGraph::ShapeGraph(std::vector<Triple> triples) : kept_(std::move(triples)) {
  // Terms are told apart as values, as the triples' terms are: the table holds, for each
  // term, the first triple term it was seen as.
  std::vector<const Term*> first_seen;
  FlatTable table;
  const auto intern = [&](const Term& term) {
    const std::uint64_t hash = TermHash{}(term);
    const std::uint32_t found =
        table.find(hash, [&](std::uint32_t at) { return *first_seen[at] == term; });
    if (found != FlatTable::kNone) return found;
    const auto at = static_cast<TermIndex>(terms_.size());
    // Both lists grow together, so one position is valid in both and the table needs to store just
    // that number.
    terms_.push_back(view_of_term(term));
    first_seen.push_back(&term);
    table.insert(hash, at);
    return at;
  };
  triples_.reserve(kept_.size());
  for (const Triple& triple : kept_) {
    // The order of these calls fixes the numbering. A triple whose subject and object are the same
    // term, in an otherwise empty graph, gets the indexes 0, 1, 0.
    const TermIndex subject = intern(triple.subject);
    const TermIndex predicate = intern(triple.predicate);
    add_triple(subject, predicate, intern(triple.object));
  }
}

// Turns a view back into a term that owns its texts, so the result no longer depends on the
// dictionary, the kept triples or the arena.
Term ShapeGraph::record_term(TermIndex at) const {
  const TermView& view = terms_[at];
  switch (view.kind) {
    case TermKind::Iri: return Term{TermValue(std::in_place_type<Term::Iri>, *view.iri)};
    case TermKind::BlankNode:
      return Term{TermValue(std::in_place_type<Term::BlankNode>, std::string(view.text))};
    case TermKind::Literal:
      return Term{TermValue(std::in_place_type<Term::Literal>,
                            protocol::TermLiteral{std::string(view.text), *view.iri})};
    case TermKind::LangLiteral:
      return Term{TermValue(std::in_place_type<Term::LangLiteral>,
                            protocol::TermLangLiteral{std::string(view.text),
                                                      std::string(view.lang)})};
  }
  return {};
}

// Adds without a search for an equal term, and copies nothing that the view leads to. Callers have
// to keep the terms under ids unique themselves and see that the viewed texts last as long as the
// graph.
ShapeGraph::TermIndex ShapeGraph::add_term(const TermView& view) {
  terms_.push_back(view);
  return static_cast<TermIndex>(terms_.size() - 1);
}

// A datatype makes a plain literal, and a null one makes a literal with a language tag. The texts
// are copied into the arena, as the decoded literal they come from is short-lived, but the
// datatype stays a pointer and has to last. Equal literals get separate indexes, which costs no
// look-up, since the reader takes subjects from ids and not from literals.
ShapeGraph::TermIndex ShapeGraph::add_literal(std::string_view value, const iri::Iri* datatype,
                                              std::string_view lang) {
  TermView view;
  view.text = keep(value);
  if (datatype != nullptr) {
    view.kind = TermKind::Literal;
    view.iri = datatype;
  } else {
    view.kind = TermKind::LangLiteral;
    view.lang = keep(lang);
  }
  return add_term(view);
}

const iri::Iri* ShapeGraph::keep_iri(iri::Iri iri) {
  // Each IRI gets an allocation of its own, so the pointer handed out stays good when the list
  // grows and moves its entries.
  iris_.push_back(std::make_unique<iri::Iri>(std::move(iri)));
  return iris_.back().get();
}

std::string_view ShapeGraph::keep(std::string_view text) {
  if (text.empty()) return {};
  // Literal texts are short: they share chunks, and a long one gets a chunk of its own.
  constexpr std::size_t kChunk = 64 * 1024;
  // A text has to lie in one piece. If 10 bytes are left and 12 are needed, a new chunk is begun
  // and the 10 stay unused. A text of 100000 bytes gets a chunk of exactly that size, after which
  // nothing is left and the next text begins another.
  if (text.size() > arena_left_) {
    const std::size_t size = std::max(kChunk, text.size());
    arena_.push_back(std::make_unique<char[]>(size));
    arena_next_ = arena_.back().get();
    arena_left_ = size;
  }
  // Filled chunks are not moved or resized, so views given out earlier stay valid. The copy has no
  // terminating zero; its length is in the view.
  char* at = arena_next_;
  std::memcpy(at, text.data(), text.size());
  arena_next_ += text.size();
  arena_left_ -= text.size();
  return {at, text.size()};
}

// The ids met so far: each with its dictionary entry and its term; an id is found by the id,
// and a new id's entry by its text, so two ids of one text (which no honest dictionary
// holds) still read as one term, as their triples' terms would.
struct ShapeGraphReader::State {
  // One row per id. Both by_id and by_text store positions in the list of these rows, and the term
  // is the index in the graph.
  struct Known {
    blockstore::TermId id;
    const iri::Iri* entry;
    ShapeGraph::TermIndex term;
  };
  // A page gives a subject's quads together and a graph uses few predicates: the subject read
  // last and the predicates met last, each in a slot its id picks, are found without a probe.
  struct Last {
    blockstore::TermId id;
    ShapeGraph::TermIndex term = 0;
    bool set = false;
  };
  Last subject;
  // Each id can lie in one slot alone, picked by its hash. Two predicates that share a slot push
  // each other out, which costs a search in by_id and changes no result.
  std::array<Last, 16> predicates{};
  std::vector<Known> known;
  FlatTable by_id;
  FlatTable by_text;
  // Datatypes that are not common ones, each checked as an IRI once and kept by the graph.
  std::vector<const iri::Iri*> datatypes;
  FlatTable datatype_by_text;
};

ShapeGraphReader::ShapeGraphReader(const storage::Dictionary& dictionary, ShapeGraph& graph)
    : dictionary_(dictionary), graph_(graph), state_(std::make_unique<State>()) {}
ShapeGraphReader::~ShapeGraphReader() = default;

// Finds or makes the graph's term for an id. A known id needs one search; a new one is read from
// the dictionary, matched by text against the entries met so far, and added to the graph if its
// text is new. An id that is not in the dictionary gives none and is not remembered.
std::optional<ShapeGraph::TermIndex> ShapeGraphReader::id_term(const blockstore::TermId& id) {
  State& state = *state_;
  const std::uint64_t id_hash = blockstore::TermIdHash{}(id);
  const std::uint32_t found =
      state.by_id.find(id_hash, [&](std::uint32_t at) { return state.known[at].id == id; });
  if (found != FlatTable::kNone) return state.known[found].term;
  const iri::Iri* entry = dictionary_.get_iri(id);
  if (entry == nullptr) return std::nullopt;
  const std::uint64_t text_hash = std::hash<std::string_view>{}(entry->text());
  const std::uint32_t same_text = state.by_text.find(text_hash, [&](std::uint32_t at) {
    return state.known[at].entry->text() == entry->text();
  });
  // The position the new row will have, taken before the row is added because by_text stores it
  // first.
  const auto at = static_cast<std::uint32_t>(state.known.size());
  ShapeGraph::TermIndex term = 0;
  if (same_text != FlatTable::kNone) {
    term = state.known[same_text].term;
  } else {
    term = graph_.add_term(view_of_entry(*entry));
    // Just the first row of a text goes in here, as the table takes each value once. With two ids
    // X and Y of one text, rows 0 and 1 both hold term 0, by_id finds either row, and by_text
    // finds row 0.
    state.by_text.insert(text_hash, at);
  }
  state.known.push_back({id, entry, term});
  state.by_id.insert(id_hash, at);
  return term;
}

// Adds one quad as a triple of term indexes. On false no triple is added, though terms that were
// read before the failure stay in the graph and in the tables, where later quads can use them.
bool ShapeGraphReader::append(const blockstore::EncodedQuad& quad) {
  ShapeGraph& graph = graph_;
  State& state = *state_;
  std::optional<ShapeGraph::TermIndex> subject;
  // Quads of one subject that follow each other skip the hash and the search. The slot is written
  // after a successful look-up, so it does not hold an id without a term.
  if (state.subject.set && state.subject.id == quad.subject) {
    subject = state.subject.term;
  } else {
    subject = id_term(quad.subject);
    if (!subject) return false;
    state.subject = {quad.subject, *subject, true};
  }
  // A reference into the array, so the assignment further down refreshes the slot itself.
  State::Last& predicate_seen =
      state.predicates[blockstore::TermIdHash{}(quad.predicate) % state.predicates.size()];
  std::optional<ShapeGraph::TermIndex> predicate;
  if (predicate_seen.set && predicate_seen.id == quad.predicate) {
    predicate = predicate_seen.term;
  } else {
    predicate = id_term(quad.predicate);
    if (!predicate) return false;
    predicate_seen = {quad.predicate, *predicate, true};
  }
  ShapeGraph::TermIndex object = 0;
  if (const blockstore::TermId* id = quad.object.as_id()) {
    // Objects under an id go through the same table as subjects. This gives a nested list node or
    // path node the index under which its own triples are found.
    const auto term = id_term(*id);
    if (!term) return false;
    object = *term;
  } else {
    if (!blockstore::is_literal_object(quad.object)) return false;
    auto literal = blockstore::decode_literal(quad.object);
    if (!literal) return false;
    if (!literal->language.empty()) {
      object = graph.add_literal(literal->lexical_form, nullptr, literal->language);
    } else {
      // The pointer it gives leads to a common datatype or to one the graph keeps. Either lasts as
      // long as the graph, as add_literal needs, while the decoded text ends with this call.
      const iri::Iri* datatype =
          literal_datatype(literal->datatype, [&](std::string_view text) -> const iri::Iri* {
            const std::uint64_t hash = std::hash<std::string_view>{}(text);
            // An uncommon datatype is parsed and stored the first time and found by its text after
            // that. One that does not parse is not remembered, so its next literal is parsed
            // again.
            const std::uint32_t found = state.datatype_by_text.find(
                hash, [&](std::uint32_t at) { return state.datatypes[at]->text() == text; });
            if (found != FlatTable::kNone) return state.datatypes[found];
            auto parsed = iri::Iri::parse(text);
            if (!parsed) return nullptr;
            const iri::Iri* kept = graph.keep_iri(std::move(*parsed));
            // The size before the push is the position the datatype gets in the next statement.
            state.datatype_by_text.insert(hash,
                                          static_cast<std::uint32_t>(state.datatypes.size()));
            state.datatypes.push_back(kept);
            return kept;
          });
      if (datatype == nullptr) return false;
      object = graph.add_literal(literal->lexical_form, datatype, {});
    }
  }
  graph.add_triple(*subject, *predicate, object);
  return true;
}

// The single-quad form: it looks up all three terms anew each time and remembers nothing between
// calls, unlike TripleReader.
std::optional<Triple> triple_from_quad(const blockstore::EncodedQuad& quad,
                                       const storage::Dictionary& dictionary) {
  auto entries = entries_of(quad, dictionary);
  if (!entries) return std::nullopt;
  return std::optional<Triple>(std::in_place, term_of_entry(*entries->subject),
                               term_of_entry(*entries->predicate), object_term(entries->object));
}

// Builds the triple directly at the end of the list. On false the list is unchanged, because the
// terms are looked up before something is added.
bool append_triple_from_quad(const blockstore::EncodedQuad& quad,
                             const storage::Dictionary& dictionary, std::vector<Triple>& out) {
  auto entries = entries_of(quad, dictionary);
  if (!entries) return false;
  out.emplace_back(term_of_entry(*entries->subject), term_of_entry(*entries->predicate),
                   object_term(entries->object));
  return true;
}

namespace {
// A term made where it is stored: a Triple's member initialised from this is the term `make`
// returns, with no move between them.
template <class Make>
struct InPlace {
  Make make;
  // Runs make at each conversion. The lambdas used with it hold references to local variables, so
  // it has to be converted within the expression that creates it.
  operator Term() const { return make(); }
};
template <class Make>
InPlace(Make) -> InPlace<Make>;
}  // namespace

// Gives the term in the output list that was written for this id, or null when there is none to
// reuse. The flag and the id tell whether the slot fits, and the position is checked against the
// list before it is used. Which half of the triple to take depends on the slot, hence the last
// parameter.
const Term* TripleReader::seen_term(const Seen& seen, const blockstore::TermId& id,
                                    bool subject) const {
  if (!seen.set || !(seen.id == id) || seen.at >= out_->size()) return nullptr;
  const Triple& triple = (*out_)[seen.at];
  return subject ? &triple.subject : &triple.predicate;
}

bool TripleReader::append(const blockstore::EncodedQuad& quad, std::vector<Triple>& out) {
  // Another list, or this one changed since the last append (emptied, cut, or grown by
  // someone else): what was seen may no longer be where it was.
  if (out_ != &out || out.size() != size_) {
    out_ = &out;
    // Forgetting is enough to get correct results again: the next terms are built from the
    // dictionary and the slots fill up anew.
    subject_ = {};
    predicates_.fill({});
  }
  // Room first, so the terms copied from the list stay where they are while the triple is
  // built.
  if (out.size() == out.capacity()) out.reserve(out.size() < 16 ? 16 : 2 * out.size());
  Seen& predicate_seen = predicates_[blockstore::TermIdHash{}(quad.predicate) % predicates_.size()];
  // These pointers lead into the output list, so they have to be taken after the room was made; a
  // reallocation in between would leave them dangling.
  const Term* subject = seen_term(subject_, quad.subject, true);
  const iri::Iri* subject_entry = nullptr;
  if (subject == nullptr) {
    // The dictionary is asked just when there is no earlier term to copy. A failed look-up here or
    // below returns before the list gets a new triple.
    subject_entry = dictionary_.get_iri(quad.subject);
    if (subject_entry == nullptr) return false;
  }
  const Term* predicate = seen_term(predicate_seen, quad.predicate, false);
  const iri::Iri* predicate_entry = nullptr;
  if (predicate == nullptr) {
    predicate_entry = dictionary_.get_iri(quad.predicate);
    if (predicate_entry == nullptr) return false;
  }
  ObjectEntry object;
  if (!read_object(quad.object, dictionary_, object)) return false;
  out.emplace_back(
      InPlace{[&] { return subject != nullptr ? *subject : term_of_entry(*subject_entry); }},
      InPlace{[&] { return predicate != nullptr ? *predicate : term_of_entry(*predicate_entry); }},
      InPlace{[&] { return object_term(object); }});
  // Positions are stored rather than pointers, so they survive a later reallocation of the list.
  // Both slots move on to the newest triple, even when its terms were copies.
  subject_ = Seen{quad.subject, out.size() - 1, true};
  predicate_seen = Seen{quad.predicate, out.size() - 1, true};
  // Recorded on success, so the next call can tell whether the list was changed in between by
  // someone else.
  size_ = out.size();
  return true;
}

}  // namespace zinq::host

#undef ZINQ_SH
#undef ZINQ_RDF
