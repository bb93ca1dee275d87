// mDNS on real multicast, inside a network namespace of the test's own: the test re-runs
// itself under `unshare -n` with loopback up and the multicast range routed to it, so the
// packets never reach the machine's own network. Without root or unshare the tests skip.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include <sys/socket.h>

#include <asio/ip/multicast.hpp>

#include "mdns_packet.hpp"
#include "mdns_responder.hpp"
#include "zinq/mdns/mdns_lookup.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/security/curve25519.hpp"
#include "zinq/security/secret.hpp"

namespace zinq::mdns {
namespace {

constexpr const char* kInsideVar = "ZINQ_MDNS_NETNS";

// The variable is set on the command line that run_inside builds, so the child sees it and runs
// the test body instead of starting yet another namespace.
bool inside_namespace() { return std::getenv(kInsideVar) != nullptr; }

// Runs this test again inside a new network namespace; its exit status.
int run_inside(const std::string& test) {
  // The link is resolved here, in the test process; inside the shell it would name the shell's own
  // binary.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The two quoted words after the script become its $0 and $1, that is, this binary and the test
  // filter. The exec replaces the shell, so the exit status that comes back is that of the test
  // run.
  const std::string command =
      std::string("env ") + kInsideVar + "=1 unshare -n sh -c 'ip link set lo up && "
      "ip route add 224.0.0.0/4 dev lo && exec \"$0\" --gtest_filter=\"$1\"' '" + self + "' '" +
      test + "'";
  // This is a wait status rather than a plain exit code; zero means that the child ran and exited
  // with 0, which is what the macro compares against.
  return std::system(command.c_str());
}

// Skips unless a namespace can be made; outside one, runs the test inside and reports.
#define ZINQ_IN_NAMESPACE()                                                                   \
  do {                                                                                        \
    if (!inside_namespace()) {                                                                \
      if (::geteuid() != 0 || std::system("unshare -n true 2>/dev/null") != 0) {              \
        GTEST_SKIP() << "needs root and unshare for a network namespace of its own";          \
      }                                                                                       \
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();             \
      EXPECT_EQ(run_inside(std::string(info->test_suite_name()) + "." + info->name()), 0);    \
      return;                                                                                 \
    }                                                                                         \
    ::alarm(120); /* a lost packet fails the test instead of hanging it */                    \
  } while (false)

// A random key for each call gives each node in a test its own instance name.
core::NodeId new_node() {
  return core::node_id_from_bytes(security::ed25519_public_key(security::Secret32::random()))
      .value();
}

const MdnsNetwork kLoopback{{asio::ip::network_v4(asio::ip::address_v4::loopback(), 8)},
                            kMdnsPort};

// The stream is passed as a raw pointer and must stay alive until the awaited event has come; the
// callers ensure this by blocking on the result at once.
asio::awaitable<std::optional<MdnsEvent>> next_of(MdnsEventStream* stream) {
  auto next = stream->next();
  co_return co_await std::move(next);
}

endpoint::EndpointInfo info_of(const core::NodeId& id, std::uint16_t port, std::string data) {
  const endpoint::SocketAddr at(asio::ip::address_v4::loopback(), port);
  return {endpoint::EndpointAddr{id, {at}}, std::move(data)};
}

// Events are compared as whole values, so the id, address, port and user data must all survive the
// trip from one lookup to the other.
TEST(MdnsMulticast, TwoLookupsFindEachOtherAndAGoodbyeRemovesThePeer) {
  ZINQ_IN_NAMESPACE();
  // Declared before the lookups, so it is destroyed after them and their executor outlives them.
  runtime::Runtime rt(2);
  const auto a_id = new_node();
  const auto b_id = new_node();
  auto a = std::make_shared<MdnsLookup>(a_id, kServiceName, true);
  auto b = std::make_shared<MdnsLookup>(b_id, kServiceName, true);
  ASSERT_TRUE(a->start_multicast(rt.executor(), kLoopback));
  ASSERT_TRUE(b->start_multicast(rt.executor(), kLoopback));
  auto a_events = a->subscribe();
  auto b_events = b->subscribe();

  // The ports and user data differ between the two nodes, so an event that mixed up their records
  // would not compare equal.
  const auto a_info = info_of(a_id, 4001, "role=node,did=a,v=1");
  const auto b_info = info_of(b_id, 4002, "role=zivurerav,did=b,v=1,port=4002");
  a->publish(a_info);
  b->publish(b_info);

  auto seen_by_a = rt.block_on(next_of(a_events.get())).value();
  ASSERT_TRUE(seen_by_a);
  EXPECT_EQ(*seen_by_a, MdnsEvent(MdnsDiscovered{b_info}));
  auto seen_by_b = rt.block_on(next_of(b_events.get())).value();
  ASSERT_TRUE(seen_by_b);
  EXPECT_EQ(*seen_by_b, MdnsEvent(MdnsDiscovered{a_info}));
  // What was discovered also resolves.
  EXPECT_NE(a->resolve(b_id), nullptr);

  // The subscription is dropped before the lookup it came from.
  b_events.reset();
  // The host records live 120 seconds and the alarm set at the start of the test fires after 120,
  // so an expiry seen below cannot be a mere lapse of the TTL: it has to come from the goodbye.
  b.reset();  // says goodbye
  std::optional<MdnsEvent> gone;
  do {  // a repeated announcement of the same records is no new event
    gone = rt.block_on(next_of(a_events.get())).value();
    ASSERT_TRUE(gone);
  } while (std::holds_alternative<MdnsDiscovered>(*gone));
  EXPECT_EQ(*gone, MdnsEvent(MdnsExpired{b_id}));
  EXPECT_EQ(a->resolve(b_id), nullptr);
}

// Sends `message` to the mDNS group on loopback from the mDNS port, as a responder does.
void send_from_mdns_port(const DnsMessage& message) {
  // The context is never run: the socket is used for blocking calls alone.
  asio::io_context io;
  // This constructor opens the socket without binding it, which leaves room to set the options
  // that must come before bind.
  asio::ip::udp::socket socket(io, asio::ip::udp::v4());
  socket.set_option(asio::ip::udp::socket::reuse_address(true));
  const int one = 1;
  // The lookup under test already holds the mDNS port, so sharing has to be asked for before bind,
  // or the bind would fail with the address in use.
  ASSERT_EQ(::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
  socket.bind({asio::ip::address_v4::any(), kMdnsPort});
  // Names the interface for outgoing group packets, instead of leaving the choice to the routing
  // table.
  socket.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::loopback()));
  const auto bytes = write_dns_message(message).value();
  socket.send_to(asio::buffer(bytes), {asio::ip::make_address_v4("224.0.0.251"), kMdnsPort});
}

// The announcement is sent by hand, since a real lookup would use the long standard TTLs and the
// test would have to wait minutes for a lapse.
TEST(MdnsMulticast, ARecordWhoseTtlLapsesIsExpired) {
  ZINQ_IN_NAMESPACE();
  runtime::Runtime rt(2);
  auto lookup = std::make_shared<MdnsLookup>(new_node(), kServiceName, false);
  ASSERT_TRUE(lookup->start_multicast(rt.executor(), kLoopback));
  auto events = lookup->subscribe();
  const auto peer = new_node();
  const auto info = info_of(peer, 5000, "role=node,did=p,v=1");
  auto short_lived = announcement(peer, info, {}, false);
  // One second is the shortest lifetime that still announces something, as a TTL of 0 means
  // goodbye. It is set on each answer, so that no longer-lived record keeps the peer known.
  for (auto& r : short_lived.answers) r.ttl = 1;
  send_from_mdns_port(short_lived);

  auto found = rt.block_on(next_of(events.get())).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, MdnsEvent(MdnsDiscovered{info}));
  auto lapsed = rt.block_on(next_of(events.get())).value();  // nothing else renews it
  ASSERT_TRUE(lapsed);
  EXPECT_EQ(*lapsed, MdnsEvent(MdnsExpired{peer}));
}

