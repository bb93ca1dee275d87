// Random values through the composer of system texts: the first byte picks whether the rest
// is a literal value or an IRI candidate; either way the composed text must write exactly the
// intended quad (system_text_check.hpp).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "../tests/system_text_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  namespace check = zinq::workspaces::sys::check;
  const auto fault = (data[0] & 1) ? check::iri_round_trip(rest) : check::value_round_trip(rest);
  if (fault) {
    std::fprintf(stderr, "%s\n", fault->c_str());
    std::abort();
  }
  return 0;
}
