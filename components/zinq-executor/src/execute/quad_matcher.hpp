// One pattern under one solution, prepared for matching many stored quads: positions whose
// term is known are decided by comparing ids or stored encodings before anything is decoded or
// copied; the others go through decoding and unification.
#pragma once

#include <array>
#include <optional>

#include <zinq/executor/execute.hpp>

namespace zinq::executor {

// What decode_term_id gives; `named` tells whether the dictionary held the id as an IRI or a
// blank node's text (rather than as a quoted triple, or not at all).
[[nodiscard]] algebra::TermPattern decode_named_term_id(const TermId& id,
                                                        const storage::Dictionary& dictionary,
                                                        bool& named);
// The same with the dictionary's entry under the id already looked up (null when it has none).
[[nodiscard]] algebra::TermPattern decode_named_term_id(const TermId& id, const iri::Iri* entry,
                                                        const storage::Dictionary& dictionary,
                                                        bool& named);

// The dictionary entry of one subject, looked up once for all the quads of its page that are
// bound (a page's quads share their subject), or ahead of them, so that the look-ups of a few
// pages are under way at once rather than one after another.
class SubjectLookup {
 public:
  // Looks the subject up now.
  void fill(const TermId& subject, const storage::Dictionary& dictionary) {
    subject_ = subject;
    entry_ = storage::graph_entry_get(dictionary, subject);
    filled_ = true;
  }
  // The dictionary's entry under `id` (null when it has none), looked up at most once for the
  // id last asked.
  [[nodiscard]] const iri::Iri* entry(const TermId& id, const storage::Dictionary& dictionary) {
    if (!filled_ || !(subject_ == id)) fill(id, dictionary);
    return entry_;
  }

 private:
  TermId subject_{};
  const iri::Iri* entry_ = nullptr;
  bool filled_ = false;
};

class QuadMatcher;

// What match_subject_quads gives for one subject's page, with the pattern and solution
// prepared once for many subjects. `subject`, when given, may hold the page's subject already
// looked up.
[[nodiscard]] ExecResult<void> match_page_quads(const QuadMatcher& matcher,
                                                const algebra::TriplePattern& pattern,
                                                const std::vector<blockstore::EncodedQuad>& page,
                                                const ExecutionContext& context,
                                                SolutionList& out,
                                                SubjectLookup* subject = nullptr);

class QuadMatcher {
 public:
  // Both must outlive the matcher. With `check_stored_ids`, a variable bound to a named stored
  // id keeps the id only when the term's text hashes to it, and marks it checked.
  QuadMatcher(const algebra::TriplePattern& pattern, const Solution& solution,
              bool check_stored_ids = false);

  enum class Verdict { Open, Accept, Reject };
  // Per position (subject, predicate, object, graph): whether the quad's ids settle it.
  using Verdicts = std::array<Verdict, 4>;

  // What match_stored_quad gives for the quad.
  [[nodiscard]] ExecResult<std::optional<Solution>> match(const blockstore::EncodedQuad& quad,
                                                          const storage::Dictionary& dictionary) const;
  // The quad's verdicts by its ids alone, before decoding anything; none when a position
  // refuses it (match would answer none).
  [[nodiscard]] std::optional<Verdicts> check_ids(const blockstore::EncodedQuad& quad) const;
  // match for a quad whose ids check_ids has already passed; the subject's entry, when it is
  // to be decoded, comes through `subject` if given.
  [[nodiscard]] ExecResult<std::optional<Solution>> bind(const blockstore::EncodedQuad& quad,
                                                         const Verdicts& verdicts,
                                                         const storage::Dictionary& dictionary,
                                                         SubjectLookup* subject = nullptr) const;
  // Whether a quad the ids pass has its subject decoded when bound.
  [[nodiscard]] bool decodes_subject() const { return positions_[0].kind == Position::General; }

 private:
  struct Position {
    enum Kind { General, Id, Literal } kind = General;
    TermId id;
    blockstore::EncodedObject literal;
  };

  Position prepare(const algebra::TermPattern& term, bool object);
  static bool unify_owned(const algebra::TermPattern& pattern, algebra::TermPattern&& stored,
                          Solution& solution);
  bool unify_stored_id(const algebra::TermPattern& pattern, const TermId& id,
                       const iri::Iri* entry, const storage::Dictionary& dictionary,
                       Solution& solution) const;
  static Verdict check(const Position& position, const TermId& id);

  const algebra::TriplePattern& pattern_;
  const Solution& solution_;
  bool check_stored_ids_ = false;
  std::array<Position, 4> positions_{};
};

}  // namespace zinq::executor
