// The program version compiled into every binary of this tree, and semantic versions
// (SemVer 2.0.0) with their precedence, as the upgrade command compares them.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zinq::constants {

inline constexpr std::string_view kBinaryVersion = "0.12.3";
inline constexpr std::uint64_t kBuildNumber = 282;

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, in order
  std::vector<std::string> build;  // build-metadata identifiers, in order

  // "1.2.3", "-" and the pre-release identifiers joined by ".", "+" and the build metadata.
  [[nodiscard]] std::string to_string() const;

  // Structural equality (build metadata included).
  bool operator==(const SemVer&) const = default;
};

// Precedence: numeric fields, then a version without pre-release above one with it, then the
// pre-release identifiers one by one (numeric ones numerically and below alphanumeric ones,
// the others in ASCII order, a shorter list below a longer one with the same start). Build
// metadata does not count.
[[nodiscard]] std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b);

// The SemVer 2.0.0 grammar: no leading zeros in numbers or numeric pre-release identifiers,
// identifiers of [0-9A-Za-z-] and not empty, numbers within 64 bits. The error names the fault.
[[nodiscard]] std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct BuildVersion {
  SemVer version;
  std::uint64_t build_number = 0;
  bool operator==(const BuildVersion&) const = default;
};

// The running build: kBinaryVersion parsed, with kBuildNumber.
[[nodiscard]] BuildVersion build_version();

}  // namespace zinq::constants
