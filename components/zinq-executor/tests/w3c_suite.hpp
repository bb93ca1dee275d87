// What the W3C SPARQL evaluation tests share: reading manifests, expected result documents
// (.srx and result-set graphs in Turtle) and comparing rows as multisets with blank nodes up to
// renaming.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <zinq/rdf_xml/rdf_xml_reader.hpp>

#include "store_fixture.hpp"

namespace zinq::executor::w3c {

namespace fs = std::filesystem;
namespace rm = rdf_model;
using namespace testing;  // NOLINT


// Loads W3C SPARQL test cases from their manifests, reads the expected results in several formats,
// and compares them with the rows an engine produced. Manifests pass through read_triples and
// read_graph into a Graph, from which load_suite_tests builds EvalTest records. The result readers
// all return variable names plus Rows, and an unbound variable simply has no entry in its Row.
// Apart from the CSV path, literals on both sides are spelled by literal_text, so comparing values
// comes down to comparing strings; CSV carries text alone, so read_csv pairs with csv_value.
// isomorphic then compares rows regardless of order, and same_order compares them position by
// position.
inline constexpr std::string_view kMf = "http://www.w3.org/2001/sw/DataAccess/tests/test-manifest#";
inline constexpr std::string_view kQt = "http://www.w3.org/2001/sw/DataAccess/tests/test-query#";
inline constexpr std::string_view kRs = "http://www.w3.org/2001/sw/DataAccess/tests/result-set#";
inline constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
inline constexpr std::string_view kXsdString = "http://www.w3.org/2001/XMLSchema#string";

// Binary mode keeps CRLF line ends as they are in the file, which the table readers handle
// themselves. A file that cannot be opened reads as an empty string, not as an error.
inline std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

struct EvalTest {
  std::string id;  // "basic/term-1"
  fs::path query;
  std::vector<fs::path> data;
  fs::path result;
  std::vector<fs::path> graph_data;  // each into the named graph of its file IRI
  std::string entry;                 // the manifest entry's local name
};
// GoogleTest finds this by argument-dependent lookup and prints the id for a test parameter;
// without it the parameter would be shown as raw bytes.
inline void PrintTo(const EvalTest& test, std::ostream* out) { *out << test.id; }

// The leading "<" or "_" keeps IRIs and blank nodes apart even when their text is the same. There
// is no closing bracket, so these keys are for lookup and are not the "<iri>" text stored in a
// Value. Anything else, such as a literal, gives the empty key.
inline std::string node_key(const rm::RdfObject& o) {
  if (const auto* i = std::get_if<rm::Iri>(&o)) return "<" + i->text;
  if (const auto* b = std::get_if<rm::BlankNode>(&o)) return "_" + b->label;
  return "";
}
// Must build the same keys as the RdfObject overload, because walking a graph means taking an
// object's key and looking it up as a subject.
inline std::string node_key(const rm::RdfSubject& s) {
  if (const auto* i = std::get_if<rm::Iri>(&s)) return "<" + i->text;
  if (const auto* b = std::get_if<rm::BlankNode>(&s)) return "_" + b->label;
  return "";
}

// A triple graph indexed by subject, enough to walk manifests and result sets.
struct Graph {
  // Maps a subject's node_key to its predicate and object. The predicate is plain IRI text without
  // the "<" prefix. A multimap keeps equal keys in insertion order, so objects() returns values in
  // the order the parser delivered the triples.
  std::multimap<std::string, std::pair<std::string, rm::RdfObject>> by_subject;
  // Scans the whole graph and returns node_key strings, ready to pass to objects(). They come out
  // in key order, not document order.
  std::vector<std::string> subjects_of_type(std::string_view type) const {
    std::vector<std::string> out;
    for (const auto& [s, po] : by_subject) {
      if (po.first == kRdfType && node_key(po.second) == "<" + std::string(type)) out.push_back(s);
    }
    return out;
  }
  // Takes a node_key as subject but a bare IRI as predicate. An unknown subject or predicate gives
  // an empty vector, which is how callers detect optional properties.
  std::vector<rm::RdfObject> objects(const std::string& subject, std::string_view predicate) const {
    std::vector<rm::RdfObject> out;
    auto [first, last] = by_subject.equal_range(subject);
    for (auto it = first; it != last; ++it) {
      if (it->second.first == predicate) out.push_back(it->second.second);
    }
    return out;
  }
};

// The triples of a Turtle, N-Triples or RDF/XML file, relative IRIs resolved against the file.
inline std::expected<std::vector<rm::RdfTriple>, std::string> read_triples(const fs::path& file) {
  if (file.extension() == ".rdf") {
    rdf_xml::RdfXmlOptions options;
    options.base = "file://" + file.string();
    auto triples = rdf_xml::parse_rdf_xml(read_all(file), options);
    if (!triples) return std::unexpected(triples.error().to_string());
    // *triples is an lvalue inside the expected, so without the explicit move the whole vector
    // would be copied into the return value.
    return std::move(*triples);
  }
  rdf_turtle::TurtleOptions options;
  options.base = "file://" + file.string();
  auto triples = rdf_turtle::parse_turtle(read_all(file), options);
  if (!triples) return std::unexpected(triples.error().to_string());
  return std::move(*triples);
}

inline Graph read_graph(const fs::path& file) {
  Graph graph;
  auto triples = read_triples(file);
  // A parse failure is recorded against the running test without stopping it, and the caller goes
  // on with an empty graph.
  EXPECT_TRUE(triples) << file;
  if (!triples) return graph;
  for (auto& t : *triples) graph.by_subject.emplace(node_key(t.subject), std::pair{t.predicate, t.object});
  return graph;
}

inline fs::path file_of(const rm::RdfObject& o) {
  const std::string& text = std::get<rm::Iri>(o).text;
  return fs::path(text.substr(std::string_view("file://").size()));
}

// The query evaluation tests of the listed directories of a suite, sorted by id.
inline std::vector<EvalTest> load_suite_tests(const fs::path& root,
                                              const std::vector<std::string>& directories) {
  std::vector<EvalTest> tests;
  if (!fs::is_directory(root)) return tests;
  for (const std::string& dir : directories) {
    if (!fs::exists(root / dir / "manifest.ttl")) continue;
    const Graph manifest = read_graph(root / dir / "manifest.ttl");
    auto entries = manifest.subjects_of_type(std::string(kMf) + "QueryEvaluationTest");
    // CSV and TSV format tests have their own manifest type but the same action and result shape,
    // so they go through the same loop.
    for (auto& csv : manifest.subjects_of_type(std::string(kMf) + "CSVResultFormatTest")) {
      entries.push_back(std::move(csv));
    }
    for (const std::string& entry : entries) {
      EvalTest test;
      const auto names = manifest.objects(entry, std::string(kMf) + "name");
      const auto results = manifest.objects(entry, std::string(kMf) + "result");
      const auto actions = manifest.objects(entry, std::string(kMf) + "action");
      if (results.empty() || actions.empty()) continue;
      test.result = file_of(results[0]);
      // The action is a node of its own, often a blank node, so its key becomes the subject for
      // the query, data and graph lookups below.
      const std::string action = node_key(actions[0]);
      // at(0) throws std::out_of_range when the action names no query, unlike a missing result or
      // action, which merely skips the entry.
      test.query = file_of(manifest.objects(action, std::string(kQt) + "query").at(0));
      for (const auto& d : manifest.objects(action, std::string(kQt) + "data")) test.data.push_back(file_of(d));
      for (const auto& g : manifest.objects(action, std::string(kQt) + "graphData")) {
        // file_of needs an IRI, so graph data given as any other kind of node is passed over here.
        if (std::holds_alternative<rm::Iri>(g)) test.graph_data.push_back(file_of(g));
      }
      test.id = dir + "/" + test.query.stem().string();
      // Keeps what follows the last "#" or "/", so a key ending in "manifest#agg01" gives "agg01".
      // If neither character occurs, npos + 1 wraps to 0 and the whole key is kept.
      test.entry = entry.substr(entry.find_last_of("#/") + 1);
      tests.push_back(std::move(test));
    }
  }
  std::ranges::sort(tests, {}, &EvalTest::id);
  return tests;
}


// One expected or actual value: its text, and whether it is a blank node (then the text is
// its label, free to be renamed).
struct Value {
  // Outside CSV an IRI is held as "<iri>" and a literal as literal_text spells it; CSV rows hold
  // the bare text. A blank node's label has no "_:" prefix.
  std::string text;
  bool blank = false;
  friend bool operator==(const Value&, const Value&) = default;
};
using Row = std::map<std::string, Value>;

// Gives a literal one spelling so that equal terms are equal strings. Language tags are lowercased
// because they compare without regard to case, and xsd:string is left out because a plain literal
// already has that datatype. A value "chat" with tag "FR" becomes "chat"@fr, quotes included. A
// language tag takes precedence over a datatype. The value is not escaped, so the result is a
// comparison key and not valid Turtle.
inline std::string literal_text(const std::string& value, std::string lang, const std::string& datatype) {
  std::transform(lang.begin(), lang.end(), lang.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string out = "\"" + value + "\"";
  if (!lang.empty()) return out + "@" + lang;
  if (!datatype.empty() && datatype != kXsdString) out += "^^<" + datatype + ">";
  return out;
}

// The engine's side of the comparison: it must yield the same text as the readers do for the same
// term. Literals share literal_text with them, while IRIs match only if render_term writes the
// "<iri>" form.
inline Value actual_value(const algebra::TermPattern& term) {
  if (const auto* b = std::get_if<algebra::BlankNodeLabel>(&term)) return {b->label, true};
  if (const auto* l = std::get_if<algebra::PatternLiteral>(&term)) {
    std::string datatype;
    if (l->datatype && l->datatype->is_full()) datatype = std::string(l->datatype->full().text());
    return {literal_text(l->value, l->lang.value_or(""), datatype), false};
  }
  return {algebra::render_term(term), false};
}

inline std::string xml_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const std::size_t end = text.find(';', i);
    const std::string_view entity = text.substr(i + 1, end - i - 1);
    if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity == "amp") out += '&';
    else if (entity == "quot") out += '"';
    else if (entity == "apos") out += '\'';
    // Moves to the semicolon, and the loop's increment then steps past it. Decoded text is not
    // scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
    i = end;
  }
  return out;
}

