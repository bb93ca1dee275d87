/*
 * Checks the text that tables and display names turn into. The table tests render at a fixed
 * width, or with none, and compare the result with golden files or box drawings written out in
 * place, so a changed border, wrap or colour code shows up. The name tests feed enum values and
 * identifiers to the naming helpers and compare the words that come back. Table widths count
 * terminal columns and not bytes, which is why the samples hold wide characters, a combining mark
 * and colour codes.
 */
#include "zinq/cli/table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zinq::cli {
namespace {

// Reads in binary, so the comparison is exact to the byte. A file that can't be opened gives an
// empty string, and the caller's comparison then fails.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(ZINQ_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Regenerate with ZINQ_UPDATE_GOLDEN=1 and read the diff before committing.
void expect_golden(const std::string& name, const std::string& actual) {
  // Being set is enough, whatever the value. The temporary stream closes at the end of its
  // statement, so the comparison below reads back what was just written.
  if (std::getenv("ZINQ_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(std::string(ZINQ_TEST_DATA_DIR) + "/" + name, std::ios::binary) << actual;
  }
  EXPECT_EQ(actual, golden(name)) << actual;
}

Table workspace_table() {
  Table t = new_table();
  t.set_header({"NAME", "KIND", "ID", "DESCRIPTION"});
  t.add_row({"notes", "workspace", "1e2f3a4b",
             "Meeting notes of the design group, kept since the first release"});
  // The five characters of the name take ten columns but fifteen bytes, so padding by bytes would
  // shift the borders.
  t.add_row({"東京ノード", Cell("wallet", Color::Green), "000000aa", "二重幅の文字を含む説明"});
  t.add_row({"archive", "host_root", "9c0d1e2f", "short"});
  return t;
}

TEST(TableTest, GoldenWidths) {
  const Table t = workspace_table();
  for (std::size_t width : {40, 80, 200}) {
    const std::string out = t.render_at(width);
    expect_golden("table_" + std::to_string(width) + ".txt", out);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // Colour codes take no columns.
      std::string plain;
      for (std::size_t i = 0; i < line.size(); ++i) {
        // This leaves i on the closing 'm', and the loop's own step moves past it.
        if (line[i] == '\x1b') {
          i = line.find('m', i);
          continue;
        }
        plain += line[i];
      }
      EXPECT_LE(display_width(plain), width) << line;
    }
  }
  // Natural widths when there is no terminal: one line per row.
  const std::string natural = t.render_at(std::nullopt);
  // The width is an upper limit: a table that fits in 200 columns is not stretched to them.
  EXPECT_EQ(natural, t.render_at(200));
  // 32 sets green and 39 puts back the default foreground alone.
  EXPECT_NE(natural.find("\x1b[32mwallet\x1b[39m"), std::string::npos);
}

TEST(TableTest, HeaderAndThreeRows) {
  Table t = new_table();
  t.set_header({"A", "B"});
  t.add_row({"1", "x"});
  t.add_row({"2", "y"});
  t.add_row({"3", "z"});
  EXPECT_EQ(t.render_at(80),
            "┌───┬───┐\n"
            "│ A ┆ B │\n"
            "╞═══╪═══╡\n"
            "│ 1 ┆ x │\n"
            "│ 2 ┆ y │\n"
            "│ 3 ┆ z │\n"
            "└───┴───┘");
  // The renderer's defaults draw lines between rows; the client's style removes them.
  Table plain;
  plain.add_row({"1"});
  plain.add_row({"2"});
  EXPECT_EQ(plain.render_at(std::nullopt), "+---+\n| 1 |\n+---+\n| 2 |\n+---+");
  // A text that is no style is refused with false.
  EXPECT_FALSE(plain.load_style("short"));
}

TEST(TableTest, WrapsAtBlanksAndInsideLongWords) {
  Table t = new_table();
  t.add_row({"abcdefghijkl", "one two three"});
  // Three borders and four padding blanks take 7 of the 17 columns, which leaves 5 for each cell.
  // The twelve letters break into 5, 5 and 2, and "one two" would need 7.
  EXPECT_EQ(t.render_at(17),
            "┌───────┬───────┐\n"
            "│ abcde ┆ one   │\n"
            "│ fghij ┆ two   │\n"
            "│ kl    ┆ three │\n"
            "└───────┴───────┘");
  // Two wide characters count 4, the letter 1 and the combining accent 0.
  EXPECT_EQ(display_width("東京a\u0301"), 5U);
}

TEST(DisplayNamesTest, Texts) {
  using protocol::Capability;
  const std::vector<Capability> caps = {Capability::Cypher, Capability::Sparql,
                                        Capability::HttpGateway, Capability::Gql};
  // The names keep the order of the input and are not sorted.
  EXPECT_EQ(capability_names(caps),
            (std::vector<std::string>{"Cypher", "SPARQL", "HTTP Gateway", "GQL"}));
  EXPECT_EQ(source_cell(protocol::AddrSource::NativeMdns).text, "native mDNS");
  EXPECT_EQ(source_name(protocol::AddrSource::Mdns), "mDNS");
  EXPECT_EQ(source_name(protocol::AddrSource::Dns), "DNS");
  EXPECT_EQ(visibility_cell(protocol::Visibility::Public).text, "public");
  EXPECT_EQ(node_kind_name(protocol::NodeKind::Zivurerav), "Zivurerav");
  EXPECT_EQ(node_kind_name(protocol::NodeKind::Gateway), "Gateway");
}

TEST(DisplayNamesTest, Abbreviation) {
  const std::string did = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw";
  // The limit is 20 bytes: 20 stay whole and 21 are cut. The last value has 20 characters but 21
  // bytes, and byte 20 falls inside its "é", so the cut moves back to 19.
  const std::vector<std::string> values = {std::string(20, 'a'), std::string(21, 'b'), did, "",
                                           std::string(19, 'c') + "é"};
  EXPECT_EQ(abbreviate_values(values, false),
            (std::vector<std::string>{std::string(20, 'a'), std::string(20, 'b') + "…",
                                      did.substr(0, 20) + "…", "", std::string(19, 'c') + "…"}));
  EXPECT_EQ(abbreviate_values(values, true), values);
  // At most 20 bytes are kept, and the ellipsis adds 3.
  for (const auto& v : abbreviate_values(values, false)) EXPECT_LE(v.size(), 23U);
}

}  // namespace
}  // namespace zinq::cli
