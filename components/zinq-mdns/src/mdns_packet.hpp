#pragma once
// DNS messages as multicast DNS sends them: the records a responder announces and a browser
// reads. The reader takes bytes from the network and never reads past them: a name may be
// compressed only by pointing back to an earlier offset (so pointers cannot loop), names stay
// within 255 bytes, and every length is checked against what is left.
//
// Names are dotted text without the final dot; a "." or "\" inside a label is written "\." or
// "\\". Plain values and pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zinq::mdns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
// Responses set the top bit of the class ("cache flush"), questions ask for a unicast answer.
inline constexpr std::uint16_t kClassTopBit = 0x8000;
inline constexpr std::uint16_t kFlagResponse = 0x8400;  // QR and AA

struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
  friend bool operator==(const SrvData&, const SrvData&) = default;
};
struct PtrData {
  std::string target;
  friend bool operator==(const PtrData&, const PtrData&) = default;
};
struct TxtData {
  std::vector<std::string> strings;
  friend bool operator==(const TxtData&, const TxtData&) = default;
};
using Ipv4Data = std::array<std::uint8_t, 4>;
using Ipv6Data = std::array<std::uint8_t, 16>;
// Record data of a type this reader does not interpret.
struct OtherData {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const OtherData&, const OtherData&) = default;
};
using RecordData = std::variant<PtrData, SrvData, TxtData, Ipv4Data, Ipv6Data, OtherData>;

struct DnsQuestion {
  std::string name;
  std::uint16_t type = kTypePtr;
  std::uint16_t klass = kClassIn;  // with the unicast-response bit as sent
  friend bool operator==(const DnsQuestion&, const DnsQuestion&) = default;
};

struct DnsRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // with the cache-flush bit as sent
  std::uint32_t ttl = 0;
  RecordData data;
  friend bool operator==(const DnsRecord&, const DnsRecord&) = default;
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;      // answers, authority and additional records, in order
  [[nodiscard]] bool is_response() const { return (flags & 0x8000) != 0; }
  friend bool operator==(const DnsMessage&, const DnsMessage&) = default;
};

// The wire form (answers all in the answer section). Names are written whole, uncompressed.
// None when a label is empty or longer than 63 bytes, a name passes 255 bytes, or a TXT
// string passes 255 bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> write_dns_message(const DnsMessage& m);

// The message in `bytes`; none when it is cut short, a name is malformed, a pointer does not
// point back, or a record's data does not fit its type.
[[nodiscard]] std::optional<DnsMessage> read_dns_message(std::span<const std::uint8_t> bytes);

// ASCII lower case: DNS names compare without case.
[[nodiscard]] std::string dns_lower(std::string_view name);

// Lower-case RFC 4648 base32 without padding, and its reader (either case; none for anything
// that is not base32 of whole bytes).
[[nodiscard]] std::string base32_lower(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_base32(std::string_view text);

}  // namespace zinq::mdns