// Returns an empty string when the attribute is absent. literal_text reads an empty language or
// datatype as none, so callers can pass the result straight on.
inline std::string attribute(std::string_view tag, std::string_view name) {
  // Values may be quoted with either quote character.
  for (const char quote : {'"', '\''}) {
    const std::string key = std::string(name) + "=" + quote;
    const std::size_t at = tag.find(key);
    if (at == std::string_view::npos) continue;
    const std::size_t start = at + key.size();
    return xml_unescape(tag.substr(start, tag.find(quote, start) - start));
  }
  return {};
}

// The variables and rows of a SPARQL XML results document.
inline std::pair<std::vector<std::string>, std::vector<Row>> read_srx(const std::string& xml) {
  std::vector<std::string> variables;
  std::vector<Row> rows;
  for (std::size_t at = xml.find("<variable "); at != std::string::npos; at = xml.find("<variable ", at + 1)) {
    variables.push_back(attribute(std::string_view(xml).substr(at, xml.find('>', at) - at), "name"));
  }
  // The closing bracket in the search text matters: it keeps the enclosing <results> element from
  // being taken as a row.
  for (std::size_t at = xml.find("<result>"); at != std::string::npos; at = xml.find("<result>", at + 1)) {
    const std::size_t end = xml.find("</result>", at);
    Row row;
    // The bound b < end keeps the search within this result; otherwise the bindings of later rows
    // would be added to this one.
    for (std::size_t b = xml.find("<binding ", at); b != std::string::npos && b < end;
         b = xml.find("<binding ", b + 1)) {
      const std::string_view rest = std::string_view(xml).substr(b);
      const std::string name = attribute(rest.substr(0, rest.find('>')), "name");
      // Skips to the first tag after the end of the binding tag, so whitespace between the two
      // does no harm.
      const std::size_t open = rest.find('<', rest.find('>'));
      const std::size_t open_end = rest.find('>', open);
      const std::string_view tag = rest.substr(open, open_end - open + 1);
      // Takes the element name up to whitespace, ">" or "/". For a tag beginning "<literal
      // xml:lang" the stop is at index 8, so seven characters from index 1 give "literal".
      const std::string kind(tag.substr(1, tag.find_first_of(" \t\r\n>/") - 1));
      std::string body;
      // A self-closing element has no closing tag to search for; its body stays empty, which for a
      // literal means the empty string.
      if (tag.back() == '>' && tag[tag.size() - 2] != '/') {
        const std::size_t close = rest.find("</" + kind, open_end);
        body = xml_unescape(rest.substr(open_end + 1, close - open_end - 1));
      }
      if (kind == "uri") row[name] = {"<" + body + ">", false};
      if (kind == "bnode") row[name] = {body, true};
      if (kind == "literal") {
        row[name] = {literal_text(body, attribute(tag, "xml:lang"), attribute(tag, "datatype")), false};
      }
    }
    // A result without bindings still adds an empty row, because the number of solutions is part
    // of the answer.
    rows.push_back(std::move(row));
  }
  return {variables, rows};
}

