// The W3C result-format tests (sparql11 json-res and csv-tsv-res) against the writers: the
// writers are fed the solutions each test's query gives, and their output is read back and
// compared with the expected document as a result set (rows in order, blank nodes up to one
// renaming). JSON and TSV compare terms exactly, except that an xsd:string literal equals the
// plain one and xsd:double values compare by number (the expected TSV writes 1.0E6 as 1.0e6);
// CSV compares cell texts, its own lossy form. The ASK tests of json-res are boolean documents,
// which these writers do not write. Skipped when the suites are not there.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <zinq/executor/result_writers.hpp>

#include "w3c_suite.hpp"
#include "writer_terms.hpp"

namespace zinq::executor {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The root is fixed when the tests are built, from the ZINQ_SHARED_DIR macro. Each test looks for
// its own subfolder below it and skips when that is absent.
const fs::path kSuites = fs::path(ZINQ_SHARED_DIR) / "testsuites" / "w3c" / "sparql" / "sparql11";
constexpr std::string_view kXsdStringIri = "http://www.w3.org/2001/XMLSchema#string";

// Binary mode keeps line ends as they are in the file, so CRLF reaches the readers unchanged. A
// file that cannot be opened gives an empty string rather than an error; the failure then shows as
// an exception when the reader parses the JSON or asks for the header line.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One cell of a result set: a comparable text, or a blank node's label.
struct Cell {
  // For JSON and TSV the text carries the kind of term in its form: <iri>, "value", "value"@lang
  // or "value"^^<datatype>. One string comparison therefore covers kind, value and tag. For CSV it
  // is the bare cell, and for a blank node the label alone, without "_:".
  std::string text;
  bool blank = false;
};
using Row = std::map<std::string, Cell>;
// An unbound variable has no entry in its row, so in JSON and TSV it stays distinct from an empty
// string literal, whose text is a pair of quotes.
struct ResultSet {
  std::vector<std::string> variables;
  std::vector<Row> rows;
};

// A language tag wins over a datatype and returns early. Quotes inside the value are not escaped,
// since the text is only compared and never parsed again.
Cell literal_cell(const std::string& value, const std::string& lang, const std::string& datatype) {
  std::string text = "\"" + value + "\"";
  if (!lang.empty()) return {text + "@" + lang, false};
  // Both 1.0E6 and 1.0e6 become 1000000 here. Seventeen significant digits are enough to keep two
  // different doubles apart, and the datatype is still appended below, so a double never equals an
  // integer of the same value.
  if (datatype == "http://www.w3.org/2001/XMLSchema#double" || datatype == "http://www.w3.org/2001/XMLSchema#float") {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", std::strtod(value.c_str(), nullptr));
    text = "\"" + std::string(buffer) + "\"";
  }
  if (!datatype.empty() && datatype != kXsdStringIri) text += "^^<" + datatype + ">";
  return {text, false};
}

// Rows in order, blank nodes renamed one to one.
::testing::AssertionResult same_results(const ResultSet& expected, const ResultSet& actual) {
  // The vectors compare in order, so the same variables in another column order also fail.
  if (expected.variables != actual.variables) return ::testing::AssertionFailure() << "variables differ";
  if (expected.rows.size() != actual.rows.size()) return ::testing::AssertionFailure() << "row counts differ";
  // Both maps live across all rows: a label met again in a later row must still have the partner
  // it got first.
  std::map<std::string, std::string> forward;
  std::map<std::string, std::string> backward;
  for (std::size_t r = 0; r < expected.rows.size(); ++r) {
    const Row& want = expected.rows[r];
    const Row& got = actual.rows[r];
    // Equal sizes, together with finding every wanted name below, prove that both rows bind the
    // same variables. Without this check an extra binding in the actual row would go unnoticed.
    if (want.size() != got.size()) return ::testing::AssertionFailure() << "row " << r << " binds other variables";
    for (const auto& [name, cell] : want) {
      auto other = got.find(name);
      if (other == got.end()) return ::testing::AssertionFailure() << "row " << r << " lacks " << name;
      if (cell.blank != other->second.blank) return ::testing::AssertionFailure() << "row " << r << " kind of " << name;
      if (!cell.blank) {
        if (cell.text != other->second.text) {
          return ::testing::AssertionFailure() << "row " << r << " " << name << ": " << cell.text << " vs " << other->second.text;
        }
        continue;
      }
      // try_emplace leaves an existing entry alone, so the first pairing stands. Expected a, a
      // against actual x, y fails in the forward map, where a already leads to x. Expected a, b
      // against x, x passes forward and fails only in the backward map, where x already leads to
      // a.
      auto [f, f_new] = forward.try_emplace(cell.text, other->second.text);
      auto [b, b_new] = backward.try_emplace(other->second.text, cell.text);
      if (f->second != other->second.text || b->second != cell.text) {
        return ::testing::AssertionFailure() << "row " << r << " blank node " << name << " renamed twice";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------------
// SPARQL JSON

ResultSet read_json_results(const std::string& text) {
  const auto doc = nlohmann::json::parse(text);
  ResultSet set;
  for (const auto& v : doc["head"]["vars"]) set.variables.push_back(v.get<std::string>());
  for (const auto& binding : doc["results"]["bindings"]) {
    Row row;
    for (const auto& [name, value] : binding.items()) {
      const std::string type = value["type"];
      const std::string text_value = value["value"];
      if (type == "uri") row[name] = {"<" + text_value + ">", false};
      if (type == "bnode") row[name] = {text_value, true};
      if (type == "literal" || type == "typed-literal") {
        // value() gives the empty string for a missing key, which literal_cell takes as no
        // language or no datatype.
        row[name] = literal_cell(text_value, value.value("xml:lang", ""), value.value("datatype", ""));
      }
    }
    set.rows.push_back(std::move(row));
  }
  return set;
}

// The solutions of an expected JSON document, as terms for the writers.
std::pair<std::vector<std::string>, std::vector<Solution>> json_solutions(const std::string& text) {
  const auto doc = nlohmann::json::parse(text);
  std::vector<std::string> variables;
  // The names come from the head and not from the rows, which keeps the column order and also any
  // variable that no row binds.
  for (const auto& v : doc["head"]["vars"]) variables.push_back(v.get<std::string>());
  std::vector<Solution> rows;
  for (const auto& binding : doc["results"]["bindings"]) {
    Solution row;
    for (const auto& [name, value] : binding.items()) {
      const std::string type = value["type"];
      const std::string text_value = value["value"];
      if (type == "uri") row.bind(name, iri_term(text_value));
      if (type == "bnode") row.bind(name, bnode(text_value));
      if (type == "literal") {
        if (value.contains("xml:lang")) {
          row.bind(name, tagged(text_value, value["xml:lang"]));
        } else {
          row.bind(name, lit(text_value, value.value("datatype", "")));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return {variables, rows};
}

// The expected document serves twice: its solutions are the writer's input, and its parsed form is
// what the written output is compared with.
TEST(W3cResultFormats, JsonResultsOfTheSelectTests) {
  const fs::path folder = kSuites / "json-res";
  if (!fs::exists(folder)) GTEST_SKIP() << "no W3C suites under " << folder;
  for (const char* test : {"jsonres01", "jsonres02"}) {
    SCOPED_TRACE(test);
    const std::string expected = read_file(folder / (std::string(test) + ".srj"));
    const auto [variables, rows] = json_solutions(expected);
    // Without rows the comparison would pass while testing no term at all.
    ASSERT_FALSE(rows.empty());
    auto written = write_select_results(variables, rows, ResultFormat::Json);
    ASSERT_TRUE(written);
    EXPECT_TRUE(same_results(read_json_results(expected), read_json_results(*written)));
  }
}

// ---------------------------------------------------------------------------------------------
// TSV and CSV

std::string unescape_to(std::string_view text, std::size_t& i, char end) {
  std::string out;
  while (text[i] != end) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    const char c = text[i + 1];
    if (c == 'u' || c == 'U') {
      const std::size_t digits = c == 'u' ? 4 : 8;
      const auto cp = static_cast<std::uint32_t>(std::stoul(std::string(text.substr(i + 2, digits)), nullptr, 16));
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
      i += 2 + digits;
      continue;
    }
    // Characters other than t, n and r stand for themselves, which covers \" and \\. Backslash and
    // character are consumed together, so an escaped quote does not end the loop.
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    i += 2;
  }
  ++i;
  return out;
}

// One TSV cell: an N-Triples term, or a number or boolean in its Turtle short form.
Cell tsv_cell(std::string_view text) {
  // Starts past the opening "<" or quote; the other branches do not use it.
  std::size_t i = 1;
  if (text.starts_with("<")) return {"<" + unescape_to(text, i, '>') + ">", false};
  if (text.starts_with("_:")) return {std::string(text.substr(2)), true};
  if (text.starts_with("\"")) {
    const std::string value = unescape_to(text, i, '"');
    std::string lang;
    std::string datatype;
    // After the value, i is just past the closing quote. In "foo"@en that is index 5, the "@", and
    // the rest is the tag.
    if (i < text.size() && text[i] == '@') lang = std::string(text.substr(i + 1));
    if (text.substr(i).starts_with("^^<")) {
      i += 3;
      datatype = unescape_to(text, i, '>');
    }
    return literal_cell(value, lang, datatype);
  }
  const std::string word(text);
  // The two words must be tested before the exponent, because both contain an "e". The exponent in
  // turn comes before the point, because 1.0e6 has both and is a double, not a decimal.
  if (word == "true" || word == "false") return literal_cell(word, "", "http://www.w3.org/2001/XMLSchema#boolean");
  if (word.find_first_of("eE") != std::string::npos) return literal_cell(word, "", "http://www.w3.org/2001/XMLSchema#double");
  if (word.find('.') != std::string::npos) return literal_cell(word, "", "http://www.w3.org/2001/XMLSchema#decimal");
  return literal_cell(word, "", "http://www.w3.org/2001/XMLSchema#integer");
}

// Empty parts are kept, so two tabs in a row still count as a column and later cells stay under
// their own variables. A text without the separator gives one part.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
    parts.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

ResultSet read_tsv_results(const std::string& text) {
  ResultSet set;
  auto lines = split(text, '\n');
  // The newline that ends the last line leaves an empty part, which would otherwise count as one
  // more row.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Header names lose their leading "?", to match the bare names that the rows use as keys.
  for (const std::string& name : split(lines.at(0), '\t')) set.variables.push_back(name.substr(1));
  for (std::size_t l = 1; l < lines.size(); ++l) {
    const auto cells = split(lines[l], '\t');
    Row row;
    for (std::size_t k = 0; k < cells.size() && k < set.variables.size(); ++k) {
      if (!cells[k].empty()) row[set.variables[k]] = tsv_cell(cells[k]);
    }
    set.rows.push_back(std::move(row));
  }
  return set;
}

// A cell starting "_:" is a blank node.
ResultSet read_csv_results(const std::string& text) {
  const auto records = w3c::csv_records(text);
  ResultSet set;
  // CSV header names carry no "?" and are taken as they are.
  set.variables = records.at(0);
  for (std::size_t r = 1; r < records.size(); ++r) {
    Row row;
    for (std::size_t k = 0; k < records[r].size(); ++k) {
      const std::string& cell = records[r][k];
      // CSV writes an unbound variable and an empty string alike, so both are left out of the row.
      if (cell.empty()) continue;
      row[set.variables[k]] = cell.starts_with("_:") ? Cell{cell.substr(2), true} : Cell{cell, false};
    }
    set.rows.push_back(std::move(row));
  }
  return set;
}

// The solutions of the csv-tsv-res queries over their data files, as the queries give them
// (SELECT * ... ORDER BY ?s ?p ?o).
std::vector<Solution> spo_rows(const std::vector<std::pair<std::string, TermPattern>>& po) {
  std::vector<Solution> rows;
  // Subjects are numbered from 1, so the first pair belongs to s1. The order of the pairs must be
  // the order of ?s, which holds up to s9; s10 would sort before s2.
  for (std::size_t i = 0; i < po.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    rows.push_back(Solution{{"s", iri_term("http://example.org/s" + n)},
                            {"p", iri_term("http://example.org/" + po[i].first)},
                            {"o", po[i].second}});
  }
  return rows;
}

struct CsvTsvCase {
  const char* name;
  std::vector<std::string> variables;
  std::vector<Solution> rows;
};

std::vector<CsvTsvCase> csv_tsv_cases() {
  const auto s2 = iri_term("http://example.org/s2");
  // data.ttl
  std::vector<Solution> data = spo_rows({{"p1", s2},
                                         {"p2", plain("foo")},
                                         {"p3", lit("bar", kXsdStringIri)},
                                         {"p4", integer("4")},
                                         {"p5", decimal("5.5")},
                                         {"p6", bnode("o6")}});
  // The OPTIONAL of the second query matches only where ?o is s2, the subject of ":s2 :p2 "foo"".
  std::vector<Solution> optional = data;
  // Only the first row gets the two extra bindings. The other five leave ?p2 and ?o2 unbound, so
  // the writers must give empty cells there.
  optional[0].bind("p2", iri_term("http://example.org/p2"));
  optional[0].bind("o2", plain("foo"));
  // data2.ttl
  std::vector<Solution> data2 = spo_rows({{"p1", lit("1", kXsdStringIri)},
                                          {"p2", decimal("2.2")},
                                          {"p3", lit("-3", "http://www.w3.org/2001/XMLSchema#negativeInteger")},
                                          {"p4", lit("4,4", kXsdStringIri)},
                                          {"p5", lit("5,5", "http://example.org/myCustomDatatype")},
                                          {"p6", dbl("1.0E6")},
                                          {"p7", lit("a7", "http://www.w3.org/2001/XMLSchema#hexBinary")}});
  // The names are also the base names of the expected files. The third case brings values that
  // need care: commas inside cells, which CSV must quote, and datatypes without a short form in
  // TSV.
  return {{"csvtsv01", {"s", "p", "o"}, data},
          {"csvtsv02", {"s", "p", "o", "p2", "o2"}, optional},
          {"csvtsv03", {"s", "p", "o"}, data2}};
}

TEST(W3cResultFormats, TsvAndCsvResults) {
  const fs::path folder = kSuites / "csv-tsv-res";
  if (!fs::exists(folder)) GTEST_SKIP() << "no W3C suites under " << folder;
  for (const CsvTsvCase& c : csv_tsv_cases()) {
    SCOPED_TRACE(c.name);
    auto tsv = write_select_results(c.variables, c.rows, ResultFormat::Tsv);
    ASSERT_TRUE(tsv);
    // Both documents pass through the same reader, so an integer written as 4 equals one written
    // in full with its datatype.
    EXPECT_TRUE(same_results(read_tsv_results(read_file(folder / (std::string(c.name) + ".tsv"))),
                             read_tsv_results(*tsv)));
    auto csv = write_select_results(c.variables, c.rows, ResultFormat::Csv);
    ASSERT_TRUE(csv);
    // No number is normalised here, so the writer must keep the spelling of the expected file.
    EXPECT_TRUE(same_results(read_csv_results(read_file(folder / (std::string(c.name) + ".csv"))),
                             read_csv_results(*csv)));
  }
}

}  // namespace
}  // namespace zinq::executor
