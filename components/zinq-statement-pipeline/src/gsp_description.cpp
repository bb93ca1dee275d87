/*
 * Turns the statistics of one graph into quads that describe it with the DCAT, VoID, Dublin Core
 * and PROV vocabularies. All of the quads go into the graph whose id the caller passes. A local
 * builder interns the terms in the caller's dictionary while it collects the quads, which are
 * returned and not stored here. The overload taking a time point formats it and passes it on to
 * the one taking text.
 */
#include <zinq/statement_pipeline/gsp_description.hpp>

#include <string>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/storage/dictionary.hpp>
#include <zinq/storage/storage_utils.hpp>

namespace zinq::statement_pipeline {

namespace {

using blockstore::EncodedObject;
using blockstore::EncodedQuad;
using blockstore::TermId;

constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
constexpr std::string_view kXsdInteger = "http://www.w3.org/2001/XMLSchema#integer";
constexpr std::string_view kXsdDateTime = "http://www.w3.org/2001/XMLSchema#dateTime";
constexpr std::string_view kDcat = "http://www.w3.org/ns/dcat#";
constexpr std::string_view kVoid = "http://rdfs.org/ns/void#";
constexpr std::string_view kDcterms = "http://purl.org/dc/terms/";
constexpr std::string_view kProv = "http://www.w3.org/ns/prov#";

// Joins the two with no separator, so each vocabulary constant has to end in its own "#" or "/".
std::string term(std::string_view vocabulary, std::string_view local) {
  return std::string(vocabulary) + std::string(local);
}

// Collects quads for one graph. It keeps a reference to the dictionary, which must outlive it, and
// take() moves the list out, so that call comes last.
class Builder {
 public:
  Builder(const TermId& graph, storage::Dictionary& terms) : graph_(graph), terms_(terms) {}

  TermId iri(std::string_view text) {
    // If interning fails, the id is computed from the text instead, so the quad is still built and
    // no error reaches the caller.
    auto id = terms_.intern_term_id(text);
    return id ? *id : blockstore::iri_id128(text);
  }
  // A blank node is interned like an IRI, its label behind the blank node prefix, so one label
  // stands for one node.
  TermId blank(std::string_view label) {
    return iri(std::string(blockstore::kBlankNodePrefix) + std::string(label));
  }

  // The predicate is interned here from its text, while subject and object arrive ready, the ids
  // among them from iri() or blank().
  void add(const TermId& subject, std::string_view predicate, EncodedObject object) {
    quads_.push_back(EncodedQuad{subject, iri(predicate), std::move(object), graph_});
  }
  void link(const TermId& subject, std::string_view predicate, const TermId& object) {
    add(subject, predicate, EncodedObject::id(object));
  }
  void count(const TermId& subject, std::string_view predicate, std::uint64_t value) {
    add(subject, predicate, typed(std::to_string(value), kXsdInteger));
  }
  static EncodedObject typed(const std::string& lexical, std::string_view datatype) {
    auto encoded = blockstore::encode_literal(lexical, datatype);
    // Digits and a timestamp always encode; the plain text is the fallback all the same.
    return encoded ? std::move(*encoded) : EncodedObject::text(lexical);
  }

  std::vector<EncodedQuad> take() { return std::move(quads_); }

 private:
  TermId graph_;
  storage::Dictionary& terms_;
  std::vector<EncodedQuad> quads_;
};

}  // namespace

// The label comes from the property's id and not from its place in the list, so the same property
// has the same label whatever the order of the statistics.
std::string gsp_partition_label(std::string_view property) {
  return "pp_" + blockstore::term_id_hex(blockstore::iri_id128(property));
}

// Returns 14 fixed quads, one for each vocabulary and five for each property partition: 2
// vocabularies and 3 partitions make 14 + 2 + 15 = 31.
std::vector<blockstore::EncodedQuad> build_gsp_put_dataset_description(
    std::string_view graph_iri, const blockstore::TermId& graph, std::string_view media_type,
    const GspGraphStatistics& statistics, storage::Dictionary& new_terms, std::string_view issued) {
  Builder b(graph, new_terms);
  const TermId s = b.iri(graph_iri);
  const TermId activity = b.blank(kGspActivityLabel);
  const TermId agent = b.blank(kGspAgentLabel);
  // Interned even when no partition or vocabulary quad uses them.
  for (std::string_view local : {"vocabulary", "propertyPartition", "property"}) {
    (void)b.iri(term(kVoid, local));
  }
  // Encoded once and used for both the issue time and the activity's time, so the two cannot
  // differ.
  const EncodedObject time = Builder::typed(std::string(issued), kXsdDateTime);

  b.link(s, kRdfType, b.iri(term(kDcat, "Distribution")));
  b.add(s, term(kDcat, "mediaType"), EncodedObject::text(std::string(media_type)));
  b.link(s, kRdfType, b.iri(term(kVoid, "Dataset")));
  b.count(s, term(kVoid, "triples"), statistics.triples);
  b.count(s, term(kVoid, "distinctSubjects"), statistics.distinct_subjects);
  b.count(s, term(kVoid, "distinctObjects"), statistics.distinct_objects);
  b.count(s, term(kVoid, "properties"), statistics.properties);
  b.count(s, term(kVoid, "classes"), statistics.classes);
  // These are full IRIs from the statistics, so they are interned as they stand.
  for (const std::string& vocabulary : statistics.vocabulary) {
    b.link(s, term(kVoid, "vocabulary"), b.iri(vocabulary));
  }
  b.add(s, term(kDcterms, "issued"), time);
  b.link(activity, kRdfType, b.iri(term(kProv, "Activity")));
  b.link(s, term(kProv, "wasGeneratedBy"), activity);
  b.link(agent, kRdfType, b.iri(term(kProv, "SoftwareAgent")));
  b.link(activity, term(kProv, "wasAssociatedWith"), agent);
  b.add(activity, term(kProv, "atTime"), time);

  // Each partition gets a node of its own, linked from the dataset; the counts hang on that node,
  // apart from the dataset's totals above.
  for (const GspPropertyPartition& partition : statistics.property_partitions) {
    const TermId node = b.blank(gsp_partition_label(partition.property));
    b.link(s, term(kVoid, "propertyPartition"), node);
    b.link(node, term(kVoid, "property"), b.iri(partition.property));
    b.count(node, term(kVoid, "triples"), partition.triples);
    b.count(node, term(kVoid, "distinctSubjects"), partition.distinct_subjects);
    b.count(node, term(kVoid, "distinctObjects"), partition.distinct_objects);
  }
  return b.take();
}

std::vector<blockstore::EncodedQuad> build_gsp_put_dataset_description(
    std::string_view graph_iri, const blockstore::TermId& graph, std::string_view media_type,
    const GspGraphStatistics& statistics, storage::Dictionary& new_terms,
    std::chrono::system_clock::time_point issued) {
  return build_gsp_put_dataset_description(graph_iri, graph, media_type, statistics, new_terms,
                                           storage::format_utc_timestamp(issued));
}

}  // namespace zinq::statement_pipeline
