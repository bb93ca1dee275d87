/*
 * Checks the text a node advertises about itself, from the struct it is written from to the lookup
 * that announces it. Formatting and parsing are tested as pure functions, with the size limit and
 * the reading rules at their edges. The setup tests then follow the same text through a real
 * endpoint: the override stores it in the config, setup registers a lookup on the endpoint, and
 * that lookup puts the text on whatever is published. Those tests need a runtime, and they close
 * each endpoint and wait for its shutdown before the runtime goes.
 */
#include "zinq/mdns/user_data.hpp"

#include <gtest/gtest.h>

#include "zinq/mdns/mdns_lookup.hpp"
#include "zinq/runtime/runtime.hpp"

namespace zinq::mdns {
namespace {

// The fixed length of 56 matters: the byte counts in the cutting test are built on it.
const std::string kDid(56, 'D');

TEST(MdnsUserData, FormatsThePairsInOrder) {
  MdnsUserData d{kDid, mdns_version("0.12.3", 282), "lab-1", "node", 4242};
  // The name comes last in the text though not in the struct, so cutting it never disturbs another
  // pair.
  EXPECT_EQ(format_mdns_user_data(d), "role=node,did=" + kDid + ",v=0.12.3.282,port=4242,name=lab-1");
  // An unset optional drops its whole pair, key and comma included.
  d.port.reset();
  d.name.reset();
  EXPECT_EQ(format_mdns_user_data(d), "role=node,did=" + kDid + ",v=0.12.3.282");
}

TEST(MdnsUserData, OnlyTheNameIsCutAndNeverInsideACharacter) {
  // 93 bytes before the name pair leave 146 bytes for the name.
  MdnsUserData d{kDid, "0.12.3.282", std::string(300, 'n'), "node", 4242};
  auto text = format_mdns_user_data(d);
  // 14 bytes of "role=node,did=", 56 of id, 13 of version pair and 10 of port pair make 93;
  // ",name=" adds 6 and 146 letters fill the limit of 245.
  EXPECT_EQ(text.size(), kMaxUserDataBytes);
  EXPECT_TRUE(text.ends_with(",name=" + std::string(146, 'n')));

  // The cut falls inside a two-byte character: the character goes.
  d.name = std::string(145, 'a') + "\xC3\xA9" + "zz";
  text = format_mdns_user_data(d);
  // 99 + 145 = 244 leaves one byte for a character of two. What follows it is not moved up, so the
  // text ends one byte short.
  EXPECT_EQ(text.size(), kMaxUserDataBytes - 1);
  EXPECT_TRUE(text.ends_with(",name=" + std::string(145, 'a')));

  // 238 bytes before the pair leave one byte: no whole character fits, the value is empty.
  d.version = std::string(155, '1');
  // A three-byte character. Before it stand 14 + 56 + 3 + 155 + 10 = 238 bytes, and ",name="
  // brings that to 244 of 245.
  d.name = "\xE2\x82\xAC";
  EXPECT_TRUE(format_mdns_user_data(d).ends_with("port=4242,name="));

  // 239 bytes before it: no name pair at all.
  d.version = std::string(156, '1');
  // The six bytes of ",name=" would just fit here, but with no byte left for a value the pair is
  // left out.
  EXPECT_EQ(format_mdns_user_data(d).find(",name="), std::string::npos);
}

TEST(MdnsUserData, ReadingRules) {
  auto d = parse_mdns_user_data("role=zivurerav,did=did:key:z6Mk,x=1,port=4243,name=a=b");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->role, "zivurerav");
  // A missing version reads as empty, whereas a missing role or did refuses the whole text.
  EXPECT_EQ(d->version, "");
  EXPECT_EQ(d->port, 4243);
  // A piece is split at its first "=" only, so the value may hold more of them.
  EXPECT_EQ(d->name, "a=b");
  // Roles are matched by exact case, and an unknown role refuses the text even when it follows a
  // valid one.
  for (const char* bad : {"did=x", "role=node", "role=robot,did=x",
                          "role=node,did=x,role=custodian", "role=Node,did=x", ""}) {
    EXPECT_FALSE(parse_mdns_user_data(bad)) << bad;
  }
  // A port that is not a 16-bit decimal (one "+" allowed) is left out; the rest still reads.
  struct PortRow {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // Leading zeros are allowed, and 65536 gives no port instead of wrapping to 0. With two port
  // pairs the later one decides even when it is bad: "port=1,port=x" ends with none,
  // "port=x,port=9" with 9.
  for (const auto& row : {PortRow{"port=+4242", 4242}, PortRow{"port=007", 7},
                          PortRow{"port=65535", 65535}, PortRow{"port=65536", std::nullopt},
                          PortRow{"port=-1", std::nullopt}, PortRow{"port=", std::nullopt},
                          PortRow{"port=+", std::nullopt}, PortRow{"port=++1", std::nullopt},
                          PortRow{"port=12a", std::nullopt}, PortRow{"port=1,port=x", std::nullopt},
                          PortRow{"port=x,port=9", 9}}) {
    // The version pair comes after the port, which shows that a bad port does not stop the
    // reading.
    auto read = parse_mdns_user_data(std::string("role=node,did=x,") + row.text + ",v=1");
    ASSERT_TRUE(read) << row.text;
    EXPECT_EQ(read->port, row.port) << row.text;
    EXPECT_EQ(read->version, "1");
  }
  // The later of two values counts; pieces without "=" are skipped.
  auto twice = parse_mdns_user_data("role=robot,did=a,junk,role=gateway,did=b,name=x,name=y");
  ASSERT_TRUE(twice);
  // The text opens with a role that is refused on its own, so only the last role is judged.
  EXPECT_EQ(twice->role, "gateway");
  EXPECT_EQ(twice->did, "b");
  EXPECT_EQ(twice->name, "y");
  auto advertised = parse_mdns_user_data("role=node,did=did:key:z6Mkabc,v=0.12.3,port=4242");
  ASSERT_TRUE(advertised);
  EXPECT_EQ(*advertised, (MdnsUserData{"did:key:z6Mkabc", "0.12.3", std::nullopt, "node", 4242}));
  MdnsUserData round{kDid, "1.2.3.4", "lab", "gateway", 1};
  // The round trip holds because no value contains a comma and the name is short enough not to be
  // cut.
  EXPECT_EQ(parse_mdns_user_data(format_mdns_user_data(round)), round);
}

// Keeps the last info published, so a test can see what a wrapping lookup passed on. It resolves
// nothing, as the test only publishes.
class Recorder final : public endpoint::AddressLookup {
 public:
  void publish(const endpoint::EndpointInfo& data) override { last = data; }
  std::unique_ptr<endpoint::ResolveStream> resolve(const core::NodeId&) override { return nullptr; }
  std::optional<endpoint::EndpointInfo> last;
};

TEST(MdnsUserData, InjectingLookupAlwaysPublishesItsOwnUserData) {
  auto inner = std::make_shared<Recorder>();
  UserDataInjectingLookup lookup(inner, "role=node,did=x,v=1");
  lookup.publish({endpoint::EndpointAddr{core::zero_node_id(), {}}, std::string("other")});
  ASSERT_TRUE(inner->last);
  EXPECT_EQ(inner->last->user_data, "role=node,did=x,v=1");
}

}  // namespace
}  // namespace zinq::mdns

