// The strict reader of the release manifest. Errors carry the line and column where reading
// stopped.
#include "strict_json_reader.hpp"
#include "zinq/cli/upgrade.hpp"

namespace zinq::cli {
namespace {

// Parses the release manifest's JSON into a ReleaseManifest in one forward pass. ManifestCursor
// lets read_record walk an object and name each field by its index in kNames, and the callback
// stores the value straight into the result. The first error ends the parse and travels up through
// the Read results, so no half-filled manifest gets out.
constexpr int kManifestMaxDepth = 128;

template <class T>
using Read = JsonRead<T>;

// A cursor serves one call of read: the position only moves forward and is not reset.
class ManifestCursor : StrictJsonReader {
 public:
  explicit ManifestCursor(std::string_view text)
      : StrictJsonReader(text, {.max_depth = kManifestMaxDepth, .check_utf8 = true}) {}

  Read<ReleaseManifest> read() {
    skip_ws();
    auto manifest = read_manifest();
    if (!manifest) return manifest;
    skip_ws();
    // A second value after the manifest, as in `{...}{}`, is an error.
    if (!at_end()) return fail("trailing characters");
    return manifest;
  }

 private:
  Read<ReleaseManifest> read_manifest() {
    static constexpr std::string_view kNames[] = {"version", "binary_version", "build_number", "artifacts"};
    ReleaseManifest manifest;
    auto done = read_record("ReleaseManifest", kNames, [&](std::size_t i) -> Read<void> {
      // The cases follow the order of kNames, and default stands for its last name. A field added
      // to the list needs its own case here, or its value would go to the artifacts reader.
      switch (i) {
        case 0: return string_into(manifest.version);
        case 1: return string_into(manifest.binary_version);
        case 2: return u64_into(manifest.build_number);
        default: return read_artifacts(manifest.artifacts);
      }
    });
    if (!done) return std::unexpected(done.error());
    return manifest;
  }

  Read<void> read_artifacts(std::vector<ArtifactEntry>& out) {
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '[') return type_error("a sequence");
    ++pos_;
    skip_ws();
    // The empty list is settled before the loop, because the loop expects an entry at every turn.
    // That also refuses a trailing comma: after `,` read_artifact meets the `]`.
    if (!at_end() && peek() == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      skip_ws();
      auto entry = read_artifact();
      if (!entry) return std::unexpected(entry.error());
      out.push_back(std::move(*entry));
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return {};
      }
      return fail("expected `,` or `]`");
    }
  }

  Read<ArtifactEntry> read_artifact() {
    static constexpr std::string_view kNames[] = {"platform", "arch", "url", "sha256", "size"};
    ArtifactEntry entry;
    auto done = read_record("ArtifactEntry", kNames, [&](std::size_t i) -> Read<void> {
      // As above, the indices are those of kNames, with "size" as the default.
      switch (i) {
        case 0: return string_into(entry.platform);
        case 1: return string_into(entry.arch);
        case 2: return string_into(entry.url);
        case 3: return string_into(entry.sha256);
        default: return u64_into(entry.size);
      }
    });
    if (!done) return std::unexpected(done.error());
    return entry;
  }
};

}  // namespace

std::expected<ReleaseManifest, std::string> read_release_manifest(std::string_view body) {
  return ManifestCursor(body).read();
}

}  // namespace zinq::cli
