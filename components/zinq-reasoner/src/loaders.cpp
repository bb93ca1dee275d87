#include <zinq/reasoner/loaders.hpp>

#include <optional>
#include <span>

#include <zinq/executor/execute.hpp>
#include <zinq/storage/dictionary.hpp>
#include <zinq/storage/pipeline_steps.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::reasoner {

namespace {

using blockstore::TermId;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Quads of one predicate, of one object too when it is given.
struct Wanted {
  TermId predicate;
  std::optional<TermId> object;
};

// The subjects whose pages may hold quads of the predicates: the union of the predicate index's
// lists when the index answers for each (a list complete in memory, or none in an index that
// holds every list in memory and that the branch's profile keeps up to date), otherwise every
// subject with a page. A lazy index may hold some lists and not others: there a missing list
// says nothing.
asio::awaitable<std::vector<TermId>> candidate_subjects(const storage::StorageContext& context,
                                                        const std::vector<Wanted>& wanted,
                                                        bool& complete) {
  const auto& index = context.predicate_index;
  bool answered = !index.postings().empty();
  std::vector<TermId> listed;
  executor::TermIdSet seen;
  for (const Wanted& w : wanted) {
    if (!answered) break;
    if (index.awaits_merge(w.predicate)) {
      answered = false;
    } else if (const auto* list = index.get_posting_list(w.predicate)) {
      for (const TermId& id : list->ids) {
        if (seen.insert(id).second) listed.push_back(id);
      }
    } else if (index.lazy() || !context.profile.predicate_index) {
      answered = false;
    }
  }
  if (answered) co_return listed;
  std::vector<TermId> all;
  auto entries = co_await context.page_table.entries();
  if (!entries) {
    complete = false;
    co_return all;
  }
  all.reserve(entries->size());
  for (const auto& [key, cid] : *entries) all.push_back(key);
  co_return all;
}

// The (subject, object) IRI pairs of each wanted kind of quad, read in one pass over the pages
// that may hold any of them; `complete` turns false when a read of the store failed.
asio::awaitable<std::vector<Pairs>> scan_wanted(const storage::StorageContext& context,
                                                const std::vector<Wanted>& wanted, bool& complete) {
  std::vector<Pairs> out(wanted.size());
  const auto subjects = co_await candidate_subjects(context, wanted, complete);
  if (subjects.empty()) co_return out;
  auto quads = co_await storage::load_page_quads(subjects, context.custody_client(), context);
  if (!quads) {
    complete = false;
    co_return out;
  }
  const storage::Dictionary& dictionary = context.dictionary();
  for (const auto& quad : *quads) {
    const TermId* object = quad.object.as_id();
    if (object == nullptr || executor::is_reserved_graph(quad.graph)) continue;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (!(quad.predicate == wanted[i].predicate)) continue;
      if (wanted[i].object && !(*object == *wanted[i].object)) continue;
      const iri::Iri* s = storage::graph_entry_get(dictionary, quad.subject);
      const iri::Iri* o = storage::graph_entry_get(dictionary, *object);
      if (s == nullptr || o == nullptr) continue;
      out[i].emplace_back(std::string(s->text()), std::string(o->text()));
    }
  }
  co_return out;
}

asio::awaitable<Pairs> scan_pairs(const storage::StorageContext& context, TermId predicate,
                                  bool& complete) {
  const std::vector<Wanted> wanted = {Wanted{predicate, std::nullopt}};
  auto found = co_await scan_wanted(context, wanted, complete);
  co_return std::move(found.front());
}

asio::awaitable<std::vector<std::string>> typed_subjects(const storage::StorageContext& context,
                                                         std::string_view class_iri, bool& complete) {
  const std::vector<Wanted> wanted = {
      Wanted{blockstore::iri_id128(kRdfType), blockstore::iri_id128(class_iri)}};
  auto found = co_await scan_wanted(context, wanted, complete);
  std::vector<std::string> out;
  for (auto& [s, o] : found.front()) {
    if (o == class_iri) out.push_back(std::move(s));
  }
  co_return out;
}

// Each kind of schema triple comes with the quads it wants and how it folds the pairs found for
// them into the schema, so that one pass over the pages can serve several kinds at once.
std::vector<Wanted> rdfs_wanted() {
  return {{blockstore::iri_id128(kSubClassOf), std::nullopt},
          {blockstore::iri_id128(kSubPropertyOf), std::nullopt},
          {blockstore::iri_id128(kDomain), std::nullopt},
          {blockstore::iri_id128(kRange), std::nullopt}};
}