TEST(MdnsMulticast, SetupJoinsBoundMulticastInterfacesAndTwoEndpointsMeet) {
  ZINQ_IN_NAMESPACE();
  // Port 0 lets the system pick a free port for each endpoint, so two of them can bind to the same
  // address.
  const endpoint::SocketAddr lo(asio::ip::address_v4::loopback(), 0);
  const endpoint::SocketAddr any(asio::ip::address_v4::any(), 0);
  const endpoint::SocketAddr lo6(asio::ip::address_v6::loopback(), 0);
  const std::vector<asio::ip::network_v4> just_lo = {
      asio::ip::network_v4(asio::ip::address_v4::loopback(), 8)};
  // Loopback does not take multicast until told so; a program bound to it alone stays off.
  ASSERT_EQ(std::system("ip link set lo multicast off"), 0);
  // With the multicast flag off, neither naming loopback nor the wildcard address brings it in.
  EXPECT_TRUE(mdns_interfaces({lo}).empty());
  EXPECT_TRUE(mdns_interfaces({any}).empty());
  ASSERT_EQ(std::system("ip link set lo multicast on"), 0);
  EXPECT_EQ(mdns_interfaces({lo}), just_lo);
  // The wildcard already covers loopback; naming both must still give one entry, not two.
  EXPECT_EQ(mdns_interfaces({any, lo}), just_lo);
  // An IPv6 bind address contributes no IPv4 interface.
  EXPECT_TRUE(mdns_interfaces({lo6}).empty());

  runtime::Runtime rt(2);
  endpoint::EndpointOptions options;
  options.bind_addrs = {lo};
  auto a = endpoint::Endpoint::bind(rt.executor(), options).value();
  auto b = endpoint::Endpoint::bind(rt.executor(), options).value();
  endpoint::EndpointConfig config;
  config.mdns_advertise = true;
  config.mdns_discover = true;
  auto a_mdns = setup_mdns_address_lookup(config, a).value();
  // The variable now holds the configuration of b, and the last check below compares the user data
  // received by a with it.
  config = endpoint_options_with_override(config, {"did:key:z6Mkb", "1.0.0.1", {}, "node", 9});
  auto b_mdns = setup_mdns_address_lookup(config, b).value();
  auto a_events = a_mdns->subscribe();  // b announced itself when it was set up

  auto seen = rt.block_on(next_of(a_events.get())).value();
  ASSERT_TRUE(seen);
  // std::get throws if the event is not a discovery. The reference points into seen, which must
  // outlive its use.
  const auto& info = std::get<MdnsDiscovered>(*seen).info;
  EXPECT_EQ(info.addr.id, b.node_id());
  EXPECT_EQ(info.addr.direct_addresses(), b.addr().direct_addresses());
  EXPECT_EQ(info.user_data, config.mdns_user_data);
  // Both endpoints are closed before either shutdown is awaited.
  a.close();
  b.close();
  rt.block_on(a.shutdown()).value();
  rt.block_on(b.shutdown()).value();
}

