#include "zinq/host/shacl_loader.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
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

template <class T>
using Loaded = std::expected<T, ShaclError>;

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
struct NamedSeverity {
  std::string_view iri;
  Severity severity;
};
constexpr NamedSeverity kSeverities[] = {
    {ZINQ_SH "Violation", Severity::Violation},
    {ZINQ_SH "Warning", Severity::Warning},
    {ZINQ_SH "Info", Severity::Info},
};

const iri::Iri* as_iri(const Term& term) {
  const auto* iri = std::get_if<Term::Iri>(&term.value);
  return iri == nullptr ? nullptr : &iri->value;
}

bool is_iri(const Term& term, std::string_view text) {
  const iri::Iri* iri = as_iri(term);
  return iri != nullptr && iri->text() == text;
}

ShaclError invalid_iri(const Term& term) {
  return ShaclError(Kind::InvalidIri, {term_display(term)});
}

ShaclError malformed_list(const Term& node, std::string detail) {
  return ShaclError(Kind::MalformedList, {term_display(node), std::move(detail)});
}

// The IRI a value names, left in its term; a blank node or a literal is an invalid IRI.
Loaded<const iri::Iri*> iri_valued(const Term& value) {
  const iri::Iri* iri = as_iri(value);
  if (iri == nullptr) return std::unexpected(invalid_iri(value));
  return iri;
}

bool boolean_value(const Term& value) {
  const auto* literal = std::get_if<Term::Literal>(&value.value);
  return literal != nullptr && literal->value.value == "true";
}

