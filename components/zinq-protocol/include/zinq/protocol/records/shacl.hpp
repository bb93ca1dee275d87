#pragma once
// The SHACL shape schema of a workspace as the workspace protocol carries it (the payload of
// the `ShapeSchema` result): node shapes, property shapes and owl:hasKey declarations, with
// the value forms of their targets, paths, constraint components and severities.
//
// Shapes sit in a `Schema` as two tables keyed by the shape's IRI. They are written as maps
// from that IRI to the shape; a reader also takes the list form (an array of shapes). In
// either form a shape IRI occurs once, and a map key must be its shape's own IRI.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zinq/protocol/records/term.hpp"
#include "zinq/protocol/records/values.hpp"

namespace zinq::protocol {

enum class Severity : std::uint8_t { Violation, Warning, Info };
constexpr auto wire_variants(Severity) {
  return variant_table("Severity", "Violation", "Warning", "Info");
}

// The node kinds of the NodeKind constraint.
enum class ShaclNodeKind : std::uint8_t {
  Iri,
  BlankNode,
  Literal,
  BlankNodeOrIri,
  BlankNodeOrLiteral,
  IriOrLiteral,
};
constexpr auto wire_variants(ShaclNodeKind) {
  return variant_table("ShaclNodeKind", "Iri", "BlankNode", "Literal", "BlankNodeOrIri",
                       "BlankNodeOrLiteral", "IriOrLiteral");
}

// The focus nodes of a node shape: {"Class": iri} and the like.
struct Target {
  using Node = Newtype<"Node", iri::Iri>;
  using Class = Newtype<"Class", iri::Iri>;
  using SubjectsOf = Newtype<"SubjectsOf", iri::Iri>;
  using ObjectsOf = Newtype<"ObjectsOf", iri::Iri>;
  using ImplicitClass = Newtype<"ImplicitClass", iri::Iri>;

  std::variant<Node, Class, SubjectsOf, ObjectsOf, ImplicitClass> value;

  friend bool operator==(const Target&, const Target&) = default;
  static constexpr auto wire() { return enumeration("Target", &Target::value); }
};

// A property path: {"Predicate": iri}, {"Sequence": [path...]}, {"Inverse": path}, ...
// Every level of a path takes a level of the reader's nesting budget, so a path nested
// deeper than the budget fails the whole record instead of exhausting the stack.
struct ShaclPath {
  using Predicate = Newtype<"Predicate", iri::Iri>;
  using Sequence = Newtype<"Sequence", std::vector<ShaclPath>>;
  using Alternative = Newtype<"Alternative", std::vector<ShaclPath>>;
  using Inverse = Newtype<"Inverse", Box<ShaclPath>>;
  using ZeroOrMore = Newtype<"ZeroOrMore", Box<ShaclPath>>;
  using OneOrMore = Newtype<"OneOrMore", Box<ShaclPath>>;
  using ZeroOrOne = Newtype<"ZeroOrOne", Box<ShaclPath>>;

  std::variant<Predicate, Sequence, Alternative, Inverse, ZeroOrMore, OneOrMore, ZeroOrOne> value;

  friend bool operator==(const ShaclPath&, const ShaclPath&) = default;
  static constexpr auto wire() { return enumeration("ShaclPath", &ShaclPath::value); }
};

// The content of the Pattern constraint: {"pattern", "flags"} or [pattern, flags].
struct PatternConstraint {
  std::string pattern;
  std::optional<std::string> flags;

  friend bool operator==(const PatternConstraint&, const PatternConstraint&) = default;
  static constexpr auto wire() {
    return struct_variant("Pattern", required("pattern", &PatternConstraint::pattern),
                          optional("flags", &PatternConstraint::flags));
  }
};

// {"shape", "min_count", "max_count", "disjoint"} or the four values in that order.
struct QualifiedValueShapeConstraint {
  iri::Iri shape = unset_iri();
  std::optional<std::uint64_t> min_count;
  std::optional<std::uint64_t> max_count;
  bool disjoint = false;

  friend bool operator==(const QualifiedValueShapeConstraint&,
                         const QualifiedValueShapeConstraint&) = default;
  static constexpr auto wire() {
    using Q = QualifiedValueShapeConstraint;
    return struct_variant("QualifiedValueShape", required("shape", &Q::shape),
                          optional("min_count", &Q::min_count),
                          optional("max_count", &Q::max_count), required("disjoint", &Q::disjoint));
  }
};

// {"is_closed", "ignored_properties"} or the two values in that order.
struct ClosedConstraint {
  bool is_closed = false;
  std::vector<iri::Iri> ignored_properties;

