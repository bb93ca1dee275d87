#pragma once
// AddressFilter: what the endpoint calls with its current transport addresses whenever it
// advertises them; it advertises only what the filter returns. A shared, immutable callable
// that any thread may call. An empty filter passes everything.

#include <functional>
#include <memory>
#include <vector>

#include "zinq/endpoint/endpoint_addr.hpp"

namespace zinq::endpoint {

using AddressFilterFn = std::function<std::vector<TransportAddr>(const std::vector<TransportAddr>&)>;
using AddressFilter = std::shared_ptr<const AddressFilterFn>;

// The endpoint's own default: every address it is given, unchanged.
[[nodiscard]] AddressFilter pass_all_address_filter();

// Runs `filter` (or passes everything when it is empty).
[[nodiscard]] std::vector<TransportAddr> apply_address_filter(const AddressFilter& filter,
                                                              const std::vector<TransportAddr>& addrs);

}  // namespace zinq::endpoint
