// The one warning of a system read that failed and is read as no rows, wherever it is read.
#pragma once

#include <string>
#include <string_view>

namespace zinq::workspaces::sys {

// `what` names the read (e.g. "workspace members"); `err` is the failure's text.
void warn_read_as_no_rows(std::string_view what, const std::string& err);

}  // namespace zinq::workspaces::sys
