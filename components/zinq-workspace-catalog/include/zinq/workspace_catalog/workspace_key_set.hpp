#pragma once
// Workspace ids as the catalog hashes and compares them, and the set a peer's answer gathers.
//
// A workspace id's canonical text is made of its kind and UUID alone, and the text lives on
// the heap: with tens of thousands of workspaces, reading it for every hash and comparison,
// and allocating and freeing it for every id gathered, was a cache miss per workspace and most
// of a reconciliation. `WorkspaceKey` is the id's kind and UUID held inline;
// `WorkspaceKeySet` keeps keys in one open-addressed table (linear probing, at most three
// quarters full), so that looking one up reads one slot and the whole set is freed at once.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

#include <zinq/core/workspace_id.hpp>

namespace zinq::workspace_catalog {

struct WorkspaceKey {
  // Implicit: sets of keys are asked and filled with ids.
  WorkspaceKey(const core::WorkspaceId& id)  // NOLINT(google-explicit-constructor)
      : uuid(id.uuid()), kind(id.kind()) {}
  WorkspaceKey(const core::Uuid& uuid, core::WorkspaceKind kind) : uuid(uuid), kind(kind) {}
  core::Uuid uuid;
  core::WorkspaceKind kind;
  // Two word loads a side: the array's own comparison is a call to memcmp for every slot a
  // lookup probes, most of a reconciliation's walk over its tables.
  friend bool operator==(const WorkspaceKey& a, const WorkspaceKey& b) {
    std::uint64_t a0 = 0, a1 = 0, b0 = 0, b1 = 0;
    std::memcpy(&a0, a.uuid.bytes.data(), sizeof a0);
    std::memcpy(&a1, a.uuid.bytes.data() + sizeof a0, sizeof a1);
    std::memcpy(&b0, b.uuid.bytes.data(), sizeof b0);
    std::memcpy(&b1, b.uuid.bytes.data() + sizeof b0, sizeof b1);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0 && a.kind == b.kind;
  }
};

// Keys drawn once per process from the system's random source. Peers choose every bit of the
// UUIDs they report: with a fixed, invertible hash they could send thousands of ids of one
// slot, and each lookup would walk them all.
struct WorkspaceHashKeys {
  std::uint64_t k0;
  std::uint64_t k1;
};
const WorkspaceHashKeys& workspace_hash_keys();

struct WorkspaceIdHash {
  using is_transparent = void;
  WorkspaceIdHash() noexcept : keys(workspace_hash_keys()) {}
  std::size_t operator()(const WorkspaceKey& key) const noexcept {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    std::memcpy(&lo, key.uuid.bytes.data(), sizeof lo);
    std::memcpy(&hi, key.uuid.bytes.data() + sizeof lo, sizeof hi);
    // Each word keyed, then multiplied into a 128-bit product whose halves are folded: which
    // ids share a slot depends on keys a peer does not know.
    const unsigned __int128 product =
        static_cast<unsigned __int128>(lo ^ keys.k0) * static_cast<unsigned __int128>(hi ^ keys.k1);
    std::uint64_t h = static_cast<std::uint64_t>(product) ^
                      static_cast<std::uint64_t>(product >> 64) ^
                      (static_cast<std::uint64_t>(key.kind) * 0x9e3779b97f4a7c15ULL);
    // Ids are not all random (name-based ones, hand-made ones in tests and tools): mixed so
    // that every byte reaches the low bits a table index is taken from.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }
  std::size_t operator()(const core::WorkspaceId& id) const noexcept {
    return (*this)(WorkspaceKey(id));
  }
  WorkspaceHashKeys keys;
};

struct SameWorkspaceId {
  using is_transparent = void;
  bool operator()(const WorkspaceKey& a, const WorkspaceKey& b) const noexcept { return a == b; }
};

class WorkspaceKeySet {
 public:
  WorkspaceKeySet() = default;
  WorkspaceKeySet(std::initializer_list<WorkspaceKey> keys) { insert(keys.begin(), keys.end()); }
  template <class It>
  WorkspaceKeySet(It first, It last) {
    insert(first, last);
  }
  WorkspaceKeySet(const WorkspaceKeySet&) = default;
  WorkspaceKeySet& operator=(const WorkspaceKeySet&) = default;
  // A moved-from set is empty: the implicit move would empty the table but keep its count.
  WorkspaceKeySet(WorkspaceKeySet&& other) noexcept
      : slots_(std::move(other.slots_)), size_(std::exchange(other.size_, 0)) {
    other.slots_.clear();
  }
  WorkspaceKeySet& operator=(WorkspaceKeySet&& other) noexcept {
    if (this == &other) return *this;
    slots_ = std::move(other.slots_);
    other.slots_.clear();
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

  [[nodiscard]] bool contains(const WorkspaceKey& key) const {
    if (slots_.empty()) return false;
    for (std::size_t i = index_of(key);; i = next(i)) {
      if (is_free(slots_[i])) return false;
      if (slots_[i] == key) return true;
    }
  }

  // True when the key was not held yet.
  bool insert(const WorkspaceKey& key) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    std::size_t i = index_of(key);
    for (; !is_free(slots_[i]); i = next(i)) {
      if (slots_[i] == key) return false;
    }
    slots_[i] = key;
    ++size_;
    return true;
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(WorkspaceKey(*first));
  }

  // True when the key was held. Later keys of its run move back into the gap, so that no
  // lookup stops short at it.
  bool erase(const WorkspaceKey& key) {
    if (slots_.empty()) return false;
    std::size_t gap = index_of(key);
    for (; !(slots_[gap] == key); gap = next(gap)) {
      if (is_free(slots_[gap])) return false;
    }
    for (std::size_t i = next(gap); !is_free(slots_[i]); i = next(i)) {
      // A key may fill the gap when its home slot is not between the gap and where it is.
      const std::size_t home = index_of(slots_[i]);
      if (((i - home) & mask()) >= ((i - gap) & mask())) {
        slots_[gap] = slots_[i];
        gap = i;
      }
    }
    slots_[gap] = free_slot();
    --size_;
    return true;
  }

  // Calls `f` with every key, in table order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& slot : slots_) {
      if (!is_free(slot)) f(slot);
    }
  }

 private:
  // No id has this kind: it marks a free slot.
  static WorkspaceKey free_slot() { return {core::Uuid{}, static_cast<core::WorkspaceKind>(0xff)}; }
  static bool is_free(const WorkspaceKey& k) {
    return k.kind == static_cast<core::WorkspaceKind>(0xff);
  }
  [[nodiscard]] std::size_t mask() const { return slots_.size() - 1; }
  [[nodiscard]] std::size_t index_of(const WorkspaceKey& key) const {
    return hash_(key) & mask();
  }
  [[nodiscard]] std::size_t next(std::size_t i) const { return (i + 1) & mask(); }
  void grow() {
    std::vector<WorkspaceKey> old(slots_.empty() ? 16 : slots_.size() * 2, free_slot());
    old.swap(slots_);
    size_ = 0;
    for (const auto& slot : old) {
      if (!is_free(slot)) insert(slot);
    }
  }

  WorkspaceIdHash hash_;
  std::vector<WorkspaceKey> slots_;
  std::size_t size_ = 0;
};

}  // namespace zinq::workspace_catalog
