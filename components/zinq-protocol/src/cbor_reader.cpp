/*
 * Decodes CBOR from a byte span, with pos_ as the cursor that the methods share. The typed reads
 * take a head, mostly with its tags skipped, and then consume the content it announces. Lengths
 * claimed by the input are held against the bytes left, enter and leave count nesting, and charge
 * totals the bytes copied out. Apart from peek_head nothing rewinds pos_, so after an error the
 * reader may stand in the middle of an item.
 */
#include "zinq/protocol/cbor_reader.hpp"

#include "zinq/protocol/cbor_writer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace zinq::protocol {

// Strict UTF-8: overlong forms, surrogates, code points above 10FFFF and sequences cut off at the
// end are refused. Empty input is valid.
bool valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Runs of ASCII are the common case: sixteen bytes at a time while none has its high bit
    // set, then byte by byte up to the first that has.
    if (*p < 0x80) {
      while (end - p >= 16) {
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        // The mask picks the high bit of each of the eight bytes, so the test gives the same
        // answer in either byte order.
        if ((a | b) & 0x8080808080808080ull) break;
        p += 16;
      }
      if (end - p >= 8) {
        std::uint64_t a = 0;
        std::memcpy(&a, p, 8);
        if ((a & 0x8080808080808080ull) == 0) {
          p += 8;
          continue;
        }
      }
      while (p < end && *p < 0x80) ++p;
      continue;
    }
    unsigned c = *p;
    int extra;
    std::uint32_t cp;
    // C0 and C1 could only begin overlong forms and 80..BF are continuation bytes, so none of them
    // may lead.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last byte read is p[extra]: a three-byte form has extra = 2 and needs end - p to be at
    // least 3.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The lead byte already excludes overlong two-byte forms; the longer ones show only in the
    // decoded value, as E0 80 80 gives 0, below 0x800.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

Decoded<Head> CborReader::peek_head() {
  std::size_t saved = pos_;
  auto head = read_head();
  pos_ = saved;
  return head;
}

// The first byte holds three bits of major type and five of info. Info below 24 is the argument
// itself; 24 to 27 announce 1, 2, 4 or 8 big-endian bytes. So 19 01 F4 is an unsigned item with
// argument 500. pos_ moves only on success and then stands just after the head.
Decoded<Head> CborReader::read_head() {
  if (pos_ >= in_.size()) return std::unexpected(RecordError::input_ended());
  Head head;
  head.offset = pos_;
  std::uint8_t initial = in_[pos_];
  head.major = static_cast<Major>(initial >> 5);
  head.info = initial & 0x1F;
  if (head.info >= 28 && head.info <= 30) return std::unexpected(RecordError::malformed(pos_));
  if (head.info == INFO_INDEFINITE) {
    // Integers and tags have no indefinite form. With the simple major type this info makes the
    // byte FF, the break that closes an indefinite item.
    bool allowed = head.major == Major::Bytes || head.major == Major::Text ||
                   head.major == Major::Array || head.major == Major::Map ||
                   head.major == Major::Simple;
    if (!allowed) return std::unexpected(RecordError::malformed(pos_));
    ++pos_;
    return head;
  }
  std::size_t extra = head.info < 24 ? 0 : std::size_t{1} << (head.info - 24);
  // pos_ is below the size here, so the subtraction cannot wrap.
  if (in_.size() - pos_ - 1 < extra) return std::unexpected(RecordError::input_ended());
  if (extra == 0) {
    head.argument = head.info;
  } else {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < extra; ++i) value = (value << 8) | in_[pos_ + 1 + i];
    head.argument = value;
  }
  pos_ += 1 + extra;
  return head;
}

// Skips any number of tags in a row. As this is a loop and not recursion, they take nothing from
// the nesting budget.
Decoded<Head> CborReader::read_head_skip_tags() {
  // Tags are rare: the loop only steps over heads whose first byte says tag, and the head
  // after them is returned as read, without a copy of the result.
  while (pos_ < in_.size() && static_cast<Major>(in_[pos_] >> 5) == Major::Tag) {
    auto tag = read_head();
    if (!tag) return tag;
  }
  return read_head();
}

// An element takes at least one byte and a map entry two, so a larger claim can never be met: a
// map of 3 entries with 5 bytes left fails, as 3 > 5 / 2. Dividing the bytes left, rather than
// multiplying the claim, avoids overflow.
Decoded<void> CborReader::check_declared(const Head& container) const {
  if (container.indefinite()) return {};
  const std::uint64_t per_item = container.major == Major::Map ? 2 : 1;
  if (container.argument > remaining() / per_item) {
    return std::unexpected(RecordError::input_ended());
  }
  return {};
}

