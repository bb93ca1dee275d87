#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zinq/bench/chunked_channel_writer.hpp"
#include "zinq/runtime/blocking.hpp"
#include "zinq/runtime/channel.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/spawn.hpp"

namespace zinq::bench {
namespace {

using test_data::WriteError;

// Runs `f` on a thread of the default blocking pool and gives its value.
template <class F>
auto on_pool(F f) {
  auto rt = runtime::Runtime::current_thread();
  auto result = rt->block_on(runtime::spawn_blocking(std::move(f)));
  EXPECT_TRUE(result) << (result ? "" : result.error().to_string());
  return *std::move(result);
}

std::vector<std::size_t> drain_sizes(runtime::Receiver<Chunk>& rx) {
  std::vector<std::size_t> sizes;
  while (auto chunk = rx.try_recv()) sizes.push_back((*chunk)->size());
  return sizes;
}

TEST(ChunkedChannelWriter, ChunkBoundaries) {
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
    bool final_flush;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {"65,535 bytes stay buffered", {65'535}, false, {}},
      {"one more byte sends 65,536", {65'535, 1}, false, {65'536}},
      {"one large write is one chunk", {200'000}, false, {200'000}},
      {"a crossing write joins its chunk", {60'000, 10'000, 3}, true, {70'000, 3}},
      {"the final flush sends the rest", {10, 20}, true, {30}},
      {"nothing written, nothing sent", {}, true, {}},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = runtime::make_channel<Chunk>(kChunkChannelCapacity);
    const auto total = on_pool([&, tx = std::move(tx)]() mutable {
      ChunkedChannelWriter writer(std::move(tx));
      for (std::size_t n : c.writes) EXPECT_TRUE(writer.write(std::string(n, 'x')));
      if (c.final_flush) {
        EXPECT_TRUE(writer.flush());
        EXPECT_TRUE(writer.flush());  // a second flush of an empty buffer sends nothing
      }
      return writer.total();
    });
    std::uint64_t written = 0;
    for (std::size_t n : c.writes) written += n;
    EXPECT_EQ(total, written) << c.name;
    EXPECT_EQ(drain_sizes(rx), c.chunks) << c.name;
  }
}

TEST(ChunkedChannelWriter, DroppedReceiverFailsEveryFlushThatHasBytes) {
  auto [tx, rx] = runtime::make_channel<Chunk>(kChunkChannelCapacity);
  std::optional<runtime::Receiver<Chunk>> receiver(std::move(rx));
  on_pool([&, tx = std::move(tx)]() mutable {
    ChunkedChannelWriter writer(std::move(tx));
    EXPECT_TRUE(writer.write(std::string(65'535, 'a')));
    receiver.reset();
    auto failed = writer.write("b");
    EXPECT_EQ(failed.error(), (WriteError{EPIPE, "receiver dropped"}));
    EXPECT_EQ(writer.buffered(), 65'536u);  // the bytes stay in the buffer
    EXPECT_EQ(writer.flush().error().detail, "receiver dropped");
    EXPECT_EQ(writer.write(std::string(10, 'c')).error().detail, "receiver dropped");
    EXPECT_EQ(writer.total(), 65'546u);
    return 0;
  });
}

TEST(ChunkedChannelWriterDeathTest, FlushOutsideTheBlockingPoolStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto flush_on_this_thread = [] {
    auto channel = runtime::make_channel<Chunk>(kChunkChannelCapacity);
    ChunkedChannelWriter writer(std::move(channel.first));
    (void)writer.write("x");
    (void)writer.flush();
  };
  EXPECT_DEATH(flush_on_this_thread(), "flush called outside the blocking pool");
}

// The generation pool is one kept thread: jobs given to it one after another all run there, a
// writer's flushes with them. (That the runner's generations go to it is seen by the bench.)
TEST(ChunkedChannelWriter, TheGenerationPoolIsOneKeptThread) {
  EXPECT_EQ(generation_pool().threads(), 1u);
  EXPECT_EQ(&generation_pool(), &generation_pool());
  auto rt = runtime::Runtime::current_thread();
  std::vector<std::thread::id> threads;
  for (int run = 0; run < 3; ++run) {
    auto [tx, rx] = runtime::make_channel<Chunk>(kChunkChannelCapacity);
    auto job = [tx = std::move(tx)]() mutable {
      ChunkedChannelWriter writer(std::move(tx), generation_pool());
      const bool ok = writer.write(std::string(70'000, 'g')) && writer.flush();
      return std::pair{ok, std::this_thread::get_id()};
    };
    auto done = rt->block_on(runtime::spawn_blocking(generation_pool(), std::move(job)));
    ASSERT_TRUE(done && *done);
    const auto [ok, thread] = **done;
    EXPECT_TRUE(ok) << "run " << run;
    EXPECT_NE(thread, std::this_thread::get_id());
    threads.push_back(thread);
    EXPECT_EQ(drain_sizes(rx), std::vector<std::size_t>{70'000}) << "run " << run;
  }
  EXPECT_EQ(threads[1], threads[0]);
  EXPECT_EQ(threads[2], threads[0]);
}

// The hand-offs of `write` may leave a waiting receiver asleep, but once `flush` returns it has
// every chunk, while the writer (and so the channel's only sender) is still alive.
TEST(ChunkedChannelWriter, FlushWakesAReceiverForEveryChunkHandedOn) {
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {"hand-offs only, flush finds the buffer empty", {65'536, 65'536, 65'536},
       {65'536, 65'536, 65'536}},
      {"flush sends a rest after the hand-offs", {65'536, 65'536, 10}, {65'536, 65'536, 10}},
      {"more hand-offs than wake a receiver at once", std::vector<std::size_t>(12, 65'536),
       std::vector<std::size_t>(12, 65'536)},
  };
  for (const auto& c : cases) {
    auto rt = runtime::Runtime::current_thread();
    auto sizes = rt->block_on([](const Case& c) -> asio::awaitable<std::vector<std::size_t>> {
      auto [tx, rx] = runtime::make_channel<Chunk>(kChunkChannelCapacity);
      auto ex = co_await asio::this_coro::executor;
      std::promise<void> all_received;
      auto received = all_received.get_future();
      auto generation = runtime::spawn_blocking([&c, &received, tx = std::move(tx)]() mutable {
        ChunkedChannelWriter writer(std::move(tx));
        for (std::size_t n : c.writes) EXPECT_TRUE(writer.write(std::string(n, 'x')));
        EXPECT_TRUE(writer.flush());
        // The writer lives on until the receiver has all; a missed wake-up fails, not hangs.
        return received.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      });
      auto producer = runtime::spawn(ex, std::move(generation));
      std::vector<std::size_t> got;
      while (got.size() < c.chunks.size()) {
        auto chunk = co_await rx.recv();
        if (!chunk) break;
        got.push_back((*chunk)->size());
      }
      all_received.set_value();
      auto joined = co_await producer.join();
      EXPECT_TRUE(joined && *joined && **joined) << c.name << ": the receiver was left asleep";
      co_return got;
    }(c));
    ASSERT_TRUE(sizes) << sizes.error().to_string();
    EXPECT_EQ(*sizes, c.chunks) << c.name;
  }
}

// Dropped chunks give their buffers back for later chunks; one that the receiver still holds
// keeps its bytes however much is written after it.
TEST(ChunkedChannelWriter, AHeldChunkIsNeverReused) {
  constexpr std::size_t kChunks = 60;
  auto [tx, rx] = runtime::make_channel<Chunk>(kChunkChannelCapacity);
  auto result = on_pool([&rx, tx = std::move(tx)]() mutable {
    std::vector<std::pair<char, Chunk>> kept;
    ChunkedChannelWriter writer(std::move(tx));
    for (std::size_t i = 0; i < kChunks; ++i) {
      const char fill = static_cast<char>('a' + i % 26);
      EXPECT_TRUE(writer.write(std::string(kChunkBytes, fill)));
      auto chunk = rx.try_recv();
      if (!chunk) {
        ADD_FAILURE() << "no chunk after write " << i;
        break;
      }
      EXPECT_EQ(**chunk, std::string(kChunkBytes, fill)) << "chunk " << i;
      if (i % 3 == 0) kept.emplace_back(fill, *std::move(chunk));  // the others drop here
    }
    return kept;
  });
  ASSERT_TRUE(result) << result.error().to_string();
  const auto& held = *result;
  ASSERT_EQ(held.size(), kChunks / 3);
  for (std::size_t k = 0; k < held.size(); ++k) {
    EXPECT_EQ(*held[k].second, std::string(kChunkBytes, held[k].first)) << "held chunk " << k;
    for (std::size_t j = 0; j < k; ++j) EXPECT_NE(held[k].second->data(), held[j].second->data());
  }
}

// The byte at offset i of the stress streams.
std::uint8_t pattern(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 131 + i / 251) & 0xff);
}

// A generator on the blocking pool writing runs of 1 to 100,000 bytes until `limit` bytes or
// the first error; the result is the total or that error.
std::expected<std::uint64_t, WriteError> generate(runtime::Sender<Chunk> tx, std::uint64_t limit) {
  ChunkedChannelWriter writer(std::move(tx));
  std::uint64_t offset = 0;
  std::uint64_t state = 12345;
  std::string run;
  while (offset < limit) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const std::size_t n = 1 + static_cast<std::size_t>((state >> 33) % 100'000);
    run.resize(n);
    for (std::size_t k = 0; k < n; ++k) run[k] = static_cast<char>(pattern(offset + k));
    if (auto written = writer.write(run); !written) return std::unexpected(written.error());
    offset += n;
  }
  if (auto flushed = writer.flush(); !flushed) return std::unexpected(flushed.error());
  return writer.total();
}

struct Consumed {
  std::uint64_t bytes = 0;
  std::size_t chunks = 0;
  std::size_t most_waiting = 0;
  bool in_order = true;
  bool sizes_ok = true;
  std::expected<std::uint64_t, WriteError> produced = 0;
};

// Generator thread against a consuming coroutine on a multi-threaded runtime; meant to be run
// under ThreadSanitizer too. The consumer yields between chunks so that the channel fills and
// the generator waits in flush.
asio::awaitable<Consumed> consume(std::uint64_t limit, std::optional<std::size_t> drop_after) {
  auto [tx, rx] = runtime::make_channel<Chunk>(kChunkChannelCapacity);
  auto ex = co_await asio::this_coro::executor;
  auto producer = runtime::spawn(ex, runtime::spawn_blocking([tx = std::move(tx), limit]() mutable {
                                   return generate(std::move(tx), limit);
                                 }));
  Consumed seen;
  {
    std::optional<runtime::Receiver<Chunk>> receiver(std::move(rx));
    std::optional<std::size_t> last_size;
    while (auto chunk = co_await receiver->recv()) {
      // The chunks still in the channel; the one just taken no longer counts, and its slot may
      // already hold the generator's next chunk.
      seen.most_waiting = std::max(seen.most_waiting, receiver->size());
      if (last_size && *last_size < kChunkBytes) seen.sizes_ok = false;  // only the last is small
      last_size = (*chunk)->size();
      for (char c : **chunk) {
        if (static_cast<std::uint8_t>(c) != pattern(seen.bytes)) seen.in_order = false;
        ++seen.bytes;
      }
      ++seen.chunks;
      if (drop_after && seen.chunks == *drop_after) break;
      for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
    }
  }  // the receiver is dropped here
  auto joined = co_await producer.join();
  if (!joined) throw std::runtime_error(joined.error().to_string());
  if (!*joined) throw std::runtime_error(joined->error().to_string());
  seen.produced = **std::move(joined);
  co_return seen;
}

TEST(ChannelWriterStress, EveryByteArrivesInOrderWithinTheBound) {
  runtime::Runtime rt(4);
  constexpr std::uint64_t kLimit = 12'000'000;
  auto result = rt.block_on(consume(kLimit, std::nullopt));
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_TRUE(result->produced) << result->produced.error().to_string();
  EXPECT_GE(*result->produced, kLimit);
  EXPECT_EQ(result->bytes, *result->produced);
  EXPECT_TRUE(result->in_order);
  EXPECT_TRUE(result->sizes_ok);
  EXPECT_LE(result->most_waiting, kChunkChannelCapacity);
  EXPECT_GT(result->chunks, kLimit / (kChunkBytes + 100'000));
}

TEST(ChannelWriterStress, DroppedReceiverEndsTheGenerator) {
  runtime::Runtime rt(4);
  auto result = rt.block_on([]() -> asio::awaitable<Consumed> {
    Consumed seen;
    try {
      seen = co_await consume(1ull << 40, 5);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    co_return seen;
  }());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->chunks, 5u);
  EXPECT_TRUE(result->in_order);
  ASSERT_FALSE(result->produced);
  EXPECT_EQ(result->produced.error(), (WriteError{EPIPE, "receiver dropped"}));
}

}  // namespace
}  // namespace zinq::bench