std::optional<std::uint64_t> count_value(const Term& value) {
  const auto* literal = std::get_if<Term::Literal>(&value.value);
  if (literal == nullptr) return std::nullopt;
  std::string_view text = literal->value.value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::optional<double> order_value(const Term& value) {
  const auto* literal = std::get_if<Term::Literal>(&value.value);
  if (literal == nullptr) return std::nullopt;
  std::string_view text = literal->value.value;
  // from_chars takes no "+" and reads "nan(...)"; the notation here is sign, digits, fraction,
  // exponent, or the words inf, infinity and nan.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  double out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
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

Pred pred_of(const Term& predicate) {
  const iri::Iri* iri = as_iri(predicate);
  if (iri == nullptr) return Pred::Other;
  std::string_view text = iri->text();
  if (text.starts_with(ZINQ_SH)) {
    text.remove_prefix(std::string_view(ZINQ_SH).size());
    const auto* end = std::end(kShaclPreds);
    const auto* found = std::lower_bound(
        std::begin(kShaclPreds), end, text,
        [](const NamedPred& row, std::string_view local) { return row.local < local; });
    return found != end && found->local == text ? found->pred : Pred::Other;
  }
  if (text == kRdfType) return Pred::Type;
  if (text == kRdfFirst) return Pred::First;
  if (text == kRdfRest) return Pred::Rest;
  if (text == kOwlHasKey) return Pred::HasKey;
  return Pred::Other;
}

// One of a subject's pairs: the triple it is, by position, and its predicate named.
struct Pair {
  std::uint32_t triple;
  Pred pred;
};

// The subjects of the triples, each under a small id given in the order subjects first come,
// with their pairs side by side in one array in the order the triples came; the terms stay in
// the triples, which must outlive the index. A term is found by an open-addressing table of
// (hash, id) slots: a look-up hashes the term once and compares terms only where the slot's
// upper hash bits are the term's.
class ShapeIndex {
 public:
  using Id = std::uint32_t;
  static constexpr Id kNone = std::numeric_limits<Id>::max();

  explicit ShapeIndex(const std::vector<Triple>& triples) : triples_(triples) {
    // A document and a stored page both give a subject's triples one after another: each such
    // run costs one look-up.
    std::vector<std::uint32_t> run_starts;
    for (std::size_t i = 0; i < triples.size(); ++i) {
      if (i == 0 || !(triples[i].subject == triples[i - 1].subject)) {
        run_starts.push_back(static_cast<std::uint32_t>(i));
      }
    }
    std::size_t slots = 16;
    while (slots < 2 * run_starts.size()) slots *= 2;
    slots_.assign(slots, 0);
    mask_ = slots - 1;
    std::vector<Id> run_subject(run_starts.size());
    std::vector<std::uint32_t> counts;
    for (std::size_t r = 0; r < run_starts.size(); ++r) {
      const std::size_t start = run_starts[r];
      const std::size_t end = r + 1 < run_starts.size() ? run_starts[r + 1] : triples.size();
      const Id id = intern(triples[start].subject);
      if (id == counts.size()) counts.push_back(0);
      counts[id] += static_cast<std::uint32_t>(end - start);
      run_subject[r] = id;
    }
    begin_.resize(counts.size() + 1);
    begin_[0] = 0;
    for (std::size_t id = 0; id < counts.size(); ++id) begin_[id + 1] = begin_[id] + counts[id];
    pairs_.resize(triples.size());
    // Runs in input order, so a subject that comes back keeps its pairs in triple order.
    std::vector<std::uint32_t> next(begin_.begin(), begin_.end() - 1);
    for (std::size_t r = 0; r < run_starts.size(); ++r) {
      const std::size_t end = r + 1 < run_starts.size() ? run_starts[r + 1] : triples.size();
      std::uint32_t& at = next[run_subject[r]];
      for (std::size_t i = run_starts[r]; i < end; ++i) {
        pairs_[at++] = Pair{static_cast<std::uint32_t>(i), pred_of(triples[i].predicate)};
      }
    }
  }

  [[nodiscard]] std::size_t size() const { return subjects_.size(); }
  [[nodiscard]] const Term& subject(Id id) const { return *subjects_[id]; }
  [[nodiscard]] const Term& predicate(const Pair& pair) const {
    return triples_[pair.triple].predicate;
  }
  [[nodiscard]] const Term& object(const Pair& pair) const { return triples_[pair.triple].object; }
  [[nodiscard]] std::span<const Pair> pairs(Id id) const {
    return {pairs_.data() + begin_[id], pairs_.data() + begin_[id + 1]};
  }
  [[nodiscard]] Id find(const Term& term) const { return probe(term, TermHash{}(term)).id; }

 private:
  // The slot holding the term and its id, or the empty slot the term would take and kNone.
  struct Probe {
    std::uint64_t at;
    Id id;
  };
  [[nodiscard]] Probe probe(const Term& term, std::uint64_t hash) const {
    for (std::uint64_t at = hash & mask_;; at = (at + 1) & mask_) {
      const std::uint64_t slot = slots_[at];
      if (slot == 0) return {at, kNone};
      if ((slot >> 32) == (hash >> 32)) {
        const Id id = static_cast<Id>(slot & 0xffffffffU) - 1;
        if (*subjects_[id] == term) return {at, id};
      }
    }
  }

  Id intern(const Term& term) {
    const std::uint64_t hash = TermHash{}(term);
    const Probe found = probe(term, hash);
    if (found.id != kNone) return found.id;
    const Id id = static_cast<Id>(subjects_.size());
    subjects_.push_back(&term);
    slots_[found.at] = (hash >> 32 << 32) | (static_cast<std::uint64_t>(id) + 1);
    return id;
  }

  const std::vector<Triple>& triples_;
  std::vector<const Term*> subjects_;
  std::vector<std::uint32_t> begin_;
  std::vector<Pair> pairs_;
  std::vector<std::uint64_t> slots_;
  std::uint64_t mask_ = 0;
};

// The nodes of an RDF collection, in order, left in the triples.
Loaded<std::vector<const Term*>> parse_rdf_list(const ShapeIndex& index, const Term& head) {
  std::vector<const Term*> items;
  // Ids of the nodes read: short lists stay in the vector.
  std::vector<ShapeIndex::Id> visited;
  std::unordered_set<ShapeIndex::Id> visited_many;
  const Term* node = &head;
  for (;;) {
    if (is_iri(*node, kRdfNil)) return items;
    // Only nodes in the index are ever marked, so one missing is not one met before.
    const ShapeIndex::Id id = index.find(*node);
    if (id == ShapeIndex::kNone) {
      return std::unexpected(malformed_list(*node, "list node not found in index"));
    }
    bool again = false;
    if (visited.size() < 16) {
      again = std::find(visited.begin(), visited.end(), id) != visited.end();
      if (!again) visited.push_back(id);
    } else {
      if (visited_many.empty()) visited_many.insert(visited.begin(), visited.end());
      again = !visited_many.insert(id).second;
    }
    if (again) return std::unexpected(malformed_list(*node, "cycle detected"));
    const Term* first = nullptr;
    const Term* rest = nullptr;
    for (const Pair& pair : index.pairs(id)) {
      if (first == nullptr && pair.pred == Pred::First) first = &index.object(pair);
      if (rest == nullptr && pair.pred == Pred::Rest) rest = &index.object(pair);
    }
    if (first == nullptr) {
      return std::unexpected(malformed_list(*node, "missing rdf:first"));
    }
    if (rest == nullptr) {
      return std::unexpected(malformed_list(*node, "missing rdf:rest"));
    }
    items.push_back(first);
    node = rest;
  }
}

Loaded<std::vector<iri::Iri>> parse_iri_list(const ShapeIndex& index, const Term& head) {
  auto items = parse_rdf_list(index, head);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<iri::Iri> out;
  out.reserve(items->size());
  for (const Term* item : *items) {
    auto iri = iri_valued(*item);
    if (!iri) return std::unexpected(std::move(iri.error()));
    out.push_back(**iri);
  }
  return out;
}

// The shape and parameter a path is read for, and the ids of the path nodes being read (to
// stop a path that leads back into itself).
struct PathWalk {
  std::string_view shape;
  std::string_view property;
  std::vector<ShapeIndex::Id> open;
  // Path nodes read so far: a node shared by several branches is read again each time, so
  // a short chain of alternatives that each name the next node twice would double at every
  // level without this bound.
  std::size_t nodes = 0;
};

Loaded<ShaclPath> parse_shacl_path(const ShapeIndex& index, const Term& node, PathWalk& walk);

Loaded<std::vector<ShaclPath>> parse_path_list(const ShapeIndex& index, const Term& head,
                                               PathWalk& walk) {
  auto items = parse_rdf_list(index, head);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<ShaclPath> out;
  out.reserve(items->size());
  for (const Term* item : *items) {
    auto path = parse_shacl_path(index, *item, walk);
    if (!path) return std::unexpected(std::move(path.error()));
    out.push_back(std::move(*path));
  }
  return out;
}

template <class Variant>
Loaded<ShaclPath> wrapped(const ShapeIndex& index, const Term& value, PathWalk& walk) {
  auto inner = parse_shacl_path(index, value, walk);
  if (!inner) return std::unexpected(std::move(inner.error()));
  return ShaclPath{Variant{std::move(*inner)}};
}

Loaded<ShaclPath> parse_shacl_path(const ShapeIndex& index, const Term& node, PathWalk& walk) {
  if (const iri::Iri* iri = as_iri(node)) return ShaclPath{ShaclPath::Predicate{*iri}};
  const auto refuse = [&](std::string expected) {
    return std::unexpected(ShaclError(Kind::InvalidPropertyValue,
                                      {std::string(walk.shape), std::string(walk.property),
                                       std::move(expected), term_display(node)}));
  };
  if (walk.open.size() >= kMaxPathDepth) {
    return refuse("a path nested at most " + std::to_string(kMaxPathDepth) + " levels deep");
  }
  if (++walk.nodes > kMaxPathNodes) {
    return refuse("a path of at most " + std::to_string(kMaxPathNodes) + " nodes");
  }
  // Open nodes are all in the index, so a node that is not cannot be one of them.
  const ShapeIndex::Id id = index.find(node);
  if (std::find(walk.open.begin(), walk.open.end(), id) != walk.open.end()) {
    return refuse("a path that does not contain itself");
  }
  if (id == ShapeIndex::kNone) return std::unexpected(invalid_iri(node));
  walk.open.push_back(id);
  struct Close {
    PathWalk& walk;
    ~Close() { walk.open.pop_back(); }
  } close{walk};
  bool has_first = false;
  for (const Pair& pair : index.pairs(id)) {
    const Term& value = index.object(pair);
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
  if (!has_first) return std::unexpected(invalid_iri(node));
  // The node heads the sequence's list; it stays open while the items are read, so an item
  // that is the node itself is caught.
  auto list = parse_path_list(index, node, walk);
  if (!list) return std::unexpected(std::move(list.error()));
  return ShaclPath{ShaclPath::Sequence{std::move(*list)}};
}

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

Loaded<std::vector<Component>> parse_constraint_components(const ShapeIndex& index,
                                                           std::string_view shape,
                                                           std::span<const Pair> pairs) {
  std::vector<Component> out;
  std::optional<std::string> pattern;
  std::optional<std::string> flags;
  std::optional<iri::Iri> qualified_shape;
  std::optional<std::uint64_t> qualified_min;
  std::optional<std::uint64_t> qualified_max;
  bool qualified_disjoint = false;
  std::optional<bool> closed;
  std::vector<iri::Iri> ignored;

  for (const Pair& pair : pairs) {
    const Term& value = index.object(pair);
    const auto append_iri = [&]<class C>(std::in_place_type_t<C>) -> Loaded<void> {
      auto iri = iri_valued(value);
      if (!iri) return std::unexpected(std::move(iri.error()));
      out.push_back(Component{C{**iri}});
      return {};
    };
    const auto append_count = [&]<class C>(std::in_place_type_t<C>) {
      if (auto count = count_value(value)) out.push_back(Component{C{*count}});
    };
    const auto append_path = [&]<class C>(std::in_place_type_t<C>) -> Loaded<void> {
      PathWalk walk{shape, as_iri(index.predicate(pair))->text(), {}};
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
    Loaded<void> step;
    switch (pair.pred) {
      case Pred::Class: step = append_iri(std::in_place_type<Component::Class>); break;
      case Pred::Datatype: step = append_iri(std::in_place_type<Component::Datatype>); break;
      case Pred::NodeKind: {
        auto iri = iri_valued(value);
        if (!iri) return std::unexpected(std::move(iri.error()));
        auto kind = node_kind_from_iri(**iri);
        if (!kind) return std::unexpected(std::move(kind.error()));
        out.push_back(Component{Component::NodeKind{*kind}});
        break;
      }
      case Pred::MinCount: append_count(std::in_place_type<Component::MinCount>); break;
      case Pred::MaxCount: append_count(std::in_place_type<Component::MaxCount>); break;
      case Pred::MinExclusive: out.push_back(Component{Component::MinExclusive{value}}); break;
      case Pred::MinInclusive: out.push_back(Component{Component::MinInclusive{value}}); break;
      case Pred::MaxExclusive: out.push_back(Component{Component::MaxExclusive{value}}); break;
      case Pred::MaxInclusive: out.push_back(Component{Component::MaxInclusive{value}}); break;
      case Pred::MinLength: append_count(std::in_place_type<Component::MinLength>); break;
      case Pred::MaxLength: append_count(std::in_place_type<Component::MaxLength>); break;
      case Pred::Pattern: pattern = std::string(term_text(value)); break;
      case Pred::Flags: flags = std::string(term_text(value)); break;
      case Pred::LanguageIn: {
        auto items = parse_rdf_list(index, value);
        if (!items) return std::unexpected(std::move(items.error()));
        std::vector<std::string> tags;
        tags.reserve(items->size());
        for (const Term* item : *items) tags.emplace_back(term_text(*item));
        out.push_back(Component{Component::LanguageIn{std::move(tags)}});
        break;
      }
      case Pred::UniqueLang:
        out.push_back(Component{Component::UniqueLang{boolean_value(value)}});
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
        auto iri = iri_valued(value);
        if (!iri) return std::unexpected(std::move(iri.error()));
        qualified_shape = **iri;
        break;
      }
      case Pred::QualifiedMinCount: qualified_min = count_value(value); break;
      case Pred::QualifiedMaxCount: qualified_max = count_value(value); break;
      case Pred::QualifiedValueShapesDisjoint: qualified_disjoint = boolean_value(value); break;
      case Pred::HasValue: out.push_back(Component{Component::HasValue{value}}); break;
      case Pred::In: {
        auto items = parse_rdf_list(index, value);
        if (!items) return std::unexpected(std::move(items.error()));
        std::vector<Term> values;
        values.reserve(items->size());
        for (const Term* item : *items) values.push_back(*item);
        out.push_back(Component{Component::In{std::move(values)}});
        break;
      }
      case Pred::Closed: closed = boolean_value(value); break;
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
  if (pattern) out.push_back(Component{PatternConstraint{std::move(*pattern), std::move(flags)}});
  if (qualified_shape) {
    out.push_back(Component{QualifiedValueShapeConstraint{
        std::move(*qualified_shape), qualified_min, qualified_max, qualified_disjoint}});
  }
  if (closed) out.push_back(Component{ClosedConstraint{*closed, std::move(ignored)}});
  return out;
}

Loaded<PropertyShape> parse_property_shape(const ShapeIndex& index, ShapeIndex::Id subject) {
  const iri::Iri* id = as_iri(index.subject(subject));
  if (id == nullptr) return std::unexpected(invalid_iri(index.subject(subject)));
  const std::span<const Pair> pairs = index.pairs(subject);
  PropertyShape shape;
  shape.id = *id;
  auto path_pair = std::find_if(pairs.begin(), pairs.end(),
                                [](const Pair& pair) { return pair.pred == Pred::Path; });
  if (path_pair == pairs.end()) {
    return std::unexpected(
        ShaclError(Kind::MissingProperty, {std::string(id->text()), std::string(kPath)}));
  }
  PathWalk walk{id->text(), kPath, {}};
  auto path = parse_shacl_path(index, index.object(*path_pair), walk);
  if (!path) return std::unexpected(std::move(path.error()));
  shape.path = std::move(*path);
  for (const Pair& pair : pairs) {
    const Term& value = index.object(pair);
    switch (pair.pred) {
      case Pred::Name: shape.name = std::string(term_text(value)); break;
      case Pred::Description: shape.description = std::string(term_text(value)); break;
      case Pred::Order:
        if (auto order = order_value(value)) shape.order = *order;
        break;
      case Pred::Message: shape.messages.emplace_back(term_text(value)); break;
      case Pred::Severity: {
        auto iri = iri_valued(value);
        if (!iri) return std::unexpected(std::move(iri.error()));
        auto severity = severity_from_iri(**iri);
        if (!severity) return std::unexpected(std::move(severity.error()));
        shape.severity = *severity;
        break;
      }
      case Pred::Property: {
        auto iri = iri_valued(value);
        if (!iri) return std::unexpected(std::move(iri.error()));
        shape.property_shapes.push_back(**iri);
        break;
      }
      case Pred::Deactivated: shape.deactivated = boolean_value(value); break;
      case Pred::DefaultValue: shape.default_value = value; break;
      default: break;
    }
  }
  auto components = parse_constraint_components(index, id->text(), pairs);
  if (!components) return std::unexpected(std::move(components.error()));
  shape.components = std::move(*components);
  return shape;
}

Loaded<NodeShape> parse_node_shape(const ShapeIndex& index, ShapeIndex::Id subject) {
  const iri::Iri* id = as_iri(index.subject(subject));
  if (id == nullptr) return std::unexpected(invalid_iri(index.subject(subject)));
  const std::span<const Pair> pairs = index.pairs(subject);
  NodeShape shape;
  shape.id = *id;
  for (const Pair& pair : pairs) {
    const Term& value = index.object(pair);
    const auto target = [&]<class T>(std::in_place_type_t<T>) -> Loaded<void> {
      auto iri = iri_valued(value);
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
        auto iri = iri_valued(value);
        if (!iri) return std::unexpected(std::move(iri.error()));
        shape.property_shapes.push_back(**iri);
        break;
      }
      case Pred::Deactivated: shape.deactivated = boolean_value(value); break;
      case Pred::Severity: {
        auto iri = iri_valued(value);
        if (!iri) return std::unexpected(std::move(iri.error()));
        auto severity = severity_from_iri(**iri);
        if (!severity) return std::unexpected(std::move(severity.error()));
        shape.severity = *severity;
        break;
      }
      case Pred::Message: shape.messages.emplace_back(term_text(value)); break;
      default: break;
    }
    if (!step) return std::unexpected(std::move(step.error()));
  }
  auto components = parse_constraint_components(index, id->text(), pairs);
  if (!components) return std::unexpected(std::move(components.error()));
  shape.components = std::move(*components);
  return shape;
}

Loaded<void> parse_identity_keys(const ShapeIndex& index, ShapeIndex::Id subject,
                                 Schema& schema) {
  const iri::Iri* id = as_iri(index.subject(subject));
  if (id == nullptr) return std::unexpected(invalid_iri(index.subject(subject)));
  for (const Pair& pair : index.pairs(subject)) {
    if (pair.pred != Pred::HasKey) continue;
    auto list = parse_iri_list(index, index.object(pair));
    if (!list) return std::unexpected(std::move(list.error()));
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
  std::uint32_t& position = at[subject];
  if (position == 0) {
    table.push_back(std::move(shape));
    position = static_cast<std::uint32_t>(table.size());
  } else {
    table[position - 1] = std::move(shape);
  }
}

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
bool names_blank_node(const iri::Iri& text) {
  return text.text().starts_with(blockstore::kBlankNodePrefix);
}

using TermValue = decltype(Term::value);

// Terms are built in the variant they live in: each move of a term on its way into the list
// visits the variant and moves it field by field, and a graph's reading made four per term.
Term term_of_entry(const iri::Iri& entry) {
  if (names_blank_node(entry)) {
    return Term{TermValue(std::in_place_type<Term::BlankNode>,
                          std::string(entry.text().substr(blockstore::kBlankNodePrefix.size())))};
  }
  return Term{TermValue(std::in_place_type<Term::Iri>, entry)};
}

// The datatypes most literals carry, checked once: a stored literal's datatype is a text, and
// comparing it with these costs less than checking it again as an IRI for every literal.
std::optional<iri::Iri> datatype_iri(std::string_view text) {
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
    if (common.text() == text) return common;
  }
  auto parsed = iri::Iri::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The literal object of a quad; none for bytes the codec did not write or a datatype that is
// not an IRI.
std::optional<Term> literal_term(const blockstore::EncodedObject& object) {
  auto literal = blockstore::decode_literal(object);
  if (!literal) return std::nullopt;
  if (!literal->language.empty()) {
    return Term{TermValue(std::in_place_type<Term::LangLiteral>,
                          protocol::TermLangLiteral{std::move(literal->lexical_form),
                                                    std::move(literal->language)})};
  }
  std::string_view datatype = literal->datatype.empty() ? kXsdString : literal->datatype;
  auto parsed = datatype_iri(datatype);
  if (!parsed) return std::nullopt;
  protocol::TermLiteral value{std::move(literal->lexical_form), std::move(*parsed)};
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
  if (const blockstore::TermId* id = object.as_id()) {
    out.entry = dictionary.get_iri(*id);
    return out.entry != nullptr;
  }
  if (!blockstore::is_literal_object(object)) return false;
  out.literal = literal_term(object);
  return out.literal.has_value();
}

Term object_term(ObjectEntry& object) {
  return object.entry != nullptr ? term_of_entry(*object.entry) : std::move(*object.literal);
}

// A quad's terms where they are found: the dictionary's entries, and the object.
struct QuadEntries {
  const iri::Iri* subject = nullptr;
  const iri::Iri* predicate = nullptr;
  ObjectEntry object;
};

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
}  // namespace shacl_loading

using namespace shacl_loading;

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
  index.reserve(triples.size());
  // A document and a stored page both give a subject's triples one after another: each such
  // run costs one look-up, and its pairs are appended to a list grown once.
  for (std::size_t i = 0; i < triples.size();) {
    std::size_t end = i + 1;
    while (end < triples.size() && triples[end].subject == triples[i].subject) ++end;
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

std::string term_display(const Term& term) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Term::Iri>) {
          return "<" + std::string(v.value.text()) + ">";
        } else if constexpr (std::is_same_v<V, Term::BlankNode>) {
          return "_:" + v.value;
        } else if constexpr (std::is_same_v<V, Term::Literal>) {
          return "\"" + v.value.value + "\"";
        } else {
          return "\"" + v.value.value + "\"@" + v.value.lang;
        }
      },
      term.value);
}

std::string_view term_text(const Term& term) {
  return std::visit(
      [](const auto& v) -> std::string_view {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Term::Iri>) {
          return v.value.text();
        } else if constexpr (std::is_same_v<V, Term::BlankNode>) {
          return v.value;
        } else {
          return v.value.value;
        }
      },
      term.value);
}

