// The wait for a local custodian under a fake clock: each pause moves the clock on, so the
// 30-second limit is reached at once.

#include <zinq/node_init/init_local_node.hpp>

#include <gtest/gtest.h>

#include <zinq/runtime/runtime.hpp>
#include <zinq/security/curve25519.hpp>
#include <zinq/telemetry/capture.hpp>

namespace zinq::node_init {
namespace {

struct FakeWait {
  std::chrono::steady_clock::time_point clock{};
  int found_at = -1;  // the attempt that finds the custodian; -1: none does
  int attempts = 0;
  std::vector<std::chrono::milliseconds> pauses;
  endpoint::EndpointAddr custodian{
      core::node_id_from_bytes(security::ed25519_public_key(security::Secret32::random())).value(),
      {}};

  // The lambdas capture this, so the FakeWait must stay alive and in place until the wait has
  // finished.
  CustodianWait hooks() {
    CustodianWait wait;
    wait.discover = [this]() -> asio::awaitable<std::optional<endpoint::EndpointAddr>> {
      // The post-increment numbers attempts from zero, matching found_at, while attempts itself
      // ends up as the total count.
      const int attempt = attempts++;
      if (attempt == found_at) co_return custodian;
      co_return std::nullopt;
    };
    wait.now = [this] { return clock; };
    wait.pause = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      pauses.push_back(d);
      clock += d;
      co_return;
    };
    return wait;
  }
};

// block_on finishes the wait before returning, so the references into fake stay valid. The outer
// value() unwraps the result of block_on and leaves the wait's own expected for the test.
std::expected<endpoint::EndpointAddr, std::string> run_wait(FakeWait& fake) {
  runtime::Runtime rt(1);
  return rt.block_on(wait_for_custodian(fake.hooks())).value();
}

// With found_at 2, attempts 0 and 1 miss and each is followed by a one-second pause, then attempt
// 2 succeeds: two pauses, yet the waiting message is logged once. With 0 there is neither a pause
// nor a message.
TEST(CustodianWait, FoundOnAttemptsZeroAndTwo) {
  for (int found_at : {0, 2}) {
    telemetry::LogCapture capture;
    FakeWait fake;
    fake.found_at = found_at;
    auto got = run_wait(fake);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->id, fake.custodian.id);
    auto found = capture.with_message("discovered local custodian via socket discovery");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].text("zivurerav_node_id"), fake.custodian.id.did());
    const auto* attempt = found[0].field("attempt");
    ASSERT_NE(attempt, nullptr);
    // The log field is a variant, and std::get would throw on another type, so the type is
    // asserted first.
    ASSERT_TRUE(std::holds_alternative<std::uint64_t>(*attempt));
    EXPECT_EQ(std::get<std::uint64_t>(*attempt), static_cast<std::uint64_t>(found_at));
    EXPECT_EQ(capture.with_message("waiting for custodian to become discoverable...").size(),
              found_at == 0 ? 0u : 1u);
    EXPECT_EQ(fake.pauses, std::vector<std::chrono::milliseconds>(found_at, std::chrono::seconds(1)));
  }
}

// found_at keeps its default of -1, which no attempt number equals. The 31 attempts show that
// discovery is still tried once when the clock stands at the 30-second limit.
TEST(CustodianWait, GivesUpAfterThirtySeconds) {
  telemetry::LogCapture capture;
  FakeWait fake;
  auto got = run_wait(fake);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "no local custodian discovered via socket discovery after 30 s — is the custodian "
            "running? (set ZINQ_ZIVURERAV_ENDPOINT for remote custodians)");
  EXPECT_EQ(fake.attempts, 31);  // at 0 s, 1 s, ..., 30 s
  EXPECT_EQ(capture.with_message("waiting for custodian to become discoverable...").size(), 1u);
}

}  // namespace
}  // namespace zinq::node_init
