// The logging target of this component's events.
#pragma once

namespace zinq::workspaces {

inline constexpr const char* kLogTarget = "zinq_workspaces::handle";

}  // namespace zinq::workspaces