// A missing interpreter and a missing module both give a non-zero status, so the callers skip in
// either case.
bool have_zeroconf() {
  return std::system("/usr/bin/python3 -c 'import zeroconf' 2>/dev/null") == 0;
}

std::string zeroconf_script() { return std::string(ZINQ_TEST_DATA_DIR) + "/zeroconf_peer.py"; }

// What the zeroconf peer script prints when run with `args`, and its exit status.
std::pair<std::string, int> run_zeroconf(const std::string& args) {
  // The script path is quoted, but args is left bare so that the shell splits it into words:
  // "browse 60" arrives as two arguments.
  const std::string command = "/usr/bin/python3 '" + zeroconf_script() + "' " + args;
  // Only standard output is captured; the script's error messages go to the test's own error
  // stream.
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return {"popen failed", -1};
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
  // Reading went on to the end of the output, so the script is not blocked on a full pipe when
  // pclose waits for it. The number is a wait status, zero for a clean exit.
  return {text, ::pclose(out)};
}

TEST(MdnsMulticast, ZeroconfBrowsesOurServiceAndReadsItsUserData) {
  if (!have_zeroconf()) GTEST_SKIP() << "python3-zeroconf is not installed";
  ZINQ_IN_NAMESPACE();
  runtime::Runtime rt(2);
  const auto id = new_node();
  auto lookup = std::make_shared<MdnsLookup>(id, kServiceName, true);
  ASSERT_TRUE(lookup->start_multicast(rt.executor(), kLoopback));
  lookup->publish(info_of(id, 4242, "role=node,did=did:key:z6Mkx,v=0.12.3.1,port=4242"));

  // This thread blocks until the script exits, so the lookup has to answer from the runtime's
  // executor in the meantime.
  const auto [text, status] = run_zeroconf("browse 60");
  EXPECT_EQ(status, 0) << text;
  // The whole output is compared, so a second service found or an extra line would fail the test
  // as well.
  EXPECT_EQ(text, "FOUND " + base32_lower(id.bytes()) +
                      "._zinq._udp.local. 4242 127.0.0.1 "
                      "role=node,did=did:key:z6Mkx,v=0.12.3.1,port=4242\n");
}

