#include <zinq/reasoner/loaders.hpp>

#include <zinq/executor/execute.hpp>
#include <zinq/storage/dictionary.hpp>
#include <zinq/storage/pipeline_steps.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::reasoner {

namespace {

using blockstore::TermId;

// The subjects that may hold quads of the predicate: the predicate index's list when it is
// complete in memory, otherwise every subject with a page.
asio::awaitable<std::vector<TermId>> candidate_subjects(const storage::StorageContext& context,
                                                        const TermId& predicate) {
  const auto& index = context.predicate_index;
  if (!index.postings().empty() && !index.awaits_merge(predicate)) {
    if (const auto* list = index.get_posting_list(predicate)) {
      co_return std::vector<TermId>(list->ids.begin(), list->ids.end());
    }
    co_return std::vector<TermId>{};
  }
  std::vector<TermId> all;
  auto entries = co_await context.page_table.entries();
  if (!entries) co_return all;
  all.reserve(entries->size());
  for (const auto& [key, cid] : *entries) all.push_back(key);
  co_return all;
}

}  // namespace

asio::awaitable<std::vector<std::pair<std::string, std::string>>> scan_predicate_pairs(
    const storage::StorageContext& context, blockstore::TermId predicate) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto subjects = co_await candidate_subjects(context, predicate);
  if (subjects.empty()) co_return out;
  auto quads = co_await storage::load_page_quads(subjects, context.custody_client(), context);
  if (!quads) co_return out;
  const storage::Dictionary& dictionary = context.dictionary();
  for (const auto& quad : *quads) {
    if (!(quad.predicate == predicate) || executor::is_system_graph(quad.graph)) continue;
    const TermId* object = quad.object.as_id();
    if (object == nullptr) continue;
    const iri::Iri* s = storage::graph_entry_get(dictionary, quad.subject);
    const iri::Iri* o = storage::graph_entry_get(dictionary, *object);
    if (s == nullptr || o == nullptr) continue;
    out.emplace_back(std::string(s->text()), std::string(o->text()));
  }
  co_return out;
}

asio::awaitable<std::vector<std::string>> scan_typed_subjects(
    const storage::StorageContext& context, std::string_view class_iri) {
  std::vector<std::string> out;
  for (auto& [s, o] : co_await scan_predicate_pairs(context, blockstore::iri_id128(kRdfType))) {
    if (o == class_iri) out.push_back(std::move(s));
  }
  co_return out;
}

asio::awaitable<RewriteSchema> load_rdfs_schema(const storage::StorageContext& context) {
  RewriteSchema schema = rdfs_schema_new();
  for (auto& [s, o] : co_await scan_predicate_pairs(context, blockstore::iri_id128(kSubClassOf))) {
    schema_add_subclass(schema, std::move(s), std::move(o));
  }
  for (auto& [s, o] :
       co_await scan_predicate_pairs(context, blockstore::iri_id128(kSubPropertyOf))) {
    schema_add_subproperty(schema, std::move(s), std::move(o));
  }
  for (auto& [s, o] : co_await scan_predicate_pairs(context, blockstore::iri_id128(kDomain))) {
    schema_add_domain(schema, std::move(s), std::move(o));
  }
  for (auto& [s, o] : co_await scan_predicate_pairs(context, blockstore::iri_id128(kRange))) {
    schema_add_range(schema, std::move(s), std::move(o));
  }
  co_return schema;
}

asio::awaitable<void> load_owl_equivalences(const storage::StorageContext& context,
                                            RewriteSchema& schema) {
  for (auto& [a, b] :
       co_await scan_predicate_pairs(context, blockstore::iri_id128(kEquivalentClass))) {
    schema_add_subclass(schema, a, b);
    schema_add_subclass(schema, b, a);
  }
  for (auto& [a, b] :
       co_await scan_predicate_pairs(context, blockstore::iri_id128(kEquivalentProperty))) {
    schema_add_subproperty(schema, a, b);
    schema_add_subproperty(schema, b, a);
  }
}

asio::awaitable<OwlPropertyAxioms> load_owl_property_axioms(const storage::StorageContext& context) {
  OwlPropertyAxioms axioms = owl_axioms_new();
  for (auto& [p, q] : co_await scan_predicate_pairs(context, blockstore::iri_id128(kInverseOf))) {
    owl_axioms_add_inverse(axioms, std::move(p), std::move(q));
  }
  for (auto& s : co_await scan_typed_subjects(context, kSymmetricProperty)) {
    owl_axioms_add_symmetric(axioms, std::move(s));
  }
  for (auto& s : co_await scan_typed_subjects(context, kTransitiveProperty)) {
    owl_axioms_add_transitive(axioms, std::move(s));
  }
  co_return axioms;
}

}  // namespace zinq::reasoner