  friend bool operator==(const ClosedConstraint&, const ClosedConstraint&) = default;
  static constexpr auto wire() {
    return struct_variant("Closed", required("is_closed", &ClosedConstraint::is_closed),
                          required("ignored_properties", &ClosedConstraint::ignored_properties));
  }
};

// A SHACL constraint component, one of 27, each a one-entry map from its name to its value.
struct Component {
  using Class = Newtype<"Class", iri::Iri>;
  using Datatype = Newtype<"Datatype", iri::Iri>;
  using NodeKind = Newtype<"NodeKind", ShaclNodeKind>;
  using MinCount = Newtype<"MinCount", std::uint64_t>;
  using MaxCount = Newtype<"MaxCount", std::uint64_t>;
  using MinExclusive = Newtype<"MinExclusive", Term>;
  using MinInclusive = Newtype<"MinInclusive", Term>;
  using MaxExclusive = Newtype<"MaxExclusive", Term>;
  using MaxInclusive = Newtype<"MaxInclusive", Term>;
  using MinLength = Newtype<"MinLength", std::uint64_t>;
  using MaxLength = Newtype<"MaxLength", std::uint64_t>;
  using Pattern = PatternConstraint;
  using LanguageIn = Newtype<"LanguageIn", std::vector<std::string>>;
  using UniqueLang = Newtype<"UniqueLang", bool>;
  using Equals = Newtype<"Equals", ShaclPath>;
  using Disjoint = Newtype<"Disjoint", ShaclPath>;
  using LessThan = Newtype<"LessThan", ShaclPath>;
  using LessThanOrEquals = Newtype<"LessThanOrEquals", ShaclPath>;
  using And = Newtype<"And", std::vector<iri::Iri>>;
  using Or = Newtype<"Or", std::vector<iri::Iri>>;
  using Not = Newtype<"Not", iri::Iri>;
  using Xone = Newtype<"Xone", std::vector<iri::Iri>>;
  using Node = Newtype<"Node", iri::Iri>;
  using QualifiedValueShape = QualifiedValueShapeConstraint;
  using HasValue = Newtype<"HasValue", Term>;
  using In = Newtype<"In", std::vector<Term>>;
  using Closed = ClosedConstraint;

  std::variant<Class, Datatype, NodeKind, MinCount, MaxCount, MinExclusive, MinInclusive,
               MaxExclusive, MaxInclusive, MinLength, MaxLength, Pattern, LanguageIn, UniqueLang,
               Equals, Disjoint, LessThan, LessThanOrEquals, And, Or, Not, Xone, Node,
               QualifiedValueShape, HasValue, In, Closed>
      value;

  friend bool operator==(const Component&, const Component&) = default;
  static constexpr auto wire() { return enumeration("Component", &Component::value); }
};

// {"id", "targets", "components", "property_shapes", "deactivated", "severity", "messages"},
// all required and all written.
struct NodeShape {
  iri::Iri id = unset_iri();
  std::vector<Target> targets;
  std::vector<Component> components;
  std::vector<iri::Iri> property_shapes;
  bool deactivated = false;
  Severity severity = Severity::Violation;
  std::vector<std::string> messages;

  friend bool operator==(const NodeShape&, const NodeShape&) = default;
  static constexpr auto wire() {
    using N = NodeShape;
    return record("NodeShape", required("id", &N::id), required("targets", &N::targets),
                  required("components", &N::components),
                  required("property_shapes", &N::property_shapes),
                  required("deactivated", &N::deactivated), required("severity", &N::severity),
                  required("messages", &N::messages));
  }
};

// Eleven keys, always written; the four optional ones as null when absent. "order" is a
// float only (an integer is refused).
struct PropertyShape {
  iri::Iri id = unset_iri();
  ShaclPath path;
  std::vector<Component> components;
  std::vector<iri::Iri> property_shapes;
  bool deactivated = false;
  Severity severity = Severity::Violation;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<double> order;
  std::optional<Term> default_value;
  std::vector<std::string> messages;

  friend bool operator==(const PropertyShape&, const PropertyShape&) = default;
  static constexpr auto wire() {
    using P = PropertyShape;
    return record("PropertyShape", required("id", &P::id), required("path", &P::path),
                  required("components", &P::components),
                  required("property_shapes", &P::property_shapes),
                  required("deactivated", &P::deactivated), required("severity", &P::severity),
                  optional("name", &P::name), optional("description", &P::description),
                  optional("order", &P::order), optional("default_value", &P::default_value),
                  required("messages", &P::messages));
  }
};

// An owl:hasKey declaration: {"target_class", "properties"}.
struct IdentityKey {
  iri::Iri target_class = unset_iri();
  std::vector<iri::Iri> properties;

