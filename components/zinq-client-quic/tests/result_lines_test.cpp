// Term texts, answer conversion and the two line formats of the query command; then the W3C
// SPARQL results JSON tests as a node would answer them, printed as json lines by the query
// command and compared with the .srj values under jq.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "stub_process.hpp"
#include "zinq/client_quic/client_commands.hpp"
#include "zinq/client_quic/endpoints.hpp"
#include "zinq/client_quic/explain.hpp"
#include "zinq/client_quic/result_lines.hpp"
#include "zinq/protocol/wire_schema.hpp"
#include "zinq/runtime/runtime.hpp"

namespace zinq::client_quic {
namespace {

// The term's kind and parts as one text: "iri X", "bnode X", "lit X", "lit X ^^D", "lang X @L".
std::string shown(const std::expected<ResultTerm, std::string>& term) {
  if (!term) return "error " + term.error();
  return std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        // The last branch takes plain and typed literals: a datatype is shown only when the term
        // carries one, so a literal without one stays apart from one typed explicitly.
        if constexpr (std::is_same_v<T, ResultTerm::Iri>) return "iri " + t.value.str();
        else if constexpr (std::is_same_v<T, ResultTerm::BlankNode>) return "bnode " + t.label;
        else if constexpr (std::is_same_v<T, ResultTerm::LangLiteral>) return "lang " + t.value + " @" + t.lang;
        else return "lit " + t.value + (t.datatype ? " ^^" + t.datatype->str() : "");
      },
      term->value);
}

TEST(ParseTermText, Table) {
  // The texts are C++ literals, so one backslash of a term is written twice here. `_:` is accepted
  // with an empty label, a language tag may be empty, an unknown escape such as \q keeps its
  // backslash, and text after the closing quotation mark that starts no tag or datatype is
  // dropped, so `"x" # comment` reads as x.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<http://e/a>", "iri http://e/a"},
      {"<http://e/a b>", "error invalid IRI: http://e/a b"},
      {"<http://e/a", "error unclosed IRI: <http://e/a"},
      {"<", "error unclosed IRI: <"},
      {"_:", "bnode "},
      {"_:b0", "bnode b0"},
      {"\"", "error unclosed literal: \""},
      {"\"abc", "error unclosed literal: \"abc"},
      {"\"ab\\\"", "error unclosed literal: \"ab\\\""},
      {"\"plain\"", "lit plain"},
      {"\"chat\"@fr", "lang chat @fr"},
      {"\"chat\"@", "lang chat @"},
      {"\"4\"^^<http://www.w3.org/2001/XMLSchema#integer>", "lit 4 ^^http://www.w3.org/2001/XMLSchema#integer"},
      {"\"4\"^^<http://e/t", "error unclosed datatype IRI: \"4\"^^<http://e/t"},
      {"\"4\"^^<>", "error invalid datatype IRI: "},
      {"\"4\"^^<a b>", "error invalid datatype IRI: a b"},
      {"\"x\" # comment", "lit x"},
      {"\"a\\\\b\\nc\\rd\\te\\\"f\"", "lit a\\b\nc\rd\te\"f"},
      {"\"keep \\q and end\\\"", "error unclosed literal: \"keep \\q and end\\\""},
      {"\"keep \\q\"", "lit keep \\q"},
      // An escaped quotation mark across an eight-byte step of the scan does not end it.
      {"\"0123456\\\"", "error unclosed literal: \"0123456\\\""},
      {"\"0123456\\\"89abcdef\"", "lit 0123456\"89abcdef"},
      // Unicode escapes decode as in N-Triples; one that names no character stays as written.
      {"\"caf\\u00E9 \\U0001D11E\"", "lit café 𝄞"},
      {"\"\\u00e9\\u00\"", "lit é\\u00"},
      {"\"\\uD800\"", "lit \\uD800"},
      {"\"\\U00110000\"", "lit \\U00110000"},
      // An escaped backslash before u stays a backslash and u.
      {"\"\\\\u0041\"", "lit \\u0041"},
      {"", "error unrecognised term format: "},
      {"true", "error unrecognised term format: true"},
      {"42", "error unrecognised term format: 42"},
  };
  for (const auto& [text, expect] : cases) EXPECT_EQ(shown(parse_term_text(text)), expect) << text;
}

