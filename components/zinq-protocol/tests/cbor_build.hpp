/*
 * Each helper returns a complete encoding, mostly made with CborWriter, and array and map copy the
 * bytes of their children behind a head holding the count, so nested calls build a whole input
 * from the inside out.
 */
#pragma once
// A small CBOR builder for test inputs: items nest as values, so a table row reads like the
// item it stands for: map({{"prefix", text("p")}, {"source", null()}}).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zinq/protocol/cbor_writer.hpp"

namespace zinq::protocol::test {

struct Item {
  std::vector<std::uint8_t> bytes;
};

// Takes the bytes as they are, unchecked, so malformed or cut-off items can be placed inside an
// otherwise good array or map.
inline Item raw(std::vector<std::uint8_t> bytes) { return {std::move(bytes)}; }
inline Item text(std::string_view s) {
  CborWriter w;
  w.text(s);
  return {w.take()};
}
inline Item uint(std::uint64_t v) {
  CborWriter w;
  w.unsigned_int(v);
  return {w.take()};
}
inline Item sint(std::int64_t v) {
  CborWriter w;
  w.signed_int(v);
  return {w.take()};
}
inline Item boolean(bool v) { return {{static_cast<std::uint8_t>(v ? 0xf5 : 0xf4)}}; }
inline Item null() { return {{0xf6}}; }
inline Item undefined() { return {{0xf7}}; }
inline Item bytes(std::vector<std::uint8_t> v) {
  CborWriter w;
  w.bytes(v);
  return {w.take()};
}
inline Item array(std::initializer_list<Item> items) {
  CborWriter w;
  w.array_head(items.size());
  for (const auto& i : items) w.buffer().insert(w.buffer().end(), i.bytes.begin(), i.bytes.end());
  return {w.take()};
}
// Entries keep the given order and repeated keys are not merged, so inputs with duplicate or
// unsorted keys can be built; the head counts pairs, not items.
inline Item map(std::initializer_list<std::pair<std::string_view, Item>> entries) {
  CborWriter w;
  w.map_head(entries.size());
  for (const auto& [k, v] : entries) {
    w.text(k);
    w.buffer().insert(w.buffer().end(), v.bytes.begin(), v.bytes.end());
  }
  return {w.take()};
}
// {name: content}
inline Item variant(std::string_view name, Item content) { return map({{name, std::move(content)}}); }

}  // namespace zinq::protocol::test