RewriteSchema rdfs_from(std::span<Pairs> found) {
  RewriteSchema schema = rdfs_schema_new();
  for (auto& [s, o] : found[0]) schema_add_subclass(schema, std::move(s), std::move(o));
  for (auto& [s, o] : found[1]) schema_add_subproperty(schema, std::move(s), std::move(o));
  for (auto& [s, o] : found[2]) schema_add_domain(schema, std::move(s), std::move(o));
  for (auto& [s, o] : found[3]) schema_add_range(schema, std::move(s), std::move(o));
  return schema;
}

std::vector<Wanted> equivalences_wanted() {
  return {{blockstore::iri_id128(kEquivalentClass), std::nullopt},
          {blockstore::iri_id128(kEquivalentProperty), std::nullopt}};
}

void add_equivalences(RewriteSchema& schema, std::span<Pairs> found) {
  for (auto& [a, b] : found[0]) {
    schema_add_subclass(schema, a, b);
    schema_add_subclass(schema, b, a);
  }
  for (auto& [a, b] : found[1]) {
    schema_add_subproperty(schema, a, b);
    schema_add_subproperty(schema, b, a);
  }
}

std::vector<Wanted> axioms_wanted() {
  const TermId type = blockstore::iri_id128(kRdfType);
  return {{blockstore::iri_id128(kInverseOf), std::nullopt},
          {type, blockstore::iri_id128(kSymmetricProperty)},
          {type, blockstore::iri_id128(kTransitiveProperty)}};
}

OwlPropertyAxioms axioms_from(std::span<Pairs> found) {
  OwlPropertyAxioms axioms = owl_axioms_new();
  for (auto& [p, q] : found[0]) owl_axioms_add_inverse(axioms, std::move(p), std::move(q));
  for (auto& [s, o] : found[1]) {
    if (o == kSymmetricProperty) owl_axioms_add_symmetric(axioms, std::move(s));
  }
  for (auto& [s, o] : found[2]) {
    if (o == kTransitiveProperty) owl_axioms_add_transitive(axioms, std::move(s));
  }
  return axioms;
}

}  // namespace

asio::awaitable<std::vector<std::pair<std::string, std::string>>> scan_predicate_pairs(
    const storage::StorageContext& context, blockstore::TermId predicate) {
  bool complete = true;
  co_return co_await scan_pairs(context, predicate, complete);
}

asio::awaitable<std::vector<std::string>> scan_typed_subjects(
    const storage::StorageContext& context, std::string_view class_iri) {
  bool complete = true;
  co_return co_await typed_subjects(context, class_iri, complete);
}

asio::awaitable<RewriteSchema> load_rdfs_schema(const storage::StorageContext& context) {
  bool complete = true;
  auto found = co_await scan_wanted(context, rdfs_wanted(), complete);
  co_return rdfs_from(found);
}

asio::awaitable<void> load_owl_equivalences(const storage::StorageContext& context,
                                            RewriteSchema& schema) {
  bool complete = true;
  auto found = co_await scan_wanted(context, equivalences_wanted(), complete);
  add_equivalences(schema, found);
}

asio::awaitable<OwlPropertyAxioms> load_owl_property_axioms(const storage::StorageContext& context) {
  bool complete = true;
  auto found = co_await scan_wanted(context, axioms_wanted(), complete);
  co_return axioms_from(found);
}

asio::awaitable<ReasoningSchema> load_reasoning_schema(const storage::StorageContext& context,
                                                       bool owl) {
  // One pass over the pages serves every kind: the wanted lists are laid end to end and the
  // pairs found are handed back to each kind in the same slices.
  std::vector<Wanted> wanted = rdfs_wanted();
  const std::size_t rdfs_kinds = wanted.size();
  std::size_t equivalence_kinds = 0;
  if (owl) {
    const auto equivalences = equivalences_wanted();
    const auto axioms = axioms_wanted();
    equivalence_kinds = equivalences.size();
    wanted.insert(wanted.end(), equivalences.begin(), equivalences.end());
    wanted.insert(wanted.end(), axioms.begin(), axioms.end());
  }
  ReasoningSchema out;
  auto found = co_await scan_wanted(context, wanted, out.complete);
  const std::span<Pairs> all(found);
  out.schema = rdfs_from(all.first(rdfs_kinds));
  if (owl) {
    add_equivalences(out.schema, all.subspan(rdfs_kinds, equivalence_kinds));
    out.axioms = axioms_from(all.subspan(rdfs_kinds + equivalence_kinds));
  }
  co_return out;
}

}  // namespace zinq::reasoner