  friend bool operator==(const IdentityKey&, const IdentityKey&) = default;
  static constexpr auto wire() {
    return record("IdentityKey", required("target_class", &IdentityKey::target_class),
                  required("properties", &IdentityKey::properties));
  }
};

// The shapes of one kind in a schema, in the order they were read or added. Each shape's IRI
// occurs once.
template <class Shape>
struct ShapeTable : std::vector<Shape> {
  using std::vector<Shape>::vector;
};

// {"node_shapes", "property_shapes", "identity_keys"}, all required.
struct Schema {
  ShapeTable<NodeShape> node_shapes;
  ShapeTable<PropertyShape> property_shapes;
  std::vector<IdentityKey> identity_keys;

  friend bool operator==(const Schema&, const Schema&) = default;
  static constexpr auto wire() {
    return record("Schema", required("node_shapes", &Schema::node_shapes),
                  required("property_shapes", &Schema::property_shapes),
                  required("identity_keys", &Schema::identity_keys));
  }
};

namespace detail {
// Refuses a shape IRI that occurs twice: "duplicate field `{iri}`", naming the first repeat.
Decoded<void> check_unique_shape_ids(std::span<const std::string_view> ids);
// Refuses a map key that is not its shape's IRI.
Decoded<void> check_shape_key(std::string_view key, std::string_view id);

template <class Shape>
Decoded<void> check_unique_shapes(const std::vector<Shape>& shapes) {
  std::vector<std::string_view> ids;
  ids.reserve(shapes.size());
  for (const auto& shape : shapes) ids.push_back(shape.id.text());
  return check_unique_shape_ids(ids);
}
}  // namespace detail

// Written as a map from each shape's IRI to the shape, in table order. Read from that map or
// from an array of shapes.
template <class Shape>
struct WireCodec<ShapeTable<Shape>> {
  static constexpr std::string_view expecting = "map";
  static void write(CborWriter& w, const ShapeTable<Shape>& v, WriteStyle style) {
    w.map_head(v.size());
    for (const auto& shape : v) {
      w.text(shape.id.text());
      write_value(w, shape, style);
    }
  }
  static Decoded<void> read(CborReader& r, ShapeTable<Shape>& out) {
    auto head = r.peek_head();
    while (head && head->major == Major::Tag) {
      (void)r.read_head();
      head = r.peek_head();
    }
    if (!head) return std::unexpected(head.error());
    if (head->major != Major::Map) {
      // The list form: the list codec's rules (arrays, byte strings, "array" expected).
      if (auto e = read_value(r, static_cast<std::vector<Shape>&>(out)); !e) return e;
      return detail::check_unique_shapes<Shape>(out);
    }
    (void)r.read_head();
    if (auto e = r.enter(); !e) return e;
    if (auto e = r.check_declared(*head); !e) return e;
    if (!head->indefinite()) out.reserve(r.reservable(head->argument, sizeof(Shape)));
    for (std::uint64_t i = 0;; ++i) {
      auto more = r.has_next(*head, i);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto e = r.charge(sizeof(Shape)); !e) return e;
      auto key = r.read_text();
      if (!key) return std::unexpected(key.error());
      if (auto e = read_value(r, out.emplace_back()); !e) return e;
      if (auto e = detail::check_shape_key(*key, out.back().id.text()); !e) return e;
    }
    if (auto e = detail::check_unique_shapes<Shape>(out); !e) return e;
    r.leave();
    return {};
  }
  static void diagnose(std::string& out, const ShapeTable<Shape>& v) {
    append_diagnostic(out, static_cast<const std::vector<Shape>&>(v));
  }
};

[[nodiscard]] inline Decoded<NodeShape> decode_node_shape(CborReader& reader) {
  return decode_at<NodeShape>(reader);
}
[[nodiscard]] inline Decoded<PropertyShape> decode_property_shape(CborReader& reader) {
  return decode_at<PropertyShape>(reader);
}
[[nodiscard]] inline Decoded<IdentityKey> decode_identity_key(CborReader& reader) {
  return decode_at<IdentityKey>(reader);
}
// The payload of the `ShapeSchema` result.
[[nodiscard]] inline Decoded<Schema> decode_schema(std::span<const std::uint8_t> payload) {
  return decode<Schema>(payload);
}

// Their codecs are compiled once, in the protocol library.
ZINQ_PROTOCOL_EXTERN_CODEC(ShaclPath);
ZINQ_PROTOCOL_EXTERN_CODEC(Component);
ZINQ_PROTOCOL_EXTERN_CODEC(NodeShape);
ZINQ_PROTOCOL_EXTERN_CODEC(PropertyShape);
ZINQ_PROTOCOL_EXTERN_CODEC(IdentityKey);
ZINQ_PROTOCOL_EXTERN_CODEC(Schema);

}  // namespace zinq::protocol
