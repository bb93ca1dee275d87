// mDNS user-data texts from arbitrary bytes: a text that reads names one of the three roles,
// and user data without separators inside its values reads back from its own wire text.

#include <cstdlib>
#include <string_view>

#include "zinq/mdns/user_data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::mdns;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = parse_mdns_user_data(text);
  if (!read) return 0;
  if (read->role != "node" && read->role != "gateway" && read->role != "zivurerav") std::abort();
  const auto plain = [](std::string_view v) { return v.find(',') == std::string_view::npos; };
  if (!plain(read->did) || !plain(read->version)) return 0;
  if (read->name && (!plain(*read->name) || read->name->size() > 64)) return 0;
  auto again = parse_mdns_user_data(format_mdns_user_data(*read));
  if (!again || *again != *read) std::abort();
  return 0;
}
