// The start check after an install: the judgement of a journal text, and the wait with a fake
// runner answering journalctl, a clock moved by the pauses, and no real waiting.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zinq/cli/start_verification.hpp"
#include "zinq/runtime/runtime.hpp"

namespace zinq::cli {
namespace {

using Kind = ServiceHealth::Kind;

TEST(ClassifyServiceLog, FatalLinesWinAndTheFilterPicksTheService) {
  struct Row {
    // The filter is a DID that a line must contain to count; an empty one lets every line count.
    std::string text, filter;
    ServiceHealth expected;
  };
  // The reason is the text after error=, trimmed, up to a further error= on the same line: "error=
  // first error= second" gives "first". Without an error= the whole line is the reason, less its
  // line end. Lines that show neither a start nor a failure leave the service Starting, as does an
  // empty text.
  const Row rows[] = {
      {"INFO node daemon started (QUIC transport only) node_did=did:key:z6MkA", "did:key:z6MkA",
       {Kind::Healthy, ""}},
      {"x fatal error error=  disk gone  ", "", {Kind::Fatal, "disk gone"}},
      {"PANIC error= first error= second", "", {Kind::Fatal, "first"}},
      {"decryption error in .env.node1\r\n", "", {Kind::Fatal, "decryption error in .env.node1"}},
      // Another node's fatal line is passed over with the filter, counted without it.
      {"block not found node_did=did:key:z6MkB", "did:key:z6MkA", {Kind::Starting, ""}},
      {"block not found node_did=did:key:z6MkB", "", {Kind::Fatal,
          "block not found node_did=did:key:z6MkB"}},
      // A fatal line after a start line still wins.
      {"daemon started did:key:z6MkA\nPANIC did:key:z6MkA", "did:key:z6MkA", {Kind::Fatal,
          "PANIC did:key:z6MkA"}},
      {"INFO zivurerav ready \xE2\x80\x94 listening on zinq/custody/1 node_id=did:key:z6MkC",
       "did:key:z6MkC", {Kind::Healthy, ""}},
      {"INFO starting custodian\nINFO loaded custody policy", "", {Kind::Starting, ""}},
      {"", "", {Kind::Starting, ""}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(classify_service_log(row.text, row.filter), row.expected) << row.text;
  }
  EXPECT_EQ(strip_did_key_prefix("did:key:z6MkA"), "z6MkA");
  // The prefix goes only when it is there in full; a shorter piece of it comes back unchanged.
  EXPECT_EQ(strip_did_key_prefix("did:ke"), "did:ke");
}

// One verification with everything around it faked. The journal answers must be set on runner
// before run() is called; printed and pauses are read afterwards.
struct VerifyRun {
  daemon::FakeProcessRunner runner;
  std::string printed;
  std::chrono::steady_clock::time_point clock{};
  int pauses = 0;

  void run(std::vector<InstalledService> services) {
    StartVerification how;
    how.runner = &runner;
    how.print = [this](std::string_view text) { printed += text; };
    how.now = [this] { return clock; };
    // Moves the fake clock by the wait asked for and returns at once, so the time limit is reached
    // without real waiting.
    how.pause = [this](std::chrono::milliseconds wait) -> asio::awaitable<void> {
      clock += wait;
      ++pauses;
      co_return;
    };
    runtime::Runtime rt{1};
    (void)rt.block_on(verify_services_started(std::move(services), std::move(how)));
  }
};

TEST(VerifyServicesStarted, ReportsEachServiceFromOneFetchPerProgram) {
  VerifyRun v;
  // The runner matches on the leading arguments: the real call goes on with --since and more. Both
  // host services are judged from this one text, told apart by their DIDs.
  v.runner.on({"journalctl", "--user", "-u", "zinq-host-*"},
              daemon::FakeProcessRunner::ok(
                  "INFO node daemon started node_did=did:key:z6MkA\n"
                  "ERROR fatal error node_did=did:key:z6MkB error=bad key"));
  // A failing journalctl does not end the check. The service stays unsettled until the time is up
  // and is then reported as NOT RUNNING.
  v.runner.on({"journalctl", "--user", "-u", "zinq-zivurerav-*"}, daemon::FakeProcessRunner::fail(
      1, "no journal"));
  // The last field selects the user's service manager: true puts --user into the journalctl calls
  // and the hints, and the next test, with false, expects calls without it.
  v.run({{"alpha", "did:key:z6MkA", "zinq-host", daemon::ServiceRole::Node, true},
         {"beta", "did:key:z6MkB", "zinq-host", daemon::ServiceRole::Node, true},
         {"cust", "did:key:z6MkC", "zinq-zivurerav", daemon::ServiceRole::Zivurerav, true}});
  EXPECT_EQ(v.printed,
            "Verifying services started...\n"
            "  alpha (zinq-host): healthy\n"
            "  beta (zinq-host): FATAL \xE2\x80\x94 bad key\n"
            "    The service will keep restarting but cannot recover without intervention.\n"
            "    Check logs: journalctl --user -u zinq-host-z6MkB.service\n"
            "  cust (zinq-zivurerav): NOT RUNNING\n"
            "    Check logs: journalctl --user -u zinq-zivurerav-z6MkC.service\n");
  // The whole 30 seconds in pauses of 500 ms, for the custodian that never answered.
  EXPECT_EQ(v.pauses, 60);
  // Two services share zinq-host, so one fetch per round gives 60; a fetch per service would give
  // 120. The size check guards the access to the fourth argument.
  std::size_t host_fetches = 0;
  for (const auto& call : v.runner.calls()) {
    if (call.size() > 3 && call[3] == "zinq-host-*") ++host_fetches;
  }
  EXPECT_EQ(host_fetches, 60u);
  EXPECT_EQ(v.runner.calls().front(),
            (std::vector<std::string>{"journalctl", "--user", "-u", "zinq-host-*", "--since=-6s",
                                      "-o", "cat", "--no-pager"}));
}

TEST(VerifyServicesStarted, EndsAsSoonAsEveryServiceIsSettled) {
  VerifyRun v;
  // Registered without --user, since the service below is a system one.
  v.runner.on({"journalctl", "-u", "zinq-host-*"},
              daemon::FakeProcessRunner::ok("INFO node daemon started node_did=did:key:z6MkA"));
  v.run({{"alpha", "did:key:z6MkA", "zinq-host", daemon::ServiceRole::Node, false}});
  // One round is enough when its log settles the only service; waiting out the limit would count
  // 60.
  EXPECT_EQ(v.pauses, 1);
  EXPECT_EQ(v.printed, "Verifying services started...\n  alpha (zinq-host): healthy\n");
}

}  // namespace
}  // namespace zinq::cli
