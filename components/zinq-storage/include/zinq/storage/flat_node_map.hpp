// A hash map whose table is one open-addressing array (linear probing, removal by shifting the
// entries behind back) of slots holding a key's mixed hash and a pointer to its node, which
// holds the key and the value. A look-up reads one slot, usually in the cache line it starts
// in, then the node it finds; a node map reads a bucket, the node before the key's and the
// key's node, one after the other. Nodes stay where they are while the map grows or other keys
// come and go, so references to values stay valid as in a node map (iterators do not: a
// removal may move slots).
//
// The term indexes keep their lists in such maps: a large write looks up many random keys of
// maps of millions of lists, and waits on memory for each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <zinq/storage/open_addressing.hpp>

namespace zinq::storage {

template <class Key, class Value, class Hash>
class FlatNodeMap {
 public:
  using key_type = Key;
  using mapped_type = Value;
  using value_type = std::pair<const Key, Value>;
  using size_type = std::size_t;

 private:
  struct Slot {
    std::uint64_t hash = 0;
    value_type* node = nullptr;  // null: the slot is free
  };

 public:
  template <bool Const>
  class basic_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FlatNodeMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;

    basic_iterator() = default;
    // An iterator converts to a const_iterator.
    template <bool C = Const, class = std::enable_if_t<C>>
    basic_iterator(const basic_iterator<false>& other) : at_(other.at_), end_(other.end_) {}

    reference operator*() const { return *at_->node; }
    pointer operator->() const { return at_->node; }
    basic_iterator& operator++() {
      ++at_;
      skip();
      return *this;
    }
    basic_iterator operator++(int) {
      basic_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const basic_iterator& a, const basic_iterator& b) {
      return a.at_ == b.at_;
    }

   private:
    friend class FlatNodeMap;
    friend class basic_iterator<!Const>;
    basic_iterator(const Slot* at, const Slot* end) : at_(at), end_(end) { skip(); }
    void skip() {
      while (at_ != end_ && at_->node == nullptr) ++at_;
    }
    const Slot* at_ = nullptr;
    const Slot* end_ = nullptr;
  };
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  FlatNodeMap() = default;
  FlatNodeMap(const FlatNodeMap& other) : slots_(other.slots_), size_(other.size_) {
    // Each slot is pointed at a copy of its node; the half-made copy is undone on a throw.
    std::size_t done = 0;
    try {
      for (; done < slots_.size(); ++done) {
        if (slots_[done].node != nullptr) slots_[done].node = new value_type(*slots_[done].node);
      }
    } catch (...) {
      for (std::size_t i = 0; i < done; ++i) delete slots_[i].node;
      throw;
    }
  }
  FlatNodeMap(FlatNodeMap&& other) noexcept
      : slots_(std::move(other.slots_)), size_(std::exchange(other.size_, 0)) {
    other.slots_.clear();
  }
  FlatNodeMap& operator=(const FlatNodeMap& other) {
    if (this != &other) {
      FlatNodeMap copy(other);
      swap(copy);
    }
    return *this;
  }
  FlatNodeMap& operator=(FlatNodeMap&& other) noexcept {
    if (this != &other) {
      FlatNodeMap taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  ~FlatNodeMap() { release(); }

  void swap(FlatNodeMap& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(size_, other.size_);
  }

  [[nodiscard]] iterator begin() { return iterator(slots_.data(), slots_.data() + slots_.size()); }
  [[nodiscard]] iterator end() {
    return iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size());
  }
  [[nodiscard]] const_iterator begin() const {
    return const_iterator(slots_.data(), slots_.data() + slots_.size());
  }
  [[nodiscard]] const_iterator end() const {
    return const_iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size());
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  // Slots held, used or not, and the bytes of one (for memory estimates).
  [[nodiscard]] std::size_t capacity() const noexcept { return slots_.size(); }
  static constexpr std::size_t slot_bytes() noexcept { return sizeof(Slot); }

  [[nodiscard]] iterator find(const Key& key) { return at(lookup(key)); }
  [[nodiscard]] const_iterator find(const Key& key) const { return at(lookup(key)); }
  [[nodiscard]] bool contains(const Key& key) const { return lookup(key) != kNone; }
  [[nodiscard]] std::size_t count(const Key& key) const { return contains(key) ? 1 : 0; }

  [[nodiscard]] Value& at(const Key& key) {
    const std::size_t i = lookup(key);
    if (i == kNone) throw std::out_of_range("FlatNodeMap::at: no such key");
    return slots_[i].node->second;
  }
  [[nodiscard]] const Value& at(const Key& key) const {
    const std::size_t i = lookup(key);
    if (i == kNone) throw std::out_of_range("FlatNodeMap::at: no such key");
    return slots_[i].node->second;
  }

  // Starts loading the slot where a look-up of the key begins.
  void prefetch(const Key& key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[mix(key) & (slots_.size() - 1)]);
  }

