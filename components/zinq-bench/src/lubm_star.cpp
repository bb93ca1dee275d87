/*
 * Builds a LUBM dataset in which some statements carry an extra annotation quad whose subject is a
 * quoted triple. The generated quads and their dictionary go through a scan that picks out degree,
 * advisor and course statements by predicate id, and the resulting annotations are appended to the
 * same dataset. Annotation values come from the first byte of the quoted triple's id rather than a
 * random source, so equal ids give equal values. The dictionary that encoded the base quads must
 * also be the one used for the annotations, because both share its ids.
 */
#include "zinq/bench/lubm_star.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <zinq/test_data/lubm_vocabulary.hpp>

namespace zinq::bench {

namespace bs = zinq::blockstore;
using test_data::LubmProperty;

namespace {

// The strings are function statics, built on first use and kept until the program ends, which lets
// the accessors below hand out views into them. The index is not checked; it must be 0, 1 or 2.
const std::string& star_iri(int which) {
  static const std::string kIris[] = {
      std::string(test_data::kUnivBenchStarNamespace) + "yearAwarded",
      std::string(test_data::kUnivBenchStarNamespace) + "since",
      std::string(test_data::kUnivBenchStarNamespace) + "grade",
  };
  return kIris[which];
}

bs::TermId intern_constant(storage::Dictionary& dictionary, std::string_view iri) {
  auto id = dictionary.intern_term_id(iri);
  if (!id) {
    // The annotation predicates are the system's own constants; a refusal is a build fault.
    std::fprintf(stderr, "annotation IRI <%.*s> refused: %s\n", static_cast<int>(iri.size()),
                 iri.data(), id.error().to_string().c_str());
    std::abort();
  }
  return *id;
}

// "1990" to "2019" by the id's first byte.
std::string year_text(const bs::TermId& quoted) {
  // The remainder runs from 0 to 29: a first byte of 59 gives 29 and so "2019", while 60 wraps
  // round to "1990".
  return std::to_string(1990 + quoted.bytes[0] % 30);
}

}  // namespace

std::string_view star_year_awarded_iri() { return star_iri(0); }
std::string_view star_since_iri() { return star_iri(1); }
std::string_view star_grade_iri() { return star_iri(2); }

// The ids are computed from the IRI text alone, so no dictionary is needed and nothing is
// interned.
std::array<bs::TermId, 3> lubm_degree_predicate_ids() {
  return {bs::iri_id128(test_data::lubm_iri(LubmProperty::undergraduateDegreeFrom)),
          bs::iri_id128(test_data::lubm_iri(LubmProperty::mastersDegreeFrom)),
          bs::iri_id128(test_data::lubm_iri(LubmProperty::doctoralDegreeFrom))};
}

// Returns only the new annotation quads, in the order of the quads they describe, and leaves the
// input as it is. A refused graph IRI comes back as the error, whereas a refused annotation IRI
// aborts the process.
std::expected<std::vector<bs::EncodedQuad>, iri::IriParseError> annotate_lubm_star(
    std::span<const bs::EncodedQuad> quads, storage::Dictionary& dictionary,
    std::string_view graph_iri) {
  auto graph = dictionary.intern_term_id(graph_iri);
  if (!graph) return std::unexpected(graph.error());
  const auto degrees = lubm_degree_predicate_ids();
  const bs::TermId advisor = bs::iri_id128(test_data::lubm_iri(LubmProperty::advisor));
  const bs::TermId takes_course = bs::iri_id128(test_data::lubm_iri(LubmProperty::takesCourse));
  const bs::TermId year_awarded = intern_constant(dictionary, star_year_awarded_iri());
  const bs::TermId since = intern_constant(dictionary, star_since_iri());
  const bs::TermId grade = intern_constant(dictionary, star_grade_iri());

  std::vector<bs::EncodedQuad> out;
  for (const bs::EncodedQuad& quad : quads) {
    const bs::TermId* object = quad.object.as_id();
    // A triple term is built from three ids, so a statement whose object is not held as an id gets
    // no annotation.
    if (object == nullptr) continue;
    const bs::TermId& p = quad.predicate;
    // The pointer also records which kind was chosen: its address is compared with that of `grade`
    // when the value is made.
    const bs::TermId* annotation = nullptr;
    if (p == degrees[0] || p == degrees[1] || p == degrees[2]) {
      annotation = &year_awarded;
    } else if (p == advisor) {
      annotation = &since;
    } else if (p == takes_course) {
      annotation = &grade;
    } else {
      continue;
    }
    const bs::TermId quoted = dictionary.insert_triple_term(quad.subject, p, *object);
    // Grades use the first byte modulo 4: byte 6 leaves 2 and gives "C", and multiples of 4 give
    // "A", the grade that S-Q3 asks for.
    std::string value =
        annotation == &grade ? std::string(1, "ABCD"[quoted.bytes[0] % 4]) : year_text(quoted);
    out.push_back(
        bs::EncodedQuad{quoted, *annotation, bs::EncodedObject::text(std::move(value)), *graph});
  }
  return out;
}

test_data::QuadSink build_lubm_star_dataset(const test_data::LubmParams& params) {
  test_data::QuadSink dataset = test_data::generate_lubm_quads(params);
  // The annotations are collected in a separate vector first. Appending during the scan could
  // reallocate the quads while they are being read through the span.
  auto annotations =
      annotate_lubm_star(dataset.quads(), dataset.dictionary(), test_data::kLubmGraphIri);
  if (!annotations) {
    std::fprintf(stderr, "graph IRI <%.*s> refused\n",
                 static_cast<int>(test_data::kLubmGraphIri.size()),
                 test_data::kLubmGraphIri.data());
    std::abort();
  }
  auto& quads = dataset.quads();
  quads.reserve(quads.size() + annotations->size());
  for (auto& quad : *annotations) quads.push_back(std::move(quad));
  return dataset;
}

}  // namespace zinq::bench
