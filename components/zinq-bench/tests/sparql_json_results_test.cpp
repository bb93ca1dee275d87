/*
 * Checks the decoder of SPARQL JSON results in two ways. Each decoded result, or its error, is
 * turned by canonical into a small line-based text, so that values of different kinds can be
 * compared as strings. The first test runs a Python script over the W3C result files and expects
 * the same text from both sides; it is skipped when the suite or the interpreter is absent. The
 * second test holds a table of short documents with precedence rules, term forms and malformed
 * input, and needs nothing outside the program.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "zinq/bench/sparql_json_results.hpp"

namespace zinq::bench {
namespace {

// "boolean: x", or "vars: ..." and one "row: name=term ..." line per row (names sorted), or
// "error: <text>": the same form the Python oracle prints.
std::string canonical(const std::expected<SparqlJsonResult, std::string>& decoded) {
  // The error has to be handled first, since the lines below dereference the result.
  if (!decoded) return "error: " + decoded.error() + "\n";
  if (const bool* b = std::get_if<bool>(&*decoded)) {
    return std::string("boolean: ") + (*b ? "true" : "false") + "\n";
  }
  // The boolean case has returned by now, so the variant holds a select result and std::get does
  // not throw.
  const auto& select = std::get<SparqlSelectResult>(*decoded);
  std::string out = "vars:";
  for (const auto& v : select.variables) out += " " + v;
  out += "\n";
  for (const auto& row : select.rows) {
    out += "row:";
    // Nothing is sorted here: the names come out in the row's own iteration order, which must be
    // by name to match the oracle. An unbound variable has no entry, so a row without bindings
    // prints as a bare "row:".
    for (const auto& [name, term] : row) out += " " + name + "=" + rdf_model::to_ntriples(term);
    out += "\n";
  }
  return out;
}

// Runs a shell command and returns its standard output, or nothing when it cannot be started or
// ends with a non-zero status.
std::optional<std::string> command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose waits for the command and gives its status. Output already read is dropped on failure,
  // so half a result is never compared as if it were complete.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every W3C results file of the suites decodes to what Python's json module reads from it.
TEST(SparqlJsonResults, W3cResultFilesAgreeWithPythonJson) {
  const std::filesystem::path suite =
      std::filesystem::path(ZINQ_SHARED_DIR) / "testsuites/w3c/sparql/sparql11";
  if (!std::filesystem::exists(suite)) GTEST_SKIP() << "no W3C suite at " << suite;
  // Running an empty program tests that the interpreter really starts, not just that its file
  // exists.
  if (std::system("/usr/bin/python3 -c '' > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "/usr/bin/python3 not available";
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(suite)) {
    if (entry.path().extension() == ".srj") files.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting makes the files run in the same order
  // everywhere.
  std::sort(files.begin(), files.end());
  // Without a minimum, a suite directory with no .srj files would pass with nothing compared.
  ASSERT_GE(files.size(), 4u);
  const std::string oracle = std::string(ZINQ_TEST_SOURCE_DIR) + "/oracle/srj_canonical.py";
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const auto expected =
        command_output("/usr/bin/python3 '" + oracle + "' '" + file.string() + "'");
    // This must be an ASSERT: the next line dereferences the value, which is undefined when the
    // script failed.
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(canonical(parse_sparql_json_results(read_bytes(file))), *expected);
  }
}

TEST(SparqlJsonResults, EdgeCases) {
  struct Case {
    const char* label;
    const char* body;
    const char* expected;  // canonical form; an "error: " line is compared as a prefix
  };
  // The cases fix choices as well as errors. A literal with both a language and a datatype keeps
  // the language, so "chat" prints as @fr. A bad IRI in the second row yields only the error,
  // although the first row was valid.
  const Case cases[] = {
      {"one variable, no bindings", R"({"head":{"vars":["x"]},"results":{"bindings":[]}})",
       "vars: x\n"},
      {"boolean wins over results",
       R"({"head":{"vars":["x"]},
           "results":{"bindings":[{"x":{"type":"uri","value":"http://a/"}}]},
           "boolean":true})",
       "boolean: true\n"},
      {"boolean: terms are not converted",
       R"({"head":{},"results":{"bindings":[{"x":{"type":"triple","value":"?"}}]},
           "boolean":false})",
       "boolean: false\n"},
      {"no vars, no results", R"({"head":{}})", "vars:\n"},
      {"unbound variable and term forms",
       R"({"head":{"vars":["a","b","c"]},"results":{"bindings":[
           {"a":{"type":"literal","value":"chat","xml:lang":"fr","datatype":"http://x/dt"},
            "c":{"type":"bnode","value":"b7"}},
           {"b":{"type":"literal","value":"4",
                 "datatype":"http://www.w3.org/2001/XMLSchema#integer"}},
           {}]}})",
       "vars: a b c\nrow: a=\"chat\"@fr c=_:b7\n"
       "row: b=\"4\"^^<http://www.w3.org/2001/XMLSchema#integer>\nrow:\n"},
      {"invalid IRI in a later row fails the whole document",
       R"({"head":{"vars":["x"]},"results":{"bindings":[
           {"x":{"type":"uri","value":"http://example.org/ok"}},
           {"x":{"type":"uri","value":"http://exa mple.org/"}}]}})",
       "error: Invalid IRI: http://exa mple.org/\n"},
      {"relative IRI",
       R"({"head":{},"results":{"bindings":[{"x":{"type":"uri","value":"rel"}}]}})",
       "error: Invalid IRI: rel\n"},
      {"unknown term type",
       R"({"head":{},"results":{"bindings":[{"x":{"type":"typed-literal","value":"1"}}]}})",
       "error: Unknown term type: typed-literal\n"},
      {"not JSON", "{\"head\": ", "error: Invalid JSON response: [json.exception.parse_error"},
      {"empty body", "", "error: Invalid JSON response: [json.exception.parse_error"},
      {"not an object", "[1,2]", "error: Invalid JSON response: "},
      {"no head", R"({"boolean":true})", "error: Invalid JSON response: missing field `head`"},
      {"term without value", R"({"head":{},"results":{"bindings":[{"x":{"type":"uri"}}]}})",
       "error: Invalid JSON response: missing field `value`"},
      {"results without bindings", R"({"head":{},"results":{}})",
       "error: Invalid JSON response: missing field `bindings`"},
      {"boolean of the wrong type", R"({"head":{},"boolean":"yes"})",
       "error: Invalid JSON response: field `boolean`"},
      {"vars of the wrong type", R"({"head":{"vars":[1]},"results":{"bindings":[]}})",
       "error: Invalid JSON response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string got = canonical(parse_sparql_json_results(c.body));
    std::string_view expected = c.expected;
    if (expected.starts_with("error: ")) {
      // canonical ends its text with a newline, so an expected line that stops mid-message must
      // not require one at that point. "error: Invalid IRI: rel" still matches the full line, and
      // JSON cases can stop before the JSON library's own wording.
      if (expected.ends_with('\n')) expected.remove_suffix(1);
      EXPECT_TRUE(got.starts_with(expected)) << got;
    } else {
      EXPECT_EQ(got, expected);
    }
  }
}

}  // namespace
}  // namespace zinq::bench
