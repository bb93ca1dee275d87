// Feeds arbitrary text to the identities.toml reader. Whatever it accepts must survive our
// writer and read back the same; whatever it refuses must say why.

#include <zinq/fs/identity_manifest.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = zinq::fs::parse_identity_manifest(text);
  if (!manifest) {
    check(!manifest.error().empty());
    return 0;
  }
  zinq::fs::drop_repeated_hosts(manifest->host);
  auto written = zinq::fs::serialize_identity_manifest(*manifest);
  check(written.has_value());  // the reader only lets valid UTF-8 through
  auto again = zinq::fs::parse_identity_manifest(*written);
  check(again.has_value() && *again == *manifest);
  return 0;
}
