// TripleSink: where a streaming reader hands each triple the moment it is complete. The triple
// is valid only during the call (readers reuse its storage); a sink that keeps it copies it.
// Returning false stops the reader, which then reports that the consumer stopped it.
#pragma once

#include <functional>

#include <zinq/rdf_model/rdf_triple.hpp>

namespace zinq::rdf_model {

using TripleSink = std::function<bool(const RdfTriple&)>;

inline constexpr const char* kStoppedByConsumer = "stopped by the consumer";

}  // namespace zinq::rdf_model
