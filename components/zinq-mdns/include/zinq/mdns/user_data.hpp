#pragma once
// MdnsUserData: what a program says about itself in its mDNS announcements, and the text form
// "role={},did={},v={}[,port={}][,name={}]" (UTF-8, at most 245 bytes; only the name is ever
// shortened). Plain values and pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zinq::mdns {

inline constexpr std::size_t kMaxUserDataBytes = 245;

struct MdnsUserData {
  std::string did;      // the did:key the program announces
  std::string version;  // "0.12.3.282": version and build number joined by "."
  std::optional<std::string> name;
  std::string role;     // "node", "gateway" or "zivurerav"
  std::optional<std::uint16_t> port;
  friend bool operator==(const MdnsUserData&, const MdnsUserData&) = default;
};

// The version text of a program version and its build number.
[[nodiscard]] std::string mdns_version(std::string_view version, std::uint32_t build);

// The wire text; a name that would pass the limit is cut at a character boundary.
[[nodiscard]] std::string format_mdns_user_data(const MdnsUserData& data);

// The endpoint's user-data value: the wire text, which always fits.
[[nodiscard]] std::string encode_mdns_user_data(const MdnsUserData& data);

// Reads the wire text: pairs split at ",", key and value at the first "="; pieces without "="
// and unknown keys are skipped; a key given again replaces the earlier value. The result needs
// a did and a role that is one of the three names; a missing v is empty; port is decimal,
// fits 16 bits and may start with one "+", and any other port value leaves only the port out.
[[nodiscard]] std::optional<MdnsUserData> parse_mdns_user_data(std::string_view text);

}  // namespace zinq::mdns
