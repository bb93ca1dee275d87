// The distinct-quad list against a node-based set: the same answer to every add, and the list
// is the quads in the order first added, whether the adds are answered at once or settled later.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <zinq/blockstore/term_id.hpp>

#include "distinct_quads.hpp"

namespace zinq::statement_pipeline {
namespace {

using blockstore::EncodedObject;
using blockstore::EncodedQuad;

TEST(DistinctQuads, AnswersAsAHashSetAndKeepsFirstAddedOrder) {
  std::mt19937 rng(20261218);
  // Domains from one value (every add a repeat after the first) to many (few repeats), and
  // lengths through several doublings of the table; room made beforehand for none, some or all
  // of the adds, which the table grows past alike.
  // Adds made to be settled later give the same list, in the same order, once settled; some
  // runs mix them with adds answered at once.
  enum class Adds { AtOnce, Soon, Mixed };
  for (const Adds kind : {Adds::AtOnce, Adds::Soon, Adds::Mixed}) {
    for (const int domain : {1, 2, 7, 50, 1000}) {
      for (const int adds : {0, 1, 15, 16, 17, 300, 5000}) {
        for (const int room : {0, adds / 3, adds}) {
          detail::DistinctQuads distinct;
          distinct.reserve(static_cast<std::size_t>(room));
          std::unordered_set<EncodedQuad, blockstore::EncodedQuadHash> model;
          std::vector<EncodedQuad> order;
          auto pick = [&] { return static_cast<int>(rng() % static_cast<unsigned>(domain)); };
          for (int i = 0; i < adds; ++i) {
            const int o = pick();
            // The same text as an id and as a literal are different quads.
            const std::string text = "urn:o:" + std::to_string(o / 2);
            EncodedObject object = o % 2 == 0 ? EncodedObject::id(blockstore::iri_id128(text))
                                              : EncodedObject::text(text);
            EncodedQuad quad{blockstore::iri_id128("urn:s:" + std::to_string(pick() % 13)),
                             blockstore::iri_id128("urn:p:" + std::to_string(pick() % 3)),
                             std::move(object), blockstore::iri_id128("urn:g")};
            const bool fresh = model.insert(quad).second;
            if (fresh) order.push_back(quad);
            if (kind == Adds::Soon || (kind == Adds::Mixed && i % 23 != 0)) {
              distinct.add_soon(quad);
            } else {
              ASSERT_EQ(distinct.add(quad), fresh)
                  << domain << " " << adds << " " << room << " at " << i;
            }
          }
          distinct.settle();
          EXPECT_EQ(distinct.quads(), order) << domain << " " << adds << " " << room;
          EXPECT_EQ(distinct.empty(), order.empty());
        }
      }
    }
  }
}

}  // namespace
}  // namespace zinq::statement_pipeline
