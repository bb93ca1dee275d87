/*
 * Turns variant names and indices from the wire into positions in a table of names, and words the
 * errors when there is no match. The lookups share one exact search and one "unknown variant"
 * message, which lists the names allowed. Names that came as bytes are made printable before they
 * enter that message. The two functions that take a reader can also fall back to a catch-all
 * position.
 */
#include "zinq/protocol/variant_table.hpp"

namespace zinq::protocol {

// Two names a and b read "a or b", three read "one of a, b, c", each name in backticks.
std::string expected_variants(std::span<const std::string_view> names) {
  std::string out;
  auto quoted = [&](std::string_view n) { out.append("`").append(n).append("`"); };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    out.append(" or ");
    quoted(names[1]);
  } else {
    out.append("one of ");
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out.append(", ");
      quoted(names[i]);
    }
  }
  return out;
}

namespace {

// Exact and case-sensitive; if a name is listed twice, the first position wins.
std::optional<std::size_t> find(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

RecordError unknown_variant(std::span<const std::string_view> names, std::string_view shown) {
  std::string m = "unknown variant `";
  m.append(shown).append("`, expected ").append(expected_variants(names));
  return RecordError::semantic(std::move(m));
}

}  // namespace

// Copies valid characters and puts U+FFFD in place of bytes that are not UTF-8.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Find the longest valid prefix of at most 4 bytes starting at i.
    std::size_t take = 0;
    // Lengths grow from 1 and the first valid one ends the search, so `take` covers a single
    // character.
    for (std::size_t len = 1; len <= 4 && i + len <= bytes.size(); ++len) {
      if (valid_utf8(bytes.substr(i, len))) {
        take = len;
        break;
      }
    }
    if (take == 0) {
      out.append("\xEF\xBF\xBD");
      // One replacement per maximal invalid prefix: a lead byte with the continuation bytes
      // that follow it, up to the length the lead announces.
      auto lead = static_cast<unsigned char>(bytes[i]);
      // The number of continuation bytes the lead calls for. For E2 82 41 it is 2: E2 and 82 are
      // consumed under one replacement, 41 is not a continuation byte, and the next round copies
      // it as "A". A stray 80 gives 0 and is replaced alone.
      std::size_t expect = lead >= 0xF0 && lead <= 0xF4 ? 3 : lead >= 0xE0 && lead <= 0xEF ? 2
                           : lead >= 0xC2 && lead <= 0xDF ? 1 : 0;
      ++i;
      while (expect-- > 0 && i < bytes.size() &&
             (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) {
        ++i;
      }
      continue;
    }
    out.append(bytes.substr(i, take));
    i += take;
  }
  return out;
}

Decoded<std::size_t> variant_from_text(std::span<const std::string_view> names,
                                       std::string_view name) {
  if (auto i = find(names, name)) return *i;
  return std::unexpected(unknown_variant(names, name));
}

Decoded<std::size_t> variant_from_bytes(std::span<const std::string_view> names,
                                        std::span<const std::uint8_t> name) {
  std::string_view view(reinterpret_cast<const char*>(name.data()), name.size());
  if (auto i = find(names, view)) return *i;
  return std::unexpected(unknown_variant(names, lossy_utf8(view)));
}

// Index 5 against three names fails, and the error states the range as 0 <= i < 3.
Decoded<std::size_t> variant_from_index(std::span<const std::string_view> names,
                                        std::uint64_t index) {
  if (index < names.size()) return static_cast<std::size_t>(index);
  return std::unexpected(RecordError::invalid_value(
      "integer `" + std::to_string(index) + "`",
      "variant index 0 <= i < " + std::to_string(names.size())));
}

Decoded<std::size_t> read_variant_name(CborReader& reader,
                                       std::span<const std::string_view> names,
                                       std::optional<std::size_t> catch_all) {
  auto name = reader.read_name();
  if (!name) return std::unexpected(name.error());
  if (auto i = find(names, name->bytes)) return *i;
  // With a catch-all, an unknown name is no error, and the caller cannot tell it from a real
  // match.
  if (catch_all) return *catch_all;
  return std::unexpected(
      unknown_variant(names, name->is_text ? std::string(name->bytes) : lossy_utf8(name->bytes)));
}

// Accepts a bare text, which is a variant without content, or a definite map of one entry, whose
// key is the name. In the map case the reader is left in front of the content, which the caller
// must read.
Decoded<EnumHead> read_enum_head(CborReader& reader, std::span<const std::string_view> names,
                                 std::optional<std::size_t> catch_all) {
  auto head = reader.read_head_skip_tags();
  if (!head) return std::unexpected(head.error());
  EnumHead out;
  if (head->major == Major::Map && !head->indefinite() && head->argument == 1) {
    out.has_content = true;
  } else if (head->major == Major::Text) {
    reader.rewind(head->offset);  // the text itself is the name
  } else {
    return std::unexpected(RecordError::invalid_type(describe_item(*head), "enum"));
  }
  // No leave() is called here, so the matching one is left to the caller.
  if (auto r = reader.enter(); !r) return std::unexpected(r.error());
  auto name = reader.read_name();
  if (!name) return std::unexpected(name.error());
  if (auto i = find(names, name->bytes)) {
    out.index = *i;
    return out;
  }
  if (catch_all) {
    out.index = *catch_all;
    // Tells the caller that the index is the fallback and not a name that matched.
    out.unknown = true;
    return out;
  }
  return std::unexpected(
      unknown_variant(names, name->is_text ? std::string(name->bytes) : lossy_utf8(name->bytes)));
}

}  // namespace zinq::protocol
