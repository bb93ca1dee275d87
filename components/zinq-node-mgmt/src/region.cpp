/*
 * Finds the region a node runs in by asking sources in a fixed order: an explicit variable, the
 * platform's variable, the host names and finally a lookup by IP address over HTTP. The first
 * source that yields a region wins, and the region is tagged with that source. The lookup returns
 * coordinates, which are matched to the nearest entry in the table of known regions. Failures fall
 * through to the next source or end in an empty result, and only an unusable variable is logged.
 */
#include "zinq/node_mgmt/region.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cmath>

#include "zinq/http/http_client.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::node_mgmt {

namespace {

constexpr std::string_view kTarget = "zinq_node_mgmt::region";

struct Country {
  std::string_view code;
  std::string_view name;
};
// The count must match the rows: too large a number would compile and leave blank rows at the end,
// which would match an empty country code.
constexpr std::array<Country, 41> kCountryNames{{
    {"AE", "UAE"},         {"AR", "Argentina"},   {"AT", "Austria"},     {"AU", "Australia"},
    {"BE", "Belgium"},     {"BR", "Brazil"},      {"CA", "Canada"},      {"CH", "Switzerland"},
    {"CL", "Chile"},       {"CN", "China"},       {"CO", "Colombia"},    {"CZ", "Czechia"},
    {"DE", "Germany"},     {"DK", "Denmark"},     {"ES", "Spain"},       {"FI", "Finland"},
    {"FR", "France"},      {"GB", "UK"},          {"GR", "Greece"},      {"HK", "Hong Kong"},
    {"ID", "Indonesia"},   {"IE", "Ireland"},     {"IL", "Israel"},      {"IN", "India"},
    {"IT", "Italy"},       {"JP", "Japan"},       {"KR", "South Korea"}, {"MX", "Mexico"},
    {"NL", "Netherlands"}, {"NO", "Norway"},      {"NZ", "New Zealand"}, {"PH", "Philippines"},
    {"PL", "Poland"},      {"PT", "Portugal"},    {"RO", "Romania"},     {"SE", "Sweden"},
    {"SG", "Singapore"},   {"TH", "Thailand"},    {"TW", "Taiwan"},      {"US", "US"},
    {"ZA", "South Africa"},
}};

std::string trim(std::string_view text) {
  // The parameter is `unsigned char` because `std::isspace` is undefined for negative values,
  // which a plain `char` may hold.
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<double> parse_double(std::string_view text) {
  const std::string trimmed = trim(text);
  std::string_view digits = trimmed;
  // `from_chars` takes no plus sign, so one is removed first: " +8.5 " is read as 8.5.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  double value = 0;
#if defined(_LIBCPP_VERSION)
  // libc++ has no floating-point from_chars; strtod over a copy, read whole (the programs keep
  // the "C" numeric locale). Leading blanks and hexadecimal forms, which strtod takes and
  // from_chars does not, are refused first.
  const std::string copy(digits);
  const bool plain = (copy.front() == '-' || copy.front() == '.' ||
                      std::isdigit(static_cast<unsigned char>(copy.front())) != 0) &&
                     copy.find_first_of("xX") == std::string::npos;
  char* end = nullptr;
  errno = 0;
  if (plain) value = std::strtod(copy.c_str(), &end);
  if (!plain || errno == ERANGE || end != copy.c_str() + copy.size()) return std::nullopt;
#else
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The number must fill the whole text, so "12.5x" gives nothing instead of 12.5.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
#endif
  return value;
}

// One region variable: a known code gives the region, anything else non-blank a warning.
std::optional<protocol::Region> region_from_variable(const node_identity::Env& env,
                                                     std::string_view var,
                                                     protocol::RegionSource source,
                                                     std::string_view warning) {
  auto value = env.get(var);
  if (!value) return std::nullopt;
  const std::string trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  if (auto region = protocol::region_from_code(trimmed, source)) return region;
  // The text passed in is compared and not logged, so it must match this literal exactly; any
  // other wording selects the second message.
  if (warning == "ignoring invalid ZINQ region override") {
    ZINQ_WARN(kTarget, "ignoring invalid ZINQ region override", field("var", var), field("value", trimmed));
  } else {
    ZINQ_WARN(kTarget, "ignoring invalid Fly region code", field("var", var), field("value", trimmed));
  }
  return std::nullopt;
}

// An optional member of the given JSON type; a member of another type fails the decoding.
template <class T>
bool read_member(const nlohmann::json& object, const char* name, std::optional<T>& out) {
  auto it = object.find(name);
  // An absent or null member counts as success and leaves `out` empty, so the return value tells
  // only whether the type was acceptable.
  if (it == object.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_string()) return false;
  }
  out = it->get<T>();
  return true;
}

}  // namespace

