/*
 * Lays out text tables and supplies the fixed words shown in their cells. render picks a width,
 * render_at measures the natural width of each column, fit_widths shrinks them when needed, and
 * wrap_line breaks cell text to match before the lines are joined. Measuring is in terminal
 * columns rather than bytes, through next_char and char_width. The style array, indexed by
 * TableComponent, decides what is drawn: without its fill a rule disappears, while a missing
 * corner or crossing is replaced by the fill.
 */
#include "zinq/cli/table.hpp"

#include <sys/ioctl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace zinq::cli {
namespace {

// One UTF-8 character at `pos`: its length and code point (an invalid byte is one character).
std::pair<std::size_t, utf8proc_int32_t> next_char(std::string_view s, std::size_t pos) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  // A length of 1 keeps the callers' loops moving past a bad byte, and -1 marks it for char_width,
  // which gives it one column.
  if (n <= 0) return {1, -1};
  return {static_cast<std::size_t>(n), cp};
}

std::size_t char_width(utf8proc_int32_t cp) {
  if (cp < 0) return 1;
  int w = utf8proc_charwidth(cp);
  return w < 0 ? 0 : static_cast<std::size_t>(w);
}

// Returns views into the text, which must outlive them. Empty text gives one empty line, and a
// trailing newline gives an empty last line, so the result is never empty.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Breaks one line into lines of at most `width` columns: at the last blank that fits,
// otherwise between characters. Blanks at a break are dropped.
void wrap_line(std::string_view line, std::size_t width, std::vector<std::string>& out) {
  width = std::max<std::size_t>(width, 1);
  while (display_width(line) > width) {
    std::size_t pos = 0;
    std::size_t cols = 0;
    std::size_t last_blank = std::string_view::npos;
    // Walks forward while characters fit. Afterwards pos is the first character that does not fit,
    // and last_blank the last space before it.
    while (pos < line.size()) {
      auto [len, cp] = next_char(line, pos);
      std::size_t w = char_width(cp);
      if (cols + w > width) break;
      if (cp == ' ') last_blank = pos;
      cols += w;
      pos += len;
    }
    // At least one character must be taken, or the remaining line would never get shorter and the
    // outer loop would not end. The piece may then be wider than the column.
    if (pos == 0) pos = next_char(line, 0).first;  // a character wider than the column
    std::size_t cut = pos;
    std::size_t resume = pos;
    // A break in the middle of a word moves back to the last space. For "hello world" at width 8,
    // pos stops at 8 on the r and last_blank is 5, giving "hello" and "world". At width 5, pos is
    // already on the space and the cut stays there. A space at offset 0 is no use, as nothing
    // would stand before it.
    if (pos < line.size() && line[pos] != ' ' && last_blank != std::string_view::npos &&
        last_blank > 0) {
      cut = last_blank;
      resume = last_blank + 1;
    }
    std::string_view head = line.substr(0, cut);
    while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
    out.emplace_back(head);
    line = line.substr(resume);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  }
  // Emitted even when empty, so a blank line inside a cell keeps its place in the row.
  out.emplace_back(line);
}

// Adds the enumerator's number to 30, the first ANSI foreground code, so the order of Color has to
// follow the ANSI order.
std::string colour_on(Color c) { return "\x1b[" + std::to_string(30 + static_cast<int>(c)) + "m"; }
// Resets the foreground alone and leaves other terminal attributes as they were.
constexpr std::string_view kColourOff = "\x1b[39m";

