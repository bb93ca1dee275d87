// One row of bindings: variable names (without "?") to term values. An unbound variable has no
// entry. Rows are small (a handful of variables), so a flat list beats a hash map.
//
// A binding made from a stored quad may also carry the stored id its term was read from, so that
// a writer grounding the row again need not look the term's text up in the dictionary. The id
// is only a hint: it is dropped whenever the value is replaced, it means something only beside
// the dictionary the row was read from, and a user checks that the term's text still hashes to
// it before relying on it, unless the evaluation has checked that already (`stored_id_checked`).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <zinq/algebra/term.hpp>
#include <zinq/blockstore/term_id.hpp>

namespace zinq::executor {

// One binding; `[name, value]` binds its first two parts.
struct SolutionEntry {
  std::string first;
  algebra::TermPattern second;
  blockstore::TermId stored_id{};
  bool has_stored_id = false;
  // Whether the evaluation found the term's text to hash to `stored_id`.
  bool stored_id_checked = false;

  template <std::size_t I>
  [[nodiscard]] const auto& get() const {
    if constexpr (I == 0) {
      return first;
    } else {
      return second;
    }
  }
  template <std::size_t I>
  [[nodiscard]] auto& get() {
    if constexpr (I == 0) {
      return first;
    } else {
      return second;
    }
  }
};

class Solution {
 public:
  using Entry = std::pair<std::string, algebra::TermPattern>;

  Solution() = default;
  Solution(std::initializer_list<Entry> entries) {
    entries_.reserve(entries.size());
    for (const auto& [name, value] : entries) entries_.push_back({name, value});
  }

  // The bound value of `name`, or null.
  [[nodiscard]] const algebra::TermPattern* find(std::string_view name) const {
    const SolutionEntry* entry = find_entry(name);
    return entry == nullptr ? nullptr : &entry->second;
  }
  // The binding of `name` with its stored id, or null.
  [[nodiscard]] const SolutionEntry* find_entry(std::string_view name) const {
    for (const SolutionEntry& entry : entries_) {
      if (entry.first == name) return &entry;
    }
    return nullptr;
  }
  [[nodiscard]] bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Binds `name`, replacing an earlier value (and any stored id it carried).
  void bind(std::string name, algebra::TermPattern value) {
    for (SolutionEntry& entry : entries_) {
      if (entry.first == name) {
        entry.second = std::move(value);
        entry.has_stored_id = false;
        entry.stored_id_checked = false;
        return;
      }
    }
    entries_.push_back({std::move(name), std::move(value)});
  }
  // Binds `name` to a term read from the stored id `id`; `checked` when the term's text was
  // found to hash to `id`.
  void bind_stored(std::string name, algebra::TermPattern value, const blockstore::TermId& id,
                   bool checked = false) {
    for (SolutionEntry& entry : entries_) {
      if (entry.first == name) {
        entry.second = std::move(value);
        entry.stored_id = id;
        entry.has_stored_id = true;
        entry.stored_id_checked = checked;
        return;
      }
    }
    entries_.push_back({std::move(name), std::move(value), id, true, checked});
  }
  // A copy with room for `extra` more bindings, so that binding them allocates nothing more.
  [[nodiscard]] Solution with_room(std::size_t extra) const {
    Solution out;
    out.entries_.reserve(entries_.size() + extra);
    out.entries_.insert(out.entries_.end(), entries_.begin(), entries_.end());
    return out;
  }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] auto begin() const { return entries_.begin(); }
  [[nodiscard]] auto end() const { return entries_.end(); }

 private:
  std::vector<SolutionEntry> entries_;
};

}  // namespace zinq::executor

template <>
struct std::tuple_size<zinq::executor::SolutionEntry> : std::integral_constant<std::size_t, 2> {};
template <>
struct std::tuple_element<0, zinq::executor::SolutionEntry> {
  using type = std::string;
};
template <>
struct std::tuple_element<1, zinq::executor::SolutionEntry> {
  using type = zinq::algebra::TermPattern;
};
