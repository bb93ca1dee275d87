/*
 * Turns a node's role, did, version, port and name into one comma-separated key=value string, and
 * reads such a string back. Writing puts the name last, so that it alone is shortened to fit
 * kMaxUserDataBytes. Reading takes the pairs in any order, passes over unknown keys, and yields
 * nothing unless a did and one of three accepted roles are there.
 */
#include "zinq/mdns/user_data.hpp"

#include <charconv>

namespace zinq::mdns {

namespace {

constexpr std::string_view kNameKey = ",name=";

// The longest prefix of `text` of at most `limit` bytes that ends on a UTF-8 boundary.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out: while it is a continuation byte, the cut would split a
  // character. For the bytes 61 C3 A9 and limit 2, end moves from 2 to 1.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string mdns_version(std::string_view version, std::uint32_t build) {
  return std::string(version) + "." + std::to_string(build);
}

std::string format_mdns_user_data(const MdnsUserData& data) {
  std::string text = "role=" + data.role + ",did=" + data.did + ",v=" + data.version;
  if (data.port) text += ",port=" + std::to_string(*data.port);
  constexpr std::size_t room = kMaxUserDataBytes - kNameKey.size();
  // The strict comparison leaves room for at least one byte of name after its key.
  if (data.name && text.size() < room) {
    text += kNameKey;
    text += cut_utf8(*data.name, room - (text.size() - kNameKey.size()));
  }
  return text;
}

std::string encode_mdns_user_data(const MdnsUserData& data) { return format_mdns_user_data(data); }

namespace {

// Decimal, at most 65535, with at most one leading "+"; anything else is no port.
std::optional<std::uint16_t> read_port(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint16_t port = 0;
  const auto* end = value.data() + value.size();
  // "-1" and a second "+" are refused here, 65536 is out of range, and "80x" leaves ptr short of
  // the end.
  auto [ptr, ec] = std::from_chars(value.data(), end, port);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return port;
}

}  // namespace

std::optional<MdnsUserData> parse_mdns_user_data(std::string_view text) {
  MdnsUserData data;
  std::optional<std::string_view> role;
  bool has_did = false;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto pair = text.substr(0, comma);
    // Without the npos case, comma + 1 would wrap to 0 and the loop would never end.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = pair.substr(0, eq);
    const auto value = pair.substr(eq + 1);
    // A key given again replaces the earlier value.
    if (key == "role") {
      role = value;
    } else if (key == "did") {
      data.did = value;
      has_did = true;
    } else if (key == "v") {
      data.version = value;
    } else if (key == "port") {
      data.port = read_port(value);  // a bad port costs only the port
    } else if (key == "name") {
      data.name = std::string(value);
    }
  }
  if (!role || !has_did) return std::nullopt;
  if (*role != "node" && *role != "gateway" && *role != "zivurerav") return std::nullopt;
  data.role = *role;
  return data;
}

}  // namespace zinq::mdns
