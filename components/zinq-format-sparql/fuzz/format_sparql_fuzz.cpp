// libFuzzer entry: any bytes through parse_sparql_syntax and, when the tree stands, through the
// formatter. What must hold for every input: the formatted text ends in exactly one line break,
// it parses again, formatting it again changes nothing, and when the original lowers to a
// statement the formatted text lowers to the same one. (A tree the lowering refuses, such as a
// sign set apart from its number in an object, "- 1", may format into one it accepts: "-1".)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <zinq/format_sparql/format_sparql.hpp>
#include <zinq/parse_sparql/model/model_text.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/parse_sparql/parse_sparql_syntax.hpp>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The statement's text, or "" when the tree does not lower.
std::string statement_of(const zinq::parse_sparql::SyntaxNode& root) {
  const auto statement = zinq::parse_sparql::lower_sparql_syntax(root);
  return statement ? zinq::parse_sparql::model::statement_text(*statement) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto root = zinq::parse_sparql::parse_sparql_syntax(text);
  if (!root) return 0;
  const std::string formatted = zinq::format_sparql::format_sparql(*root);
  check(formatted.ends_with('\n') && !formatted.ends_with(" \n") &&
        (formatted.size() == 1 || !formatted.ends_with("\n\n")));
  const auto again = zinq::parse_sparql::parse_sparql_syntax(formatted);
  check(again.has_value());
  const std::string statement = statement_of(*root);
  if (!statement.empty()) check(statement_of(*again) == statement);
  check(zinq::format_sparql::format_sparql(*again) == formatted);
  return 0;
}
