// The file layer's own line shape read in one pass: an object of plain keys whose values are
// strings, a flat "fields" object of strings, integers, booleans and nulls, and (inside spans)
// nested span objects. Anything this reader is not sure to read exactly as the general JSON
// reader would (whitespace between tokens, \u escapes, fractions and exponents, nested field
// values, a repeated top-level key, ...) is handed back to that reader untouched.

#include "log_line.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "utf8.hpp"

namespace zinq::telemetry::detail {
namespace {

// Bytes that may stand in a JSON string as they are and need no UTF-8 check.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// Field lists longer than this are ordered by std::stable_sort rather than by insertion.
constexpr std::size_t kInsertionSortFields = 32;

// Integers of at most this many digits fit a signed 64-bit value whatever their sign.
constexpr std::ptrdiff_t kPlainIntegerDigits = 18;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over one line. Every reader either consumes what it read and answers true, or
// answers false, after which the line goes to the general reader.
class OwnLine {
 public:
  explicit OwnLine(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  [[nodiscard]] bool done() const { return p_ == end_; }

  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool eat(std::string_view word) {
    if (left() < word.size()) return false;
    if (std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // A string at its opening quote, decoded into `out`. Refused: \u escapes (their surrogate
  // rules are the general reader's), raw control characters, invalid UTF-8, no closing quote.
  bool string(std::string& out) {
    if (!eat('"')) return false;
    out.clear();
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && kPlainStringByte[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (end_ - p_ < 2) return false;
        char decoded = 0;
        switch (p_[1]) {
          case '"': decoded = '"'; break;
          case '\\': decoded = '\\'; break;
          case '/': decoded = '/'; break;
          case 'b': decoded = '\b'; break;
          case 'f': decoded = '\f'; break;
          case 'n': decoded = '\n'; break;
          case 'r': decoded = '\r'; break;
          case 't': decoded = '\t'; break;
          default: return false;
        }
        out += decoded;
        p_ += 2;
        continue;
      }
      if (c < 0x20) return false;
      const std::size_t n = utf8_sequence(std::string_view(p_, left()));
      if (n == 0) return false;
      out.append(p_, n);
      p_ += n;
    }
  }

  // A field's value: a string, an integer without fraction or exponent, true, false or null
  // (which the general reader keeps as its JSON text).
  bool value(LogValue& out) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        out.kind = LogValue::Kind::Str;
        return string(out.text);
      case 't':
        out = LogValue::of_bool(true);
        return eat("true");
      case 'f':
        out = LogValue::of_bool(false);
        return eat("false");
      case 'n':
        out = LogValue::debug("null");
        return eat("null");
      default:
        return integer(out);
    }
  }

  // Any value of a key the event does not keep: it only has to be valid JSON. Strings are
  // checked here; objects and arrays are measured here and judged by the general reader's
  // validator; other values send the line to the general reader.
  bool skip_value(std::string& scratch) {
    if (p_ == end_) return false;
    if (*p_ == '"') return string(scratch);
    if (*p_ != '{' && *p_ != '[') return false;
    const char* start = p_;
    int depth = 0;
    while (p_ != end_) {
      const char c = *p_++;
      if (c == '"') {
        while (p_ != end_ && *p_ != '"') p_ += *p_ == '\\' && end_ - p_ > 1 ? 2 : 1;
        if (p_ == end_) return false;
        ++p_;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        const std::string_view nested(start, static_cast<std::size_t>(p_ - start));
        return nlohmann::json::accept(nested);
      }
    }
    return false;
  }

 private:
  [[nodiscard]] std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

