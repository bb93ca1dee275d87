#include "zinq/storage/dictionary.hpp"

namespace zinq::storage {

Dictionary Dictionary::with_capacity(std::size_t iris, std::size_t triple_terms) {
  Dictionary dictionary;
  dictionary.iris_.reserve(iris);
  dictionary.triples_.reserve(triple_terms);
  return dictionary;
}

std::expected<blockstore::TermId, iri::IriParseError> Dictionary::intern_term_id(
    std::string_view text) {
  const blockstore::TermId id = blockstore::iri_id128(text);
  if (iris_.contains(id)) return id;
  auto parsed = iri::Iri::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  iris_.emplace(id, std::move(*parsed));
  return id;
}

void Dictionary::insert(const blockstore::TermId& id, iri::Iri value) {
  iris_.insert_or_assign(id, std::move(value));
}

blockstore::TermId Dictionary::insert_triple_term(const blockstore::TermId& subject,
                                                  const blockstore::TermId& predicate,
                                                  const blockstore::TermId& object) {
  const blockstore::TermId id = blockstore::triple_id128(subject, predicate, object);
  triples_.insert_or_assign(id, blockstore::TripleIds{subject, predicate, object});
  return id;
}

const iri::Iri* Dictionary::get_iri(const blockstore::TermId& id) const {
  return graph_entry_get(iris_, id);
}

std::optional<blockstore::TripleIds> Dictionary::get_triple_term(
    const blockstore::TermId& id) const {
  auto found = triples_.find(id);
  if (found == triples_.end()) return std::nullopt;
  return found->second;
}

}  // namespace zinq::storage
