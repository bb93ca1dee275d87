// One row of bindings: variable names (without "?") to term values. An unbound variable has no
// entry. Rows are small (a handful of variables), so a flat list beats a hash map.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zinq/algebra/term.hpp>

namespace zinq::executor {

class Solution {
 public:
  using Entry = std::pair<std::string, algebra::TermPattern>;

  Solution() = default;
  Solution(std::initializer_list<Entry> entries) : entries_(entries) {}

  // The bound value of `name`, or null.
  [[nodiscard]] const algebra::TermPattern* find(std::string_view name) const {
    for (const auto& [key, value] : entries_) {
      if (key == name) return &value;
    }
    return nullptr;
  }
  [[nodiscard]] bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Binds `name`, replacing an earlier value.
  void bind(std::string name, algebra::TermPattern value) {
    for (auto& [key, existing] : entries_) {
      if (key == name) {
        existing = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::move(name), std::move(value));
  }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] auto begin() const { return entries_.begin(); }
  [[nodiscard]] auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace zinq::executor
