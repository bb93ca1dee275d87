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
// base may itself be layered, at most kMaxDepth levels down: a statement's fork of a
// transaction's layered working state stands over it without copying what the transaction has
// added, and adopting the fork folds its few entries into the layer below. `iris()` and
// `triple_terms()` are the layer's own entries only; whoever walks or counts the whole
// dictionary uses the for_each and count calls.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/iri/iri.hpp>

namespace zinq::storage {

// What storing a dictionary encoded, kept so that the next store encodes only what changed
// (dictionary_encoding.hpp).
struct DictionaryEncoding;
struct DictionaryEncodingAccess;

class Dictionary {
 public:
  using IriMap = std::unordered_map<blockstore::TermId, iri::Iri, blockstore::TermIdHash>;
  using TripleMap =
      std::unordered_map<blockstore::TermId, blockstore::TripleIds, blockstore::TermIdHash>;

  // The most levels of bases below one layer, so that a look-up probes at most kMaxDepth + 1
  // maps. Three: a statement's fork (one) of a transaction's working state (two) over a live
  // dictionary that is itself a layer, since a reader held its base when it last changed
  // (three), copies nothing of what the transaction added.
  static constexpr std::size_t kMaxDepth = 3;

  Dictionary() = default;
  // An empty dictionary whose maps are sized for the given counts.
  [[nodiscard]] static Dictionary with_capacity(std::size_t iris, std::size_t triple_terms);
  // An empty layer over `base`, which it never changes. A base already kMaxDepth levels deep
  // lends its own base and its layer is copied (with each next level down that the copy has
  // outgrown), so look-ups never go deeper.
  [[nodiscard]] static Dictionary over(std::shared_ptr<const Dictionary> base);

  [[nodiscard]] bool layered() const noexcept { return base_ != nullptr; }
  // How many levels of bases stand below this dictionary (0 when it stands alone).
  [[nodiscard]] std::size_t depth() const noexcept {
    std::size_t levels = 0;
    for (const Dictionary* below = base_.get(); below != nullptr; below = below->base_.get()) {
      ++levels;
    }
    return levels;
  }
  // Whether this dictionary is the base's only holder, so that fold_base moves it.
  [[nodiscard]] bool base_held_alone() const noexcept {
    return base_ != nullptr && base_.use_count() == 1;
  }
  // Folds the base's own entries into the layer, which then stands over the base's base: the
  // base is moved when this dictionary is its only holder (the smaller side is merged into the
  // larger), copied otherwise.
  void fold_base();
  // Folds every level below into the layer. Afterwards the dictionary stands alone.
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
    return !triples_.empty() || (base_ != nullptr && base_->has_triple_terms());
  }
  template <class Visit>
  void for_each_iri(Visit&& visit) const {
    for_each_entry(&Dictionary::iris_, visit);
  }
  template <class Visit>
  void for_each_triple_term(Visit&& visit) const {
    for_each_entry(&Dictionary::triples_, visit);
  }

  // How many entries this layer holds itself (all of them for a dictionary that is not layered).
  [[nodiscard]] std::size_t own_size() const noexcept { return iris_.size() + triples_.size(); }
  // This layer's own entries (all of them for a dictionary that is not layered).
  [[nodiscard]] const IriMap& iris() const { return iris_; }
  [[nodiscard]] const TripleMap& triple_terms() const { return triples_; }
  void reserve_iris(std::size_t count) { iris_.reserve(count); }

 private:
  friend struct DictionaryEncodingAccess;

  // The encoding of this dictionary's whole content (base included) as it was last stored, and
  // the ids this level has written since. Copies and moves carry it: the content is the same.
  // A store of a shared, unchanging dictionary sets it under the lock while readers may look;
  // the writes that note changes happen only while one holder has the dictionary to itself.
  struct StoredEncoding {
    StoredEncoding() = default;
    StoredEncoding(const StoredEncoding& other) { *this = other; }
    StoredEncoding(StoredEncoding&& other) noexcept { *this = std::move(other); }
    StoredEncoding& operator=(const StoredEncoding& other);
    StoredEncoding& operator=(StoredEncoding&& other) noexcept;
    void forget() noexcept;

    mutable std::mutex mutex;
    std::shared_ptr<const DictionaryEncoding> encoding;
    std::vector<blockstore::TermId> changed_iris;
    bool triples_changed = false;
  };
  void note_iri_change(const blockstore::TermId& id) noexcept;
  void note_triple_change() noexcept {
    if (stored_.encoding != nullptr) stored_.triples_changed = true;
  }

  // Each level's entries that no level above it holds.
  template <class Map, class Visit>
  void for_each_entry(Map Dictionary::*entries, Visit& visit) const {
    for (const Dictionary* level = this; level != nullptr; level = level->base_.get()) {
      for (const auto& [id, value] : level->*entries) {
        bool hidden = false;
        for (const Dictionary* above = this; above != level && !hidden;
             above = above->base_.get()) {
          hidden = (above->*entries).contains(id);
        }
        if (!hidden) visit(id, value);
      }
    }
  }

  std::shared_ptr<const Dictionary> base_;
  IriMap iris_;
  TripleMap triples_;
  // In a layer: how many of its own entries no level below holds, so that the whole
  // dictionary's counts take no walk.
  std::size_t new_iris_ = 0;
  std::size_t new_triple_terms_ = 0;
  StoredEncoding stored_;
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