  // The key's value made of `args` unless the key is there; the entry and whether it is new.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const Key& key, Args&&... args) {
    const std::uint64_t h = mix(key);
    if (const std::size_t i = lookup(key, h); i != kNone) return {at(i), false};
    auto node = std::make_unique<value_type>(std::piecewise_construct, std::forward_as_tuple(key),
                                             std::forward_as_tuple(std::forward<Args>(args)...));
    return {at(place(h, node.release())), true};
  }
  template <class V>
  std::pair<iterator, bool> emplace(const Key& key, V&& value) {
    return try_emplace(key, std::forward<V>(value));
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(const Key& key, V&& value) {
    const std::uint64_t h = mix(key);
    if (const std::size_t i = lookup(key, h); i != kNone) {
      slots_[i].node->second = std::forward<V>(value);
      return {at(i), false};
    }
    auto node = std::make_unique<value_type>(key, std::forward<V>(value));
    return {at(place(h, node.release())), true};
  }

  // How many entries were removed: 1 or 0.
  std::size_t erase(const Key& key) {
    const std::size_t i = lookup(key);
    if (i == kNone) return 0;
    remove_at(i);
    return 1;
  }
  // Removes the entry; other iterators are no longer valid.
  void erase(const_iterator position) {
    remove_at(static_cast<std::size_t>(position.at_ - slots_.data()));
  }

  void clear() noexcept {
    release();
    slots_.clear();
    size_ = 0;
  }

  // Room for n entries without growing.
  void reserve(std::size_t n) {
    std::size_t want = slots_.empty() ? kMinSlots : slots_.size();
    while (n * kLoadDen > want * kLoadNum) want *= 2;
    if (want > slots_.size()) rehash(want);
  }

  // Equal when both hold the same keys with equal values, whatever their order.
  friend bool operator==(const FlatNodeMap& a, const FlatNodeMap& b) {
    if (a.size_ != b.size_) return false;
    for (const value_type& entry : a) {
      const std::size_t i = b.lookup(entry.first);
      if (i == kNone || !(b.slots_[i].node->second == entry.second)) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::size_t kMinSlots = 16;
  // At most three slots in four are used.
  static constexpr std::size_t kLoadNum = 3;
  static constexpr std::size_t kLoadDen = 4;

  static std::uint64_t mix(const Key& key) { return detail::mix_hash(Hash{}(key)); }

  iterator at(std::size_t i) {
    Slot* const end = slots_.data() + slots_.size();
    return i == kNone ? iterator(end, end) : iterator(slots_.data() + i, end);
  }
  const_iterator at(std::size_t i) const {
    const Slot* const end = slots_.data() + slots_.size();
    return i == kNone ? const_iterator(end, end) : const_iterator(slots_.data() + i, end);
  }

  [[nodiscard]] std::size_t lookup(const Key& key) const {
    return size_ == 0 ? kNone : lookup(key, mix(key));
  }
  [[nodiscard]] std::size_t lookup(const Key& key, std::uint64_t h) const {
    if (size_ == 0) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.node == nullptr) return kNone;
      if (slot.hash == h && slot.node->first == key) return i;
    }
  }

  // Puts a node whose key is absent into the table, growing it first when due; its slot.
  std::size_t place(std::uint64_t h, value_type* node) {
    if ((size_ + 1) * kLoadDen > slots_.size() * kLoadNum) {
      try {
        rehash(slots_.empty() ? kMinSlots : 2 * slots_.size());
      } catch (...) {
        delete node;
        throw;
      }
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(h) & mask;
    while (slots_[i].node != nullptr) i = (i + 1) & mask;
    slots_[i] = Slot{h, node};
    ++size_;
    return i;
  }

  void rehash(std::size_t count) {
    std::vector<Slot> grown(count);
    const std::size_t mask = count - 1;
    for (const Slot& slot : slots_) {
      if (slot.node == nullptr) continue;
      std::size_t i = static_cast<std::size_t>(slot.hash) & mask;
      while (grown[i].node != nullptr) i = (i + 1) & mask;
      grown[i] = slot;
    }
    slots_ = std::move(grown);
  }

  void remove_at(std::size_t hole) {
    delete slots_[hole].node;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = (hole + 1) & mask; slots_[i].node != nullptr; i = (i + 1) & mask) {
      if (detail::stays_behind_hole(hole, static_cast<std::size_t>(slots_[i].hash) & mask, i)) {
        continue;
      }
      slots_[hole] = slots_[i];
      hole = i;
    }
    slots_[hole] = Slot{};
    --size_;
  }

  void release() noexcept {
    for (Slot& slot : slots_) delete slot.node;
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace zinq::storage
