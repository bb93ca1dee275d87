#include "zinq/storage/dictionary.hpp"

#include <algorithm>
#include <vector>

#include "dictionary_encoding.hpp"

namespace zinq::storage {

Dictionary::StoredEncoding& Dictionary::StoredEncoding::operator=(const StoredEncoding& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(mutex, other.mutex);
  encoding = other.encoding;
  changed_iris = other.changed_iris;
  triples_changed = other.triples_changed;
  return *this;
}

Dictionary::StoredEncoding& Dictionary::StoredEncoding::operator=(
    StoredEncoding&& other) noexcept {
  if (this == &other) return *this;
  std::scoped_lock lock(mutex, other.mutex);
  encoding = std::move(other.encoding);
  changed_iris = std::move(other.changed_iris);
  triples_changed = other.triples_changed;
  other.encoding.reset();
  other.changed_iris.clear();
  other.triples_changed = false;
  return *this;
}

void Dictionary::StoredEncoding::forget() noexcept {
  encoding.reset();
  changed_iris = {};
  triples_changed = false;
}

void Dictionary::note_iri_change(const blockstore::TermId& id) noexcept {
  if (stored_.encoding == nullptr) return;
  // A long run of changes is cheaper to encode afresh than to merge, and its list would grow
  // without bound. A change that cannot be noted makes the encoding useless, never wrong.
  if (stored_.changed_iris.size() >= stored_.encoding->most_changes()) {
    stored_.forget();
    return;
  }
  try {
    stored_.changed_iris.push_back(id);
  } catch (...) {
    stored_.forget();
  }
}

Dictionary Dictionary::with_capacity(std::size_t iris, std::size_t triple_terms) {
  Dictionary dictionary;
  dictionary.iris_.reserve(iris);
  dictionary.triples_.reserve(triple_terms);
  return dictionary;
}

Dictionary Dictionary::over(std::shared_ptr<const Dictionary> base) {
  Dictionary layer;
  if (base == nullptr || base->depth() < kMaxDepth) {
    layer.base_ = std::move(base);
    return layer;
  }
  // The deepest chain a look-up may walk: the top layer is copied (a statement's few entries,
  // as a rule) and its base lent instead. The copy also takes in each next level down that it
  // has outgrown. Copying the top alone each time would let it grow by every fork that
  // becomes the next base (a live state after each commit) and be copied whole every time;
  // taking in the levels it outgrows keeps the levels' sizes growing downwards, so an entry
  // is copied a few times over a long run of forks instead of once per fork.
  std::vector<const Dictionary*> copied{base.get()};
  std::size_t size = base->own_size();
  for (const Dictionary* next = base->base_.get(); next != nullptr && next->own_size() < size;
       next = next->base_.get()) {
    copied.push_back(next);
    size += next->own_size();
  }
  layer.iris_.reserve(size);
  // From the lowest copied level up, so that an entry an upper level replaces wins.
  for (auto level = copied.rbegin(); level != copied.rend(); ++level) {
    for (const auto& [id, value] : (*level)->iris_) layer.iris_.insert_or_assign(id, value);
    for (const auto& [id, value] : (*level)->triples_) layer.triples_.insert_or_assign(id, value);
    // Each level counts its entries no level below it holds: the copy's are theirs together.
    layer.new_iris_ += (*level)->new_iris_;
    layer.new_triple_terms_ += (*level)->new_triple_terms_;
  }
  layer.base_ = copied.back()->base_;
  // The copy holds what the base's whole view holds, so the base's stored encoding is its too.
  layer.stored_ = base->stored_;
  if (layer.base_ == nullptr) {
    layer.new_iris_ = 0;
    layer.new_triple_terms_ = 0;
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

void Dictionary::fold_base() {
  if (base_ == nullptr) return;
  // Copied (or moved) before the base is let go: a copy that throws leaves this layer whole.
  Dictionary below = base_.use_count() == 1 ? std::move(const_cast<Dictionary&>(*base_))
                                            : Dictionary(*base_);
  base_.reset();
  // Folding changes no content: a layer without a stored encoding of its own takes the base's,
  // with its own entries as the changes since.
  // Nothing here may throw now that the base is let go; without the list the layer just
  // encodes afresh.
  if (stored_.encoding == nullptr && below.stored_.encoding != nullptr &&
      below.stored_.changed_iris.size() + iris_.size() < below.stored_.encoding->most_changes()) {
    try {
      StoredEncoding taken = std::move(below.stored_);
      taken.changed_iris.reserve(taken.changed_iris.size() + iris_.size());
      for (const auto& entry : iris_) taken.changed_iris.push_back(entry.first);
      taken.triples_changed = taken.triples_changed || !triples_.empty();
      stored_ = std::move(taken);
    } catch (...) {
    }
  }
  merge_into_layer(iris_, std::move(below.iris_));
  merge_into_layer(triples_, std::move(below.triples_));
  base_ = std::move(below.base_);
  // An entry new to this layer was held by no level below, the base's own included; the base's
  // new ones were held by none of its own bases.
  new_iris_ = base_ == nullptr ? 0 : new_iris_ + below.new_iris_;
  new_triple_terms_ = base_ == nullptr ? 0 : new_triple_terms_ + below.new_triple_terms_;
}

void Dictionary::flatten() {
  while (base_ != nullptr) fold_base();
}

std::size_t Dictionary::iri_count() const {
  return base_ == nullptr ? iris_.size() : base_->iri_count() + new_iris_;
}

std::size_t Dictionary::triple_term_count() const {
  return base_ == nullptr ? triples_.size() : base_->triple_term_count() + new_triple_terms_;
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
  note_iri_change(id);
  // A layer got here only for an id no level holds.
  if (base_ != nullptr) ++new_iris_;
  return id;
}

void Dictionary::insert(const blockstore::TermId& id, iri::Iri value) {
  const bool fresh = base_ != nullptr && !iris_.contains(id) && base_->get_iri(id) == nullptr;
  iris_.insert_or_assign(id, std::move(value));
  note_iri_change(id);
  if (fresh) ++new_iris_;
}

blockstore::TermId Dictionary::insert_triple_term(const blockstore::TermId& subject,
                                                  const blockstore::TermId& predicate,
                                                  const blockstore::TermId& object) {
  const blockstore::TermId id = blockstore::triple_id128(subject, predicate, object);
  const bool fresh =
      base_ != nullptr && !triples_.contains(id) && !base_->get_triple_term(id).has_value();
  triples_.insert_or_assign(id, blockstore::TripleIds{subject, predicate, object});
  note_triple_change();
  if (fresh) ++new_triple_terms_;
  return id;
}

const iri::Iri* Dictionary::get_iri(const blockstore::TermId& id) const {
  for (const Dictionary* level = this; level != nullptr; level = level->base_.get()) {
    if (const iri::Iri* found = graph_entry_get(level->iris_, id)) return found;
  }
  return nullptr;
}

std::optional<blockstore::TripleIds> Dictionary::get_triple_term(
    const blockstore::TermId& id) const {
  for (const Dictionary* level = this; level != nullptr; level = level->base_.get()) {
    if (const auto* found = graph_entry_get(level->triples_, id)) return *found;
  }
  return std::nullopt;
}

}  // namespace zinq::storage
