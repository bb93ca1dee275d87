/*
 * Feeds the endpoint setting to its resolver through an environment snapshot and checks the
 * address, the error text or the absence of an endpoint that comes back. The table test supplies a
 * scripted host resolver, so its cases need no name service and can also check which host and port
 * were asked for. The second test leaves that argument out and goes through the system's resolver.
 * A result has two layers: the outer one says whether the setting was acceptable, the inner one
 * whether it yields an endpoint at all.
 */
#include <zinq/node_init/zivurerav_endpoint.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/telemetry/capture.hpp>

namespace zinq::node_init {
namespace {

// The RFC 8032 test-1 public key.
constexpr const char* kDid = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw";
// A key written as 64 hexadecimal digits, which the setting refuses because it accepts a node id
// only with the did:key: prefix.
constexpr const char* kHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// make_address throws on text that is not an IP address, so pass only numeric literals, never host
// names.
endpoint::SocketAddr sock(const char* ip, std::uint16_t port) {
  return {asio::ip::make_address(ip), port};
}

TEST(ZivureravEndpointTest, SettingTable) {
  struct Case {
    // nullopt leaves the variable unset, while "" sets it to an empty text; both must succeed
    // without an endpoint.
    std::optional<std::string> value;
    // The resolver's answer for the one look-up the case expects, if any.
    std::optional<std::expected<std::vector<endpoint::SocketAddr>, std::string>> resolver_answer;
    // When this and `address` are both empty, the case expects success with no endpoint.
    std::string error;                           // expected error text, or empty
    std::optional<endpoint::SocketAddr> address;  // expected address when it succeeds
    // Empty means the resolver must not be called, as for numeric addresses and for texts refused
    // before any look-up.
    std::string looked_up;                       // "host:port" given to the resolver
  };
  const std::string did(kDid);
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "", std::nullopt, ""},
      {"", std::nullopt, "", std::nullopt, ""},
      {"custodian:4433", std::nullopt,
       "ZINQ_ZIVURERAV_ENDPOINT must be <node-id>@<host>:<port>, got: custodian:4433",
       std::nullopt, ""},
      {std::string(kHex) + "@127.0.0.1:4433", std::nullopt,
       "ZINQ_ZIVURERAV_ENDPOINT: invalid node-id '" + std::string(kHex) +
           "': invalid node_id: expected did:key: prefix (got: " + kHex + ")",
       std::nullopt, ""},
      {did + "@other@127.0.0.1:4433", std::nullopt,
       "ZINQ_ZIVURERAV_ENDPOINT: cannot resolve 'other@127.0.0.1:4433': invalid host name",
       std::nullopt, ""},
      {did + "@127.0.0.1:4433", std::nullopt, "", sock("127.0.0.1", 4433), ""},
      {did + "@[::1]:9000", std::nullopt, "", sock("::1", 9000), ""},
      {did + "@custodian.internal:4433",
       std::vector<endpoint::SocketAddr>{sock("10.0.0.7", 4433), sock("fd00::7", 4433)}, "",
       sock("10.0.0.7", 4433), "custodian.internal:4433"},
      {did + "@gone.internal:4433",
       std::unexpected(std::string("Name or service not known")),
       "ZINQ_ZIVURERAV_ENDPOINT: cannot resolve 'gone.internal:4433': Name or service not known",
       std::nullopt, "gone.internal:4433"},
      {did + "@empty.internal:4433", std::vector<endpoint::SocketAddr>{},
       "ZINQ_ZIVURERAV_ENDPOINT: no addresses resolved for 'empty.internal:4433'", std::nullopt,
       "empty.internal:4433"},
      {did + "@custodian.internal", std::nullopt,
       "ZINQ_ZIVURERAV_ENDPOINT: cannot resolve 'custodian.internal': missing port", std::nullopt,
       ""},
      {did + "@custodian.internal:70000", std::nullopt,
       "ZINQ_ZIVURERAV_ENDPOINT: cannot resolve 'custodian.internal:70000': invalid port",
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    node_identity::SnapshotEnv env;
    if (c.value) env.set(kZivureravEndpointVariable, *c.value);
    std::string looked_up;
    HostResolver resolver = [&](const std::string& host, std::uint16_t port)
        -> std::expected<std::vector<endpoint::SocketAddr>, std::string> {
      looked_up = host + ":" + std::to_string(port);
      // A look-up the case did not plan for becomes an error, so a row expecting success fails
      // with this text.
      if (!c.resolver_answer) return std::unexpected("unexpected look-up");
      return *c.resolver_answer;
    };
    // The capture has to exist before the call, because the log event checked at the end of the
    // loop is emitted during it.
    telemetry::LogCapture capture;
    auto result = resolve_zivurerav_endpoint(env, resolver);
    // Checked before the early `continue`s, so rows that end in an error or in no endpoint are
    // covered too.
    EXPECT_EQ(looked_up, c.looked_up);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    if (!c.address) {
      EXPECT_FALSE(result->has_value());
      continue;
    }
    ASSERT_TRUE(result->has_value());
    // The first dereference opens the expected, the second the optional; the assertions above make
    // both valid.
    const endpoint::EndpointAddr& addr = **result;
    EXPECT_EQ(addr.id.did(), kDid);
    ASSERT_EQ(addr.addrs.size(), 1u);  // one direct address, no relay
    EXPECT_EQ(addr.direct_addresses().front(), *c.address);
    // Exactly one Info event must report the chosen node id and address, so a duplicate message
    // fails the case.
    const auto events = capture.with_message("zivurerav endpoint from ZINQ_ZIVURERAV_ENDPOINT");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, telemetry::LogLevel::Info);
    EXPECT_EQ(events[0].text("zivurerav_node_id"), std::string(kDid));
    EXPECT_EQ(events[0].text("zivurerav_addr"), endpoint::to_string(*c.address));
  }
}

// The system resolver answers "localhost" from the hosts file, without the network.
TEST(ZivureravEndpointTest, SystemResolverTakesLocalhost) {
  node_identity::SnapshotEnv env;
  env.set(kZivureravEndpointVariable, std::string(kDid) + "@localhost:4433");
  // With no resolver argument, the default one does the look-up.
  auto result = resolve_zivurerav_endpoint(env);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  const auto direct = (*result)->direct_addresses();
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_TRUE(direct.front().address().is_loopback());
  EXPECT_EQ(direct.front().port(), 4433);
}

}  // namespace
}  // namespace zinq::node_init
