/*
 * Parses, prints and orders semantic versions, and builds the running program's version from the
 * compiled-in constants. parse_semver cuts the text into core, pre-release and build metadata,
 * then passes the pieces to number and identifiers, whose error texts it returns unchanged. The
 * comparison relies on the parser having refused leading zeros, so a SemVer filled in by hand must
 * keep that rule too. Nothing here holds state between calls.
 */
#include <zinq/constants/build_version.hpp>

#include <charconv>
#include <cstdlib>

namespace zinq::constants {
namespace {

// Empty text is not a number, so "1..3" fails with "invalid minor number".
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::uint64_t, std::string> number(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return std::unexpected("invalid " + std::string(what) + " number");
  // A lone "0" passes, "01" does not.
  if (s.size() > 1 && s[0] == '0') {
    return std::unexpected("leading zero in " + std::string(what) + " number");
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Only digits get this far, so a failure here means overflow: 18446744073709551615 still fits,
  // one more does not.
  if (ec != std::errc{} || ptr != s.data() + s.size()) {
    return std::unexpected(std::string(what) + " number is too large");
  }
  return value;
}

// Leading zeros are refused only for pre-release identifiers; build metadata may hold "007".
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view s,
                                                                 bool pre_release) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                              : dot - start);
    // Empty parts are caught here: "a..b", a trailing dot, and the empty text left by "1.2.3-",
    // which still yields one part.
    if (!is_identifier(part)) {
      return std::unexpected(pre_release ? "invalid pre-release identifier"
                                         : "invalid build metadata identifier");
    }
    if (pre_release && is_digits(part) && part.size() > 1 && part[0] == '0') {
      return std::unexpected("leading zero in numeric pre-release identifier");
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool an = is_digits(a);
  bool bn = is_digits(b);
  if (an && bn) {
    // Comparing digits as text avoids any size limit. The longer number is the larger, so "2" is
    // below "11"; at equal length text order is numeric order.
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros
    return a <=> b;
  }
  if (an) return std::strong_ordering::less;
  if (bn) return std::strong_ordering::greater;
  return a <=> b;
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Exactly one side has a pre-release here, so 1.0.0 ranks above 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list wins: alpha is below alpha.1.
  return a.pre.size() <=> b.pre.size();
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  // The plus is split off first because build metadata may contain hyphens, as in "1.0.0+21AF-3",
  // which must not start a pre-release.
  auto plus = text.find('+');
  auto core_and_pre = text.substr(0, plus);
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
  }
  // Only the first hyphen separates; later ones belong to identifiers, as in "1.0.0-alpha-a".
  auto dash = core_and_pre.find('-');
  auto core = core_and_pre.substr(0, dash);
  if (dash != std::string_view::npos) {
    auto pre = identifiers(core_and_pre.substr(dash + 1), true);
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos) {
    return std::unexpected("expected major.minor.patch");
  }
  auto major = number(core.substr(0, d1), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = number(core.substr(d2 + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

BuildVersion build_version() {
  auto version = parse_semver(kBinaryVersion);
  if (!version) std::abort();  // the compiled-in text is a valid version
  return {std::move(*version), kBuildNumber};
}

}  // namespace zinq::constants
