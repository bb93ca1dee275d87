#pragma once
// Regions: the hosting platform's region codes that nodes report (ams, iad, ...), with a
// display name and where the region came from. The table of the platform's 18 regions lives
// here; readers of a region fill an empty display name from it.
//
// Constants and plain values; stateless functions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zinq/protocol/record.hpp"

namespace zinq::protocol {

enum class RegionSource : std::uint8_t { Explicit = 0, Platform = 1, Hostname = 2, GeoIp = 3 };
constexpr auto wire_variants(RegionSource) {
  return variant_table("RegionSource", "explicit", "platform", "hostname", "geo_ip")
      .with_display("Explicit", "Platform", "Hostname", "GeoIp");
}

struct Region {
  std::string code;
  std::string display_name;
  RegionSource source = RegionSource::Explicit;

  // All three keys are written; "display_name" may be missing on read (then empty, and
  // `fill_region_display_name` supplies one).
  static constexpr auto wire() {
    return record("Region", required("code", &Region::code),
                  defaulted("display_name", &Region::display_name),
                  required("source", &Region::source));
  }
  friend bool operator==(const Region&, const Region&) = default;
};

// One row of the platform's region table.
struct FlyRegion {
  std::string_view code;
  std::string_view display_name;
  double latitude = 0;
  double longitude = 0;
};

// The platform's regions, in the table's order (which decides ties between equal distances).
inline constexpr std::array<FlyRegion, 18> FLY_REGION_DEFS{{
    {"ams", "Netherlands - Amsterdam", 52.3105, 4.7683},
    {"arn", "Sweden - Stockholm", 59.6498, 17.9238},
    {"bom", "India - Mumbai", 19.0896, 72.8656},
    {"cdg", "France - Paris", 49.0097, 2.5479},
    {"dfw", "US - TX - Dallas-Fort Worth", 32.8998, -97.0403},
    {"ewr", "US - NJ - Newark", 40.6895, -74.1745},
    {"fra", "Germany - Frankfurt", 50.0379, 8.5622},
    {"gru", "Brazil - S\xC3\xA3o Paulo", -23.4356, -46.4731},
    {"iad", "US - VA - Ashburn", 38.9531, -77.4565},
    {"jnb", "South Africa - Johannesburg", -26.1367, 28.241},
    {"lax", "US - CA - Los Angeles", 33.9425, -118.4081},
    {"lhr", "UK - London Heathrow", 51.47, -0.4543},
    {"nrt", "Japan - Tokyo", 35.7719, 140.3929},
    {"ord", "US - IL - Chicago", 41.9742, -87.9073},
    {"sin", "Singapore", 1.3644, 103.9915},
    {"sjc", "US - CA - San Jose", 37.3639, -121.9289},
    {"syd", "Australia - Sydney", -33.9399, 151.1753},
    {"yyz", "Canada - Toronto", 43.6777, -79.6248},
}};

// The row whose code equals `code` without regard to ASCII case; codes of 16 bytes or more
// never match.
[[nodiscard]] std::optional<FlyRegion> fly_region_by_code(std::string_view code);
// A region of that row (the table's lower-case code and display name) with `source`.
[[nodiscard]] std::optional<Region> region_from_code(std::string_view code, RegionSource source);
// As `region_from_code`, with the given display name.
[[nodiscard]] std::optional<Region> region_with_display_name(std::string_view code,
                                                             std::string display_name,
                                                             RegionSource source);
// An empty display name becomes the table's name for the code, or the code itself.
void fill_region_display_name(Region& region);

}  // namespace zinq::protocol
