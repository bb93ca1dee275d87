/*
 * Checks that a caching lookup asks its inner lookup once per node and lifetime, and that it
 * remembers failures as well as answers. A scripted inner lookup supplies the items and counts the
 * questions, while a clock held in a local variable lets the test step over the expiry without
 * waiting. Each resolve yields a stream, which is drained into a vector so its items can be
 * counted.
 */
#include "zinq/endpoint/cached_lookup.hpp"

#include <gtest/gtest.h>

#include "zinq/runtime/runtime.hpp"

namespace zinq::endpoint {
namespace {

// Answers with a scripted list of items and counts the questions.
class Scripted final : public AddressLookup {
 public:
  void publish(const EndpointInfo& data) override { published.push_back(data); }
  std::unique_ptr<ResolveStream> resolve(const core::NodeId&) override {
    // Counted when resolve is called, whether or not the stream is read.
    ++asked;
    return ready_stream(answer);
  }
  std::vector<LookupItem> answer;
  int asked = 0;
  std::vector<EndpointInfo> published;
};

std::vector<LookupItem> drain(runtime::Runtime& rt, std::unique_ptr<ResolveStream> s) {
  // The stream is passed as a parameter, not captured, so it lives in the coroutine's frame.
  return rt.block_on([](std::unique_ptr<ResolveStream> stream)
                         -> asio::awaitable<std::vector<LookupItem>> {
    std::vector<LookupItem> out;
    // A null stream counts as no items.
    if (!stream) co_return out;
    while (auto item = co_await stream->next()) out.push_back(*item);
    co_return out;
  }(std::move(s))).value();
}

TEST(CachedAddressLookup, RemembersTheFirstAnswerForAnHour) {
  auto rt = runtime::Runtime::current_thread();
  auto inner = std::make_shared<Scripted>();
  auto now = CachedAddressLookup::Clock::now();
  // The clock reads `now` by reference, so adding to the variable ages the cache.
  CachedAddressLookup cached(inner, CachedAddressLookup::kDefaultTtl, [&] { return now; });
  const auto id = core::zero_node_id();
  const EndpointInfo a{EndpointAddr{id, {SocketAddr(asio::ip::make_address("10.0.0.1"), 1)}}, {}};
  const EndpointInfo b{EndpointAddr{id, {SocketAddr(asio::ip::make_address("10.0.0.2"), 2)}}, {}};

  // A failed lookup suppresses further questions until the hour is over.
  inner->answer = {LookupItem(std::unexpected(LookupError{"no record"}))};
  EXPECT_EQ(drain(*rt, cached.resolve(id)).size(), 1u);
  inner->answer = {LookupItem(a), LookupItem(b)};
  now += std::chrono::seconds(3599);
  EXPECT_TRUE(drain(*rt, cached.resolve(id)).empty());
  EXPECT_EQ(inner->asked, 1);

  // After it, the next answer counts, and only its first item.
  now += std::chrono::seconds(1);
  // Exactly 3600 seconds after the first question the entry has expired; at 3599 it still held.
  auto fresh = drain(*rt, cached.resolve(id));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(*fresh[0], a);
  EXPECT_EQ(inner->asked, 2);
  auto hit = drain(*rt, cached.resolve(id));
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(*hit[0], a);
  EXPECT_EQ(inner->asked, 2);

  // An empty answer is a miss too; publishing goes straight through.
  auto other = core::parse_node_id_hex(std::string(63, '0') + "1");
  if (other) {
    inner->answer = {};
    EXPECT_TRUE(drain(*rt, cached.resolve(*other)).empty());
    EXPECT_TRUE(drain(*rt, cached.resolve(*other)).empty());
    EXPECT_EQ(inner->asked, 3);
  }
  cached.publish(a);
  EXPECT_EQ(inner->published.size(), 1u);
}

TEST(CachedAddressLookup, DisabledProvidersSaySo) {
  auto rt = runtime::Runtime::current_thread();
  auto dns = build_cached_dns_lookup();
  // The first resolve hands on the provider's error as an item.
  auto items = drain(*rt, dns->resolve(core::zero_node_id()));
  ASSERT_EQ(items.size(), 1u);
  ASSERT_FALSE(items[0]);
  EXPECT_EQ(items[0].error().text, "DNS address lookup is disabled in this build");
  EXPECT_TRUE(drain(*rt, dns->resolve(core::zero_node_id())).empty());  // cached as a miss
}

}  // namespace
}  // namespace zinq::endpoint
