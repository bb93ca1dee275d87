// The LUBM university data generator: universities, departments, four kinds of faculty,
// undergraduate and graduate students, courses, publications and research groups, in the model
// of the LUBM benchmark, under the univ-bench vocabulary (lubm_vocabulary.hpp).
//
// The output is fully determined by LubmParams: the same parameters give the same statements
// in the same order on every machine. Both entry points emit the 11 rdfs:subClassOf schema
// statements first, then each university in ascending order, each from a fresh random source
// seeded with (seed << 32) + university, so only the low 32 bits of the seed matter. A
// university's statements do not depend on how many are generated, except its hasAlumnus
// statements, which name only degree universities below `universities`.
//
// Counts are statements emitted, not distinct triples: a graduate's co-author may be the
// graduate itself, which repeats a publicationAuthor line. That is kept, so that the data stays
// exactly reproducible.
//
// Generation is synchronous and single-threaded; a run owns its sink and shares nothing. The
// N-Triples path streams (memory holds one university's state); the quad path keeps every quad.
#pragma once

#include <cstdint>
#include <expected>

#include <zinq/test_data/byte_writer.hpp>
#include <zinq/test_data/lubm_profile.hpp>
#include <zinq/test_data/quad_sink.hpp>
#include <zinq/test_data/triple_sink.hpp>

namespace zinq::test_data {

struct LubmParams {
  std::uint64_t seed = 0;
  std::uint32_t universities = 1;
  // The number of the first university generated.
  std::uint32_t first_university = 0;
};

// Emits the whole dataset into `sink`. Stops at the sink's first error and returns it; what was
// emitted before stays emitted.
[[nodiscard]] SinkResult generate_lubm(const LubmParams& params, TripleSink& sink);

// Writes the dataset as N-Triples lines to `writer` and returns the number of lines, or the
// writer's first error (the lines before it stay written; nothing is retried).
[[nodiscard]] std::expected<std::uint64_t, WriteError> write_lubm_ntriples(const LubmParams& params,
                                                                           ByteWriter& writer);

// The dataset as quads of the graph "urn:zinq:test:lubm" with their dictionary. Cannot fail.
[[nodiscard]] QuadSink generate_lubm_quads(const LubmParams& params);

}  // namespace zinq::test_data