std::optional<std::string> machine_hostname() {
  std::array<char, 256> buffer{};
  // One byte less than the buffer is offered, and the buffer starts out as zeros, so the name is
  // terminated even if the system cuts it short.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  return std::string(buffer.data());
}

std::optional<std::string_view> country_display_name(std::string_view code) {
  // The view returned points at string literals in the constant table, so it stays valid for the
  // whole run.
  for (const auto& row : kCountryNames) {
    if (equal_ignoring_ascii_case(row.code, code)) return row.name;
  }
  return std::nullopt;
}

// Measures the great-circle distance to each known region with the haversine formula and keeps the
// smallest. Angles are in degrees on entry and are converted to radians for the trigonometry.
protocol::FlyRegion nearest_fly_region(double latitude, double longitude) {
  constexpr double kEarthRadiusKm = 6371.0;
  constexpr double kToRadians = M_PI / 180.0;
  const double phi = latitude * kToRadians;
  std::optional<protocol::FlyRegion> best;
  double best_distance = 0;
  for (const auto& row : protocol::FLY_REGION_DEFS) {
    const double phi_r = row.latitude * kToRadians;
    const double d_phi = (row.latitude - latitude) * kToRadians;
    const double d_lambda = (row.longitude - longitude) * kToRadians;
    const double a = std::pow(std::sin(d_phi / 2), 2) +
                     std::cos(phi) * std::cos(phi_r) * std::pow(std::sin(d_lambda / 2), 2);
    // `atan2` gives half the central angle, hence the factor 2. For points one degree of latitude
    // apart, the angle is about 0.01745 and the distance about 111.2 km.
    const double distance = 2 * std::atan2(std::sqrt(a), std::sqrt(1 - a)) * kEarthRadiusKm;
    // Strictly smaller in the total order of doubles (a NaN ranks above every number).
    const bool smaller = !best || (std::isnan(best_distance) ? !std::isnan(distance)
                                                             : distance < best_distance);
    // Equal distances do not replace the current best, so on a tie the earlier row of the table
    // wins.
    if (smaller) {
      best = row;
      best_distance = distance;
    }
  }
  // The table must have at least one row, since `best` is filled only inside the loop.
  return *best;
}

// Refuses addresses that are of no use to a peer elsewhere on the internet: private, loopback,
// link-local, multicast, documentation and similar ranges.
bool is_advertisable_ip(const asio::ip::address& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    // The last test covers multicast and everything above it, including the broadcast address.
    if (b[0] == 10 || b[0] == 127 || b[0] == 0 || b[0] >= 224) return false;
    // The mask keeps the upper four bits of the second byte, so 16 to 31 match: 20 & 0xF0 is 16
    // and is refused, while 32 & 0xF0 is 32 and passes.
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;
    if (b[0] == 192 && b[1] == 168) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    // This range and the next two are reserved for documentation.
    if (b[0] == 192 && b[1] == 0 && b[2] == 2) return false;
    if (b[0] == 198 && b[1] == 51 && b[2] == 100) return false;
    if (b[0] == 203 && b[1] == 0 && b[2] == 113) return false;
    // The range shared by carrier-grade NAT, with a second byte of 64 to 127: 100 & 0xC0 is 64 and
    // is refused, while 128 & 0xC0 is 128 and passes.
    if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;
    return true;
  }
  const auto b = ip.to_v6().to_bytes();
  const auto v6 = ip.to_v6();
  if (v6.is_unspecified() || v6.is_loopback()) return false;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
  if ((b[0] & 0xFE) == 0xFC) return false;                   // fc00::/7
  if (b[0] == 0xFF) return false;                            // ff00::/8
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // 2001:db8::/32
  return true;
}

// An IPv4 address is returned as soon as one is found, even after an IPv6 one; the first usable
// IPv6 address is only a fallback. Relay and custom addresses are skipped.
std::optional<asio::ip::address> first_public_ip(const std::vector<endpoint::TransportAddr>& addrs) {
  std::optional<asio::ip::address> v6;
  for (const auto& addr : addrs) {
    const auto* socket = std::get_if<endpoint::SocketAddr>(&addr);
    if (socket == nullptr || !is_advertisable_ip(socket->address())) continue;
    if (socket->address().is_v4()) return socket->address();
    if (!v6) v6 = socket->address();
  }
  return v6;
}

