// The namespace key of the graph statistics that the ingest gathers while it loads a
// document: the namespace of an IRI is its text up to and including its last "#", or, when it
// has no "#", its last "/". A value owned by the ingest; not synchronised.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace zinq::storage {

struct GraphStatsAccumulator {
  // Each namespace once; always ends with "#" or "/".
  std::unordered_set<std::string> namespaces;
};

// Adds the IRI's namespace to the set; an IRI with neither separator adds nothing.
void record_iri_namespace(GraphStatsAccumulator& stats, std::string_view iri);

}  // namespace zinq::storage
