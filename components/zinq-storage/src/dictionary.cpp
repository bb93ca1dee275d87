#include "zinq/storage/dictionary.hpp"

namespace zinq::storage {

Dictionary Dictionary::with_capacity(std::size_t iris, std::size_t triple_terms) {
  Dictionary dictionary;
  dictionary.iris_.reserve(iris);
  dictionary.triples_.reserve(triple_terms);
  return dictionary;
}

Dictionary Dictionary::over(std::shared_ptr<const Dictionary> base) {
  Dictionary layer;
  if (base != nullptr && base->base_ != nullptr) {
    layer.iris_ = base->iris_;
    layer.triples_ = base->triples_;
    layer.base_ = base->base_;
  } else {
    layer.base_ = std::move(base);
  }
  return layer;
}

namespace {

// The layer's entries and the base's, the layer's winning where both hold an id. The smaller
// map goes into the larger, so that a large load over a small base rehashes nothing.
template <class Map>
void merge_into_layer(Map& layer, Map base) {
  if (layer.size() >= base.size()) {
    for (auto& [id, value] : base) layer.try_emplace(id, std::move(value));
    return;
  }
  for (auto& [id, value] : layer) base.insert_or_assign(id, std::move(value));
  layer = std::move(base);
}

}  // namespace

void Dictionary::flatten() {
  if (base_ == nullptr) return;
  Dictionary whole = base_.use_count() == 1 ? std::move(const_cast<Dictionary&>(*base_))
                                            : Dictionary(*base_);
  base_.reset();
  merge_into_layer(iris_, std::move(whole.iris_));
  merge_into_layer(triples_, std::move(whole.triples_));
}

std::size_t Dictionary::iri_count() const {
  if (base_ == nullptr) return iris_.size();
  std::size_t count = base_->iris_.size();
  for (const auto& [id, value] : iris_) count += base_->iris_.contains(id) ? 0 : 1;
  return count;
}

std::size_t Dictionary::triple_term_count() const {
  if (base_ == nullptr) return triples_.size();
  std::size_t count = base_->triples_.size();
  for (const auto& [id, value] : triples_) count += base_->triples_.contains(id) ? 0 : 1;
  return count;
}

std::expected<blockstore::TermId, iri::IriParseError> Dictionary::intern_term_id(
    std::string_view text) {
  const blockstore::TermId id = blockstore::iri_id128(text);
  // A layer looks at its own entries first, then at its base's, and adds only what neither holds.
  if (base_ != nullptr && get_iri(id) != nullptr) return id;
  // One probe of the map finds the entry or makes its slot; a new text is parsed into the slot
  // and the slot is given up again when the text is not an IRI, or when parsing throws, so no
  // placeholder is ever left under a real id. The placeholder is a short text, so holding the
  // slot costs no allocation of its own.
  static const iri::Iri placeholder = iri::Iri::known("x:");
  const auto slot = iris_.try_emplace(id, placeholder);
  if (!slot.second) return id;
  const IriMap::iterator at = slot.first;
  const auto parse = [&] {
    try {
      return iri::Iri::parse(text);
    } catch (...) {
      iris_.erase(at);
      throw;
    }
  };
  auto parsed = parse();
  if (!parsed) {
    iris_.erase(at);
    return std::unexpected(parsed.error());
  }
  at->second = std::move(*parsed);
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
  if (const iri::Iri* own = graph_entry_get(iris_, id)) return own;
  return base_ == nullptr ? nullptr : graph_entry_get(base_->iris_, id);
}

std::optional<blockstore::TripleIds> Dictionary::get_triple_term(
    const blockstore::TermId& id) const {
  if (const auto* own = graph_entry_get(triples_, id)) return *own;
  if (base_ == nullptr) return std::nullopt;
  if (const auto* shared = graph_entry_get(base_->triples_, id)) return *shared;
  return std::nullopt;
}

}  // namespace zinq::storage
