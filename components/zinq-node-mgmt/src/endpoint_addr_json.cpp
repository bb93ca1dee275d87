/*
 * Converts endpoint addresses to JSON and back by way of a `json::Value` tree. The writer builds
 * the tree from the inside out, with each transport address as an object whose single member names
 * its variant. The reader walks the same shape downwards, checks type, range and syntax at each
 * level, and returns the first error as text. The tree-level functions in `detail` allow an
 * address to be nested in a larger record, while the two text functions at the end add parsing and
 * writing around them.
 */
#include "zinq/node_mgmt/endpoint_addr_json.hpp"

#include <asio/ip/address.hpp>

#include <charconv>
#include <cstdint>
#include <vector>

#include "endpoint_addr_json_internal.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/core/ed25519_point.hpp"

namespace zinq::node_mgmt {
namespace {

using json::Value;

// Longest custom data written in the padded inline form. The reader demands an array of exactly
// this length, so a change alters the format in both directions, and the error texts below spell
// the number out as well.
constexpr std::size_t kInlineCapacity = 30;

Value bytes_array(std::span<const std::uint8_t> bytes) {
  Value a = Value::array();
  for (auto b : bytes) a.items.push_back(Value::number(std::to_string(b)));
  return a;
}

// The last branch takes whatever is neither an IP nor a relay address for a custom one; `std::get`
// would throw if the variant held another alternative.
Value transport_value(const endpoint::TransportAddr& addr) {
  Value o = Value::object();
  if (const auto* ip = std::get_if<endpoint::SocketAddr>(&addr)) {
    o.members.emplace_back("Ip", Value::string(endpoint::to_string(addr)));
  } else if (const auto* relay = std::get_if<endpoint::RelayUrl>(&addr)) {
    o.members.emplace_back("Relay", Value::string(relay->url));
  } else {
    const auto& custom = std::get<endpoint::CustomAddr>(addr);
    Value data = Value::object();
    // Short data is padded with zeros to the full capacity and its real length is stored beside
    // it. Three bytes 1, 2, 3 become size 3 and an array of 1, 2, 3 and 27 zeros; exactly 30 bytes
    // still go inline, and 31 bytes become a plain Heap array without a size.
    if (custom.data.size() <= kInlineCapacity) {
      std::vector<std::uint8_t> buffer(kInlineCapacity, 0);
      std::copy(custom.data.begin(), custom.data.end(), buffer.begin());
      Value inl = Value::object();
      inl.members.emplace_back("size", Value::number(std::to_string(custom.data.size())));
      inl.members.emplace_back("data", bytes_array(buffer));
      data.members.emplace_back("Inline", std::move(inl));
    } else {
      data.members.emplace_back("Heap", bytes_array(custom.data));
    }
    Value c = Value::object();
    c.members.emplace_back("id", Value::number(std::to_string(custom.id)));
    c.members.emplace_back("data", std::move(data));
    o.members.emplace_back("Custom", std::move(c));
  }
  return o;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the written form is lower case
}

// Letters of either case give 0 to 25 and the digits '2' to '7' give 26 to 31, so '2' is 2 - 2 +
// 26 = 26. The characters 0, 1, 8 and 9 and padding signs are refused.
int base32_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// The length alone picks the encoding, so a text of 64 characters is never tried as base32. Both
// branches fill all 32 bytes before the key is checked as a whole.
std::expected<core::Ed25519PublicKey, std::string> parse_key(std::string_view text) {
  core::Ed25519PublicKey key{};
  if (text.size() == 64) {
    for (std::size_t i = 0; i < 32; ++i) {
      int hi = hex_digit(text[2 * i]);
      int lo = hex_digit(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::unexpected("invalid hexadecimal node key");
      key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
  } else if (text.size() == 52) {
    // 52 digits of 5 bits carry 260 bits: the last 4 must be zero.
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t out = 0;
    for (char c : text) {
      int d = base32_digit(c);
      if (d < 0) return std::unexpected("invalid base32 node key");
      acc = acc << 5 | static_cast<std::uint32_t>(d);
      bits += 5;
      // At most 7 bits are left over from earlier digits, so adding 5 gives at most 12 and one
      // byte per digit is enough. After two digits there are 10 bits: the upper 8 become a byte
      // and the mask keeps the lower 2. Over 52 digits this yields 32 bytes, which exactly fills
      // `key`, and 4 bits remain in `acc`.
      if (bits >= 8) {
        bits -= 8;
        key[out++] = static_cast<std::uint8_t>(acc >> bits);
        acc &= (1U << bits) - 1;
      }
    }
    if (acc != 0) return std::unexpected("invalid base32 node key: trailing bits");
  } else {
    return std::unexpected("node key must be 64 hexadecimal or 52 base32 characters");
  }
  // Well-formed digits are not enough, since not every string of 32 bytes encodes a point on the
  // curve.
  if (!core::is_ed25519_point(key)) {
    return std::unexpected("node key is not a valid Ed25519 public key");
  }
  return key;
}

// Reads the number from its original text, without a detour through floating point, so large
// 64-bit values stay exact.
std::expected<std::uint64_t, std::string> unsigned_number(const Value& v, std::uint64_t max,
                                                          std::string_view what) {
  if (v.type != Value::Type::Number) return std::unexpected(json::type_error(v, what));
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  // The whole text must be consumed, so "1.0" and "1e2" are refused although they are valid JSON
  // numbers. "-1" fails because an unsigned `from_chars` takes no minus sign, and 256 fails
  // against a maximum of 255.
  if (ec != std::errc{} || ptr != v.text.data() + v.text.size() || n > max) {
    return std::unexpected("invalid value: " + v.text + ", expected " + std::string(what));
  }
  return n;
}

std::expected<std::vector<std::uint8_t>, std::string> byte_list(const Value& v) {
  if (v.type != Value::Type::Array) return std::unexpected(json::type_error(v, "a byte array"));
  std::vector<std::uint8_t> out;
  for (const auto& item : v.items) {
    auto b = unsigned_number(item, 255, "u8");
    if (!b) return std::unexpected(b.error());
    out.push_back(static_cast<std::uint8_t>(*b));
  }
  return out;
}

// One member, or the error naming the variant.
std::expected<std::pair<std::string_view, const Value*>, std::string> single_variant(
    const Value& v, std::string_view what) {
  if (v.type != Value::Type::Object || v.members.size() != 1) {
    return std::unexpected("expected " + std::string(what) + " as an object of one member");
  }
  // The name and the pointer both refer into `v`, which has to outlive them.
  return std::pair<std::string_view, const Value*>{v.members[0].first, &v.members[0].second};
}

bool is_url(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  for (char c : s.substr(0, colon)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  auto rest = s.substr(colon + 1);
  if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/') return false;
  for (char c : s) {
    // The cast matters where `char` is signed: bytes above 0x7F would be negative there and fall
    // under the test for blanks and control characters. As written, such bytes are accepted.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

// IPv6 addresses must stand in brackets and IPv4 addresses must not; the opening bracket decides
// which of the two parsers is used.
std::optional<endpoint::SocketAddr> parse_socket_addr(std::string_view s) {
  std::string_view host;
  std::string_view port;
  if (s.starts_with('[')) {
    auto close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    // Splitting at the last colon leaves any earlier colon in the host, so an IPv6 address without
    // brackets is refused by the IPv4 parser below.
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  std::uint16_t p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The 16-bit target makes `from_chars` report 65536 and above as out of range, and the pointer
  // test refuses anything after the digits.
  if (port.empty() || ec != std::errc{} || ptr != port.data() + port.size()) return std::nullopt;
  // A lone "0" is a valid port, but "080" is not, so each port has one spelling.
  if (port.size() > 1 && port[0] == '0') return std::nullopt;
  std::error_code error;
  bool v6 = s.starts_with('[');
  if (v6) {
    auto a = asio::ip::make_address_v6(std::string(host), error);
    if (error) return std::nullopt;
    return endpoint::SocketAddr(a, p);
  }
  auto a = asio::ip::make_address_v4(std::string(host), error);
  if (error) return std::nullopt;
  return endpoint::SocketAddr(a, p);
}

std::expected<endpoint::TransportAddr, std::string> transport_from_value(const Value& v) {
  auto variant = single_variant(v, "a transport address");
  if (!variant) return std::unexpected(variant.error());
  auto [kind, inner] = *variant;
  if (kind == "Relay") {
    if (inner->type != Value::Type::String) {
      return std::unexpected(json::type_error(*inner, "a relay URL"));
    }
    if (!is_url(inner->text)) return std::unexpected("invalid relay URL: " + inner->text);
    return endpoint::RelayUrl{inner->text};
  }
  if (kind == "Ip") {
    if (inner->type != Value::Type::String) {
      return std::unexpected(json::type_error(*inner, "a socket address"));
    }
    auto addr = parse_socket_addr(inner->text);
    if (!addr) return std::unexpected("invalid socket address syntax: " + inner->text);
    return *addr;
  }
  if (kind == "Custom") {
    auto fields = detail::record_fields(*inner, {"id", "data"}, "struct CustomAddr");
    if (!fields) return std::unexpected(fields.error());
    // The maximum is the full range of the type here, so the only upper limit is the overflow
    // check in `from_chars`.
    auto id = unsigned_number(*(*fields)[0], UINT64_MAX, "u64");
    if (!id) return std::unexpected(id.error());
    auto data = single_variant(*(*fields)[1], "custom address data");
    if (!data) return std::unexpected(data.error());
    endpoint::CustomAddr custom{*id, {}};
    if (data->first == "Heap") {
      auto bytes = byte_list(*data->second);
      if (!bytes) return std::unexpected(bytes.error());
      custom.data = std::move(*bytes);
    } else if (data->first == "Inline") {
      auto parts = detail::record_fields(*data->second, {"size", "data"}, "struct Inline");
      if (!parts) return std::unexpected(parts.error());
      auto size = unsigned_number(*(*parts)[0], kInlineCapacity, "an inline size of 0 to 30");
      if (!size) return std::unexpected(size.error());
      auto bytes = byte_list(*(*parts)[1]);
      if (!bytes) return std::unexpected(bytes.error());
      // With the length fixed at 30 and `size` already limited to 30, the range copied below stays
      // inside the array. With size 3, the first three bytes are kept and the other 27 are dropped
      // without a look at their values.
      if (bytes->size() != kInlineCapacity) {
        return std::unexpected("invalid length " + std::to_string(bytes->size()) +
                               ", expected an array of length 30");
      }
      custom.data.assign(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(*size));
    } else {
      return std::unexpected("unknown variant `" + std::string(data->first) +
                             "`, expected `Inline` or `Heap`");
    }
    return custom;
  }
  return std::unexpected("unknown variant `" + std::string(kind) +
                         "`, expected one of `Relay`, `Ip`, `Custom`");
}

}  // namespace

namespace detail {

std::expected<std::vector<const json::Value*>, std::string> record_fields(
    const json::Value& value, std::initializer_list<std::string_view> fields,
    std::string_view record) {
  // A null pointer means that the field has not been seen yet; both the duplicate check and the
  // final check for missing fields rest on this. The pointers filled in refer into `value`, so
  // they are valid only as long as it is.
  std::vector<const Value*> out(fields.size(), nullptr);
  if (value.type == Value::Type::Array) {
    if (value.items.size() != fields.size()) {
      return std::unexpected("invalid length " + std::to_string(value.items.size()) + ", expected " +
                             std::string(record) + " with " + std::to_string(fields.size()) +
                             " elements");
    }
    // In the array form the position takes the place of the name, so the order of `fields` is part
    // of the format and cannot be changed freely.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = &value.items[i];
    return out;
  }
  if (value.type != Value::Type::Object) {
    return std::unexpected(json::type_error(value, record));
  }
  for (const auto& [key, member] : value.members) {
    std::size_t i = 0;
    for (auto field : fields) {
      if (key == field) {
        // A member whose value is JSON null still counts as present, since its pointer is not
        // null; it is left to the caller's type check to refuse it.
        if (out[i] != nullptr) return std::unexpected("duplicate field `" + key + "`");
        out[i] = &member;
      }
      ++i;
    }
  }
  std::size_t i = 0;
  for (auto field : fields) {
    if (out[i++] == nullptr) return std::unexpected("missing field `" + std::string(field) + "`");
  }
  return out;
}

// Writes the object form with the id as lower-case hexadecimal, the only case that `hex_digit`
// reads back.
json::Value endpoint_addr_value(const endpoint::EndpointAddr& addr) {
  Value o = Value::object();
  o.members.emplace_back("id", Value::string(core::lower_hex(addr.id.bytes())));
  Value addrs = Value::array();
  for (const auto& a : addr.addrs) addrs.items.push_back(transport_value(a));
  o.members.emplace_back("addrs", std::move(addrs));
  return o;
}

std::expected<endpoint::EndpointAddr, std::string> endpoint_addr_from_value(
    const json::Value& value) {
  auto fields = record_fields(value, {"id", "addrs"}, "struct EndpointAddr");
  if (!fields) return std::unexpected(fields.error());
  const Value& id = *(*fields)[0];
  if (id.type != Value::Type::String) return std::unexpected(json::type_error(id, "a node key"));
  auto key = parse_key(id.text);
  if (!key) return std::unexpected(key.error());
  // The key text is turned into bytes first and into a node id second, so a badly written key and
  // a refused id give separate errors.
  auto node = core::node_id_from_bytes(*key);
  if (!node) return std::unexpected(node.error().to_string());
  const Value& list = *(*fields)[1];
  if (list.type != Value::Type::Array) {
    return std::unexpected(json::type_error(list, "a set of transport addresses"));
  }
  endpoint::EndpointAddr out{*node, {}};
  // Each address is compared with those kept so far, so the first appearance sets the order, and
  // the work grows with the square of the list length. One bad address fails the whole list.
  for (const auto& item : list.items) {
    auto addr = transport_from_value(item);
    if (!addr) return std::unexpected(addr.error());
    // A set: a repeated address counts once.
    if (std::find(out.addrs.begin(), out.addrs.end(), *addr) == out.addrs.end()) {
      out.addrs.push_back(std::move(*addr));
    }
  }
  return out;
}

}  // namespace detail

std::string endpoint_addr_to_json(const endpoint::EndpointAddr& addr) {
  return json::write(detail::endpoint_addr_value(addr), false);
}

// Only the outer text is handled here; an error in its syntax names a line and column, while an
// error in its content names the value or field at fault.
std::expected<endpoint::EndpointAddr, std::string> endpoint_addr_from_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  return detail::endpoint_addr_from_value(*value);
}

}  // namespace zinq::node_mgmt