TEST(ConvertQueryRows, AskAndSolutions) {
  using Rows = std::vector<std::vector<std::optional<std::string>>>;
  // Boils an answer down to one string: the error, the boolean, or the number of variables
  // followed by the number of bound variables in each row.
  auto outcome = [](std::vector<std::string> vars, Rows rows) -> std::string {
    auto got = convert_query_rows(StatementResult{std::move(vars), std::move(rows)});
    if (!got) return got.error().to_string();
    if (const bool* b = std::get_if<bool>(&got->value)) return *b ? "true" : "false";
    const auto& s = std::get<QuerySolutions>(got->value);
    std::string out = std::to_string(s.variables.size()) + " vars:";
    for (const auto& row : s.rows) out += " " + std::to_string(row.size());
    return out;
  };
  // An answer is a boolean when its one variable is result and its one row holds exactly true or
  // false. Otherwise the cells are parsed as terms, and a bare true or TRUE is no term, so both
  // refusals come from the term parser.
  EXPECT_EQ(outcome({"result"}, {{"true"}}), "true");
  EXPECT_EQ(outcome({"result"}, {{"false"}}), "false");
  EXPECT_EQ(outcome({"result"}, {{"TRUE"}}), "parse error: unrecognised term format: TRUE");
  EXPECT_EQ(outcome({"result"}, {{"true"}, {"true"}}), "parse error: unrecognised term format: true");
  EXPECT_EQ(outcome({}, {}), "0 vars:");
  // In the second row a is unbound, b is _:x and the third text has no variable, so it is not
  // parsed although it is an unclosed IRI. Each row therefore holds 1 entry.
  EXPECT_EQ(outcome({"a", "b"}, {{"<http://e/1>"}, {std::nullopt, "_:x", "<ignored"}}), "2 vars: 1 1");
  EXPECT_EQ(outcome({"a"}, {{"<http://e/1>"}, {"<bad iri>"}}), "parse error: invalid IRI: bad iri");
}

