// The logging target of this component's events.
#pragma once

namespace zinq::merge_pool {

inline constexpr const char* kLogTarget = "zinq_merge_pool";

}  // namespace zinq::merge_pool