std::expected<protocol::Schema, ShaclError> parse_shapes_graph(std::vector<Triple> triples) {
  const ShapeIndex index(triples);
  Schema schema;
  std::vector<ShapeIndex::Id> property_shapes;
  std::vector<ShapeIndex::Id> node_shapes;
  std::vector<ShapeIndex::Id> classes;
  for (ShapeIndex::Id subject = 0; subject < index.size(); ++subject) {
    for (const Pair& pair : index.pairs(subject)) {
      if (pair.pred != Pred::Type) continue;
      const iri::Iri* type = as_iri(index.object(pair));
      if (type == nullptr) continue;
      const std::string_view text = type->text();
      if (text == kPropertyShape) property_shapes.push_back(subject);
      if (text == kNodeShape) node_shapes.push_back(subject);
      if (text == kRdfsClass || text == kOwlClass) classes.push_back(subject);
    }
  }
  std::vector<std::uint32_t> at(index.size(), 0);
  schema.property_shapes.reserve(property_shapes.size());
  for (const ShapeIndex::Id subject : property_shapes) {
    auto shape = parse_property_shape(index, subject);
    if (!shape) return std::unexpected(std::move(shape.error()));
    put_shape(schema.property_shapes, at, subject, std::move(*shape));
  }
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

std::optional<Triple> triple_from_quad(const blockstore::EncodedQuad& quad,
                                       const storage::Dictionary& dictionary) {
  auto entries = entries_of(quad, dictionary);
  if (!entries) return std::nullopt;
  return std::optional<Triple>(std::in_place, term_of_entry(*entries->subject),
                               term_of_entry(*entries->predicate), object_term(entries->object));
}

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
  operator Term() const { return make(); }
};
template <class Make>
InPlace(Make) -> InPlace<Make>;
}  // namespace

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
    subject_ = {};
    predicates_.fill({});
  }
  // Room first, so the terms copied from the list stay where they are while the triple is
  // built.
  if (out.size() == out.capacity()) out.reserve(out.size() < 16 ? 16 : 2 * out.size());
  Seen& predicate_seen = predicates_[blockstore::TermIdHash{}(quad.predicate) % predicates_.size()];
  const Term* subject = seen_term(subject_, quad.subject, true);
  const iri::Iri* subject_entry = nullptr;
  if (subject == nullptr) {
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
  subject_ = Seen{quad.subject, out.size() - 1, true};
  predicate_seen = Seen{quad.predicate, out.size() - 1, true};
  size_ = out.size();
  return true;
}

}  // namespace zinq::host

#undef ZINQ_SH
#undef ZINQ_RDF
