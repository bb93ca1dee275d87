/*
 * Parses a comma-separated filter text into a base level and a list of per-target levels, then
 * answers which level applies to a target. Parsing skips what it does not understand, so bad text
 * yields a usable filter and no error. It leaves the list sorted by falling prefix length, and the
 * lookup relies on that order.
 */
#include "zinq/telemetry/filter.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace zinq::telemetry {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<LevelFilter> parse_threshold(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return LevelFilter::Trace;
  if (lower == "debug") return LevelFilter::Debug;
  if (lower == "info") return LevelFilter::Info;
  if (lower == "warn") return LevelFilter::Warn;
  if (lower == "error") return LevelFilter::Error;
  if (lower == "off") return LevelFilter::Off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

}  // namespace

// A prefix matches only at a "::" boundary: "net" covers "net" and "net::http" but not "network".
bool target_within(std::string_view target, std::string_view prefix) noexcept {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

Filter Filter::parse(std::string_view text) {
  // The base level when no bare level is given, as with an empty text.
  Filter f(LevelFilter::Error);
  std::size_t pos = 0;
  // With `<=` an empty last piece is still visited; `pos` then becomes size + 1, which ends the
  // loop.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view directive = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (directive.empty()) continue;
    std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      // The last bare level wins, and a bare word that is no level is ignored, even if it looks
      // like a target.
      if (auto level = parse_threshold(directive)) f.base_ = *level;
      continue;
    }
    std::string_view target = trim(directive.substr(0, eq));
    auto level = parse_threshold(trim(directive.substr(eq + 1)));
    if (!level || !valid_target(target)) continue;
    auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                             [&](const auto& d) { return d.first == target; });
    if (same != f.directives_.end()) {
      same->second = *level;  // a later directive for the same target wins
    } else {
      f.directives_.emplace_back(std::string(target), *level);
    }
  }
  // Longest prefix first, so the first match is the most specific: with
  // "net=warn,net::http=debug", the target "net::http::client" gets debug.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

LevelFilter Filter::threshold(std::string_view target) const noexcept {
  for (const auto& [prefix, level] : directives_) {
    if (target_within(target, prefix)) return level;
  }
  return base_;
}

}  // namespace zinq::telemetry
