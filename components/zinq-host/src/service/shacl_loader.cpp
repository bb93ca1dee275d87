#include "zinq/host/shacl_loader.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <functional>
#include <limits>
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

Loaded<iri::Iri> iri_valued(const Term& value) {
  const iri::Iri* iri = as_iri(value);
  if (iri == nullptr) return std::unexpected(invalid_iri(value));
  return *iri;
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

// The nodes of an RDF collection, in order.
Loaded<std::vector<Term>> parse_rdf_list(const SubjectIndex& index, const Term& head) {
  std::vector<Term> items;
  // The index's own entries of the nodes read: a node met again is the same entry, so the
  // check compares addresses and hashes no text. Short lists stay in the vector.
  std::vector<const PredicateObjects*> visited;
  std::unordered_set<const PredicateObjects*> visited_many;
  const Term* node = &head;
  for (;;) {
    if (is_iri(*node, kRdfNil)) return items;
    // Only nodes in the index are ever marked, so one missing is not one met before.
    auto found = index.find(*node);
    if (found == index.end()) {
      return std::unexpected(malformed_list(*node, "list node not found in index"));
    }
    const PredicateObjects* entry = &found->second;
    bool again = false;
    if (visited.size() < 16) {
      again = std::find(visited.begin(), visited.end(), entry) != visited.end();
      if (!again) visited.push_back(entry);
    } else {
      if (visited_many.empty()) visited_many.insert(visited.begin(), visited.end());
      again = !visited_many.insert(entry).second;
    }
    if (again) return std::unexpected(malformed_list(*node, "cycle detected"));
    const Term* first = nullptr;
    const Term* rest = nullptr;
    for (const auto& [predicate, object] : found->second) {
      if (first == nullptr && is_iri(predicate, kRdfFirst)) first = &object;
      if (rest == nullptr && is_iri(predicate, kRdfRest)) rest = &object;
    }
    if (first == nullptr) {
      return std::unexpected(malformed_list(*node, "missing rdf:first"));
    }
    if (rest == nullptr) {
      return std::unexpected(malformed_list(*node, "missing rdf:rest"));
    }
    items.push_back(*first);
    node = rest;
  }
}

Loaded<std::vector<iri::Iri>> parse_iri_list(const SubjectIndex& index, const Term& head) {
  auto items = parse_rdf_list(index, head);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<iri::Iri> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    auto iri = iri_valued(item);
    if (!iri) return std::unexpected(std::move(iri.error()));
    out.push_back(std::move(*iri));
  }
  return out;
}

// The shape and parameter a path is read for, and the path nodes being read (to stop a path
// that leads back into itself).
struct PathWalk {
  std::string_view shape;
  std::string_view property;
  std::vector<const Term*> open;
  // Path nodes read so far: a node shared by several branches is read again each time, so
  // a short chain of alternatives that each name the next node twice would double at every
  // level without this bound.
  std::size_t nodes = 0;
};

Loaded<ShaclPath> parse_shacl_path(const SubjectIndex& index, const Term& node, PathWalk& walk);

Loaded<std::vector<ShaclPath>> parse_path_list(const SubjectIndex& index, const Term& head,
                                               PathWalk& walk) {
  auto items = parse_rdf_list(index, head);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<ShaclPath> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    auto path = parse_shacl_path(index, item, walk);
    if (!path) return std::unexpected(std::move(path.error()));
    out.push_back(std::move(*path));
  }
  return out;
}

template <class Variant>
Loaded<ShaclPath> wrapped(const SubjectIndex& index, const Term& value, PathWalk& walk) {
  auto inner = parse_shacl_path(index, value, walk);
  if (!inner) return std::unexpected(std::move(inner.error()));
  return ShaclPath{Variant{std::move(*inner)}};
}

