// libFuzzer entry: any bytes through the GQL parser and, when the tree stands, the lowering, with
// the checks both front ends' targets share (zinq/algebra_lpg/lpg_fuzz_checks.hpp).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <zinq/algebra_lpg/lpg_fuzz_checks.hpp>
#include <zinq/parse_gql/parse_gql.hpp>

#include "../src/parser/gql_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace front = zinq::parse_gql;
  zinq::algebra_lpg::lpg_fuzz_one_input(
      std::string_view(reinterpret_cast<const char*>(data), size),
      [](std::string_view text) { return front::parse_gql_tree(text); },
      [](const auto& root) { return front::gql_syntax_text(root); },
      [](std::string_view text) { return front::parse_gql(text); });
  return 0;
}
