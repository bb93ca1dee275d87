// A test fixture with an in-memory block store, and helpers for writing block bytes by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/memory_custody_client.hpp>

#include "run_sync.hpp"

namespace zinq::storage::testing {

class MemoryStoreTest : public ::testing::Test {
 protected:
  // The bytes stored under the Cid, or nothing.
  blockstore::Bytes stored(const blockstore::Cid& cid) {
    auto block = run_sync(store.get(cid)).value();
    return block ? **block : blockstore::Bytes{};
  }
  blockstore::Cid put(const blockstore::Bytes& bytes) {
    return run_sync(store.put(bytes)).value();
  }

  std::shared_ptr<blockstore::MemoryCustodyClient> client =
      std::make_shared<blockstore::MemoryCustodyClient>();
  blockstore::BlockStore store{client};
};

inline void append_u32(blockstore::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace zinq::storage::testing
