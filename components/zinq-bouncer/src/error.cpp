/*
 * Renders a bouncer error as one line of text, choosing the wording by the alternative its variant
 * holds.
 */
#include "zinq/bouncer/error.hpp"

#include <fmt/format.h>

namespace zinq::bouncer {

std::string BouncerError::to_string() const {
  // With no catch-all overload, std::visit refuses to compile if an alternative has no matching
  // one here.
  struct Visitor {
    std::string operator()(const NotHosted& e) const {
      return fmt::format("workspace {} is not hosted on this node", e.workspace_id.urn());
    }
    std::string operator()(const LoadFailed& e) const {
      // A null error pointer gives an empty reason, so the text ends after the colon.
      return fmt::format("failed to load workspace {}: {}", e.workspace_id.urn(),
                         e.error ? *e.error : std::string());
    }
    std::string operator()(const CapacityExceeded& e) const {
      return fmt::format("capacity exceeded: workspace {} needs {} bytes, current usage is {}/{} bytes",
                         e.workspace_id.urn(), e.needed, e.used, e.budget);
    }
    std::string operator()(const ShuttingDown&) const { return "bouncer is shutting down"; }
  };
  return std::visit(Visitor{}, value_);
}

}  // namespace zinq::bouncer
