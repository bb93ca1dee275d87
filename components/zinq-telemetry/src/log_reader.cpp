#include "zinq/telemetry/log_reader.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <limits>

#include "log_line.hpp"
#include "utf8.hpp"

namespace zinq::telemetry {
namespace {

// Days from 1970-01-01 to a proleptic Gregorian date, in 128 bits: with 64-bit inputs no step
// overflows. Divisions truncate toward zero; years before 0 need not be exact.
__extension__ typedef __int128 Wide;

Wide days_from_civil_wide(std::int64_t year, std::int64_t month, std::int64_t day) {
  Wide y = Wide{year} - (month <= 2 ? 1 : 0);
  const Wide m = month;
  const Wide era = y / 400;
  const Wide yoe = y - era * 400;
  const Wide doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + day - 1;
  const Wide doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A decimal integer with an optional sign, the whole text.
std::optional<std::int64_t> parse_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// The first three pieces of `s` split at `sep`.
std::optional<std::array<std::int64_t, 3>> three_pieces(std::string_view s, char sep) {
  std::array<std::int64_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    std::size_t end = s.find(sep);
    std::string_view piece = s.substr(0, end);
    auto v = parse_int(piece);
    if (!v) return std::nullopt;
    out[static_cast<std::size_t>(i)] = *v;
    if (end == std::string_view::npos) {
      if (i < 2) return std::nullopt;
      break;
    }
    s.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

std::optional<std::int64_t> detail::parse_log_timestamp(std::string_view ts) {
  while (!ts.empty() && ts.back() == 'Z') ts.remove_suffix(1);
  std::size_t t = ts.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = three_pieces(ts.substr(0, t), '-');
  if (!date) return std::nullopt;
  std::string_view time = ts.substr(t + 1);
  std::string_view clock = time;
  std::string fraction;
  if (std::size_t dot = time.find('.'); dot != std::string_view::npos) {
    clock = time.substr(0, dot);
    fraction = std::string(time.substr(dot + 1));
  }
  auto hms = three_pieces(clock, ':');
  if (!hms) return std::nullopt;
  if (fraction.size() < 6) fraction.append(6 - fraction.size(), '0');
  auto micros = parse_int(std::string_view(fraction).substr(0, 6));
  if (!micros) return std::nullopt;
  // Every piece may have 18 digits, so the sum is taken in 128 bits (where none of these
  // products can overflow) and a time past the 64-bit microsecond range skips the line.
  const Wide days = days_from_civil_wide((*date)[0], (*date)[1], (*date)[2]);
  const Wide seconds = days * 86400 + Wide{(*hms)[0]} * 3600 + Wide{(*hms)[1]} * 60 + (*hms)[2];
  const Wide total = seconds * 1'000'000 + *micros;
  if (total > std::numeric_limits<std::int64_t>::max() ||
      total < std::numeric_limits<std::int64_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(total);
}

namespace {

LogValue json_value(const nlohmann::json& v) {
  if (v.is_string()) return LogValue::str(v.get<std::string>());
  if (v.is_boolean()) return LogValue::of_bool(v.get<bool>());
  if (v.is_number_integer() && !v.is_number_unsigned()) return LogValue::of_i64(v.get<std::int64_t>());
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return LogValue::of_i64(static_cast<std::int64_t>(u));
    return LogValue::of_u64(u);
  }
  return LogValue::debug(v.dump());
}

bool more_verbose(LogLevel a, LogLevel b) { return static_cast<int>(a) < static_cast<int>(b); }

// The bytes read from a log file at a time.
constexpr std::size_t kReadBlockBytes = std::size_t{1} << 20;

// The file's first `limit` bytes (or all of it when shorter), checked to be UTF-8 a block at
// a time (no character spans a line feed, so that is the same as line by line).
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path,
    std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open file");
  std::string text;
  std::error_code ec;
  if (const auto size = std::filesystem::file_size(path, ec); !ec) {
    // Room for the last block's read too, so that reading it does not grow the string.
    text.reserve(std::min<std::uintmax_t>(size, limit) + kReadBlockBytes);
  }
  std::size_t checked = 0;
  for (;;) {
    const std::size_t filled = text.size();
    const std::size_t block = std::min(kReadBlockBytes, limit - filled);
    text.resize(filled + block);
    in.read(text.data() + filled, static_cast<std::streamsize>(block));
    text.resize(filled + static_cast<std::size_t>(in.gcount()));
    const bool last = !in || text.size() == limit;
    const std::size_t whole = last ? text.size() : text.rfind('\n') + 1;
    if (whole > checked) {
      if (!detail::valid_utf8(std::string_view(text).substr(checked, whole - checked))) {
        return std::unexpected("line is not valid UTF-8");
      }
      checked = whole;
    }
    if (last) break;
  }
  if (in.bad()) return std::unexpected("read error");
  return text;
}

// The time of a line's event, should it be one, told without parsing the line when it starts
// as the file layer writes it: no later key can replace that timestamp, since its name would
// have to appear again or be spelled with \u escapes. Otherwise the line is parsed.
std::optional<std::int64_t> line_time(std::string_view line) {
  static constexpr std::string_view kStart = R"({"timestamp":")";
  constexpr std::size_t kTimestamp = 27;  // "2026-12-16T11:59:30.123456Z"
  if (line.size() > kStart.size() + kTimestamp && line.starts_with(kStart)
      && line[kStart.size() + kTimestamp] == '"') {
    const std::string_view rest = line.substr(kStart.size() + kTimestamp + 1);
    if (rest.find("timestamp") == std::string_view::npos
        && rest.find("\\u") == std::string_view::npos) {
      if (auto t = detail::writer_timestamp(line.substr(kStart.size(), kTimestamp))) return t;
    }
  }
  auto event = parse_log_line(line);
  if (!event) return std::nullopt;
  return event->timestamp_us;
}

// The next line of `text` from `pos` (a carriage return before its line feed dropped); `pos`
// moves past it, beyond the end after the last.
std::string_view next_line(const std::string& text, std::size_t& pos) {
  std::size_t end = text.find('\n', pos);
  if (end == std::string::npos) end = text.size();
  std::string_view line(text.data() + pos, end - pos);
  pos = end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) noexcept {
  const Wide days = days_from_civil_wide(y, m, d);
  if (days > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (days < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(days);
}

std::optional<LogEvent> parse_log_line(std::string_view line) {
  if (auto event = detail::read_own_log_line(line)) return event;
  return parse_log_line_general(line);
}

std::optional<LogEvent> parse_log_line_general(std::string_view line) {
  if (std::all_of(line.begin(), line.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto ts = j.find("timestamp");
  if (ts == j.end() || !ts->is_string()) return std::nullopt;
  auto micros = detail::parse_log_timestamp(ts->get<std::string>());
  if (!micros) return std::nullopt;
  auto lv = j.find("level");
  if (lv == j.end() || !lv->is_string()) return std::nullopt;
  auto level = parse_level_name(lv->get<std::string>());
  if (!level) return std::nullopt;
  auto target = j.find("target");
  if (target == j.end() || !target->is_string()) return std::nullopt;

  LogEvent e;
  e.timestamp_us = *micros;
  e.event.metadata.target = target->get<std::string>();
  e.event.metadata.level = *level;
  std::string message;
  if (auto f = j.find("fields"); f != j.end() && f->is_object()) {
    // Ascending byte order of the keys: the order in which nlohmann::json's std::map keeps
    // an object's members (a repeated key keeps its last value).
    e.event.fields.reserve(f->size());
    for (auto it = f->begin(); it != f->end(); ++it) {
      const nlohmann::json& value = it.value();
      if (it.key() == "message" && value.is_string()) message = value.get<std::string>();
      e.event.fields.push_back({it.key(), json_value(value)});
    }
  }
  e.event.metadata.name = message.empty() ? e.event.metadata.target : message;
  return e;
}

std::expected<LogFileLines, LogReadError> LogFileLines::read(
    const std::filesystem::path& log_dir, std::string_view file_prefix) {
  namespace fs = std::filesystem;
  LogFileLines out;
  std::error_code ec;
  if (!fs::is_directory(log_dir, ec)) return out;
  auto fail = [](const fs::path& p, const std::string& what) {
    return std::unexpected(LogReadError{p.string() + ": " + what});
  };
  struct File {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<File> files;
  fs::directory_iterator it(log_dir, ec);
  if (ec) return fail(log_dir, ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(log_dir, ec.message());
    std::string name = it->path().filename().string();
    if (!detail::valid_utf8(name) || !name.starts_with(file_prefix)) continue;
    bool regular = it->is_regular_file(ec);
    if (ec) return fail(it->path(), ec.message());
    if (!regular) continue;
    auto mtime = fs::last_write_time(it->path(), ec);
    if (ec) return fail(it->path(), ec.message());
    files.push_back({it->path(), mtime});
  }
  if (ec) return fail(log_dir, ec.message());
  std::stable_sort(files.begin(), files.end(),
                   [](const File& a, const File& b) { return a.mtime < b.mtime; });
  // Each file is read and checked here and let go of; next() reads it again when it gets
  // there (from the page cache, as a rule), so that one file is held at a time.
  std::optional<std::int64_t> latest;
  for (const File& f : files) {
    auto text = read_whole_file(f.path);
    if (!text) return fail(f.path, text.error());
    for (std::size_t pos = 0; pos < text->size();) {
      const std::string_view line = next_line(*text, pos);
      out.longest_line_ = std::max(out.longest_line_, line.size());
      if (!out.in_time_order_) continue;
      const std::optional<std::int64_t> t = line_time(line);
      if (!t) continue;
      if (latest && *t < *latest) out.in_time_order_ = false;
      latest = t;
    }
    out.files_.push_back({f.path, text->size()});
  }
  return out;
}

bool LogFileLines::next(const LogQuery& query, std::size_t max_lines, std::vector<LogEvent>& out) {
  for (std::size_t lines = 0; lines < max_lines && file_ < files_.size();) {
    if (!loaded_) {
      // Only the bytes checked up front: lines written since are not the ones judged.
      auto text = read_whole_file(files_[file_].path, files_[file_].bytes);
      if (!text) {
        error_ = LogReadError{files_[file_].path.string() + ": " + text.error()};
        file_ = files_.size();
        break;
      }
      text_ = std::move(*text);
      loaded_ = true;
      pos_ = 0;
    }
    if (pos_ >= text_.size()) {
      std::string().swap(text_);  // a file handed out is let go of at once
      loaded_ = false;
      ++file_;
      continue;
    }
    ++lines;
    auto event = parse_log_line(next_line(text_, pos_));
    if (!event) continue;
    if (query.level && more_verbose(event->event.metadata.level, *query.level)) continue;
    if (query.since && event->timestamp_us < *query.since) continue;
    const std::string& target = event->event.metadata.target;
    if (query.target_filter && !target.starts_with(*query.target_filter)) continue;
    out.push_back(std::move(*event));
  }
  return file_ < files_.size();
}
std::vector<LogEvent> LogFileLines::rest_by_time(const LogQuery& query) {
  std::vector<LogEvent> events;
  while (next(query, std::numeric_limits<std::size_t>::max(), events)) {
  }
  // Files written in order are already sorted; the stable sort would still move every event.
  const auto earlier = [](const LogEvent& a, const LogEvent& b) {
    return a.timestamp_us < b.timestamp_us;
  };
  if (!std::is_sorted(events.begin(), events.end(), earlier)) {
    std::stable_sort(events.begin(), events.end(), earlier);
  }
  return events;
}

std::expected<std::vector<LogEvent>, LogReadError> read_log_files(
    const std::filesystem::path& log_dir, std::string_view file_prefix, const LogQuery& query) {
  auto lines = LogFileLines::read(log_dir, file_prefix);
  if (!lines) return std::unexpected(std::move(lines.error()));
  std::vector<LogEvent> events = lines->rest_by_time(query);
  if (lines->error()) return std::unexpected(*lines->error());
  return events;
}

}  // namespace zinq::telemetry
