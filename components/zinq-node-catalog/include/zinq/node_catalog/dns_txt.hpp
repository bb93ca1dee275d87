#pragma once
// DNS TXT discovery: nodes and gateways announce their keys as TXT records "zinq1.<key>" at
// `<region>.<host|gateway>.<discovery domain>.`, one name per platform region. A scan asks the
// 18 names of one kind at once, then those of the other, skipping the node's own region, and
// hands every key found to the catalog as a `PartialUpdate` (a key-only address and, for a
// known region, the region). The discovery domain is a setting: empty starts no loop, so no
// query leaves the machine unasked. The resolver reads /etc/resolv.conf unless servers are
// given.

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/core/node_id.hpp>
#include <zinq/node_catalog/commands.hpp>
#include <zinq/node_catalog/start.hpp>

namespace zinq::node_catalog {

inline constexpr std::string_view kDnsTxtPrefix = "zinq1.";
inline constexpr std::chrono::seconds kDnsTxtFirstScan{5};
inline constexpr std::chrono::seconds kDnsTxtScanPause{120};

// The key after the prefix: 64 lower-case hex digits, or else unpadded base32 in any case;
// 32 bytes that are a curve point.
[[nodiscard]] std::expected<core::Ed25519PublicKey, std::string> parse_txt_public_key(
    std::string_view text);

// A resolver of TXT records; each answer is the texts of its TXT records, each the
// concatenation of its character strings.
class TxtResolver {
 public:
  struct State;
  // "servers": "host:port" entries joined by ","; empty: the system's resolver settings.
  [[nodiscard]] static std::expected<std::shared_ptr<TxtResolver>, std::string> create(
      const std::string& servers);
  explicit TxtResolver(std::unique_ptr<State> state);
  ~TxtResolver();
  // All names at once; blocking, one caller at a time.
  [[nodiscard]] std::vector<std::expected<std::vector<std::string>, std::string>> lookup_all(
      const std::vector<std::string>& names);

 private:
  std::unique_ptr<State> state_;
};

struct DnsTxtSettings {
  std::string domain;              // empty: no discovery
  std::string servers;             // empty: /etc/resolv.conf
  std::optional<std::string> own_region;  // FLY_REGION, read by the caller
  Sleep sleep = real_sleep();
};

struct DiscoveredTxtKey {
  std::string hostname;
  std::string region;
  core::Ed25519PublicKey key{};
};

// The names one scan asks, in order: host names, then gateway names.
[[nodiscard]] std::vector<std::vector<std::string>> dns_txt_scan_names(
    std::string_view domain, const std::optional<std::string>& own_region);
// The key of the first text carrying the prefix, logging a bad one ("invalid public key in
// DNS TXT record").
[[nodiscard]] std::optional<DiscoveredTxtKey> dns_txt_key_of(
    const std::string& hostname, const std::string& region,
    const std::expected<std::vector<std::string>, std::string>& answer);
// One scan; returns how many keys it registered.
[[nodiscard]] asio::awaitable<std::size_t> dns_txt_scan(std::shared_ptr<TxtResolver> resolver,
                                                        CommandSender commands,
                                                        DnsTxtSettings settings);
// The loop: the resolver, 5 s, a scan, then 120 s after each scan. Returns at once for an
// empty domain, and when no resolver can be made.
[[nodiscard]] asio::awaitable<void> run_dns_txt_discovery(CommandSender commands,
                                                          DnsTxtSettings settings);

}  // namespace zinq::node_catalog
