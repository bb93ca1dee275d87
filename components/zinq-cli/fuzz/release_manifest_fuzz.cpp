// The release manifest reader on any bytes: it never crashes, and a manifest it accepts reads
// back the same after being written out again in its plain object form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zinq/cli/upgrade.hpp"
#include "zinq/core/json_string.hpp"

namespace {

std::string manifest_json(const zinq::cli::ReleaseManifest& m) {
  std::string out = "{\"version\":" + zinq::core::json_string(m.version) +
                    ",\"binary_version\":" + zinq::core::json_string(m.binary_version) +
                    ",\"build_number\":" + std::to_string(m.build_number) + ",\"artifacts\":[";
  for (std::size_t i = 0; i < m.artifacts.size(); ++i) {
    const auto& a = m.artifacts[i];
    if (i > 0) out += ",";
    out += "{\"platform\":" + zinq::core::json_string(a.platform) + ",\"arch\":" + zinq::core::json_string(a.arch) +
           ",\"url\":" + zinq::core::json_string(a.url) + ",\"sha256\":" + zinq::core::json_string(a.sha256) +
           ",\"size\":" + std::to_string(a.size) + "}";
  }
  return out + "]}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto read = zinq::cli::read_release_manifest(body);
  if (!read) return 0;
  auto again = zinq::cli::read_release_manifest(manifest_json(*read));
  if (!again || *again != *read) std::abort();
  return 0;
}
