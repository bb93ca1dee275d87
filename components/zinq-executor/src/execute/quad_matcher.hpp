// One pattern under one solution, prepared for matching many stored quads: positions whose
// term is known are decided by comparing ids or stored encodings before anything is decoded or
// copied; the others go through decoding and unification.
#pragma once

#include <array>

#include <zinq/executor/execute.hpp>

namespace zinq::executor {

class QuadMatcher {
 public:
  // Both must outlive the matcher.
  QuadMatcher(const algebra::TriplePattern& pattern, const Solution& solution);

  // What match_stored_quad gives for the quad.
  [[nodiscard]] ExecResult<std::optional<Solution>> match(const blockstore::EncodedQuad& quad,
                                                          const storage::Dictionary& dictionary) const;

 private:
  struct Position {
    enum Kind { General, Id, Literal } kind = General;
    TermId id;
    blockstore::EncodedObject literal;
  };
  enum class Verdict { Open, Accept, Reject };

  Position prepare(const algebra::TermPattern& term, bool object);
  static Verdict check(const Position& position, const TermId& id);

  const algebra::TriplePattern& pattern_;
  const Solution& solution_;
  std::array<Position, 4> positions_{};
};

}  // namespace zinq::executor