// The variables and rows of a SPARQL JSON results document.
inline std::pair<std::vector<std::string>, std::vector<Row>> read_srj(const std::string& text) {
  std::vector<std::string> variables;
  std::vector<Row> rows;
  // The false argument turns exceptions off: malformed JSON gives a discarded value, and the
  // reader then returns no variables and no rows.
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.contains("head")) return {variables, rows};
  for (const auto& name : document["head"].value("vars", nlohmann::json::array())) {
    variables.push_back(name.get<std::string>());
  }
  if (!document.contains("results")) return {variables, rows};
  for (const auto& binding : document["results"]["bindings"]) {
    Row row;
    for (const auto& [name, term] : binding.items()) {
      const std::string type = term.value("type", "");
      const std::string value = term.value("value", "");
      if (type == "uri") row[name] = {"<" + value + ">", false};
      if (type == "bnode") row[name] = {value, true};
      // Both type names are read alike; the datatype member alone decides whether the literal gets
      // a datatype.
      if (type == "literal" || type == "typed-literal") {
        row[name] = {literal_text(value, term.value("xml:lang", ""), term.value("datatype", "")), false};
      }
    }
    rows.push_back(std::move(row));
  }
  return {variables, rows};
}

// One TSV cell as a value: terms in their Turtle forms, numbers and booleans written bare.
inline std::optional<Value> tsv_value(const std::string& cell) {
  // An empty TSV cell means unbound. The empty string is written as two quotes and so reaches the
  // quoted branch below.
  if (cell.empty()) return std::nullopt;
  if (cell.starts_with("<")) return Value{cell, false};
  if (cell.starts_with("_:")) return Value{cell.substr(2), true};
  if (cell.starts_with("\"")) {
    // The last quote in the cell closes the literal, since a language tag or datatype IRI after it
    // holds none. Escaped quotes inside the value therefore do not end it early.
    const std::size_t close = cell.rfind('"');
    std::string value;
    for (std::size_t i = 1; i < close; ++i) {
      if (cell[i] == '\\' && i + 1 < close) {
        const char c = cell[++i];
        // Backslash n, t and r become control characters; another escaped character stands for
        // itself, which covers the quote and the backslash.
        value += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
      } else {
        value += cell[i];
      }
    }
    const std::string rest = cell.substr(close + 1);
    if (rest.starts_with("@")) return Value{literal_text(value, rest.substr(1), ""), false};
    if (rest.starts_with("^^<")) {
      // Drops the three leading characters "^^<" and the final ">", four in all. For "^^<x:d>",
      // seven characters long, that takes three from index 3: "x:d".
      return Value{literal_text(value, "", rest.substr(3, rest.size() - 4)), false};
    }
    return Value{literal_text(value, "", ""), false};
  }
  const std::string xsd = "http://www.w3.org/2001/XMLSchema#";
  static const std::regex integer(R"([+-]?[0-9]+)");
  static const std::regex decimal(R"([+-]?[0-9]*\.[0-9]+)");
  // regex_match must cover the whole cell, so 5 is an integer, 1.5 fails here and becomes a
  // decimal, and 1.0e6 fails both patterns and ends as a double. The digits are kept as written,
  // so 1.0 and 1.00 remain different values.
  if (std::regex_match(cell, integer)) return Value{literal_text(cell, "", xsd + "integer"), false};
  if (std::regex_match(cell, decimal)) return Value{literal_text(cell, "", xsd + "decimal"), false};
  if (cell == "true" || cell == "false") return Value{literal_text(cell, "", xsd + "boolean"), false};
  return Value{literal_text(cell, "", xsd + "double"), false};
}

