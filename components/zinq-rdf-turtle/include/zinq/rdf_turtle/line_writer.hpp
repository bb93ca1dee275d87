// The N-Triples and N-Quads writers of stored quads, one line per quad, in the order given.
// Terms are written as the Turtle and TriG writers write them (IRIs with \u escapes where
// IRIREF admits no character, stored blank nodes under their scoped print label, literals with
// their datatype or language tag), so every line is valid N-Triples or N-Quads. A quad whose
// subject or predicate the dictionary cannot name is left out; an object it cannot name is the
// literal "[unresolved]". N-Quads names the graph when the dictionary has its text and leaves
// it out (a triple of the default graph) when it has none. Neither writer fails.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/storage/dictionary.hpp>

namespace zinq::rdf_turtle {

// Appends the lines to `out`.
void append_ntriples(std::string& out, std::span<const blockstore::EncodedQuad> quads,
                     const storage::Dictionary& dictionary);
void append_nquads(std::string& out, std::span<const blockstore::EncodedQuad> quads,
                   const storage::Dictionary& dictionary);

[[nodiscard]] std::string write_ntriples(std::span<const blockstore::EncodedQuad> quads,
                                         const storage::Dictionary& dictionary);
[[nodiscard]] std::string write_nquads(std::span<const blockstore::EncodedQuad> quads,
                                       const storage::Dictionary& dictionary);

// The quads of `graph` among `quads`, in their order, appended to `out`.
void collect_graph_quads(std::span<const blockstore::EncodedQuad> quads,
                         const blockstore::TermId& graph,
                         std::vector<blockstore::EncodedQuad>& out);

}  // namespace zinq::rdf_turtle