// Bounds what a claimed count may reserve before any element is read. The cap lets at least one
// element through even if that is larger than MAX_PREALLOCATION_BYTES. element_bytes must not be
// zero.
std::size_t CborReader::reservable(std::uint64_t declared, std::size_t element_bytes) const {
  const std::size_t by_bytes_left = remaining();
  const std::size_t by_cap = std::max<std::size_t>(1, MAX_PREALLOCATION_BYTES / element_bytes);
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(declared, std::min(by_bytes_left, by_cap)));
}

// The total runs over the reader's whole life, so many small strings count together. With a limit
// of 100 and 90 used, 10 more bytes pass and 11 fail. The min keeps the subtraction from wrapping,
// and a refused charge leaves the total as it was.
Decoded<void> CborReader::charge(std::size_t bytes) {
  if (bytes > decoded_limit_ - std::min(decoded_, decoded_limit_)) {
    return std::unexpected(RecordError::invalid_length(
        decoded_ + bytes, "at most " + std::to_string(decoded_limit_) + " decoded bytes"));
  }
  decoded_ += bytes;
  return {};
}

// Takes one level of the nesting budget, which the caller gives back with leave once the content
// has been read.
Decoded<void> CborReader::enter() {
  if (nesting_left_ == 0) return std::unexpected(RecordError::nesting_too_deep());
  --nesting_left_;
  return {};
}

// A definite string is one chunk; an indefinite one is a run of definite chunks up to a break.
// With a null `out` the chunks are still checked for length and UTF-8, but nothing is copied or
// charged.
template <class Out>
Decoded<void> CborReader::string_body(const Head& head, Out* out) {
  bool text = head.major == Major::Text;
  auto take = [&](std::size_t length, std::size_t head_offset) -> Decoded<void> {
    if (in_.size() - pos_ < length) return std::unexpected(RecordError::input_ended());
    std::string_view chunk(reinterpret_cast<const char*>(in_.data() + pos_), length);
    // Each chunk must be valid by itself, so a character split across two chunks is malformed,
    // reported at that chunk's head.
    if (text && !valid_utf8(chunk)) return std::unexpected(RecordError::malformed(head_offset));
    if (out) {
      // Charged before the copy, so a refused chunk adds nothing to `out`.
      if (auto r = charge(length); !r) return r;
      out->insert(out->end(), chunk.begin(), chunk.end());
    }
    pos_ += length;
    return {};
  };
  if (!head.indefinite()) return take(head.argument, head.offset);
  while (true) {
    auto chunk = read_head();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->is_break()) return {};
    // Chunks must share the string's major type and be definite themselves; indefinite strings do
    // not nest.
    if (chunk->major != head.major || chunk->indefinite()) {
      return std::unexpected(RecordError::malformed(chunk->offset));
    }
    if (auto r = take(chunk->argument, chunk->offset); !r) return r;
  }
}

Decoded<void> CborReader::read_string_body(const Head& head, std::string* out) {
  return string_body(head, out);
}

Decoded<void> CborReader::read_string_body(const Head& head, std::vector<std::uint8_t>* out) {
  return string_body(head, out);
}

Decoded<std::string> CborReader::read_text() {
  auto head = read_head_skip_tags();
  if (!head) return std::unexpected(head.error());
  if (head->major != Major::Text) {
    return std::unexpected(RecordError::invalid_type(describe_item(*head), "string"));
  }
  std::string out;
  // The claimed length is capped by the bytes left, so a huge claim reserves no more than the
  // input could fill.
  if (!head->indefinite()) out.reserve(std::min<std::uint64_t>(head->argument, remaining()));
  if (auto r = read_string_body(*head, &out); !r) return std::unexpected(r.error());
  return out;
}

// Expects the tag's head to be read already and takes the byte string after it as a big-endian
// magnitude. Leading zeros do not count towards the size: 00 00 01 00 gives 256, and an empty
// string gives 0.
Decoded<std::uint64_t> CborReader::read_bignum(const Head& tag) {
  auto head = read_head();
  if (!head) return std::unexpected(head.error());
  if (head->major != Major::Bytes) {
    return std::unexpected(RecordError::invalid_type(describe_item(*head), "bytes"));
  }
  std::vector<std::uint8_t> magnitude;
  if (auto r = read_string_body(*head, &magnitude); !r) return std::unexpected(r.error());
  auto first = std::find_if(magnitude.begin(), magnitude.end(), [](auto b) { return b != 0; });
  auto significant = static_cast<std::size_t>(magnitude.end() - first);
  // Size is tested before sign, so an oversized negative number is reported as too large, not as
  // negative.
  if (significant > MAX_BIGNUM_BYTES) {
    return std::unexpected(RecordError::semantic("bigint too large"));
  }
  if (tag.argument == TAG_NEGATIVE_BIGNUM) {
    return std::unexpected(RecordError::semantic("unexpected negative integer"));
  }
  if (significant > 8) return std::unexpected(RecordError::semantic("integer too large"));
  std::uint64_t value = 0;
  for (auto it = first; it != magnitude.end(); ++it) value = (value << 8) | *it;
  return value;
}