std::string palette_colour_on(const PaletteColor& c) {
  // A palette colour without an index means the terminal's default foreground.
  if (!c.index) return std::string(kColourOff);
  return "\x1b[38;5;" + std::to_string(*c.index) + "m";
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Content widths that fit `available` columns: columns narrower than an even share keep their
// natural width, the rest share what is left.
std::vector<std::size_t> fit_widths(std::vector<std::size_t> natural, std::size_t available) {
  std::size_t total = 0;
  for (auto w : natural) total += w;
  if (total <= available) return natural;
  std::vector<std::size_t> out(natural.size(), 0);
  std::vector<bool> fixed(natural.size(), false);
  std::size_t left = available;
  std::size_t open = natural.size();
  bool changed = true;
  // Each column settled at its natural width can raise the share of the others, so passes repeat
  // until none changes. For widths 3, 10 and 20 in 20 columns, the first share is 6 and settles
  // the 3; the next is 17 / 2 = 8 and settles nothing. The open columns then get 9 and 8.
  // Subtracting from left cannot go below zero, because no settled column takes more than the
  // share.
  while (changed && open > 0) {
    changed = false;
    std::size_t share = left / open;
    for (std::size_t i = 0; i < natural.size(); ++i) {
      if (!fixed[i] && natural[i] <= share) {
        out[i] = natural[i];
        fixed[i] = true;
        left -= natural[i];
        --open;
        changed = true;
      }
    }
  }
  if (open == 0) return out;
  std::size_t share = left / open;
  std::size_t extra = left % open;
  for (std::size_t i = 0; i < natural.size(); ++i) {
    if (fixed[i]) continue;
    // The remainder goes out one column at a time from the left. The floor of 1 matters only if
    // available is less than the number of columns, which render_at rules out.
    out[i] = std::max<std::size_t>(1, share + (extra > 0 ? 1 : 0));
    if (extra > 0) --extra;
  }
  return out;
}

}  // namespace

// Adds up columns, not bytes: a CJK character usually counts as two and a combining mark as none.
// Newlines are not treated as breaks, so render_at splits the text first.
std::size_t display_width(std::string_view text) {
  std::size_t cols = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    auto [len, cp] = next_char(text, pos);
    cols += char_width(cp);
    pos += len;
  }
  return cols;
}

Table::Table() {
  // ASCII defaults, replaced by the client's style.
  constexpr std::string_view kAscii = "||--+=++|-+++++++++";
  // The constructor indexes this string by component number, so its characters must stay in the
  // order of TableComponent.
  static_assert(kAscii.size() == 19);
  for (std::size_t i = 0; i < style_.size(); ++i) style_[i] = std::string(1, kAscii[i]);
}

bool Table::load_style(std::string_view style) {
  std::vector<std::string> chars;
  for (std::size_t pos = 0; pos < style.size();) {
    auto len = next_char(style, pos).first;
    chars.emplace_back(style.substr(pos, len));
    pos += len;
  }
  // The count is in characters, since box-drawing characters take several bytes each. It is
  // checked before anything is written, so a style of the wrong length leaves the current one
  // untouched.
  if (chars.size() != style_.size()) return false;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    // A space stands for a part that is not drawn, which differs from drawing a blank.
    if (chars[i] == " ") {
      style_[i].reset();
    } else {
      style_[i] = chars[i];
    }
  }
  return true;
}

void Table::remove_style(TableComponent component) {
  style_[static_cast<std::size_t>(component)].reset();
}

// The pointer leads into the style array and holds only until that part is changed or removed.
const std::string* Table::part(TableComponent c) const {
  const auto& p = style_[static_cast<std::size_t>(c)];
  return p ? &*p : nullptr;
}

std::string Table::render() const {
  // An explicit width wins over the terminal's, but render_at applies either one only while
  // dynamic arrangement is on.
  if (width_) return render_at(width_);
  return render_at(dynamic_ ? terminal_width() : std::nullopt);
}