// The count taken batch by batch against convert_query_rows on the whole answer, over answers
// given as batches and again with each row in a batch of its own (its batch's variables on the
// first of them): the same count, or the same error.
TEST(QueryRowCount, CountsWhatTheConvertedAnswerHolds) {
  using Rows = std::vector<std::vector<std::optional<std::string>>>;
  struct Batch {
    std::vector<std::string> variables;
    Rows rows;
  };
  struct Case {
    const char* name;
    std::vector<Batch> batches;
    std::string expect;
  };
  const std::string bad_iri = "parse error: invalid IRI: ";
  // A boolean counts as 1 for true and 0 for false, and a row without bindings still counts as
  // one. With no variables at all no cell belongs to a column, so `<bad iri>` is not parsed and
  // the two rows give 2.
  const Case cases[] = {
      {"true", {{{"result"}, {{"true"}}}}, "1"},
      {"false", {{{"result"}, {{"false"}}}}, "0"},
      {"not a boolean's value", {{{"result"}, {{"TRUE"}}}},
       "parse error: unrecognised term format: TRUE"},
      {"two rows of result", {{{"result"}, {{"true"}}}, {{}, {{"true"}}}},
       "parse error: unrecognised term format: true"},
      {"true then a good row", {{{"result"}, {{"true"}, {"<http://e/1>"}}}},
       "parse error: unrecognised term format: true"},
      {"result beside another variable", {{{"result", "x"}, {{"true"}}}},
       "parse error: unrecognised term format: true"},
      {"empty", {{{}, {}}}, "0"},
      {"unbound, short and long rows",
       {{{"a", "b"}, {{"<http://e/1>"}, {std::nullopt, "_:x", "<ignored"}, {}}}}, "3"},
      {"terms of every kind",
       {{{"s", "o"},
         {{"<http://e/a>", "\"x\\ty\\u00e9\"@en"},
          {"_:b", "\"4\"^^<http://www.w3.org/2001/XMLSchema#integer>"}}},
        {{}, {{"<http://e/b>", "\"q\\\"\""}}}},
       "3"},
      {"bad IRI in a later batch", {{{"a"}, {{"<http://e/1>"}}}, {{}, {{"<bad iri>"}}}},
       bad_iri + "bad iri"},
      {"bad IRI after a repeated one",
       {{{"s"}, {{"<http://e/a>"}, {"<http://e/a>"}, {"<http://e a>"}}}},
       bad_iri + "http://e a"},
      {"bad datatype after a repeated one",
       {{{"o"}, {{"\"1\"^^<http://e/t>"}, {"\"2\"^^<http://e t>"}}}},
       "parse error: invalid datatype IRI: http://e t"},
      {"first of two faults", {{{"s"}, {{"<bad one>"}, {"<bad two>"}}}}, bad_iri + "bad one"},
      // Rows before the answer's variables are read against them once they come.
      {"rows before the variables", {{{}, {{"<bad iri>"}}}, {{"s"}, {{"<http://e/1>"}}}},
       bad_iri + "bad iri"},
      {"a boolean's value before its variable", {{{}, {{"true"}}}, {{"result"}, {}}}, "1"},
      {"no variables at all", {{{}, {{"<bad iri>"}, {"x"}}}}, "2"},
  };
  // Sends each batch through its encoded form and back into a view, so the count is taken from the
  // wire bytes rather than from the table's own strings.
  auto counted = [](const std::vector<Batch>& batches) {
    QueryRowCount count;
    std::vector<std::string> variables;
    for (const auto& b : batches) {
      const auto payload =
          protocol::encode(protocol::StatementResultBatch{b.variables, b.rows, true});
      RowBatchView view;
      EXPECT_TRUE(read_row_batch(payload, view));
      // The first list that is not empty names the columns for the whole answer; later batches
      // come with an empty list and are counted against the remembered one. Until it arrives, add
      // is given an empty list.
      if (variables.empty()) variables = view.variables;
      // The view reads the payload in place, so its rows have to be added before the iteration
      // ends and the payload goes.
      count.add(variables, view);
    }
    // The result is asked for after the last batch, because rows that came before their variables
    // cannot be judged earlier: a lone `true` is a boolean only once result is known as its
    // variable.
    auto got = count.result();
    return got ? std::to_string(*got) : got.error().to_string();
  };
  for (const auto& c : cases) {
    StatementResult whole;
    std::vector<Batch> single;
    for (const auto& b : c.batches) {
      if (whole.variables.empty()) whole.variables = b.variables;
      for (const auto& row : b.rows) whole.rows.push_back(row);
      // A batch without rows is kept as it is, since it may carry the variables: dropping it would
      // lose result in the case where the boolean's value comes first.
      if (b.rows.empty()) single.push_back(b);
      for (std::size_t i = 0; i < b.rows.size(); ++i) {
        single.push_back({i == 0 ? b.variables : std::vector<std::string>{}, {b.rows[i]}});
      }
    }
    auto converted = convert_query_rows(whole);
    std::string oracle;
    if (!converted) {
      oracle = converted.error().to_string();
    } else if (const bool* b = std::get_if<bool>(&converted->value)) {
      oracle = *b ? "1" : "0";
    } else {
      oracle = std::to_string(std::get<QuerySolutions>(converted->value).rows.size());
    }
    // Checks the expectation against the full conversion first, so a wrong entry in the table is
    // told apart from a wrong count.
    EXPECT_EQ(oracle, c.expect) << c.name;
    EXPECT_EQ(counted(c.batches), c.expect) << c.name;
    EXPECT_EQ(counted(single), c.expect) << c.name << ", a row a batch";
  }
}