// Steps over tags itself instead of calling read_head_skip_tags, because a bignum tag changes how
// the next item is read. The result must then fit in `bits`: with 8 the highest value is 255, and
// 256 is refused as a u8.
Decoded<std::uint64_t> CborReader::read_unsigned(unsigned bits) {
  Decoded<std::uint64_t> value;
  while (true) {
    auto head = read_head();
    if (!head) return std::unexpected(head.error());
    if (head->major == Major::Tag) {
      if (head->argument != TAG_POSITIVE_BIGNUM && head->argument != TAG_NEGATIVE_BIGNUM) {
        continue;
      }
      value = read_bignum(*head);
    } else if (head->major == Major::Unsigned) {
      value = head->argument;
    } else if (head->major == Major::Negative) {
      return std::unexpected(RecordError::semantic("unexpected negative integer"));
    } else {
      return std::unexpected(RecordError::invalid_type(describe_item(*head), "integer"));
    }
    break;
  }
  if (!value) return value;
  // bits < 64 has to come first, as shifting a 64-bit value by 64 is undefined.
  if (bits < 64 && *value > (std::uint64_t{1} << bits) - 1) {
    const char* width = bits == 8 ? "u8" : bits == 16 ? "u16" : "u32";
    return std::unexpected(
        RecordError::invalid_value("integer `" + std::to_string(*value) + "`", width));
  }
  return value;
}

// A negative item stores n for the value -1 - n, so one bound of 2^63 - 1 serves both signs, and
// that argument gives exactly the lowest int64. Bignum tags are skipped like others here, so the
// byte string behind one is an invalid type.
Decoded<std::int64_t> CborReader::read_signed() {
  auto head = read_head_skip_tags();
  if (!head) return std::unexpected(head.error());
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (head->major == Major::Unsigned || head->major == Major::Negative) {
    if (head->argument > kMax) {
      std::string found = head->major == Major::Unsigned
                              ? "integer `" + std::to_string(head->argument) + "`"
                              : "integer `-1 - " + std::to_string(head->argument) + "`";
      return std::unexpected(RecordError::invalid_value(found, "i64"));
    }
    auto n = static_cast<std::int64_t>(head->argument);
    return head->major == Major::Unsigned ? n : -1 - n;
  }
  return std::unexpected(RecordError::invalid_type(describe_item(*head), "integer"));
}

Decoded<bool> CborReader::read_bool() {
  auto head = read_head_skip_tags();
  if (!head) return std::unexpected(head.error());
  // info < 24 admits only the one-byte forms and keeps out a float whose bits happen to equal the
  // number of false or true.
  if (head->major == Major::Simple && head->info < 24) {
    if (head->argument == SIMPLE_FALSE) return false;
    if (head->argument == SIMPLE_TRUE) return true;
  }
  return std::unexpected(RecordError::semantic("expected bool", head->offset));
}

// Integers are not converted: a 1 where a float is due is an invalid type. Half and single floats
// widen to double without loss.
Decoded<double> CborReader::read_float() {
  auto head = read_head_skip_tags();
  if (!head) return std::unexpected(head.error());
  if (!head->is_float()) {
    return std::unexpected(RecordError::invalid_type(describe_item(*head), "float"));
  }
  if (head->info == INFO_HALF) return half_to_double(static_cast<std::uint16_t>(head->argument));
  if (head->info == INFO_SINGLE) {
    return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(head->argument)));
  }
  return std::bit_cast<double>(head->argument);
}

// Expects the array's head to be read already and `out` to be empty, since the whole size of `out`
// is charged at the end.
Decoded<void> CborReader::read_int_array(const Head& head, std::vector<std::uint8_t>& out) {
  if (auto r = enter(); !r) return r;
  if (auto r = check_declared(head); !r) return r;
  if (!head.indefinite()) out.reserve(reservable(head.argument, 1));
  for (std::uint64_t i = 0; head.indefinite() || i < head.argument; ++i) {
    // Fast path for the shapes every writer produces: 00..17 and 18 xx.
    if (pos_ < in_.size()) {
      std::uint8_t b = in_[pos_];
      if (b < 0x18) {
        out.push_back(b);
        ++pos_;
        continue;
      }
      if (b == 0x18 && pos_ + 1 < in_.size()) {
        out.push_back(in_[pos_ + 1]);
        pos_ += 2;
        continue;
      }
      // In a definite array FF is no end mark; it goes on to read_unsigned, which refuses it.
      if (b == 0xFF && head.indefinite()) {
        ++pos_;
        break;
      }
    }
    // Longer encodings, tags and bignums still count if the value fits in a byte, so 19 00 05
    // gives 5. Truncated input and wrong types get their errors here too.
    auto value = read_unsigned(8);
    if (!value) return std::unexpected(value.error());
    out.push_back(static_cast<std::uint8_t>(*value));
  }
  leave();
  // One byte of output per element read, and every element took at least one byte of input.
  return charge(out.size());
}

