/*
 * Keeps counters, gauges and histograms in named families and renders them as Prometheus text.
 * Callers look a metric up by name and labels, and the same pair gives back the same object, which
 * they then update directly. One registry lock covers lookup and rendering, and each histogram has
 * a lock of its own, taken inside the registry's while rendering.
 */
#include "zinq/telemetry/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zinq::telemetry {
namespace {

// Help text keeps double quotes as they are; label values need them escaped because they stand
// between quotes.
void append_escaped(std::string& out, std::string_view v, bool help) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && !help) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Gives an empty string when there is nothing to show, so the sample is a bare name. The extra
// pair goes last: label a=x with extra le=5 gives {a="x",le="5"}.
std::string label_text(const Labels& labels, const std::pair<std::string, std::string>* extra = nullptr) {
  if (labels.empty() && extra == nullptr) return {};
  std::string out = "{";
  bool first = true;
  auto add = [&](const std::string& k, const std::string& v) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    append_escaped(out, v, false);
    out += '"';
  };
  for (const auto& [k, v] : labels) add(k, v);
  if (extra != nullptr) add(extra->first, extra->second);
  out += '}';
  return out;
}

// The exposition format spells these values +Inf, -Inf and NaN, unlike fmt.
std::string number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  return fmt::to_string(v);
}

}  // namespace

// observe searches the bounds by bisection, so they must be sorted. The additional bucket takes
// values above the last bound.
Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  std::sort(bounds_.begin(), bounds_.end());
  buckets_.assign(bounds_.size() + 1, 0);
}

void Histogram::observe(double v) {
  // Finds the first bound not below v, so a bound includes its own value. With bounds 1, 5, 10,
  // the value 5 goes to bucket 1 and 11 to bucket 3.
  std::size_t i = static_cast<std::size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  std::lock_guard lock(mu_);
  ++buckets_[i];
  sum_ += v;
  ++count_;
}

Histogram::Snapshot Histogram::snapshot() const {
  std::lock_guard lock(mu_);
  Snapshot s{bounds_, {}, sum_, count_};
  std::uint64_t running = 0;
  // Buckets are stored separately and summed only here: 2, 0, 3 becomes 2, 2, 5.
  for (auto b : buckets_) s.cumulative.push_back(running += b);
  return s;
}

// The caller must hold mu_. The first registration fixes the help text and the kind; asking again
// with another kind ends the process.
MetricsRegistry::Family& MetricsRegistry::family(std::string_view name, std::string_view help, Kind kind) {
  auto it = families_.find(name);
  if (it == families_.end()) {
    it = families_.emplace(std::string(name), Family{kind, std::string(help), {}, {}, {}}).first;
  } else if (it->second.kind != kind) {
    std::fprintf(stderr, "metric %s registered twice with different kinds\n", std::string(name).c_str());
    std::abort();
  }
  return it->second;
}

Counter& MetricsRegistry::counter(std::string_view name, std::string_view help, Labels labels) {
  std::lock_guard lock(mu_);
  // A new label set starts as a null slot. The metric lives on the heap, so the returned reference
  // stays good as the map grows.
  auto& slot = family(name, help, Kind::Counter).counters[std::move(labels)];
  if (!slot) slot = std::make_unique<Counter>();
  return *slot;
}

Gauge& MetricsRegistry::gauge(std::string_view name, std::string_view help, Labels labels) {
  std::lock_guard lock(mu_);
  auto& slot = family(name, help, Kind::Gauge).gauges[std::move(labels)];
  if (!slot) slot = std::make_unique<Gauge>();
  return *slot;
}

Histogram& MetricsRegistry::histogram(std::string_view name, std::string_view help,
                                      std::vector<double> bounds, Labels labels) {
  std::lock_guard lock(mu_);
  auto& slot = family(name, help, Kind::Histogram).histograms[std::move(labels)];
  // Bounds count only on creation; a later call with other bounds gets the existing histogram
  // unchanged.
  if (!slot) slot = std::make_unique<Histogram>(std::move(bounds));
  return *slot;
}

std::string MetricsRegistry::render_prometheus() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& [name, f] : families_) {
    out += "# HELP " + name + ' ';
    append_escaped(out, f.help, true);
    out += '\n';
    out += "# TYPE " + name + ' ';
    out += f.kind == Kind::Counter ? "counter\n" : f.kind == Kind::Gauge ? "gauge\n" : "histogram\n";
    for (const auto& [labels, c] : f.counters) {
      out += fmt::format("{}{} {}\n", name, label_text(labels), c->value());
    }
    for (const auto& [labels, g] : f.gauges) {
      out += fmt::format("{}{} {}\n", name, label_text(labels), g->value());
    }
    for (const auto& [labels, h] : f.histograms) {
      // One snapshot keeps the buckets, sum and count consistent with each other while other
      // threads observe.
      auto s = h->snapshot();
      // Runs one past the last bound to write the +Inf bucket.
      for (std::size_t i = 0; i <= s.bounds.size(); ++i) {
        std::pair<std::string, std::string> le{
            "le", i < s.bounds.size() ? number(s.bounds[i]) : std::string("+Inf")};
        out += fmt::format("{}_bucket{} {}\n", name, label_text(labels, &le), s.cumulative[i]);
      }
      out += fmt::format("{}_sum{} {}\n", name, label_text(labels), number(s.sum));
      out += fmt::format("{}_count{} {}\n", name, label_text(labels), s.count);
    }
  }
  return out;
}

MetricsRegistry& metrics() {
  // Never deleted, so metric references still work in static destructors.
  static auto* registry = new MetricsRegistry();
  return *registry;
}

}  // namespace zinq::telemetry
