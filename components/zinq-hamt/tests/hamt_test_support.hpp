// Shared helpers of the HAMT tests: a runtime to drive coroutines, keys and values built from
// a few bytes, and a map over an in-memory custody client.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/runtime/runtime.hpp>

namespace zinq::hamt::testing {

// Drives a coroutine to its end; one runtime serves the whole test process.
template <class T>
T run_sync(asio::awaitable<T> task) {
  static const auto runtime = runtime::Runtime::current_thread();
  auto result = runtime->block_on(std::move(task));
  if (!result) ADD_FAILURE() << "task ended without a value: " << result.error().to_string();
  return std::move(result).value();
}

// The value of an operation that must succeed.
template <class T>
T ok(asio::awaitable<HamtResult<T>> task) {
  auto result = run_sync(std::move(task));
  if (!result) ADD_FAILURE() << "unexpected error: " << result.error().to_string();
  return std::move(result).value();  // throws on an error, ending the test
}

// The display text of an operation that must fail.
template <class T>
std::string error_of(asio::awaitable<HamtResult<T>> task) {
  auto result = run_sync(std::move(task));
  if (result) {
    ADD_FAILURE() << "expected an error";
    return {};
  }
  return result.error().to_string();
}

// A key whose leading bytes are given and whose remaining bytes are `fill`.
inline HamtKey key_of(std::initializer_list<std::uint8_t> head, std::uint8_t fill = 0) {
  HamtKey key;
  key.bytes.fill(fill);
  std::size_t i = 0;
  for (std::uint8_t b : head) key.bytes[i++] = b;
  return key;
}

inline Cid value_of(std::uint32_t n) {
  Cid cid;
  for (int i = 0; i < 4; ++i)
    cid.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  cid.bytes[31] = 0xee;
  return cid;
}

class HamtFixture : public ::testing::Test {
 protected:
  std::shared_ptr<blockstore::MemoryCustodyClient> client =
      std::make_shared<blockstore::MemoryCustodyClient>();
  blockstore::BlockStore store{client};

  Hamt reopen(const Cid& descriptor, std::shared_ptr<NodeCache> cache = nullptr) {
    return ok(Hamt::load(store, descriptor, std::move(cache)));
  }
};

}  // namespace zinq::hamt::testing

namespace zinq::blockstore {
inline void PrintTo(const TermId& id, std::ostream* os) { *os << term_id_hex(id); }
inline void PrintTo(const Cid& cid, std::ostream* os) { *os << cid_hex(cid); }
}  // namespace zinq::blockstore