// The rows of a CSV or TSV document, split into cells (CSV quoting undone).
inline std::vector<std::vector<std::string>> split_table(const std::string& text, char separator) {
  std::vector<std::vector<std::string>> lines;
  // A line has at least one cell, so an empty line within a table becomes one empty cell. For a
  // single variable that is a solution leaving it unbound.
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Quotes are special only in CSV. In TSV they belong to the term and must stay in the cell for
    // tsv_value to recognise a literal.
    if (separator == ',' && c == '"') {
      // Within quotes a doubled quote is one literal quote, so the field "a""b" yields a"b. A
      // single quote character switches quoting on or off, and while it is on, separators and line
      // breaks are ordinary text.
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        cells.back() += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == separator && !quoted) {
      cells.emplace_back();
    } else if ((c == '\n' || c == '\r') && !quoted) {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(std::move(cells));
      // The vector was just moved from; this gives it a known state again with the one empty cell
      // that cells.back() relies on.
      cells.assign(1, "");
    } else {
      cells.back() += c;
    }
  }
  // Keeps a last line that has no line break. After a final line break only one empty cell
  // remains, and it is not counted as another row.
  if (cells.size() > 1 || !cells.front().empty()) lines.push_back(std::move(cells));
  return lines;
}

// The variables and rows of a TSV results document.
inline std::pair<std::vector<std::string>, std::vector<Row>> read_tsv(const std::string& text) {
  auto lines = split_table(text, '\t');
  std::vector<std::string> variables;
  std::vector<Row> rows;
  if (lines.empty()) return {variables, rows};
  for (const auto& name : lines.front()) variables.push_back(name.starts_with("?") ? name.substr(1) : name);
  for (std::size_t l = 1; l < lines.size(); ++l) {
    Row row;
    for (std::size_t i = 0; i < lines[l].size() && i < variables.size(); ++i) {
      if (auto value = tsv_value(lines[l][i])) row[variables[i]] = *value;
    }
    rows.push_back(std::move(row));
  }
  return {variables, rows};
}

