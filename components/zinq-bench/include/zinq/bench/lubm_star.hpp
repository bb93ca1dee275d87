// The lubm-star dataset: the generated LUBM quads plus one RDF-star annotation for each degree,
// advisor and takesCourse statement whose object is an IRI. The annotation's subject is the
// quoted triple (entered into the dictionary as a triple term), its predicate one of the star
// namespace's yearAwarded (the three degree predicates), since (advisor) and grade
// (takesCourse), its object a plain literal: a year 1990 + (b mod 30), or the letter "ABCD"[b
// mod 4], where b is the first byte of the quoted triple's id. The value thus depends on the
// triple alone: the same triple gets the same annotation in every run and at every seed, and a
// statement that occurs twice is annotated twice alike.
//
// The walk is linear with constant work per quad: the five compared predicate ids are computed
// once, and predicates are compared as 16-byte ids, never as texts.
#pragma once

#include <array>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/iri/iri.hpp>
#include <zinq/storage/dictionary.hpp>
#include <zinq/test_data/lubm_generator.hpp>
#include <zinq/test_data/quad_sink.hpp>

namespace zinq::bench {

// The generated dataset (graph "urn:zinq:test:lubm") with its annotations appended after every
// generated quad, in the order annotate_lubm_star returns them; the dictionary also holds the
// graph, the three annotation predicates and every quoted triple used. The sink's count() stays
// the number of generated statements.
[[nodiscard]] test_data::QuadSink build_lubm_star_dataset(const test_data::LubmParams& params);

// The annotations of `quads`, one per matching quad in input order, in the graph `graph_iri`.
// Enters the graph IRI, the three annotation predicates and each annotated triple into
// `dictionary`. Fails only when `graph_iri` is not an IRI, and then changes nothing.
[[nodiscard]] std::expected<std::vector<blockstore::EncodedQuad>, iri::IriParseError>
annotate_lubm_star(std::span<const blockstore::EncodedQuad> quads, storage::Dictionary& dictionary,
                   std::string_view graph_iri);

// The ids of undergraduateDegreeFrom, mastersDegreeFrom and doctoralDegreeFrom, in that order.
[[nodiscard]] std::array<blockstore::TermId, 3> lubm_degree_predicate_ids();

// The annotation predicates' IRIs: the star namespace and the local name.
[[nodiscard]] std::string_view star_year_awarded_iri();
[[nodiscard]] std::string_view star_since_iri();
[[nodiscard]] std::string_view star_grade_iri();

}  // namespace zinq::bench
