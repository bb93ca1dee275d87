/*
 * Turns DNS messages into bytes and back, and keys into base32 labels and back. Writer appends to
 * a growing buffer, while Reader moves one position through bytes it does not own and yields
 * nothing when they run out. Both directions are all or nothing: one bad name or record rejects
 * the whole message. The escapes that Reader::name adds are the ones split_name removes, so a name
 * that was read can be written again with the same labels.
 */
#include "mdns_packet.hpp"

#include <algorithm>

#include <zinq/core/multibase.hpp>

namespace zinq::mdns {
namespace {

constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxLabel = 63;

// The labels of a dotted name, escapes undone; none for an empty or oversized label.
std::optional<std::vector<std::string>> split_name(std::string_view name) {
  std::vector<std::string> labels;
  if (name.empty()) return labels;  // the root
  std::string label;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // The escaped character is taken literally, so an escaped dot does not split: "a\.b.local" has
    // the labels "a.b" and "local". A lone backslash at the very end stands for itself.
    if (c == '\\' && i + 1 < name.size()) {
      label += name[++i];
    } else if (c == '.') {
      if (label.empty() || label.size() > kMaxLabel) return std::nullopt;
      labels.push_back(std::move(label));
      // A moved-from string has no specified content, so it is emptied before the next label.
      label.clear();
    } else {
      label += c;
    }
  }
  // The last label has no dot after it. A name with a final dot, such as "local.", fails here
  // because its last label is empty.
  if (label.empty() || label.size() > kMaxLabel) return std::nullopt;
  labels.push_back(std::move(label));
  return labels;
}

class Writer {
 public:
  void u8(std::uint8_t v) { out.push_back(v); }
  // Network byte order, high byte first: 0x8400 goes out as 0x84, 0x00.
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  bool name(std::string_view text) {
    auto labels = split_name(text);
    if (!labels) return false;
    // The count starts at 1 for the closing zero byte, and each label costs its length plus one:
    // "local" takes 7 bytes. The limit is tested after writing, so on false the buffer holds a
    // useless name and the caller must drop it.
    std::size_t total = 1;
    for (const auto& l : *labels) {
      total += l.size() + 1;
      u8(static_cast<std::uint8_t>(l.size()));
      out.insert(out.end(), l.begin(), l.end());
    }
    u8(0);
    return total <= kMaxName;
  }
  std::vector<std::uint8_t> out;
};

bool write_data(Writer& w, const RecordData& data) {
  // The length goes before the data but is known only afterwards, so the data is built in its own
  // buffer. On failure nothing of it reaches w.
  Writer body;
  bool ok = true;
  if (const auto* ptr = std::get_if<PtrData>(&data)) {
    ok = body.name(ptr->target);
  } else if (const auto* srv = std::get_if<SrvData>(&data)) {
    body.u16(srv->priority);
    body.u16(srv->weight);
    body.u16(srv->port);
    ok = body.name(srv->target);
  } else if (const auto* txt = std::get_if<TxtData>(&data)) {
    // Each string has a one-byte length, hence the limit of 255. One empty string becomes a single
    // zero byte, while no strings at all become empty data.
    for (const auto& s : txt->strings) {
      if (s.size() > 255) return false;
      body.u8(static_cast<std::uint8_t>(s.size()));
      body.out.insert(body.out.end(), s.begin(), s.end());
    }
  } else if (const auto* v4 = std::get_if<Ipv4Data>(&data)) {
    body.bytes(*v4);
  } else if (const auto* v6 = std::get_if<Ipv6Data>(&data)) {
    body.bytes(*v6);
  } else {
    body.bytes(std::get<OtherData>(data).bytes);
  }
  if (!ok || body.out.size() > 0xFFFF) return false;
  w.u16(static_cast<std::uint16_t>(body.out.size()));
  w.bytes(body.out);
  return true;
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : buf(b) {}

  // Written as a subtraction so that a large n cannot overflow a sum; it relies on pos never
  // passing the end of buf, which every move of pos must keep true.
  bool has(std::size_t n) const { return n <= buf.size() - pos; }
  std::optional<std::uint8_t> u8() {
    if (!has(1)) return std::nullopt;
    return buf[pos++];
  }
  std::optional<std::uint16_t> u16() {
    if (!has(2)) return std::nullopt;
    const auto v = static_cast<std::uint16_t>((buf[pos] << 8) | buf[pos + 1]);
    pos += 2;
    return v;
  }
  std::optional<std::uint32_t> u32() {
    auto hi = u16();
    auto lo = u16();
    if (!hi || !lo) return std::nullopt;
    return (std::uint32_t{*hi} << 16) | *lo;
  }

  // A name at the current position, which moves past it (past the first pointer, if any).
  // Each pointer must go to an offset before the label that holds it, so a chain of them
  // always ends.
  std::optional<std::string> name() {
    std::string text;
    // Counts the name as it would be uncompressed, with its closing zero byte, not the text, which
    // escapes can make longer.
    std::size_t wire = 1;
    std::size_t at = pos;
    std::optional<std::size_t> resume;
    std::size_t floor = pos;  // pointers must go below this
    for (;;) {
      if (at >= buf.size()) return std::nullopt;
      const std::uint8_t len = buf[at];
      if (len == 0) {
        ++at;
        break;
      }
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= buf.size()) return std::nullopt;
        // The low six bits and the next byte form the offset: 0xC0, 0x0C points to 12, the first
        // byte after the header.
        const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | buf[at + 1];
        if (target >= floor) return std::nullopt;
        if (!resume) resume = at + 2;
        // The bound drops with each jump. After a jump from 40 to 12, the next pointer must go
        // below 12, even if the labels read there run on past 12.
        floor = target;
        at = target;
        continue;
      }
      if ((len & 0xC0) != 0) return std::nullopt;  // the two reserved label kinds
      if (at + 1 + len > buf.size()) return std::nullopt;
      wire += len + 1u;
      if (wire > kMaxName) return std::nullopt;
      if (!text.empty()) text += '.';
      for (std::size_t i = 0; i < len; ++i) {
        const char c = static_cast<char>(buf[at + 1 + i]);
        if (c == '.' || c == '\\') text += '\\';
        text += c;
      }
      at += 1u + len;
    }
    pos = resume ? *resume : at;
    return text;
  }

  std::span<const std::uint8_t> buf;
  std::size_t pos = 0;
};

