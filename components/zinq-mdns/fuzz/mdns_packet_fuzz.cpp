// DNS messages from arbitrary bytes: the reader never reads past its buffer (the sanitizers
// watch), and whatever it reads writes back and reads again as the same message.

#include <cstdlib>
#include <span>

#include "../src/mdns_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::mdns;
  auto read = read_dns_message(std::span(data, size));
  if (!read) return 0;
  auto written = write_dns_message(*read);
  if (!written) std::abort();
  auto again = read_dns_message(*written);
  if (!again || *again != *read) std::abort();
  return 0;
}