namespace zinq::mdns {
namespace {

TEST(MdnsSetup, FollowsTheSwitchesAndStampsTheUserData) {
  runtime::Runtime rt(1);
  endpoint::EndpointOptions options;
  // Port 0 lets the system choose a free port, so tests running side by side do not collide.
  options.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  auto ep = endpoint::Endpoint::bind(rt.executor(), options).value();

  endpoint::EndpointConfig config;
  // With both switches off, setup succeeds with a null lookup and leaves the endpoint untouched;
  // callers must tell this from an error.
  EXPECT_EQ(setup_mdns_address_lookup(config, ep).value(), nullptr);
  EXPECT_TRUE(ep.lookups().empty());

  // The override only fills in the text; advertising still has its own switch.
  config = endpoint_options_with_override(config, {"did:key:z6Mkx", "1.0.0.1", {}, "node", 4242});
  EXPECT_EQ(config.mdns_user_data, "role=node,did=did:key:z6Mkx,v=1.0.0.1,port=4242");
  config.mdns_advertise = true;
  auto mdns = setup_mdns_address_lookup(config, ep).value();
  ASSERT_NE(mdns, nullptr);
  EXPECT_EQ(mdns->service_name(), "zinq");
  ASSERT_EQ(ep.lookups().size(), 1u);
  // Published without user data, yet announced with it: the lookup registered on the endpoint adds
  // the configured text before the info reaches `mdns`.
  ep.lookups()[0]->publish({ep.addr(), std::nullopt});
  ASSERT_TRUE(mdns->announced());
  EXPECT_EQ(mdns->announced()->user_data, config.mdns_user_data);

  ep.close();
  // Waiting for the shutdown makes sure that the setup below meets an endpoint that is fully
  // closed. It then reports an error, not a null lookup.
  rt.block_on(ep.shutdown()).value();
  auto refused = setup_mdns_address_lookup(config, ep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "discovery setup failed: endpoint closed");
}

TEST(MdnsSetup, AnAdvertisingNodeAnnouncesItsAddressWithTheConfiguredUserData) {
  runtime::Runtime rt(1);
  endpoint::EndpointOptions options;
  options.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  auto ep = endpoint::Endpoint::bind(rt.executor(), options).value();
  endpoint::EndpointConfig config;
  config.mdns_discover = true;
  // Discovering alone does create a lookup, but one that announces nothing.
  EXPECT_FALSE(setup_mdns_address_lookup(config, ep).value()->announced());

  // A second endpoint, because the first already carries the discover-only lookup. The config
  // keeps its discover switch, so both are on from here.
  auto other = endpoint::Endpoint::bind(rt.executor(), options).value();
  config = endpoint_options_with_override(config, {"did:key:z6Mkx", "1.0.0.1", {}, "node", 7});
  config.mdns_advertise = true;
  auto mdns = setup_mdns_address_lookup(config, other).value();
  const endpoint::EndpointInfo expected{other.addr(), config.mdns_user_data};
  // Nothing was published by hand, so setup itself has already handed over the endpoint's current
  // address.
  EXPECT_EQ(mdns->announced(), expected);

  ep.close();
  other.close();
  rt.block_on(ep.shutdown()).value();
  rt.block_on(other.shutdown()).value();
}

}  // namespace
}  // namespace zinq::mdns
