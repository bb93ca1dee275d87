#pragma once
// The client's terminal tables: a header row and rows of cells (plain text, optionally
// coloured), drawn with a border style of 19 components, and with dynamic arrangement fitted to
// the terminal's width by wrapping cell text. Widths are terminal columns (East Asian wide
// characters take two, combining marks none). Also the display names of the node and workspace
// enumerations and the abbreviation of long identifiers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/protocol/records/node_profile.hpp"
#include "zinq/protocol/records/workspace.hpp"

namespace zinq::cli {

enum class Color : std::uint8_t { Black, Red, Green, Yellow, Blue, Magenta, Cyan, White };

// A foreground of the 256-colour palette ("ESC[38;5;<index>m"), or without an index the
// terminal's default foreground set explicitly ("ESC[39m").
struct PaletteColor {
  std::optional<std::uint8_t> index;
  friend bool operator==(const PaletteColor&, const PaletteColor&) = default;
};

struct Cell {
  std::string text;  // lines separated by "\n"
  std::optional<Color> fg;
  std::optional<PaletteColor> palette_fg;  // used when `fg` is not set

  Cell() = default;
  Cell(std::string t) : text(std::move(t)) {}             // NOLINT: cells from text
  Cell(const char* t) : text(t) {}                        // NOLINT
  Cell(std::string t, Color c) : text(std::move(t)), fg(c) {}
  Cell& fg_color(Color c) {
    fg = c;
    return *this;
  }
  friend bool operator==(const Cell&, const Cell&) = default;
};

// The 19 style components, in the order of a style string.
enum class TableComponent : std::uint8_t {
  LeftBorder,
  RightBorder,
  TopBorder,
  BottomBorder,
  LeftHeaderIntersection,
  HeaderLines,
  MiddleHeaderIntersections,
  RightHeaderIntersection,
  VerticalLines,
  HorizontalLines,
  MiddleIntersections,
  LeftBorderIntersections,
  RightBorderIntersections,
  TopBorderIntersections,
  BottomBorderIntersections,
  TopLeftCorner,
  TopRightCorner,
  BottomLeftCorner,
  BottomRightCorner,
};

inline constexpr std::string_view kTableStyle = "││──╞═╪╡┆    ┬┴┌┐└┘";

class Table {
 public:
  // The renderer's defaults: ASCII borders, every component drawn, natural widths.
  Table();

  // Nineteen characters, one per component; a blank leaves its component undrawn. A text of
  // another length changes nothing and returns false.
  bool load_style(std::string_view style);
  void remove_style(TableComponent component);
  // Dynamic arrangement fits the columns to the width (wrapping cells); otherwise natural.
  void set_dynamic_arrangement(bool dynamic) { dynamic_ = dynamic; }
  // A fixed width instead of the terminal's (none: ask the terminal).
  void set_width(std::optional<std::size_t> width) { width_ = width; }

  void set_header(std::vector<Cell> header) { header_ = std::move(header); }
  void add_row(std::vector<Cell> row) { rows_.push_back(std::move(row)); }

  // Lines joined by "\n", no line break at the end.
  [[nodiscard]] std::string render() const;
  // The same at a given width (none: natural widths).
  [[nodiscard]] std::string render_at(std::optional<std::size_t> width) const;

 private:
  [[nodiscard]] const std::string* part(TableComponent c) const;

  std::array<std::optional<std::string>, 19> style_;
  bool dynamic_ = false;
  std::optional<std::size_t> width_;
  std::vector<Cell> header_;
  std::vector<std::vector<Cell>> rows_;
};

// The terminal's columns: TIOCGWINSZ on standard output, else COLUMNS; none when standard
// output is no terminal (tables then take their natural widths).
[[nodiscard]] std::optional<std::size_t> terminal_width();

// Terminal columns of a UTF-8 text (invalid bytes count one column each).
[[nodiscard]] std::size_t display_width(std::string_view text);

// A table in the client's style with dynamic arrangement.
[[nodiscard]] Table new_table();

[[nodiscard]] std::string_view capability_name(protocol::Capability capability);
[[nodiscard]] std::vector<std::string> capability_names(
    std::span<const protocol::Capability> capabilities);
[[nodiscard]] std::string_view source_name(protocol::AddrSource source);
[[nodiscard]] Cell source_cell(protocol::AddrSource source);
[[nodiscard]] std::string_view visibility_name(protocol::Visibility visibility);
[[nodiscard]] Cell visibility_cell(protocol::Visibility visibility);
[[nodiscard]] std::string_view node_kind_name(protocol::NodeKind kind);

inline constexpr std::size_t kAbbreviateBytes = 20;
// With `long_form` every value stays whole; otherwise a value over 20 bytes keeps its first 20
// bytes (fewer when the 21st byte would split a character) and gains "…".
[[nodiscard]] std::vector<std::string> abbreviate_values(std::span<const std::string> values,
                                                         bool long_form);

}  // namespace zinq::cli
