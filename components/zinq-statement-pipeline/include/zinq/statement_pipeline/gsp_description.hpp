// The description that a graph-store PUT of a named graph stores beside its payload, in the same
// graph: the graph as a VoID dataset and a DCAT distribution (media type, counts, the
// vocabularies its predicates come from, one partition per property with that property's
// counts, the time of issue) and the PROV activity and software agent that produced it.
//
// The activity, the agent and the partition nodes are blank nodes named by fixed labels
// ("gsp_put_activity", "zinq_agent", "pp_" and the hexadecimal id of the property), so the same
// nodes recur in every description. Their texts are interned with the IRIs, so a document
// writer renders every quad of the description. Counts are xsd:integer literals and the issue
// time an xsd:dateTime literal; the media type is a plain string.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/term_id.hpp>

namespace zinq::storage {
class Dictionary;
}

namespace zinq::statement_pipeline {

struct GspPropertyPartition {
  std::string property;
  std::uint64_t triples = 0;
  std::uint64_t distinct_subjects = 0;
  std::uint64_t distinct_objects = 0;
};

// What the ingest counted over the quads of one write.
struct GspGraphStatistics {
  std::uint64_t triples = 0;
  std::uint64_t distinct_subjects = 0;
  std::uint64_t distinct_objects = 0;
  std::uint64_t properties = 0;
  std::uint64_t classes = 0;
  // Namespaces of the predicate IRIs, sorted.
  std::vector<std::string> vocabulary;
  std::vector<GspPropertyPartition> property_partitions;
};

inline constexpr std::string_view kGspActivityLabel = "gsp_put_activity";
inline constexpr std::string_view kGspAgentLabel = "zinq_agent";

// The partition node's label of a property: "pp_" and the 32 hexadecimal digits of its id.
[[nodiscard]] std::string gsp_partition_label(std::string_view property);

// The description's quads, all in `graph`: 14, one per vocabulary namespace, and five per
// partition. Every IRI and blank-node text it uses is interned into `new_terms` (an IRI text
// that is not an IRI is left out of the dictionary; the quad still names it by its id).
// `issued` is the UTC time as "YYYY-MM-DDTHH:MM:SSZ".
[[nodiscard]] std::vector<blockstore::EncodedQuad> build_gsp_put_dataset_description(
    std::string_view graph_iri, const blockstore::TermId& graph, std::string_view media_type,
    const GspGraphStatistics& statistics, storage::Dictionary& new_terms, std::string_view issued);
// The same with the issue time taken from a clock reading (whole seconds, UTC).
[[nodiscard]] std::vector<blockstore::EncodedQuad> build_gsp_put_dataset_description(
    std::string_view graph_iri, const blockstore::TermId& graph, std::string_view media_type,
    const GspGraphStatistics& statistics, storage::Dictionary& new_terms,
    std::chrono::system_clock::time_point issued);

}  // namespace zinq::statement_pipeline