TEST(MdnsMulticast, AOneShotQueryFromAnotherPortGetsAUnicastReply) {
  if (!have_zeroconf()) GTEST_SKIP() << "python3-zeroconf is not installed";
  ZINQ_IN_NAMESPACE();
  runtime::Runtime rt(2);
  const auto id = new_node();
  auto lookup = std::make_shared<MdnsLookup>(id, kServiceName, true);
  ASSERT_TRUE(lookup->start_multicast(rt.executor(), kLoopback));
  lookup->publish(info_of(id, 4242, "role=node,did=x,v=1"));

  const auto [text, status] = run_zeroconf("ask");
  EXPECT_EQ(status, 0) << text;
  // The numbers after the names are DNS types and TTLs: 12 is PTR and 16 is TXT, both with
  // kServiceTtl of 4500; 33 is SRV and 1 is A, both with kHostTtl of 120. The order of the records
  // is part of the check.
  const auto key = base32_lower(id.bytes());
  // The reply carries the query's id, and the whole service: pointer, port and address.
  EXPECT_EQ(text, "ID yes _zinq._udp.local. 12 4500 " + key + "._zinq._udp.local.\n"
                  "ID yes " + key + "._zinq._udp.local. 33 120 4242\n"
                  "ID yes " + key + "._zinq._udp.local. 16 4500 -\n"
                  "ID yes " + key + ".local. 1 120 127.0.0.1\n");
}

TEST(MdnsMulticast, OurBrowserFindsAServiceZeroconfRegistersAndSeesItGo) {
  if (!have_zeroconf()) GTEST_SKIP() << "python3-zeroconf is not installed";
  ZINQ_IN_NAMESPACE();
  runtime::Runtime rt(2);
  auto lookup = std::make_shared<MdnsLookup>(new_node(), kServiceName, false);
  ASSERT_TRUE(lookup->start_multicast(rt.executor(), kLoopback));
  auto events = lookup->subscribe();

  const auto peer = new_node();
  // The script's standard output is sent to standard error, as a pipe opened for writing gives no
  // way to read it here.
  const std::string command = "/usr/bin/python3 '" + zeroconf_script() + "' register " +
                              base32_lower(peer.bytes()) + " 7000 role=gateway,did=z,v=2 >&2";
  FILE* in = ::popen(command.c_str(), "w");  // the peer stays while its input is open
  ASSERT_NE(in, nullptr);
  std::optional<MdnsEvent> found;
  do {  // records that come in more than one packet may first give the peer without addresses
    found = rt.block_on(next_of(events.get())).value();
    ASSERT_TRUE(found);
    // An expiry before the peer is complete fails the test here, and std::get in the loop
    // condition relies on this check.
    ASSERT_TRUE(std::holds_alternative<MdnsDiscovered>(*found));
  } while (std::get<MdnsDiscovered>(*found).info.addr.addrs.empty());
  EXPECT_EQ(*found, MdnsEvent(MdnsDiscovered{info_of(peer, 7000, "role=gateway,did=z,v=2")}));

  // Closing the pipe gives the script end of input; pclose then waits until it has exited, and 0
  // shows that it finished without an error.
  EXPECT_EQ(::pclose(in), 0);  // unregisters: a goodbye
  std::optional<MdnsEvent> gone;
  do {
    gone = rt.block_on(next_of(events.get())).value();
    ASSERT_TRUE(gone);
  } while (std::holds_alternative<MdnsDiscovered>(*gone));
  EXPECT_EQ(*gone, MdnsEvent(MdnsExpired{peer}));
}

}  // namespace
}  // namespace zinq::mdns
