// The bulk-load tool's N-Triples encoders live with the executor, which the node's graph-store
// ingest shares; the tool names them here by their old names.
#pragma once

#include <zinq/executor/ntriples_encode.hpp>

namespace zinq::bulk_load {

using executor::batch_end;
using executor::DictionaryFeeder;
using executor::EncodedBatch;
using executor::intern_batch_iris;
using executor::ParallelEncoder;
using executor::ParallelEncoderOptions;
using executor::SequentialEncoder;
using executor::TermCache;

}  // namespace zinq::bulk_load