// The variables and rows of a CSV results document: each cell's text, blank nodes by label.
inline std::pair<std::vector<std::string>, std::vector<Row>> read_csv(const std::string& text) {
  auto lines = split_table(text, ',');
  std::vector<std::string> variables;
  std::vector<Row> rows;
  if (lines.empty()) return {variables, rows};
  variables = lines.front();
  for (std::size_t l = 1; l < lines.size(); ++l) {
    Row row;
    for (std::size_t i = 0; i < lines[l].size() && i < variables.size(); ++i) {
      const std::string& cell = lines[l][i];
      // CSV writes an unbound variable and an empty string the same way; here both are read as
      // unbound.
      if (cell.empty()) continue;
      row[variables[i]] = cell.starts_with("_:") ? Value{cell.substr(2), true} : Value{cell, false};
    }
    rows.push_back(std::move(row));
  }
  return {variables, rows};
}

// A value as CSV writes it: IRIs and literals by their text alone.
inline Value csv_value(const algebra::TermPattern& term) {
  if (const auto* b = std::get_if<algebra::BlankNodeLabel>(&term)) return {b->label, true};
  if (const auto* l = std::get_if<algebra::PatternLiteral>(&term)) return {l->value, false};
  std::string text = algebra::render_term(term);
  if (text.starts_with("<") && text.ends_with(">")) text = text.substr(1, text.size() - 2);
  return {text, false};
}