Loaded<ShaclPath> parse_shacl_path(const SubjectIndex& index, const Term& node, PathWalk& walk) {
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
  if (std::any_of(walk.open.begin(), walk.open.end(), [&](const Term* t) { return *t == node; })) {
    return refuse("a path that does not contain itself");
  }
  auto found = index.find(node);
  if (found == index.end()) return std::unexpected(invalid_iri(node));
  walk.open.push_back(&node);
  struct Close {
    PathWalk& walk;
    ~Close() { walk.open.pop_back(); }
  } close{walk};
  bool has_first = false;
  for (const auto& [predicate, value] : found->second) {
    const iri::Iri* p = as_iri(predicate);
    if (p == nullptr) continue;
    const std::string_view text = p->text();
    if (text == ZINQ_SH "inversePath") return wrapped<ShaclPath::Inverse>(index, value, walk);
    if (text == ZINQ_SH "zeroOrMorePath") return wrapped<ShaclPath::ZeroOrMore>(index, value, walk);
    if (text == ZINQ_SH "oneOrMorePath") return wrapped<ShaclPath::OneOrMore>(index, value, walk);
    if (text == ZINQ_SH "zeroOrOnePath") return wrapped<ShaclPath::ZeroOrOne>(index, value, walk);
    if (text == ZINQ_SH "alternativePath") {
      auto list = parse_path_list(index, value, walk);
      if (!list) return std::unexpected(std::move(list.error()));
      return ShaclPath{ShaclPath::Alternative{std::move(*list)}};
    }
    if (text == kRdfFirst) has_first = true;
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

const PredicateObjects& pairs_of(const SubjectIndex& index, const Term& subject) {
  static const PredicateObjects kNone;
  auto found = index.find(subject);
  return found == index.end() ? kNone : found->second;
}

Loaded<std::vector<Component>> parse_constraint_components(const SubjectIndex& index,
                                                           std::string_view shape,
                                                           const PredicateObjects& pairs) {
  std::vector<Component> out;
  std::optional<std::string> pattern;
  std::optional<std::string> flags;
  std::optional<iri::Iri> qualified_shape;
  std::optional<std::uint64_t> qualified_min;
  std::optional<std::uint64_t> qualified_max;
  bool qualified_disjoint = false;
  std::optional<bool> closed;
  std::vector<iri::Iri> ignored;

  const auto path_of = [&](const Term& value, std::string_view property) {
    PathWalk walk{shape, property, {}};
    return parse_shacl_path(index, value, walk);
  };
  for (const auto& [predicate, value] : pairs) {
    const iri::Iri* p = as_iri(predicate);
    if (p == nullptr) continue;
    const std::string_view name = p->text();
    if (!name.starts_with(ZINQ_SH)) continue;
    const std::string_view local = name.substr(std::string_view(ZINQ_SH).size());
    const auto append_iri = [&]<class C>(std::in_place_type_t<C>) -> Loaded<void> {
      auto iri = iri_valued(value);
      if (!iri) return std::unexpected(std::move(iri.error()));
      out.push_back(Component{C{std::move(*iri)}});
      return {};
    };
    const auto append_count = [&]<class C>(std::in_place_type_t<C>) {
      if (auto count = count_value(value)) out.push_back(Component{C{*count}});
    };
    const auto append_path = [&]<class C>(std::in_place_type_t<C>) -> Loaded<void> {
      auto path = path_of(value, name);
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
    if (local == "class") {
      step = append_iri(std::in_place_type<Component::Class>);
    } else if (local == "datatype") {
      step = append_iri(std::in_place_type<Component::Datatype>);
    } else if (local == "nodeKind") {
      auto iri = iri_valued(value);
      if (!iri) return std::unexpected(std::move(iri.error()));
      auto kind = node_kind_from_iri(*iri);
      if (!kind) return std::unexpected(std::move(kind.error()));
      out.push_back(Component{Component::NodeKind{*kind}});
    } else if (local == "minCount") {
      append_count(std::in_place_type<Component::MinCount>);
    } else if (local == "maxCount") {
      append_count(std::in_place_type<Component::MaxCount>);
    } else if (local == "minExclusive") {
      out.push_back(Component{Component::MinExclusive{value}});
    } else if (local == "minInclusive") {
      out.push_back(Component{Component::MinInclusive{value}});
    } else if (local == "maxExclusive") {
      out.push_back(Component{Component::MaxExclusive{value}});
    } else if (local == "maxInclusive") {
      out.push_back(Component{Component::MaxInclusive{value}});
    } else if (local == "minLength") {
      append_count(std::in_place_type<Component::MinLength>);
    } else if (local == "maxLength") {
      append_count(std::in_place_type<Component::MaxLength>);
    } else if (local == "pattern") {
      pattern = std::string(term_text(value));
    } else if (local == "flags") {
      flags = std::string(term_text(value));
    } else if (local == "languageIn") {
      auto items = parse_rdf_list(index, value);
      if (!items) return std::unexpected(std::move(items.error()));
      std::vector<std::string> tags;
      tags.reserve(items->size());
      for (const auto& item : *items) tags.emplace_back(term_text(item));
      out.push_back(Component{Component::LanguageIn{std::move(tags)}});
    } else if (local == "uniqueLang") {
      out.push_back(Component{Component::UniqueLang{boolean_value(value)}});
    } else if (local == "equals") {
      step = append_path(std::in_place_type<Component::Equals>);
    } else if (local == "disjoint") {
      step = append_path(std::in_place_type<Component::Disjoint>);
    } else if (local == "lessThan") {
      step = append_path(std::in_place_type<Component::LessThan>);
    } else if (local == "lessThanOrEquals") {
      step = append_path(std::in_place_type<Component::LessThanOrEquals>);
    } else if (local == "and") {
      step = append_iris(std::in_place_type<Component::And>);
    } else if (local == "or") {
      step = append_iris(std::in_place_type<Component::Or>);
    } else if (local == "xone") {
      step = append_iris(std::in_place_type<Component::Xone>);
    } else if (local == "not") {
      step = append_iri(std::in_place_type<Component::Not>);
    } else if (local == "node") {
      step = append_iri(std::in_place_type<Component::Node>);
    } else if (local == "qualifiedValueShape") {
      auto iri = iri_valued(value);
      if (!iri) return std::unexpected(std::move(iri.error()));
      qualified_shape = std::move(*iri);
    } else if (local == "qualifiedMinCount") {
      qualified_min = count_value(value);
    } else if (local == "qualifiedMaxCount") {
      qualified_max = count_value(value);
    } else if (local == "qualifiedValueShapesDisjoint") {
      qualified_disjoint = boolean_value(value);
    } else if (local == "hasValue") {
      out.push_back(Component{Component::HasValue{value}});
    } else if (local == "in") {
      auto items = parse_rdf_list(index, value);
      if (!items) return std::unexpected(std::move(items.error()));
      out.push_back(Component{Component::In{std::move(*items)}});
    } else if (local == "closed") {
      closed = boolean_value(value);
    } else if (local == "ignoredProperties") {
      auto list = parse_iri_list(index, value);
      if (!list) return std::unexpected(std::move(list.error()));
      ignored = std::move(*list);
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

Loaded<PropertyShape> parse_property_shape(const SubjectIndex& index, const Term& subject) {
  const iri::Iri* id = as_iri(subject);
  if (id == nullptr) return std::unexpected(invalid_iri(subject));
  const PredicateObjects& pairs = pairs_of(index, subject);
  PropertyShape shape;
  shape.id = *id;
  auto path_pair = std::find_if(pairs.begin(), pairs.end(),
                                [](const auto& pair) { return is_iri(pair.first, kPath); });
  if (path_pair == pairs.end()) {
    return std::unexpected(
        ShaclError(Kind::MissingProperty, {std::string(id->text()), std::string(kPath)}));
  }
  PathWalk walk{id->text(), kPath, {}};
  auto path = parse_shacl_path(index, path_pair->second, walk);
  if (!path) return std::unexpected(std::move(path.error()));
  shape.path = std::move(*path);
  for (const auto& [predicate, value] : pairs) {
    const iri::Iri* p = as_iri(predicate);
    if (p == nullptr) continue;
    const std::string_view name = p->text();
    if (name == ZINQ_SH "name") {
      shape.name = std::string(term_text(value));
    } else if (name == ZINQ_SH "description") {
      shape.description = std::string(term_text(value));
    } else if (name == ZINQ_SH "order") {
      if (auto order = order_value(value)) shape.order = *order;
    } else if (name == ZINQ_SH "message") {
      shape.messages.emplace_back(term_text(value));
    } else if (name == ZINQ_SH "severity") {
      auto iri = iri_valued(value);
      if (!iri) return std::unexpected(std::move(iri.error()));
      auto severity = severity_from_iri(*iri);
      if (!severity) return std::unexpected(std::move(severity.error()));
      shape.severity = *severity;
    } else if (name == ZINQ_SH "property") {
      auto iri = iri_valued(value);
      if (!iri) return std::unexpected(std::move(iri.error()));
      shape.property_shapes.push_back(std::move(*iri));
    } else if (name == ZINQ_SH "deactivated") {
      shape.deactivated = boolean_value(value);
    } else if (name == ZINQ_SH "defaultValue") {
      shape.default_value = value;
    }
  }
  auto components = parse_constraint_components(index, id->text(), pairs);
  if (!components) return std::unexpected(std::move(components.error()));
  shape.components = std::move(*components);
  return shape;
}

Loaded<NodeShape> parse_node_shape(const SubjectIndex& index, const Term& subject) {
  const iri::Iri* id = as_iri(subject);
  if (id == nullptr) return std::unexpected(invalid_iri(subject));
  const PredicateObjects& pairs = pairs_of(index, subject);
  NodeShape shape;
  shape.id = *id;
  for (const auto& [predicate, value] : pairs) {
    const iri::Iri* p = as_iri(predicate);
    if (p == nullptr) continue;
    const std::string_view name = p->text();
    const auto target = [&]<class T>(std::in_place_type_t<T>) -> Loaded<void> {
      auto iri = iri_valued(value);
      if (!iri) return std::unexpected(std::move(iri.error()));
      shape.targets.push_back(Target{T{std::move(*iri)}});
      return {};
    };
    Loaded<void> step;
    if (name == ZINQ_SH "targetNode") {
      step = target(std::in_place_type<Target::Node>);
    } else if (name == ZINQ_SH "targetClass") {
      step = target(std::in_place_type<Target::Class>);
    } else if (name == ZINQ_SH "targetSubjectsOf") {
      step = target(std::in_place_type<Target::SubjectsOf>);
    } else if (name == ZINQ_SH "targetObjectsOf") {
      step = target(std::in_place_type<Target::ObjectsOf>);
    } else if (name == ZINQ_SH "property") {
      auto iri = iri_valued(value);
      if (!iri) return std::unexpected(std::move(iri.error()));
      shape.property_shapes.push_back(std::move(*iri));
    } else if (name == ZINQ_SH "deactivated") {
      shape.deactivated = boolean_value(value);
    } else if (name == ZINQ_SH "severity") {
      auto iri = iri_valued(value);
      if (!iri) return std::unexpected(std::move(iri.error()));
      auto severity = severity_from_iri(*iri);
      if (!severity) return std::unexpected(std::move(severity.error()));
      shape.severity = *severity;
    } else if (name == ZINQ_SH "message") {
      shape.messages.emplace_back(term_text(value));
    }
    if (!step) return std::unexpected(std::move(step.error()));
  }
  auto components = parse_constraint_components(index, id->text(), pairs);
  if (!components) return std::unexpected(std::move(components.error()));
  shape.components = std::move(*components);
  return shape;
}

Loaded<void> parse_identity_keys(const SubjectIndex& index, const Term& subject, Schema& schema) {
  const iri::Iri* id = as_iri(subject);
  if (id == nullptr) return std::unexpected(invalid_iri(subject));
  for (const auto& [predicate, value] : pairs_of(index, subject)) {
    if (!is_iri(predicate, kOwlHasKey)) continue;
    auto list = parse_iri_list(index, value);
    if (!list) return std::unexpected(std::move(list.error()));
    if (list->empty()) continue;
    schema.identity_keys.push_back(IdentityKey{*id, std::move(*list)});
  }
  return {};
}

// Inserts the shape, replacing one of the same IRI; `at` maps the table's IRIs to positions.
template <class Shape>
void put_shape(protocol::ShapeTable<Shape>& table,
               std::unordered_map<std::string, std::size_t>& at, Shape shape) {
  auto [found, fresh] = at.try_emplace(std::string(shape.id.text()), table.size());
  if (fresh) {
    table.push_back(std::move(shape));
  } else {
    table[found->second] = std::move(shape);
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

// A quad's terms where they are found: the dictionary's entries, and the literal object.
struct QuadEntries {
  const iri::Iri* subject = nullptr;
  const iri::Iri* predicate = nullptr;
  const iri::Iri* object = nullptr;  // none for a literal
  std::optional<Term> literal;
};

std::optional<QuadEntries> entries_of(const blockstore::EncodedQuad& quad,
                                      const storage::Dictionary& dictionary) {
  QuadEntries out;
  out.subject = dictionary.get_iri(quad.subject);
  if (out.subject == nullptr) return std::nullopt;
  out.predicate = dictionary.get_iri(quad.predicate);
  if (out.predicate == nullptr) return std::nullopt;
  if (const blockstore::TermId* id = quad.object.as_id()) {
    out.object = dictionary.get_iri(*id);
    if (out.object == nullptr) return std::nullopt;
    return out;
  }
  if (!blockstore::is_literal_object(quad.object)) return std::nullopt;
  out.literal = literal_term(quad.object);
  if (!out.literal) return std::nullopt;
  return out;
}

Term object_term(QuadEntries& entries) {
  return entries.object != nullptr ? term_of_entry(*entries.object) : std::move(*entries.literal);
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
  const SubjectIndex index = group_triples_by_subject(std::move(triples));
  Schema schema;
  std::vector<const Term*> property_shapes;
  std::vector<const Term*> node_shapes;
  std::vector<const Term*> classes;
  for (const auto& [subject, pairs] : index) {
    for (const auto& [predicate, object] : pairs) {
      if (!is_iri(predicate, kRdfType)) continue;
      const iri::Iri* type = as_iri(object);
      if (type == nullptr) continue;
      const std::string_view text = type->text();
      if (text == kPropertyShape) property_shapes.push_back(&subject);
      if (text == kNodeShape) node_shapes.push_back(&subject);
      if (text == kRdfsClass || text == kOwlClass) classes.push_back(&subject);
    }
  }
  std::unordered_map<std::string, std::size_t> at;
  at.reserve(property_shapes.size());
  for (const Term* subject : property_shapes) {
    auto shape = parse_property_shape(index, *subject);
    if (!shape) return std::unexpected(std::move(shape.error()));
    put_shape(schema.property_shapes, at, std::move(*shape));
  }
  at.clear();
  at.reserve(node_shapes.size());
  for (const Term* subject : node_shapes) {
    auto shape = parse_node_shape(index, *subject);
    if (!shape) return std::unexpected(std::move(shape.error()));
    put_shape(schema.node_shapes, at, std::move(*shape));
  }
  for (const Term* subject : classes) {
    auto keys = parse_identity_keys(index, *subject, schema);
    if (!keys) return std::unexpected(std::move(keys.error()));
  }
  return schema;
}

std::optional<Triple> triple_from_quad(const blockstore::EncodedQuad& quad,
                                       const storage::Dictionary& dictionary) {
  auto entries = entries_of(quad, dictionary);
  if (!entries) return std::nullopt;
  return std::optional<Triple>(std::in_place, term_of_entry(*entries->subject),
                               term_of_entry(*entries->predicate), object_term(*entries));
}

bool append_triple_from_quad(const blockstore::EncodedQuad& quad,
                             const storage::Dictionary& dictionary, std::vector<Triple>& out) {
  auto entries = entries_of(quad, dictionary);
  if (!entries) return false;
  out.emplace_back(term_of_entry(*entries->subject), term_of_entry(*entries->predicate),
                   object_term(*entries));
  return true;
}

}  // namespace zinq::host

#undef ZINQ_SH
#undef ZINQ_RDF
