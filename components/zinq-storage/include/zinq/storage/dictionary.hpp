// Dictionary: the term dictionary of one committed state. It maps the TermId of an IRI (or of
// a blank node's "urn:zinq:bnode:" text) to the IRI, and the TermId of a quoted triple to the
// ids of its subject, predicate and object. Quads, indexes and posting lists hold only ids; the
// dictionary turns them back into terms. Iteration order means nothing; the encoder sorts.
//
// The dictionary owns its IRIs; the pointers it hands out stay valid as long as the dictionary
// (an insert that replaces an entry changes what they point to). It has no lock: the storage
// context that holds it decides who may change it. Stored forms are in dictionary_blocks.hpp.
//
// A dictionary may be layered over a shared base (`over`): look-ups see through to the base,
// changes stay in the layer, so a fork that interns a few terms copies none of the others. A
// base is never itself layered. `iris()` and `triple_terms()` are the layer's own entries only;
// whoever walks or counts the whole dictionary uses the for_each and count calls.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/iri/iri.hpp>

namespace zinq::storage {

class Dictionary {
 public:
  using IriMap = std::unordered_map<blockstore::TermId, iri::Iri, blockstore::TermIdHash>;
  using TripleMap =
      std::unordered_map<blockstore::TermId, blockstore::TripleIds, blockstore::TermIdHash>;

  Dictionary() = default;
  // An empty dictionary whose maps are sized for the given counts.
  [[nodiscard]] static Dictionary with_capacity(std::size_t iris, std::size_t triple_terms);
  // An empty layer over `base`, which it never changes. A layered base lends its own base and
  // its layer is copied, so look-ups never go more than one level down.
  [[nodiscard]] static Dictionary over(std::shared_ptr<const Dictionary> base);

  [[nodiscard]] bool layered() const noexcept { return base_ != nullptr; }
  // Whether this dictionary is the base's only holder, so that flatten moves it.
  [[nodiscard]] bool base_held_alone() const noexcept {
    return base_ != nullptr && base_.use_count() == 1;
  }
  // Folds the base into the layer: moved when this dictionary is the base's only holder,
  // copied otherwise. Afterwards the dictionary stands alone.
  void flatten();

  // The id of an IRI text; when the id is new, the text is parsed and stored under it, and an
  // existing entry stays unchanged. A text that is not an IRI is refused and nothing is stored.
  [[nodiscard]] std::expected<blockstore::TermId, iri::IriParseError> intern_term_id(
      std::string_view text);
  // Stores the IRI under the given id, replacing any previous value.
  void insert(const blockstore::TermId& id, iri::Iri value);
  // Stores the three ids under the triple term's id (replacing) and returns that id.
  blockstore::TermId insert_triple_term(const blockstore::TermId& subject,
                                        const blockstore::TermId& predicate,
                                        const blockstore::TermId& object);

  [[nodiscard]] const iri::Iri* get_iri(const blockstore::TermId& id) const;
  [[nodiscard]] std::optional<blockstore::TripleIds> get_triple_term(
      const blockstore::TermId& id) const;

  // Whole-dictionary counts and walks, base included; an id the layer replaces counts once.
  [[nodiscard]] std::size_t iri_count() const;
  [[nodiscard]] std::size_t triple_term_count() const;
  [[nodiscard]] bool has_triple_terms() const noexcept {
    return !triples_.empty() || (base_ != nullptr && !base_->triples_.empty());
  }
  template <class Visit>
  void for_each_iri(Visit&& visit) const {
    for (const auto& [id, value] : iris_) visit(id, value);
    if (base_ == nullptr) return;
    for (const auto& [id, value] : base_->iris_) {
      if (!iris_.contains(id)) visit(id, value);
    }
  }
  template <class Visit>
  void for_each_triple_term(Visit&& visit) const {
    for (const auto& [id, value] : triples_) visit(id, value);
    if (base_ == nullptr) return;
    for (const auto& [id, value] : base_->triples_) {
      if (!triples_.contains(id)) visit(id, value);
    }
  }

  // This layer's own entries (all of them for a dictionary that is not layered).
  [[nodiscard]] const IriMap& iris() const { return iris_; }
  [[nodiscard]] const TripleMap& triple_terms() const { return triples_; }
  void reserve_iris(std::size_t count) { iris_.reserve(count); }

 private:
  std::shared_ptr<const Dictionary> base_;
  IriMap iris_;
  TripleMap triples_;
};

// Look-up in an id-keyed map: the entry stored under the id, or null. An empty map answers
// without hashing.
template <class Map>
[[nodiscard]] const typename Map::mapped_type* graph_entry_get(const Map& map,
                                                               const blockstore::TermId& id) {
  if (map.empty()) return nullptr;
  auto found = map.find(id);
  return found == map.end() ? nullptr : &found->second;
}

[[nodiscard]] inline const iri::Iri* graph_entry_get(const Dictionary& dictionary,
                                                     const blockstore::TermId& id) {
  return dictionary.get_iri(id);
}

}  // namespace zinq::storage