// The variables and rows of a result-set graph in Turtle.
inline std::pair<std::vector<std::string>, std::vector<Row>> read_result_graph(const fs::path& file) {
  const Graph graph = read_graph(file);
  std::vector<std::string> variables;
  std::vector<Row> rows;
  for (const std::string& set : graph.subjects_of_type(std::string(kRs) + "ResultSet")) {
    for (const auto& v : graph.objects(set, std::string(kRs) + "resultVariable")) {
      variables.push_back(std::get<rm::Literal>(v).value);
    }
    std::vector<std::pair<long, Row>> indexed;
    for (const auto& solution : graph.objects(set, std::string(kRs) + "solution")) {
      Row row;
      // Solutions without an index all keep -1, so the stable sort below leaves them in graph
      // order. Solutions indexed 2, 1, 3 come out as 1, 2, 3.
      long index = -1;  // rs:index orders the solutions of an ordered result
      for (const auto& i : graph.objects(node_key(solution), std::string(kRs) + "index")) {
        if (const auto* t = std::get_if<rm::TypedLiteral>(&i)) index = std::stol(t->value);
      }
      for (const auto& binding : graph.objects(node_key(solution), std::string(kRs) + "binding")) {
        const std::string name =
            std::get<rm::Literal>(graph.objects(node_key(binding), std::string(kRs) + "variable").at(0)).value;
        // Held by value on purpose: objects() returns a temporary vector, and a reference obtained
        // through at(0) would dangle after this statement.
        const rm::RdfObject value = graph.objects(node_key(binding), std::string(kRs) + "value").at(0);
        if (const auto* i = std::get_if<rm::Iri>(&value)) row[name] = {"<" + i->text + ">", false};
        else if (const auto* b = std::get_if<rm::BlankNode>(&value)) row[name] = {b->label, true};
        else if (const auto* l = std::get_if<rm::Literal>(&value)) row[name] = {literal_text(l->value, "", ""), false};
        else if (const auto* t = std::get_if<rm::TypedLiteral>(&value)) row[name] = {literal_text(t->value, "", t->datatype), false};
        else if (const auto* g = std::get_if<rm::LangLiteral>(&value)) row[name] = {literal_text(g->value, g->lang, ""), false};
      }
      indexed.emplace_back(index, std::move(row));
    }
    std::stable_sort(indexed.begin(), indexed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [index, row] : indexed) rows.push_back(std::move(row));
  }
  return {variables, rows};
}

// The answer of an ASK result: an .srx <boolean> or a result-set graph's rs:boolean.
inline std::optional<bool> read_boolean_result(const fs::path& file) {
  const std::string text = read_all(file);
  if (file.extension() == ".srx") {
    if (text.find("<boolean>true</boolean>") != std::string::npos) return true;
    if (text.find("<boolean>false</boolean>") != std::string::npos) return false;
    return std::nullopt;
  }
  if (file.extension() == ".srj") {
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.contains("boolean")) return std::nullopt;
    return document["boolean"].get<bool>();
  }
  const Graph graph = read_graph(file);
  for (const auto& [subject, po] : graph.by_subject) {
    if (po.first != std::string(kRs) + "boolean") continue;
    if (const auto* t = std::get_if<rm::TypedLiteral>(&po.second)) return t->value == "true";
  }
  return std::nullopt;
}