Decoded<std::vector<std::uint8_t>> CborReader::read_byte_data(std::string_view expected) {
  auto head = read_head_skip_tags();
  if (!head) return std::unexpected(head.error());
  std::vector<std::uint8_t> out;
  if (head->major == Major::Bytes) {
    if (!head->indefinite()) out.reserve(std::min<std::uint64_t>(head->argument, remaining()));
    if (auto r = read_string_body(*head, &out); !r) return std::unexpected(r.error());
    return out;
  }
  if (head->major == Major::Array) {
    if (auto r = read_int_array(*head, out); !r) return std::unexpected(r.error());
    return out;
  }
  return std::unexpected(RecordError::invalid_type(describe_item(*head), expected));
}

// Any other item is left unread for the caller to decode as a value. The end of the input is an
// error, not false.
Decoded<bool> CborReader::take_null_or_undefined() {
  auto head = peek_head();
  if (!head) return std::unexpected(head.error());
  if (!head->is_null_or_undefined()) return false;
  ++pos_;
  return true;
}

// A definite container is counted by `index`, in entries rather than items for a map. An
// indefinite one ignores `index` and ends at its break, which is consumed here, so asking again
// after false would look at what follows the container.
Decoded<bool> CborReader::has_next(const Head& container, std::uint64_t index) {
  if (!container.indefinite()) return index < container.argument;
  auto next = peek_head();
  if (!next) return std::unexpected(next.error());
  if (!next->is_break()) return true;
  ++pos_;
  return false;
}

// Skipped content is still checked: strings must be well formed and simple values known. Recursion
// is bounded by enter, on which containers and tags each spend a level.
Decoded<void> CborReader::skip_value() {
  auto head = read_head();
  if (!head) return std::unexpected(head.error());
  switch (head->major) {
    case Major::Unsigned:
    case Major::Negative:
      return {};
    case Major::Bytes:
    case Major::Text:
      // The cast picks an overload, as a bare nullptr would fit both.
      return read_string_body(*head, static_cast<std::string*>(nullptr));
    case Major::Array:
    case Major::Map: {
      if (auto r = enter(); !r) return r;
      std::uint64_t per_entry = head->major == Major::Map ? 2 : 1;
      for (std::uint64_t i = 0;; ++i) {
        auto more = has_next(*head, i);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        for (std::uint64_t k = 0; k < per_entry; ++k) {
          if (auto r = skip_value(); !r) return r;
        }
      }
      leave();
      return {};
    }
    case Major::Tag: {
      if (auto r = enter(); !r) return r;
      if (auto r = skip_value(); !r) return r;
      leave();
      return {};
    }
    case Major::Simple:
      break;
  }
  // Reached when a break stands where an item is due, such as after a map key or a tag; has_next
  // consumes the break that properly ends a container.
  if (head->is_break()) {
    return std::unexpected(RecordError::invalid_type("break", "non-break"));
  }
  if (head->is_float()) return {};
  bool known = head->info < 24 && head->argument >= SIMPLE_FALSE &&
               head->argument <= SIMPLE_UNDEFINED;
  if (!known) return std::unexpected(RecordError::invalid_type("simple", "known simple value"));
  return {};
}

// The name is a view into the input, not a copy, so it must not outlive those bytes, and nothing
// is charged for it. That needs the name in one piece, so an indefinite string is refused, as is
// one longer than MAX_NAME_BYTES. Names given as byte strings are not checked for UTF-8.
Decoded<Name> CborReader::read_name() {
  auto head = read_head_skip_tags();
  if (!head) return std::unexpected(head.error());
  bool is_string = head->major == Major::Text || head->major == Major::Bytes;
  if (!is_string || head->indefinite() || head->argument > MAX_NAME_BYTES) {
    return std::unexpected(RecordError::invalid_type(describe_item(*head), "str or bytes"));
  }
  if (in_.size() - pos_ < head->argument) return std::unexpected(RecordError::input_ended());
  Name name;
  name.bytes = std::string_view(reinterpret_cast<const char*>(in_.data() + pos_),
                                static_cast<std::size_t>(head->argument));
  name.is_text = head->major == Major::Text;
  name.offset = head->offset;
  if (name.is_text && !valid_utf8(name.bytes)) {
    return std::unexpected(RecordError::malformed(head->offset));
  }
  pos_ += name.bytes.size();
  return name;
}

}  // namespace zinq::protocol