std::vector<std::string> candidate_hostnames(const node_identity::Env& env,
                                             const RegionSettings& settings) {
  std::vector<std::string> out;
  // A function in the settings replaces the system call completely: if it returns nothing, the
  // system is not asked afterwards.
  const auto host = settings.machine_hostname ? settings.machine_hostname() : machine_hostname();
  if (host && !host->empty() && *host != "localhost") out.push_back(*host);
  const auto app = env.get("FLY_APP_NAME");
  const auto region = env.get("FLY_REGION");
  // Platform names need both variables. With app "zinq-demo", region "FRA", suffix "s" and public
  // domain "d", the names added are "fra.zinq-demo.s", "demo.d" and "fra.demo.d", in that order.
  if (app && region) {
    const std::string r = lower(*region);
    if (!settings.platform_host_suffix.empty()) {
      out.push_back(r + "." + *app + "." + settings.platform_host_suffix);
    }
    if (app->starts_with("zinq-") && !settings.public_domain.empty()) {
      // 5 is the length of the "zinq-" prefix tested above.
      const std::string b = app->substr(5);
      out.push_back(b + "." + settings.public_domain);
      out.push_back(r + "." + b + "." + settings.public_domain);
    }
  }
  return out;
}

std::optional<protocol::Region> region_from_hostname(const node_identity::Env& env,
                                                     const RegionSettings& settings) {
  for (const auto& name : candidate_hostnames(env, settings)) {
    // Only the part before the first dot is tried as a region code, so "fra.demo.d" gives "fra". A
    // name without a dot is used whole, because `find` then returns npos.
    const std::string label = trim(std::string_view(name).substr(0, name.find('.')));
    if (label.empty()) continue;
    if (auto region = protocol::region_from_code(label, protocol::RegionSource::Hostname)) return region;
  }
  return std::nullopt;
}

std::optional<protocol::Region> lookup_region_by_ip(const http::HttpClient& client,
                                                    std::string_view base_url,
                                                    const std::optional<asio::ip::address>& ip) {
  std::string url(base_url);
  url += ip ? "/" + ip->to_string() + "/json" : std::string("/json");
  auto response = client.get(url);
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  // The last argument turns exceptions off, so malformed text comes back as a discarded value and
  // is handled by the next line.
  nlohmann::json body = nlohmann::json::parse(response->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  std::optional<bool> bogon;
  std::optional<std::string> loc, city, country;
  // One member of the wrong type discards the whole answer, even if the coordinates themselves
  // could be used.
  if (!read_member(body, "bogon", bogon) || !read_member(body, "loc", loc) ||
      !read_member(body, "city", city) || !read_member(body, "country", country)) {
    return std::nullopt;
  }
  if (bogon.value_or(false) || !loc) return std::nullopt;
  // The location is one string with latitude first: "50.1,8.7" splits into 50.1 and 8.7. A second
  // comma would land in the longitude and make it fail to parse.
  const auto comma = loc->find(',');
  if (comma == std::string::npos) return std::nullopt;
  const auto latitude = parse_double(std::string_view(*loc).substr(0, comma));
  const auto longitude = parse_double(std::string_view(*loc).substr(comma + 1));
  if (!latitude || !longitude) return std::nullopt;
  const protocol::FlyRegion row = nearest_fly_region(*latitude, *longitude);
  // The code comes from the nearest region, but the label prefers the reported place: "DE" and
  // "Frankfurt" give "Germany - Frankfurt", an unlisted code is shown as it is, and a city without
  // a country stands alone. Without a city the region's own name stays, even if a country was
  // given.
  std::string display(row.display_name);
  if (city && !city->empty()) {
    if (country && !country->empty()) {
      display = std::string(country_display_name(*country).value_or(*country)) + " - " + *city;
    } else {
      display = *city;
    }
  }
  return protocol::region_with_display_name(row.code, std::move(display), protocol::RegionSource::GeoIp);
}

std::optional<protocol::Region> resolve_region(const node_identity::Env& env,
                                               const std::vector<endpoint::TransportAddr>& addrs,
                                               const RegionSettings& settings) {
  // An unusable value here does not end the search; after the warning the next source is tried.
  if (auto r = region_from_variable(env, "ZINQ_REGION", protocol::RegionSource::Explicit,
                                    "ignoring invalid ZINQ region override")) {
    return r;
  }
  if (auto r = region_from_variable(env, "FLY_REGION", protocol::RegionSource::Platform,
                                    "ignoring invalid Fly region code")) {
    return r;
  }
  if (auto r = region_from_hostname(env, settings)) return r;
  if (settings.ip_info_base_url.empty()) return std::nullopt;  // nothing leaves the machine
  // The client is built only after the local sources have failed, with a timeout of two seconds
  // set on it.
  auto client = http::build_tls_http_client().timeout(std::chrono::seconds(2)).build();
  if (!client) return std::nullopt;
  // With no public address among `addrs` the IP is empty, and the request goes to the plain /json
  // path.
  return lookup_region_by_ip(*client, settings.ip_info_base_url, first_public_ip(addrs));
}

}  // namespace zinq::node_mgmt