TEST(ResultLines, TsvAndJson) {
  const std::vector<std::string> vars = {"s", "o", "x"};
  ResultRow row;
  row.emplace("s", parse_term_text("<http://e/a>").value());
  row.emplace("o", parse_term_text("\"tab\\there\\nnew \\\\ \\\"q\\\"\"").value());
  std::string tsv;
  append_result_header(tsv, vars, OutputFormat::Tsv);
  append_result_row(tsv, vars, row, OutputFormat::Tsv);
  // An unbound variable leaves an empty field, so a row without bindings still has the two tabs
  // between its three columns, and a row of no variables is just a line end.
  append_result_row(tsv, vars, ResultRow{}, OutputFormat::Tsv);
  append_result_row(tsv, {}, ResultRow{}, OutputFormat::Tsv);
  // Fields hold bare values, without angle brackets or outer quotation marks. Tab, newline and
  // backslash are escaped, while quotation marks pass as they are.
  EXPECT_EQ(tsv, "s\to\tx\nhttp://e/a\ttab\\there\\nnew \\\\ \"q\"\t\n\t\t\n\n");
  std::string json;
  // The header call adds nothing in JSON: the expected text starts with the first row's object.
  // Unbound variables are omitted there, so the empty row becomes {}.
  append_result_header(json, vars, OutputFormat::Json);
  append_result_row(json, vars, row, OutputFormat::Json);
  append_result_row(json, vars, ResultRow{}, OutputFormat::Json);
  EXPECT_EQ(json, "{\"s\": \"http://e/a\", \"o\": \"tab\\there\\nnew \\\\ \\\"q\\\"\"}\n{}\n");
  std::string control;
  append_json_string(control, std::string("\x01\x7f", 2));
  // DEL is escaped along with the control byte below 0x20, although JSON itself does not require
  // it.
  EXPECT_EQ(control, "\"\\u0001\\u007f\"");
}

TEST(ResultLines, RawRowsWriteWhatResultRowsWrite) {
  using Rows = std::vector<std::vector<std::optional<std::string>>>;
  const std::vector<std::string> vars = {"s", "v"};
  // Covers rows shorter and longer than the two variables, besides an unbound cell; the third cell
  // of the last row has no column and must be ignored by both ways of writing.
  const Rows mixed = {
      {"<http://e/a>", "\"x\\ty\\u00e9\"@en"},
      {std::nullopt, "\"4\"^^<http://www.w3.org/2001/XMLSchema#integer>"},
      {"_:b"},
      {},
      {"\"q\\\"\"", "_:c", "<ignored>"},
  };
  // Texts a column held before, in the other column, and as IRI and datatype by turns.
  const Rows repeated = {
      {"<http://e/a>", "\"1\"^^<http://e/t>"},
      {"<http://e/a>", "\"2\"^^<http://e/t>"},
      {"<http://e/b>", "\"2\"^^<http://e/t>"},
      {"<http://e/b>", "<http://e/a>"},
      {"\"x\"^^<http://e/t>", "\"y\\tz\"^^<http://e/t>"},
      {"<http://e/t>", "\"3\"^^<http://e/u>"},
      {"<http://e/a>", "\"3\"^^<http://e/u>"},
  };
  for (const Rows* rows : {&mixed, &repeated}) {
    for (auto format : {OutputFormat::Tsv, OutputFormat::Json}) {
      std::string raw, viaRows;
      ASSERT_TRUE(append_raw_rows(raw, vars, *rows, format));
      // Named first: a range-for over `.value()` of a temporary would read a destroyed result.
      const auto converted = convert_rows(vars, *rows);
      ASSERT_TRUE(converted);
      for (const auto& row : *converted) append_result_row(viaRows, vars, row, format);
      EXPECT_EQ(raw, viaRows);
    }
  }
  std::string out;
  auto bad = append_raw_rows(out, vars, {{"<http://e/a>"}, {"<bad iri>"}}, OutputFormat::Tsv);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "parse error: invalid IRI: bad iri");
}

