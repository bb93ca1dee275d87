// A set of index keys in one open-addressing table (linear probing, removal by shifting the
// entries behind back): a key costs no allocation of its own and a look-up usually one cache
// line, where a node set costs an allocation per key and two dependent loads per look-up. The
// term indexes keep such sets of up to one key per changed list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include <zinq/blockstore/term_id.hpp>
#include <zinq/storage/open_addressing.hpp>

namespace zinq::storage::detail {

class FlatKeySet {
 public:
  using Key = blockstore::TermId;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Key;
    using difference_type = std::ptrdiff_t;
    using pointer = const Key*;
    using reference = const Key&;

    const_iterator() = default;
    reference operator*() const { return set_->slots_[at_].key; }
    pointer operator->() const { return &set_->slots_[at_].key; }
    const_iterator& operator++() {
      ++at_;
      skip();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.at_ == b.at_;
    }

   private:
    friend class FlatKeySet;
    const_iterator(const FlatKeySet* set, std::size_t at) : set_(set), at_(at) { skip(); }
    void skip() {
      while (at_ < set_->slots_.size() && !set_->slots_[at_].used) ++at_;
    }
    const FlatKeySet* set_ = nullptr;
    std::size_t at_ = 0;
  };

  [[nodiscard]] const_iterator begin() const { return const_iterator(this, 0); }
  [[nodiscard]] const_iterator end() const { return const_iterator(this, slots_.size()); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  // Slots held, used or not (for memory estimates).
  [[nodiscard]] std::size_t capacity() const noexcept { return slots_.size(); }
  static constexpr std::size_t slot_bytes() noexcept { return sizeof(Slot); }

  [[nodiscard]] bool contains(const Key& key) const {
    if (size_ == 0) return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = home(key, mask);; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (!slot.used) return false;
      if (slot.key == key) return true;
    }
  }

  // Starts loading the slot where a look-up of the key begins.
  void prefetch(const Key& key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(key, slots_.size() - 1)]);
  }

  // Whether the key was added (false when it was there).
  bool insert(const Key& key) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = home(key, mask);; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (!slot.used) {
        slot.key = key;
        slot.used = true;
        ++size_;
        return true;
      }
      if (slot.key == key) return false;
    }
  }

  // How many keys were removed: 1 or 0.
  std::size_t erase(const Key& key) {
    if (size_ == 0) return 0;
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = home(key, mask);
    while (true) {
      if (!slots_[hole].used) return 0;
      if (slots_[hole].key == key) break;
      hole = (hole + 1) & mask;
    }
    for (std::size_t at = (hole + 1) & mask; slots_[at].used; at = (at + 1) & mask) {
      if (stays_behind_hole(hole, home(slots_[at].key, mask), at)) continue;
      slots_[hole] = slots_[at];
      hole = at;
    }
    slots_[hole].used = false;
    --size_;
    return 1;
  }

  void clear() noexcept {
    slots_.clear();
    size_ = 0;
  }

 private:
  struct Slot {
    Key key;
    bool used = false;
  };

  static std::size_t home(const Key& key, std::size_t mask) {
    return static_cast<std::size_t>(mix_hash(blockstore::TermIdHash{}(key))) & mask;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (!slot.used) continue;
      std::size_t at = home(slot.key, mask);
      while (slots_[at].used) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace zinq::storage::detail
