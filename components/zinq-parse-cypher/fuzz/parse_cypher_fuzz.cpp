// libFuzzer entry: any bytes through the Cypher parser and, when the tree stands, the lowering, with
// the checks both front ends' targets share (zinq/algebra_lpg/lpg_fuzz_checks.hpp).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <zinq/algebra_lpg/lpg_fuzz_checks.hpp>
#include <zinq/parse_cypher/parse_cypher.hpp>

#include "../src/parser/cypher_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace front = zinq::parse_cypher;
  zinq::algebra_lpg::lpg_fuzz_one_input(
      std::string_view(reinterpret_cast<const char*>(data), size),
      [](std::string_view text) { return front::parse_cypher_tree(text); },
      [](const auto& root) { return front::cypher_syntax_text(root); },
      [](std::string_view text) { return front::parse_cypher(text); });
  return 0;
}