std::string Table::render_at(std::optional<std::size_t> width) const {
  using C = TableComponent;
  // The longest row sets the number of columns; shorter rows are filled out with blank cells.
  std::size_t columns = header_.size();
  for (const auto& row : rows_) columns = std::max(columns, row.size());
  if (columns == 0) return {};

  std::vector<std::size_t> natural(columns, 0);
  auto measure = [&](const std::vector<Cell>& row) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      for (auto line : split_lines(row[i].text)) {
        natural[i] = std::max(natural[i], display_width(line));
      }
    }
  };
  if (!header_.empty()) measure(header_);
  for (const auto& row : rows_) measure(row);

  const bool left = part(C::LeftBorder) != nullptr;
  const bool right = part(C::RightBorder) != nullptr;
  const bool inner = part(C::VerticalLines) != nullptr;
  std::vector<std::size_t> widths = natural;
  if (dynamic_ && width) {
    // Everything that is not cell text: borders, inner lines, and one blank on each side of every
    // cell. Three columns with all lines take 1 + 1 + 2 + 6 = 10, leaving 70 of 80 for text.
    std::size_t chrome = (left ? 1 : 0) + (right ? 1 : 0) + (inner ? columns - 1 : 0) + 2 * columns;
    // Avoids an unsigned subtraction below zero. Every column keeps at least one character, so a
    // table in a very small width comes out wider than asked.
    std::size_t available = *width > chrome ? *width - chrome : columns;
    widths = fit_widths(natural, std::max(available, columns));
  }

  std::vector<std::string> lines;
  // Draws one horizontal line, or none if its fill is absent. Whether end pieces and crossings
  // appear depends on the vertical lines, not on the pieces themselves, so that rules stay aligned
  // with the rows.
  auto rule = [&](C l, C fill, C cross, C r) {
    const std::string* f = part(fill);
    if (f == nullptr) return;
    std::string out;
    if (left) out += part(l) ? *part(l) : *f;
    for (std::size_t i = 0; i < columns; ++i) {
      if (i != 0 && inner) out += part(cross) ? *part(cross) : *f;
      out += repeat(*f, widths[i] + 2);
    }
    if (right) out += part(r) ? *part(r) : *f;
    lines.push_back(std::move(out));
  };
  auto row_lines = [&](const std::vector<Cell>& row) {
    // All cells are wrapped before any output, because the tallest one sets how many lines the row
    // takes.
    std::vector<std::vector<std::string>> wrapped(columns);
    std::size_t height = 1;
    for (std::size_t i = 0; i < columns; ++i) {
      if (i < row.size()) {
        for (auto line : split_lines(row[i].text)) wrap_line(line, widths[i], wrapped[i]);
      }
      height = std::max(height, wrapped[i].size());
    }
    for (std::size_t h = 0; h < height; ++h) {
      std::string out;
      if (left) out += *part(C::LeftBorder);
      for (std::size_t i = 0; i < columns; ++i) {
        if (i != 0 && inner) out += *part(C::VerticalLines);
        std::string text = h < wrapped[i].size() ? wrapped[i][h] : std::string();
        // The minimum guards against a character wider than its column, which would make the
        // difference wrap around.
        std::size_t pad = widths[i] - std::min(widths[i], display_width(text));
        out += ' ';
        // Colour codes go in after the padding is worked out, as they take no columns. Each
        // wrapped line is coloured and reset by itself, which keeps the borders uncoloured. fg
        // wins when both colours are set.
        if (i < row.size() && row[i].fg && !text.empty()) {
          out += colour_on(*row[i].fg) + text + std::string(kColourOff);
        } else if (i < row.size() && row[i].palette_fg && !text.empty()) {
          out += palette_colour_on(*row[i].palette_fg) + text + std::string(kColourOff);
        } else {
          out += text;
        }
        out.append(pad + 1, ' ');
      }
      if (right) out += *part(C::RightBorder);
      lines.push_back(std::move(out));
    }
  };

  rule(C::TopLeftCorner, C::TopBorder, C::TopBorderIntersections, C::TopRightCorner);
  if (!header_.empty()) {
    row_lines(header_);
    rule(C::LeftHeaderIntersection, C::HeaderLines, C::MiddleHeaderIntersections,
         C::RightHeaderIntersection);
  }
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (r != 0) {
      rule(C::LeftBorderIntersections, C::HorizontalLines, C::MiddleIntersections,
           C::RightBorderIntersections);
    }
    row_lines(rows_[r]);
  }
  rule(C::BottomLeftCorner, C::BottomBorder, C::BottomBorderIntersections, C::BottomRightCorner);

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Newlines go between lines only. The live task list counts on there being none at the end
    // when it works out how far to erase.
    if (i != 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::optional<std::size_t> terminal_width() {
  // When standard output is not a terminal there is no width at all, even if COLUMNS is set.
  if (::isatty(STDOUT_FILENO) == 0) return std::nullopt;
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    std::size_t n = 0;
    std::string_view s(columns);
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole variable must be a positive number: "80x", "0" and an empty value are all ignored.
    if (ec == std::errc{} && ptr == s.data() + s.size() && n > 0) return n;
  }
  return std::nullopt;
}