// The caller must have checked that length bytes are left, since the copies below do not check
// again. On success the position is exactly at the end of the data. The alternative returned fits
// the type, which MdnsResponder::take_records needs: it calls std::get by record type.
std::optional<RecordData> read_data(Reader& r, std::uint16_t type, std::size_t length) {
  const std::size_t end = r.pos + length;
  // Catches a name that stops short of the record's end as well as one that runs on into the next
  // record.
  const auto done = [&]() { return r.pos == end; };
  switch (type) {
    case kTypePtr: {
      auto target = r.name();
      if (!target || !done()) return std::nullopt;
      return PtrData{std::move(*target)};
    }
    case kTypeSrv: {
      // Declarators in one declaration are initialised from left to right, so the fields are read
      // in wire order; the header of read_dns_message depends on this too.
      auto p = r.u16(), w = r.u16(), port = r.u16();
      if (!p || !w || !port) return std::nullopt;
      auto target = r.name();
      if (!target || !done()) return std::nullopt;
      return SrvData{*p, *w, *port, std::move(*target)};
    }
    case kTypeTxt: {
      TxtData txt;
      while (r.pos < end) {
        const std::uint8_t len = r.buf[r.pos++];
        // A string must end inside its own record, not merely inside the packet: with end at 10, a
        // length of 5 read at offset 7 would reach 13 and is refused.
        if (r.pos + len > end) return std::nullopt;
        txt.strings.emplace_back(reinterpret_cast<const char*>(r.buf.data() + r.pos), len);
        r.pos += len;
      }
      return txt;
    }
    case kTypeA: {
      if (length != 4) return std::nullopt;
      Ipv4Data v4;
      std::copy_n(r.buf.begin() + static_cast<std::ptrdiff_t>(r.pos), 4, v4.begin());
      r.pos = end;
      return v4;
    }
    case kTypeAaaa: {
      if (length != 16) return std::nullopt;
      Ipv6Data v6;
      std::copy_n(r.buf.begin() + static_cast<std::ptrdiff_t>(r.pos), 16, v6.begin());
      r.pos = end;
      return v6;
    }
    default: {
      // Unknown types are kept as raw bytes, so they do not spoil the records around them.
      auto first = r.buf.begin() + static_cast<std::ptrdiff_t>(r.pos);
      r.pos = end;
      return OtherData{{first, first + static_cast<std::ptrdiff_t>(length)}};
    }
  }
}

constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";

}  // namespace

std::optional<std::vector<std::uint8_t>> write_dns_message(const DnsMessage& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  // The header has 16 bits for each count; a larger one would be cut by the casts below.
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF) return std::nullopt;
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  // The authority and additional counts are zero, so records read from those sections are written
  // back as answers.
  w.u16(0);
  w.u16(0);
  for (const auto& q : m.questions) {
    if (!w.name(q.name)) return std::nullopt;
    w.u16(q.type);
    w.u16(q.klass);
  }
  for (const auto& rec : m.answers) {
    if (!w.name(rec.name)) return std::nullopt;
    w.u16(rec.type);
    w.u16(rec.klass);
    w.u32(rec.ttl);
    if (!write_data(w, rec.data)) return std::nullopt;
  }
  return std::move(w.out);
}

std::optional<DnsMessage> read_dns_message(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  DnsMessage m;
  auto id = r.u16(), flags = r.u16(), qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
  if (!id || !flags || !qd || !an || !ns || !ar) return std::nullopt;
  m.id = *id;
  m.flags = *flags;
  // The counts are only the sender's claim: nothing is reserved for them, and the first read that
  // falls short ends the loop.
  for (unsigned i = 0; i < *qd; ++i) {
    auto name = r.name();
    auto type = r.u16(), klass = r.u16();
    if (!name || !type || !klass) return std::nullopt;
    m.questions.push_back({std::move(*name), *type, *klass});
  }
  // Added as unsigned because three 16-bit counts can reach 196605.
  const unsigned records = unsigned{*an} + *ns + *ar;
  for (unsigned i = 0; i < records; ++i) {
    auto name = r.name();
    if (!name) return std::nullopt;
    auto type = r.u16(), klass = r.u16();
    auto ttl = r.u32();
    auto length = r.u16();
    if (!type || !klass || !ttl || !length || !r.has(*length)) return std::nullopt;
    auto data = read_data(r, *type, *length);
    if (!data) return std::nullopt;
    m.answers.push_back({std::move(*name), *type, *klass, *ttl, std::move(*data)});
  }
  return m;
}

std::string dns_lower(std::string_view name) {
  // Only A to Z change, whatever the locale; UTF-8 bytes above 0x7F pass through.
  std::string out(name);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string base32_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const auto b : bytes) {
    // Old bits fall off the top of acc harmlessly, as at most 12 are still waiting to be written.
    // A 32-byte key gives 52 characters, which fits one DNS label.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32[(acc >> bits) & 31];
    }
  }
  // Left-over bits are filled up with zeros on the right: 0xFF gives 31, "7", then the remaining
  // 111 becomes 11100, which is 28, "4".
  if (bits > 0) out += kBase32[(acc << (5 - bits)) & 31];
  return out;
}

std::optional<std::vector<std::uint8_t>> read_base32(std::string_view text) {
  // Multibase "b" is this alphabet without padding; its decoder takes either case and refuses
  // left-over bits that are not zero.
  auto decoded = core::multibase_decode("b" + std::string(text));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace zinq::mdns
