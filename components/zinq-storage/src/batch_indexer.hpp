// An indexer that takes the quads of a batch of new pages all at once, in their order, so that
// it may share the work among threads; page_table.cpp hands a batch to one that is.
#pragma once

#include <span>

#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/storage/page_table.hpp>

namespace zinq::storage {

class BatchQuadIndexer : public QuadIndexer {
 public:
  // The same as index() of each quad in turn.
  virtual void index_all(std::span<const blockstore::EncodedQuad* const> quads) = 0;

 protected:
  ~BatchQuadIndexer() = default;
};

}  // namespace zinq::storage
