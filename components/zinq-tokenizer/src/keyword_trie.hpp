// A tree of keywords, built at compile time, along which the lexers spell a word character by
// character. Keyword letters match in either ASCII case, an s also as U+017F (long s) and a k
// also as U+212A (Kelvin sign); "_" and digits match only themselves. Nothing else stands for a
// keyword letter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "char_class.hpp"

namespace zinq::tokenizer::detail {

inline constexpr std::uint8_t kNoKeyword = 0xFF;

struct KeywordSpelling {
  std::string_view spelling;
  std::uint8_t kind;
};

constexpr char fold_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// One character of the input as a keyword symbol: the folded letter, digit or "_" and its byte
// length; length 0 when the character can stand in no keyword.
struct KeywordChar {
  char symbol = 0;
  std::size_t length = 0;
};

inline KeywordChar read_keyword_char(std::string_view text, std::size_t pos) {
  const unsigned char b = byte_at(text, pos);
  if (b < 0x80) {
    if (has_class(b, kLetter)) return {fold_ascii(static_cast<char>(b)), 1};
    if (has_class(b, kDigit) || b == '_') return {static_cast<char>(b), 1};
    return {};
  }
  const std::size_t left = text.size() - pos;
  if (b == 0xC5 && left >= 2 && byte_at(text, pos + 1) == 0xBF) return {'S', 2};
  if (b == 0xE2 && left >= 3 && byte_at(text, pos + 1) == 0x84 && byte_at(text, pos + 2) == 0xAA) {
    return {'K', 3};
  }
  return {};
}

template <std::size_t MaxNodes>
class KeywordTrie {
 public:
  using NodeId = std::uint16_t;
  static constexpr NodeId kRoot = 0;
  static constexpr NodeId kNoNode = 0;  // the root is never anyone's child

  template <std::size_t K>
  constexpr explicit KeywordTrie(const std::array<KeywordSpelling, K>& keywords) {
    for (const KeywordSpelling& k : keywords) insert(k);
  }

  [[nodiscard]] constexpr NodeId child(NodeId node, char symbol) const {
    // Keyword symbols are ASCII; the root, where every word starts, answers from a table.
    if (node == kRoot) return root_children_[static_cast<unsigned char>(symbol) & 0x7F];
    for (NodeId c = nodes_[node].first_child; c != kNoNode; c = nodes_[c].next_sibling) {
      if (nodes_[c].symbol == symbol) return c;
    }
    return kNoNode;
  }
  [[nodiscard]] constexpr std::uint8_t kind(NodeId node) const { return nodes_[node].kind; }
  [[nodiscard]] constexpr std::size_t size() const { return size_; }

 private:
  struct Node {
    char symbol = 0;
    std::uint8_t kind = kNoKeyword;
    NodeId first_child = kNoNode;
    NodeId next_sibling = kNoNode;
  };

  constexpr void insert(const KeywordSpelling& keyword) {
    NodeId node = kRoot;
    for (const char c : keyword.spelling) {
      const char symbol = fold_ascii(c);
      NodeId next = child(node, symbol);
      if (next == kNoNode) {
        if (size_ >= MaxNodes) throw "keyword tree capacity too small";  // compile-time only
        next = static_cast<NodeId>(size_++);
        nodes_[next].symbol = symbol;
        nodes_[next].next_sibling = nodes_[node].first_child;
        nodes_[node].first_child = next;
        if (node == kRoot) root_children_[static_cast<unsigned char>(symbol) & 0x7F] = next;
      }
      node = next;
    }
    nodes_[node].kind = keyword.kind;
  }

  std::array<Node, MaxNodes> nodes_{};
  std::array<NodeId, 128> root_children_{};
  std::size_t size_ = 1;
};

// How far a word spells keywords from `start`.
struct KeywordWalk {
  std::uint8_t kind = kNoKeyword;  // the longest keyword spelled, if any
  std::size_t kind_end = 0;        // its end
  std::size_t stop = 0;            // the first byte the walk did not take
  // The byte at `stop` begins a long s or Kelvin sign where one was due, but the character
  // turned out to be another; an error span ending there takes in that character.
  bool stopped_inside_char = false;
};

// Spells keywords from `start` up to `limit`. `accept(kind)` may refuse a keyword that the
// spelling matched (SPARQL's "a" exists in lower case only).
template <std::size_t MaxNodes, class Accept>
KeywordWalk walk_keywords(const KeywordTrie<MaxNodes>& trie, std::string_view text,
                          std::size_t start, std::size_t limit, Accept accept) {
  using Trie = KeywordTrie<MaxNodes>;
  KeywordWalk walk;
  typename Trie::NodeId node = Trie::kRoot;
  std::size_t pos = start;
  while (pos < limit) {
    const KeywordChar kc = read_keyword_char(text, pos);
    const typename Trie::NodeId next = kc.length == 0 ? Trie::kNoNode : trie.child(node, kc.symbol);
    if (next == Trie::kNoNode) {
      const unsigned char b = byte_at(text, pos);
      walk.stopped_inside_char = (b == 0xC5 && trie.child(node, 'S') != Trie::kNoNode) ||
                                 (b == 0xE2 && trie.child(node, 'K') != Trie::kNoNode);
      break;
    }
    node = next;
    pos += kc.length;
    if (trie.kind(node) != kNoKeyword && accept(trie.kind(node))) {
      walk.kind = trie.kind(node);
      walk.kind_end = pos;
    }
  }
  walk.stop = pos;
  return walk;
}

}  // namespace zinq::tokenizer::detail
