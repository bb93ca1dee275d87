#include "zinq/storage/graph_stats.hpp"

namespace zinq::storage {

void record_iri_namespace(GraphStatsAccumulator& stats, std::string_view iri) {
  std::size_t cut = iri.rfind('#');
  if (cut == std::string_view::npos) cut = iri.rfind('/');
  if (cut == std::string_view::npos) return;
  const std::string_view ns = iri.substr(0, cut + 1);
  stats.namespaces.emplace(ns);  // an equal text already held stays
}

}  // namespace zinq::storage