// Whether the two multisets of rows are equal under one renaming of blank nodes.
inline bool isomorphic(const std::vector<Row>& expected, const std::vector<Row>& actual) {
  if (expected.size() != actual.size()) return false;
  // Each actual row may be matched once, which makes duplicates count: two equal expected rows
  // need two equal actual rows.
  std::vector<bool> used(actual.size(), false);
  // Two maps keep the renaming one-to-one. With forward alone, expected labels a and b could both
  // map to u; backward already holds u to a and rejects the second pairing.
  std::map<std::string, std::string> forward;
  std::map<std::string, std::string> backward;
  std::function<bool(std::size_t)> match = [&](std::size_t i) -> bool {
    if (i == expected.size()) return true;
    for (std::size_t j = 0; j < actual.size(); ++j) {
      // With equal sizes, finding each expected variable in the actual row proves that both bind
      // the same variables.
      if (used[j] || expected[i].size() != actual[j].size()) continue;
      auto saved_forward = forward;
      auto saved_backward = backward;
      bool ok = true;
      for (const auto& [name, value] : expected[i]) {
        auto other = actual[j].find(name);
        if (other == actual[j].end() || other->second.blank != value.blank) { ok = false; break; }
        if (!value.blank) {
          if (other->second.text != value.text) { ok = false; break; }
          continue;
        }
        // try_emplace leaves an existing entry alone, so the comparison below passes for a new
        // pair and for one that agrees with earlier rows, and fails on a conflict.
        auto [f, f_new] = forward.try_emplace(value.text, other->second.text);
        auto [b, b_new] = backward.try_emplace(other->second.text, value.text);
        if (f->second != other->second.text || b->second != value.text) { ok = false; break; }
      }
      if (ok) {
        used[j] = true;
        if (match(i + 1)) return true;
        used[j] = false;
      }
      // Reached when the row did not fit or when the later rows failed. Either way label pairs may
      // have been added, and left in place they would wrongly limit the next candidate.
      forward = std::move(saved_forward);
      backward = std::move(saved_backward);
    }
    return false;
  };
  return match(0);
}

// Readable dump of rows, one to a line, with "_:" put back on blank nodes. A row without bindings
// appears as an empty line.
inline std::string rows_text(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& row : rows) {
    for (const auto& [name, value] : row) out += name + "=" + (value.blank ? "_:" : "") + value.text + " ";
    out += "\n";
  }
  return out;
}

// Every directory of both suites whose manifest holds evaluation tests.
inline std::vector<EvalTest> all_evaluation_tests(const fs::path& sparql_root) {
  std::vector<EvalTest> tests;
  for (const char* suite : {"sparql10", "sparql11"}) {
    const fs::path root = sparql_root / suite;
    if (!fs::is_directory(root)) continue;
    std::vector<std::string> directories;
    for (const auto& entry : fs::directory_iterator(root)) {
      if (entry.is_directory()) directories.push_back(entry.path().filename().string());
    }
    // directory_iterator has no defined order; sorting keeps the list of tests the same across
    // runs and machines.
    std::ranges::sort(directories);
    for (auto& test : load_suite_tests(root, directories)) {
      // Several entries may share a query file; the entry names them apart.
      test.id = std::string(suite) + "/" + test.id.substr(0, test.id.find('/')) + "/" + test.entry;
      tests.push_back(std::move(test));
    }
  }
  return tests;
}

// Looks down through the operators that pass on their input's sequence, so Slice over Project over
// Order gives true. An Order beneath another operator, such as a join, does not fix the order of
// the final rows and gives false.
inline bool orders_solutions(const algebra::AlgebraOp& op) {
  if (std::holds_alternative<algebra::Order>(op)) return true;
  if (const auto* p = std::get_if<algebra::Project>(&op)) return orders_solutions(*p->input);
  if (const auto* d = std::get_if<algebra::Distinct>(&op)) return orders_solutions(*d->input);
  if (const auto* r = std::get_if<algebra::Reduced>(&op)) return orders_solutions(*r->input);
  if (const auto* s = std::get_if<algebra::Slice>(&op)) return orders_solutions(*s->input);
  return false;
}

// Rows in the same order, comparing what is not a blank node.
inline bool same_order(const std::vector<Row>& expected, const std::vector<Row>& actual) {
  if (expected.size() != actual.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    for (const auto& [name, value] : expected[i]) {
      const auto other = actual[i].find(name);
      if (other == actual[i].end()) return false;
      if (!value.blank && !(other->second == value)) return false;
    }
  }
  return true;
}

// The records of a CSV text (quoted fields with doubled quotes; CRLF or LF line ends).
inline std::vector<std::vector<std::string>> csv_records(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      record.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // appended to it.
      field.clear();
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      record.push_back(std::move(field));
      field.clear();
      records.push_back(std::move(record));
      record.clear();
    } else {
      field += c;
    }
  }
  // Adds a last record that lacks a line break. Testing record as well as field matters for text
  // ending in a comma: "a," still yields two fields, the second empty. Text that ends with a line
  // break leaves both empty and adds nothing.
  if (!field.empty() || !record.empty()) {
    record.push_back(std::move(field));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace zinq::executor::w3c