Table new_table() {
  Table table;
  // Has to come before the removals, since loading a style sets every part again.
  table.load_style(kTableStyle);
  // Rows follow each other without lines, whatever the defaults.
  table.remove_style(TableComponent::HorizontalLines);
  table.remove_style(TableComponent::MiddleIntersections);
  table.remove_style(TableComponent::LeftBorderIntersections);
  table.remove_style(TableComponent::RightBorderIntersections);
  table.set_dynamic_arrangement(true);
  return table;
}

std::string_view capability_name(protocol::Capability capability) {
  // With no default case, compiler warnings can point out an enumerator that lacks a name. A value
  // outside the list gives an empty string, as in the other switches below.
  switch (capability) {
    case protocol::Capability::Sparql: return "SPARQL";
    case protocol::Capability::Cypher: return "Cypher";
    case protocol::Capability::Gql: return "GQL";
    case protocol::Capability::Delegation: return "Delegation";
    case protocol::Capability::Branch: return "Branch";
    case protocol::Capability::HttpGateway: return "HTTP Gateway";
  }
  return "";
}

std::vector<std::string> capability_names(std::span<const protocol::Capability> capabilities) {
  std::vector<std::string> out;
  for (auto c : capabilities) out.emplace_back(capability_name(c));
  return out;
}

std::string_view source_name(protocol::AddrSource source) {
  switch (source) {
    case protocol::AddrSource::Local: return "local";
    case protocol::AddrSource::Mdns: return "mDNS";
    case protocol::AddrSource::NativeMdns: return "native mDNS";
    case protocol::AddrSource::Dns: return "DNS";
    case protocol::AddrSource::Forwarded: return "forwarded";
  }
  return "";
}

Cell source_cell(protocol::AddrSource source) { return Cell(std::string(source_name(source))); }

std::string_view visibility_name(protocol::Visibility visibility) {
  // Anything other than Public reads as private.
  return visibility == protocol::Visibility::Public ? "public" : "private";
}

Cell visibility_cell(protocol::Visibility visibility) {
  return Cell(std::string(visibility_name(visibility)));
}

std::string_view node_kind_name(protocol::NodeKind kind) {
  switch (kind) {
    case protocol::NodeKind::Host: return "Host";
    case protocol::NodeKind::Gateway: return "Gateway";
    case protocol::NodeKind::Zivurerav: return "Zivurerav";
  }
  return "";
}

std::vector<std::string> abbreviate_values(std::span<const std::string> values, bool long_form) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    if (long_form || v.size() <= kAbbreviateBytes) {
      out.push_back(v);
      continue;
    }
    // The limit is in bytes and does not include the ellipsis added after the cut. v[cut] is the
    // first byte dropped; if it is a continuation byte, the cut falls inside a character. With a
    // two-byte character starting at cut - 1, one step back drops it whole. The index is in range
    // because the value is longer than the limit.
    std::size_t cut = kAbbreviateBytes;
    // Back up to the start of a character that the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
    out.push_back(v.substr(0, cut) + "\u2026");
  }
  return out;
}

}  // namespace zinq::cli
