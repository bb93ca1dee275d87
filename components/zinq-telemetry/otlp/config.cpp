// Exporter settings from the environment and fresh trace and span ids: nothing here needs gRPC.
#include "zinq/telemetry/otlp_exporter.hpp"

#include <cstdlib>
#include <random>
#include <string_view>

#include "text.hpp"

namespace zinq::telemetry::otlp {
namespace {

// Accepts lower-case letters, digits, '-', '_' and '.', which is what gRPC allows in a metadata
// key. parse_headers lower-cases the name first, so "X-Key" passes as "x-key", while an empty name
// or "x key" is refused.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Refuses control characters, which have no place in a metadata value, except tab (9). Bytes from
// 128 up pass because the cast makes them unsigned, and an empty value passes too.
bool valid_header_value(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 8 || (b >= 10 && b <= 31) || b == 127) return false;
  }
  return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_headers(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view piece = detail::trim(text.substr(0, comma));
    // Without a comma, substr(0, npos) above took the whole rest, so emptying the text here ends
    // the loop.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Only the first '=' splits, so "a=b=c" gives the name "a" and the value "b=c".
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(detail::trim(piece.substr(0, eq)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value(detail::trim(piece.substr(eq + 1)));
    if (!valid_header_name(name) || !valid_header_value(value)) continue;
    // The last valid pair of a name wins and moves to the end: "X-Key=a,b=1,x-key=c" gives b=1,
    // then x-key=c. This runs after the validity check, so a malformed repeat leaves the earlier
    // pair in place.
    std::erase_if(out, [&name](const auto& p) { return p.first == name; });
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

ExporterConfig config_from_env(const std::optional<std::string>& service_name) {
  ExporterConfig config;
  if (const char* e = std::getenv("OTEL_EXPORTER_OTLP_ENDPOINT")) config.endpoint = e;
  if (const char* h = std::getenv("OTEL_EXPORTER_OTLP_HEADERS")) config.headers = parse_headers(h);
  config.service_name = service_name.value_or("zinq");
  return config;
}

namespace {
template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  // One generator per thread, seeded on first use, so ids are drawn without a lock.
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::array<std::uint8_t, N> out{};
  bool zero = true;
  // W3C trace context treats an all-zero id as invalid, so such a draw is repeated.
  while (zero) {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t v = rng();
      // Each draw fills eight bytes, lowest first: a trace id takes two draws, a span id one.
      for (std::size_t j = 0; j < 8 && i + j < N; ++j) out[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
    for (auto b : out) zero = zero && b == 0;
  }
  return out;
}
}  // namespace

TraceId random_trace_id() { return random_bytes<16>(); }
SpanId random_span_id() { return random_bytes<8>(); }

std::string to_hex(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace zinq::telemetry::otlp
