// The namespaces of the system's own vocabularies: one fixed value in every program, so that
// triples one node writes are read back by any other.
#pragma once

#include <string_view>

namespace zinq::core {

// The system's web base; its vocabularies and system graphs of the web (the blob graph) lie
// under it.
inline constexpr std::string_view kSysWebBase = "https://zinq.dev";
inline constexpr std::string_view kSysNamespace = "https://zinq.dev/vocab/sys#";
inline constexpr std::string_view kRelNamespace = "https://zinq.dev/vocab/rel#";

}  // namespace zinq::core
