#pragma once
// The namespace records of the workspace protocol: `NamespaceEntry` (one prefix
// declaration, sent by SetNamespace and ApplyNamespaces and listed by Namespaces),
// `NamespaceScanSuggestion` (a prefix proposed for a namespace found in the data) and
// `NamespaceStatsEntry` (how much one namespace is used).

#include <cstdint>
#include <optional>
#include <string>

#include "zinq/protocol/records/values.hpp"

namespace zinq::protocol {

// Where a prefix declaration came from.
enum class NamespaceSource : std::uint8_t { WellKnown, Manual, AutoDetected };
constexpr auto wire_variants(NamespaceSource) {
  return variant_table("NamespaceSource", "WellKnown", "Manual", "AutoDetected");
}

// {"prefix", "namespace", "source"?}: `source` left out when absent. The namespace text is
// not examined here.
struct NamespaceEntry {
  std::string prefix;
  std::string namespace_iri;
  std::optional<NamespaceSource> source;

  friend bool operator==(const NamespaceEntry&, const NamespaceEntry&) = default;
  static constexpr auto wire() {
    return record("NamespaceEntry", required("prefix", &NamespaceEntry::prefix),
                  required("namespace", &NamespaceEntry::namespace_iri),
                  optional("source", &NamespaceEntry::source).omit_when_absent());
  }
};

// {"namespace", "suggested_prefix", "iri_count", "well_known"}, all four always written.
struct NamespaceScanSuggestion {
  std::string namespace_iri;
  std::string suggested_prefix;
  std::uint64_t iri_count = 0;
  bool well_known = false;

  friend bool operator==(const NamespaceScanSuggestion&, const NamespaceScanSuggestion&) = default;
  static constexpr auto wire() {
    using S = NamespaceScanSuggestion;
    return record("NamespaceScanSuggestion", required("namespace", &S::namespace_iri),
                  required("suggested_prefix", &S::suggested_prefix),
                  required("iri_count", &S::iri_count), required("well_known", &S::well_known));
  }
};

// What a namespace's IRIs are used for.
enum class NamespaceKind : std::uint8_t { Ontology, Shape, Datatype, Resource };
constexpr auto wire_variants(NamespaceKind) {
  return variant_table("NamespaceKind", "Ontology", "Shape", "Datatype", "Resource");
}

// {"namespace", "kind", "loaded"?, "predicate_count", "subject_count", "object_count"}:
// `loaded` left out when absent.
struct NamespaceStatsEntry {
  std::string namespace_iri;
  NamespaceKind kind = NamespaceKind::Ontology;
  std::optional<bool> loaded;
  std::uint64_t predicate_count = 0;
  std::uint64_t subject_count = 0;
  std::uint64_t object_count = 0;

  friend bool operator==(const NamespaceStatsEntry&, const NamespaceStatsEntry&) = default;
  static constexpr auto wire() {
    using S = NamespaceStatsEntry;
    return record("NamespaceStatsEntry", required("namespace", &S::namespace_iri),
                  required("kind", &S::kind), optional("loaded", &S::loaded).omit_when_absent(),
                  required("predicate_count", &S::predicate_count),
                  required("subject_count", &S::subject_count),
                  required("object_count", &S::object_count));
  }
};

[[nodiscard]] inline Decoded<NamespaceEntry> decode_namespace_entry(CborReader& reader) {
  return decode_at<NamespaceEntry>(reader);
}
[[nodiscard]] inline Decoded<NamespaceScanSuggestion> decode_namespace_scan_suggestion(
    CborReader& reader) {
  return decode_at<NamespaceScanSuggestion>(reader);
}
[[nodiscard]] inline Decoded<NamespaceStatsEntry> decode_namespace_stats_entry(CborReader& reader) {
  return decode_at<NamespaceStatsEntry>(reader);
}

// Their codecs are compiled once, in the protocol library.
ZINQ_PROTOCOL_EXTERN_CODEC(NamespaceEntry);
ZINQ_PROTOCOL_EXTERN_CODEC(NamespaceScanSuggestion);
ZINQ_PROTOCOL_EXTERN_CODEC(NamespaceStatsEntry);

}  // namespace zinq::protocol
