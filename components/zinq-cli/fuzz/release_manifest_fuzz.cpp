// The release manifest reader on any bytes: it never crashes, and a manifest it accepts reads
// back the same after being written out again in its plain object form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zinq/cli/upgrade.hpp"

namespace {

std::string manifest_json_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

std::string manifest_json(const zinq::cli::ReleaseManifest& m) {
  std::string out = "{\"version\":" + manifest_json_text(m.version) +
                    ",\"binary_version\":" + manifest_json_text(m.binary_version) +
                    ",\"build_number\":" + std::to_string(m.build_number) + ",\"artifacts\":[";
  for (std::size_t i = 0; i < m.artifacts.size(); ++i) {
    const auto& a = m.artifacts[i];
    if (i > 0) out += ",";
    out += "{\"platform\":" + manifest_json_text(a.platform) + ",\"arch\":" + manifest_json_text(a.arch) +
           ",\"url\":" + manifest_json_text(a.url) + ",\"sha256\":" + manifest_json_text(a.sha256) +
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