// The writers check a term's IRIs only when they differ from the column's last ones: a bad
// text still fails wherever it comes, even as long as the one remembered or in another column
// than it, and the lines before it stay written.
TEST(ResultLines, RepeatedTermsAreCheckedAsNewOnes) {
  using Rows = std::vector<std::vector<std::optional<std::string>>>;
  struct Case {
    const char* name;
    std::vector<std::string> vars;
    Rows rows;
    std::string error;
    std::string tsv;
    std::string json;
  };
  const std::string bad_iri = "parse error: invalid IRI: ";
  const std::string bad_type = "parse error: invalid datatype IRI: ";
  const Case cases[] = {
      {"bad IRI after a repeated one", {"s"}, {{"<http://e/a>"}, {"<http://e/a>"}, {"<bad iri>"}},
       bad_iri + "bad iri", "http://e/a\nhttp://e/a\n",
       "{\"s\": \"http://e/a\"}\n{\"s\": \"http://e/a\"}\n"},
      {"bad IRI twice", {"s"}, {{"<bad iri>"}, {"<bad iri>"}}, bad_iri + "bad iri", "", ""},
      {"bad IRI as long as the remembered one", {"s"}, {{"<http://e/a>"}, {"<http://e a>"}},
       bad_iri + "http://e a", "http://e/a\n", "{\"s\": \"http://e/a\"}\n"},
      {"bad datatype after a repeated one", {"o"},
       {{"\"1\"^^<http://e/t>"}, {"\"2\"^^<http://e/t>"}, {"\"3\"^^<bad t>"}},
       bad_type + "bad t", "1\n2\n", "{\"o\": \"1\"}\n{\"o\": \"2\"}\n"},
      {"bad datatype as long as the remembered one", {"o"},
       {{"\"1\"^^<http://e/t>"}, {"\"2\"^^<http://e t>"}}, bad_type + "http://e t", "1\n",
       "{\"o\": \"1\"}\n"},
      {"bad datatype as long as the column's IRI", {"o"},
       {{"<http://e/t>"}, {"\"2\"^^<http://e t>"}}, bad_type + "http://e t", "http://e/t\n",
       "{\"o\": \"http://e/t\"}\n"},
      {"one column's IRI checked again in another", {"s", "o"},
       {{"<http://e/a>", "<http://e/a>"}, {"<bad iri>", "<http://e/a>"}}, bad_iri + "bad iri",
       "http://e/a\thttp://e/a\n", "{\"s\": \"http://e/a\", \"o\": \"http://e/a\"}\n"},
      // Each column remembers its own text: the second column's first IRI is checked afresh.
      {"another column's IRI as long as the first one's", {"s", "o"},
       {{"<http://e/a>", "<http://e/b>"}, {"<http://e/a>", "<http://e c>"}}, bad_iri + "http://e c",
       "http://e/a\thttp://e/b\n", "{\"s\": \"http://e/a\", \"o\": \"http://e/b\"}\n"},
      {"a column's first IRI as long as another's", {"s", "o"},
       {{"<http://e/a>", std::nullopt}, {std::nullopt, "<http://e b>"}}, bad_iri + "http://e b",
       "http://e/a\t\n", "{\"s\": \"http://e/a\"}\n"},
  };
  for (const auto& c : cases) {
    for (auto format : {OutputFormat::Tsv, OutputFormat::Json}) {
      std::string out;
      auto written = append_raw_rows(out, c.vars, c.rows, format);
      EXPECT_FALSE(written) << c.name;
      // A successful call holds no error to read, so a case that unexpectedly passes is reported
      // above and left here.
      if (written) continue;
      EXPECT_EQ(written.error().to_string(), c.error) << c.name;
      // The rows before the failing one went out whole: the fault is found at its own row.
      out.erase(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
      // By now an unfinished last line is cut off: when the second column fails, the first field
      // of that row may already be in the output. Without a line end the whole text is cut, which
      // gives the empty string expected when the first row is bad.
      EXPECT_EQ(out, format == OutputFormat::Tsv ? c.tsv : c.json) << c.name;
    }
  }
}

TEST(ResultLines, TsvFieldEscapesAtEveryPlace) {
  // The long values put escaped bytes around the eight-byte boundary: in the first the tab is at
  // index 7, the last byte of a step, and in the second the carriage return is at index 8, the
  // first byte of the next. Each backslash is doubled, so two become four, and UTF-8 bytes pass
  // unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\tlead", "\\tlead"},
      {"end\\", "end\\\\"},
      {"\r\n", "\\r\\n"},
      {"a\\\\b\tc", "a\\\\\\\\b\\tc"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      // Longer values, the four at either side of each eight-byte step.
      {"0123456\t89abcdef\n", "0123456\\t89abcdef\\n"},
      {"01234567\r9abcdef\\g", "01234567\\r9abcdef\\\\g"},
      {"0123456789abcdef0123456789", "0123456789abcdef0123456789"},
      {"\t\t\t\t\t\t\t\t\t", "\\t\\t\\t\\t\\t\\t\\t\\t\\t"},
  };
  for (const auto& [value, field] : cases) {
    std::string out = "x";
    append_tsv_field(out, value);
    EXPECT_EQ(out, "x" + field) << value;
  }
}

TEST(ResultLines, NTriplesEscapesIriAndBlankLabelBytes) {
  struct Case {
    TermView term;
    const char* want;
  };
  const Case cases[] = {
      {{TermView::Kind::Iri, "http://e/a b<\"x\">\x7f"}, "<http://e/a\\u0020b\\u003c\\u0022x\\u0022\\u003e\x7f>"},
      {{TermView::Kind::Iri, std::string_view("http://e/\x01\x1f\0", 12)}, "<http://e/\\u0001\\u001f\\u0000>"},
      {{TermView::Kind::BlankNode, "b_1"}, "_:b_1"},
      {{TermView::Kind::BlankNode, "weird.label-\xc3\xa9"}, "_:h-77656972642e6c6162656c2dc3a9"},
      {{TermView::Kind::BlankNode, "\xff\x0a"}, "_:h-ff0a"},
  };
  for (const auto& [term, want] : cases) {
    std::string out;
    append_ntriples_term(out, term);
    EXPECT_EQ(out, want) << term.value;
  }
}

TEST(ExplainQueryText, KeywordFoundAsAToken) {
  // EXPLAIN goes in front of the first query keyword that stands as a token of its own. The same
  // word as a prefix name, inside an IRI or in a comment is passed over, leading spaces stay in
  // front, and an empty query gets EXPLAIN alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT * {}", "EXPLAIN SELECT * {}"},
      {"  ask {}", "  EXPLAIN ask {}"},
      {"PREFIX select: <http://e/select> CONSTRUCT {} WHERE {}",
       "PREFIX select: <http://e/select> EXPLAIN CONSTRUCT {} WHERE {}"},
      {"# SELECT\nBASE <http://e/ASK> DESCRIBE <x>", "# SELECT\nBASE <http://e/ASK> EXPLAIN DESCRIBE <x>"},
      {"PREFIX e: <http://e/> SELECT ?selected { ?s e:ask \"SELECT\" }",
       "PREFIX e: <http://e/> EXPLAIN SELECT ?selected { ?s e:ask \"SELECT\" }"},
      {"INSERT DATA {}", "EXPLAIN INSERT DATA {}"},
      {"", "EXPLAIN "},
  };
  for (const auto& [query, expect] : cases) EXPECT_EQ(explain_query_text(query), expect) << query;
}

