// Queries through the stub gateway against an outside engine: for the W3C json-res queries and
// three LUBM queries the stub serves roqet's answer (its SPARQL XML rewritten as JSON by
// python's writer; the packaged roqet refuses "-r json" for bindings) and, for json-res, the
// suite's own .srj files, cut into pieces of 1 byte, 7 bytes and 64 KiB. Every row must equal
// the same query's roqet -r tsv row, every boolean roqet's.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "stub_gateway.hpp"
#include "zinq/client_http/sparql_client.hpp"
#include "zinq/client_http/sparql_json.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/test_data/byte_writer.hpp"
#include "zinq/test_data/lubm_generator.hpp"

namespace zinq::client_http {
namespace {

namespace fs = std::filesystem;
using testing::StubGateway;

constexpr std::string_view kXsd = "http://www.w3.org/2001/XMLSchema#";

// Collects what the command writes to standard output until the pipe ends. A pipe that cannot be
// opened gives an empty string and the exit status is not passed on, so a caller has to judge by
// the text, as the test below does when it looks for "<sparql".
std::string run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  std::array<char, 65536> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

// Read in binary and returned unchanged, because the same text is posted to the stub, matched
// against its route and written out for roqet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One term in a form both sides can be brought to: IRIs in angle brackets, blank nodes as "_:"
// (labels differ between writers), literals quoted with their tag or datatype, xsd:string
// left implicit.
std::string canonical_literal(std::string value, std::string_view lang, std::string_view datatype) {
  // roqet writes numbers bare, without their type: compared by their lexical form alone.
  for (const char* number : {"integer", "decimal", "double"}) {
    // Tested before anything else, so the type is dropped: "4" typed xsd:integer becomes "number
    // 4", the same text canonical_tsv makes of a bare field 4. The forms are not evaluated, so 4
    // and 4.0 stay different.
    if (datatype == std::string(kXsd) + number) return "number " + value;
  }
  std::string out = "\"" + value + "\"";
  // A language tag ends the matter here; a datatype is looked at only for a literal without one.
  if (!lang.empty()) return out + "@" + std::string(lang);
  if (!datatype.empty() && datatype != std::string(kXsd) + "string")
    out += "^^<" + std::string(datatype) + ">";
  return out;
}

std::string canonical(const ResultTerm& term) {
  if (const auto* i = std::get_if<ResultTerm::Iri>(&term.value)) return "<" + i->value.str() + ">";
  if (std::holds_alternative<ResultTerm::BlankNode>(term.value)) return "_:";
  if (const auto* l = std::get_if<ResultTerm::LangLiteral>(&term.value)) {
    return canonical_literal(l->value, l->lang, "");
  }
  const auto& l = std::get<ResultTerm::Literal>(term.value);
  return canonical_literal(l.value, "", l.datatype ? l.datatype->str() : std::string());
}

// One roqet tsv field in the same form; roqet writes numbers bare.
std::string canonical_tsv(std::string_view field) {
  // An empty field is an unbound variable. our_rows writes the same empty text for a variable its
  // row lacks, so the two sides agree on gaps.
  if (field.empty()) return {};
  if (field.front() == '<') return std::string(field);
  if (field.starts_with("_:")) return "_:";
  // Reached only after IRIs and blank nodes are ruled out: a field that does not open with a quote
  // is then taken as a bare number.
  if (field.front() != '"') return "number " + std::string(field);
  std::string value;
  std::size_t i = 1;
  for (; i < field.size() && field[i] != '"'; ++i) {
    if (field[i] == '\\' && i + 1 < field.size()) {
      const char e = field[++i];
      value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
    } else {
      value += field[i];
    }
  }
  // Here i stands on the closing quote, and the suffix after it decides the kind of literal. The
  // field must have that quote, since substr throws when its start lies past the end.
  const std::string_view rest = field.substr(i + 1);
  if (rest.starts_with("@")) return canonical_literal(value, rest.substr(1), "");
  if (rest.starts_with("^^<")) return canonical_literal(value, "", rest.substr(3, rest.size() - 4));
  return canonical_literal(value, "", "");
}

std::vector<std::string> split(std::string_view text, char at) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(at, start);
    // In the last round end is npos, and substr clamps the huge length to the end of the text.
    // Empty pieces are kept, so "a,,b" cut at commas gives three pieces and an empty text gives
    // one; unbound columns keep their place this way.
    out.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// roqet's tsv answer as sorted canonical rows.
std::vector<std::string> tsv_rows(const std::string& tsv) {
  std::vector<std::string> lines = split(tsv, '\n');
  std::vector<std::string> rows;
  // Starts at 1 because the first line holds the variable names. The newline at the end of the
  // output leaves an empty last piece, which is skipped.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    std::string row;
    // Fields are cut at real tabs before any unescaping, so a tab written as \t inside a literal
    // does not break its field. The tab added after each field keeps neighbouring values apart.
    for (const std::string& field : split(lines[i], '\t')) row += canonical_tsv(field) + "\t";
    rows.push_back(row);
  }
  // Both sides are sorted, so row order does not count, while a row that occurs twice must still
  // occur twice on the other side.
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<std::string> our_rows(const client_quic::QuerySolutions& solutions) {
  std::vector<std::string> rows;
  for (const ResultRow& r : solutions.rows) {
    std::string row;
    // Columns follow the order of the answer's variables, not the order inside the row, and must
    // line up with the columns of roqet's tsv. The names themselves are not part of the row text.
    for (const std::string& name : solutions.variables) {
      auto found = r.find(name);
      row += (found == r.end() ? std::string() : canonical(found->second)) + "\t";
    }
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// One query with what is needed to serve and check it. The test first fills in name, text and
// data, then roqet's runs add an answer file and either boolean or rows.
struct OracleQuery {
  std::string name;
  std::string text;
  fs::path data;
  // For a json-res query the suite's .srj comes first and roqet's converted answer second; a LUBM
  // query has roqet's alone.
  std::vector<fs::path> answers;  // JSON files the stub serves for it
  std::optional<bool> boolean;    // roqet's answer of an ASK query
  std::vector<std::string> rows;  // roqet's tsv rows otherwise
};

constexpr const char* kLubmPrefixes =
    "PREFIX rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#>\n"
    "PREFIX ub: <http://swat.cse.lehigh.edu/onto/univ-bench.owl#>\n";

TEST(GatewayOracle, RowsThroughTheStubEqualRoqetAtEveryChunkSize) {
  if (std::system("roqet -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "roqet is not installed";
  const fs::path dir = testing::make_temp_dir("zinq-client-http-oracle");
  const std::string converter = std::string(ZINQ_TEST_SOURCE_DIR) + "/roqet_xml_to_json.py";
  const fs::path suite = fs::path(ZINQ_SHARED_DIR) / "testsuites/w3c/sparql/sparql11/json-res";

  std::string lubm;
  test_data::StringWriter writer(lubm);
  ASSERT_TRUE(test_data::write_lubm_ntriples({0, 1, 0}, writer));
  // Department 0 of university 0 alone: roqet joins the whole university too slowly.
  {
    // The stream lives in this block so that it is flushed and closed before roqet reads the file.
    std::ofstream department(dir / "lubm.nt");
    std::istringstream lines(lubm);
    std::size_t kept = 0;
    for (std::string line; std::getline(lines, line);) {
      // Lines are picked by their subject: things below the department, or the department itself.
      // The "/" or ">" after the name keeps a longer name such as Department01 from matching.
      if (line.starts_with("<http://www.University0.edu/Department0/") ||
          line.starts_with("<http://www.University0.edu/Department0>")) {
        department << line << "\n";
        ++kept;
      }
    }
    // Guards against a filter that matches next to nothing, for instance if the generator wrote
    // its IRIs differently.
    ASSERT_GT(kept, 1000U);
  }

  std::vector<OracleQuery> queries;
  for (const char* name : {"jsonres01", "jsonres02", "jsonres03", "jsonres04"}) {
    queries.push_back({name,
                       read_file(suite / (std::string(name) + ".rq")),
                       suite / "data.ttl",
                       {suite / (std::string(name) + ".srj")},
                       std::nullopt,
                       {}});
  }
  const std::array<std::pair<const char*, const char*>, 3> lubm_queries = {{
      {"lubm-q1",
       "SELECT ?X WHERE { ?X rdf:type ub:GraduateStudent . ?X ub:takesCourse "
       "<http://www.University0.edu/Department0/GraduateCourse0> }"},
      {"lubm-q3",
       "SELECT ?X WHERE { ?X rdf:type ub:Publication . ?X ub:publicationAuthor "
       "<http://www.University0.edu/Department0/AssistantProfessor0> }"},
      {"lubm-q4",
       "SELECT ?X ?Y1 ?Y2 ?Y3 WHERE { ?X rdf:type ub:FullProfessor . ?X ub:worksFor "
       "<http://www.University0.edu/Department0> . ?X ub:name ?Y1 . "
       "?X ub:emailAddress ?Y2 . ?X ub:telephone ?Y3 }"},
  }};
  for (const auto& [name, where] : lubm_queries) {
    queries.push_back(
        {name, std::string(kLubmPrefixes) + where, dir / "lubm.nt", {}, std::nullopt, {}});
  }

  // Taken by reference, because the answers found here are stored in the query for the loops
  // below.
  for (OracleQuery& q : queries) {
    const fs::path rq = dir / (q.name + ".rq");
    // The unnamed stream is destroyed at the end of the statement, which closes the file before
    // roqet opens it.
    std::ofstream(rq) << q.text;
    const std::string base = "roqet -q -D '" + q.data.string() + "' ";
    const std::string xml = run(base + "-r xml '" + rq.string() + "'");
    // Also catches a pipe that failed to open, as run then returns an empty string.
    ASSERT_NE(xml.find("<sparql"), std::string::npos) << q.name << ": roqet gave no answer";
    const fs::path srx = dir / (q.name + ".srx");
    std::ofstream(srx) << xml;
    const fs::path json = dir / (q.name + ".roqet.srj");
    ASSERT_EQ(std::system(("/usr/bin/python3 '" + converter + "' < '" + srx.string() + "' > '" +
                           json.string() + "'")
                              .c_str()),
              0);
    q.answers.push_back(json);
    // The XML tells the two kinds of query apart: a boolean element means ASK, and its text is the
    // expected value.
    if (xml.find("<boolean>") != std::string::npos) {
      q.boolean = xml.find("<boolean>true</boolean>") != std::string::npos;
    } else {
      // A second roqet run supplies the expected rows, so they do not pass through the XML and the
      // converter that the served JSON comes from.
      q.rows = tsv_rows(run(base + "-r tsv '" + rq.string() + "'"));
    }
  }
  // The LUBM queries must have answers for the comparison to mean something.
  for (const OracleQuery& q : queries) {
    if (q.name.starts_with("lubm")) EXPECT_FALSE(q.rows.empty()) << q.name;
  }

  runtime::Runtime rt{2};
  // Pass 0 serves each query's first answer file; pass 1 covers only the json-res queries, which
  // have a second.
  for (std::size_t answer = 0; answer < 2; ++answer) {
    for (int chunk : {1, 7, 65536}) {
      // All queries go to one path and are told apart by their body. Two answers to the same text
      // would clash in one stub, so each answer and piece size gets its own routes and stub.
      nlohmann::json routes = nlohmann::json::array();
      for (const OracleQuery& q : queries) {
        if (answer >= q.answers.size()) continue;
        routes.push_back({{"method", "POST"},
                          {"path", "/sparql"},
                          {"body", q.text},
                          {"file", q.answers[answer].string()},
                          {"chunk", chunk}});
      }
      StubGateway stub(dir, routes);
      const HttpClient client = build_http_client(stub.base_url());
      for (const OracleQuery& q : queries) {
        if (answer >= q.answers.size()) continue;
        const std::string label = q.name + " from " + q.answers[answer].filename().string() +
                                  " in pieces of " + std::to_string(chunk);
        auto got = rt.block_on(http_sparql_query(client, q.text)).value();
        ASSERT_TRUE(got.has_value()) << label << ": " << got.error().to_string();
        // Tests whether there is an expected boolean, not its value: an ASK that roqet answers
        // with false is compared here as well.
        if (q.boolean) {
          ASSERT_TRUE(std::holds_alternative<bool>(got->value)) << label;
          EXPECT_EQ(std::get<bool>(got->value), *q.boolean) << label;
        } else {
          ASSERT_TRUE(std::holds_alternative<client_quic::QuerySolutions>(got->value)) << label;
          EXPECT_EQ(our_rows(std::get<client_quic::QuerySolutions>(got->value)), q.rows) << label;
        }
      }
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zinq::client_http