  bool integer(LogValue& out) {
    const bool negative = eat('-');
    const char* digits = p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ - digits > kPlainIntegerDigits) return false;
    if (p_ != end_ && (is_digit(*p_) || *p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    std::int64_t v = 0;
    for (const char* d = digits; d != p_; ++d) v = v * 10 + (*d - '0');
    out = LogValue::of_i64(negative ? -v : v);
    return true;
  }

  const char* p_;
  const char* end_;
};

// The general reader keeps an object's members in ascending byte order of their keys, a
// repeated key holding its last value.
void order_as_general_reader(std::vector<LogField>& fields) {
  const auto by_key = [](const LogField& a, const LogField& b) { return a.key < b.key; };
  if (fields.size() > kInsertionSortFields) {
    std::stable_sort(fields.begin(), fields.end(), by_key);
  } else {
    for (std::size_t i = 1; i < fields.size(); ++i) {
      for (std::size_t j = i; j > 0 && by_key(fields[j], fields[j - 1]); --j) {
        std::swap(fields[j], fields[j - 1]);
      }
    }
  }
  // Equal keys are now neighbours in line order: keep the last of each run.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i + 1 < fields.size() && fields[i + 1].key == fields[i].key) continue;
    if (kept != i) fields[kept] = std::move(fields[i]);
    ++kept;
  }
  fields.resize(kept);
}

bool read_fields(OwnLine& line, std::vector<LogField>& fields) {
  if (!line.eat('{')) return false;
  if (line.eat('}')) return true;
  for (;;) {
    LogField& f = fields.emplace_back();
    if (!line.string(f.key) || !line.eat(':') || !line.value(f.value)) return false;
    if (line.eat(',')) continue;
    if (!line.eat('}')) return false;
    order_as_general_reader(fields);
    return true;
  }
}

}  // namespace

std::optional<std::int64_t> writer_timestamp(std::string_view t) {
  static constexpr std::string_view kShape = "0000-00-00T00:00:00.000000Z";
  if (t.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (kShape[i] == '0' ? !is_digit(t[i]) : t[i] != kShape[i]) return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t digits) {
    std::int64_t v = 0;
    for (std::size_t i = at; i < at + digits; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const std::int64_t days = days_from_civil(number(0, 4), number(5, 2), number(8, 2));
  const std::int64_t seconds = days * 86400 + number(11, 2) * 3600 + number(14, 2) * 60
      + number(17, 2);
  return seconds * 1'000'000 + number(20, 6);
}

std::optional<LogEvent> read_own_log_line(std::string_view text) {
  OwnLine line(text);
  if (!line.eat('{')) return std::nullopt;
  LogEvent e;
  std::string key;
  std::string timestamp;
  std::string level;
  bool have_timestamp = false;
  bool have_level = false;
  bool have_target = false;
  bool have_fields = false;
  for (;;) {
    if (!line.string(key) || !line.eat(':')) return std::nullopt;
    bool read = false;
    bool* seen = nullptr;
    if (key == "timestamp") {
      seen = &have_timestamp;
      read = line.string(timestamp);
    } else if (key == "level") {
      seen = &have_level;
      read = line.string(level);
    } else if (key == "target") {
      seen = &have_target;
      read = line.string(e.event.metadata.target);
    } else if (key == "fields") {
      seen = &have_fields;
      read = !have_fields && read_fields(line, e.event.fields);
    } else {
      read = line.skip_value(key);
    }
    if (!read) return std::nullopt;
    if (seen != nullptr) {
      if (*seen) return std::nullopt;  // the general reader keeps the last of repeated keys
      *seen = true;
    }
    if (line.eat(',')) continue;
    if (line.eat('}') && line.done()) break;
    return std::nullopt;
  }
  if (!have_timestamp || !have_level || !have_target) return std::nullopt;
  std::optional<std::int64_t> micros = writer_timestamp(timestamp);
  if (!micros) micros = parse_log_timestamp(timestamp);
  const std::optional<LogLevel> parsed_level = parse_level_name(level);
  if (!micros || !parsed_level) return std::nullopt;
  e.timestamp_us = *micros;
  e.event.metadata.level = *parsed_level;
  std::string_view name = e.event.metadata.target;
  for (const LogField& f : e.event.fields) {
    if (f.key == "message" && f.value.kind == LogValue::Kind::Str && !f.value.text.empty()) {
      name = f.value.text;
    }
  }
  e.event.metadata.name = std::string(name);
  return e;
}

}  // namespace zinq::telemetry::detail