TEST(IsGraphQuery, TheQueryFormDecides) {
  // The first form keyword outside the prologue and comments decides, in upper or lower case;
  // later mentions in variables, strings or IRIs count for nothing. Text with an unclosed string
  // is no graph query even though it opens with CONSTRUCT.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"CONSTRUCT { ?s ?p ?o } WHERE { ?s ?p ?o }", true},
      {"PREFIX select: <http://e/> construct WHERE { ?s ?p ?o }", true},
      {"# SELECT\nDESCRIBE <http://e/a>", true},
      {"BASE <http://e/construct> SELECT * { ?s ?p ?o }", false},
      {"ASK { ?s <http://e/describe> \"CONSTRUCT\" }", false},
      {"SELECT ?construct { ?construct ?p ?o }", false},
      {"INSERT DATA { <http://e/a> <http://e/p> 1 }", false},
      {"CONSTRUCT { \"unclosed", false},
      {"", false},
  };
  for (const auto& [query, graph] : cases) EXPECT_EQ(is_graph_query(query), graph) << query;
}

// ---------------------------------------------------------------------------------------

TEST(JsonResults, W3cAnswersPrintTheirValues) {
  if (std::system("/usr/bin/python3 -c 'import cbor2' >/dev/null 2>&1") != 0 ||
      std::system("jq --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-cbor2 or jq not installed";
  }
  const std::filesystem::path suite = ZINQ_SHARED_DIR "/testsuites/w3c/sparql/sparql11/json-res";
  const auto dir = testing::make_temp_dir("zinq-json-res");
  // lexical_steps.srj puts escapes and closing quotation marks either side of the eight-byte
  // steps of the lexical-form scan.
  const std::filesystem::path data = ZINQ_TEST_DATA_DIR;
  std::vector<std::filesystem::path> docs = {data / "escapes.srj", data / "lexical_steps.srj"};
  for (const auto& entry : std::filesystem::directory_iterator(suite)) {
    if (entry.path().extension() == ".srj") docs.push_back(entry.path());
  }
  // The two local documents are in the list already, so this asks for at least three from the
  // suite and keeps an almost empty directory from passing unnoticed.
  ASSERT_GE(docs.size(), 5u);
  runtime::Runtime rt{2};
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc.string());
    const auto steps_file = dir / "steps.json";
    const std::string convert = "/usr/bin/python3 " ZINQ_TEST_DATA_DIR "/srj_to_script.py '" +
                                doc.string() + "' '" + steps_file.string() + "'";
    // Turns the document into the scripted steps the stub node is given; without them nothing
    // further can run, hence the ASSERT.
    ASSERT_EQ(std::system(convert.c_str()), 0);
    auto steps = nlohmann::json::parse(std::ifstream(steps_file));
    testing::StubNode stub(dir, {{"alpns", {{"zinq/sparql/1", steps}}}});
    auto endpoint = rt.block_on(build_client_endpoint()).value().value();
    QuicClient client = quic_client_new(endpoint, stub.addr());
    client.owns_endpoint = true;
    client.workspace_id = "urn:zinq:workspace:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f";
    const auto out_file = dir / "out.jsonl";
    std::FILE* out = std::fopen(out_file.c_str(), "wb");
    CommandOutput output;
    output.out = out;
    // The query text is the same on each pass, since the answer comes from the stub's script and
    // not from evaluating the query.
    auto result = rt.block_on(run_client_node_command(ClientQuery{"SELECT * {}", std::nullopt, OutputFormat::Json},
                                                      client, output))
                      .value();
    // Closing flushes the buffered lines, which has to happen before the file is written again
    // below or read by jq.
    std::fclose(out);
    ASSERT_TRUE(result) << result.error();
    // An answer may come back as the command's text instead of lines in the file. Opening the
    // stream truncates the file, so that text replaces its content; an empty text leaves the
    // written lines alone.
    if (!result->empty()) std::ofstream(out_file) << *result << "\n";
    // The expected lines: each binding's values by name, or the boolean.
    const std::string expect = "jq -cS 'if has(\"boolean\") then .boolean else .results.bindings[] | "
                               "map_values(.value) end' '" + doc.string() + "' > '" + (dir / "want").string() + "'";
    ASSERT_EQ(std::system(expect.c_str()), 0);
    // The same -c and -S options give both sides one spacing and key order, so the text comparison
    // below does not depend on how the command lays out its objects. The order of the rows still
    // counts.
    const std::string got = "jq -cS . '" + out_file.string() + "' > '" + (dir / "got").string() + "'";
    ASSERT_EQ(std::system(got.c_str()), 0);
    const std::string diff = "diff '" + (dir / "want").string() + "' '" + (dir / "got").string() + "'";
    // diff returns 0 only for equal files; otherwise its output shows the lines that differ.
    // EXPECT rather than ASSERT lets the remaining documents run after a mismatch.
    EXPECT_EQ(std::system(diff.c_str()), 0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zinq::client_quic
