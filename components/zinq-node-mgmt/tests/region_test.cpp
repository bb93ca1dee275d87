// Region detection: the variables, host names, the address rules, nearest region, and the
// geo-IP lookup against a python3 http.server stand-in on 127.0.0.1.

#include "zinq/node_mgmt/region.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "zinq/http/http_client.hpp"
#include "zinq/telemetry/capture.hpp"

namespace zinq::node_mgmt {
namespace {

using protocol::Region;
using protocol::RegionSource;

// Flattens a lookup result into one string, so a single comparison checks the code, the display
// name, the source and whether there was a region at all. An empty result prints as "none".
std::string show(const std::optional<Region>& r) {
  if (!r) return "none";
  // The last arm catches whatever is not one of the three named sources, so a source added to the
  // enum later would print as "geo_ip" until it gets an arm here.
  const char* source = r->source == RegionSource::Explicit   ? "explicit"
                       : r->source == RegionSource::Platform ? "platform"
                       : r->source == RegionSource::Hostname ? "hostname"
                                                             : "geo_ip";
  return r->code + " | " + r->display_name + " | " + source;
}

// Fixes the answer of the host name query, so results do not depend on the machine running the
// tests; nullopt stands for a machine without a name. The lambda holds its own copy of the string
// because it outlives the parameter.
RegionSettings with_host(std::optional<std::string> host) {
  RegionSettings s;
  s.machine_hostname = [host] { return host; };
  return s;
}

TEST(Region, VariablesThenHostNames) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<std::string> host;
    std::string region;
    // Expected count of the two "ignoring invalid" messages together.
    std::size_t warnings;
  };
  // The rows follow the fallback order. " FRA " is trimmed and lower-cased to fra. "xyz" is
  // refused with one warning and FLY_REGION then supplies iad. A blank override counts as unset,
  // so it costs no warning. "nowhere" is refused and the host name AMS decides, whatever its case.
  const Case cases[] = {
      {{{"ZINQ_REGION", " FRA "}}, std::nullopt, "fra | Germany - Frankfurt | explicit", 0},
      {{{"ZINQ_REGION", "xyz"}, {"FLY_REGION", "iad"}}, std::nullopt, "iad | US - VA - Ashburn | platform", 1},
      {{{"ZINQ_REGION", "   "}}, "localhost", "none", 0},
      {{{"FLY_REGION", "nowhere"}}, "AMS", "ams | Netherlands - Amsterdam | hostname", 1},
      {{}, "ams.example.net", "ams | Netherlands - Amsterdam | hostname", 0},
      {{}, "build-box", "none", 0},
      // The platform's host names: <region>.<app>.fly.dev, first label only.
      {{{"FLY_REGION", "syd1"}, {"FLY_APP_NAME", "zinq-demo"}}, std::nullopt, "none", 1},
  };
  for (const auto& c : cases) {
    // Created anew for each row and before the call, so the count below holds this row's warnings
    // and none from earlier rows.
    telemetry::LogCapture capture;
    node_identity::SnapshotEnv env(c.vars);
    // The address list is empty here, so the variables and the host names have to settle the
    // result.
    EXPECT_EQ(show(resolve_region(env, {}, with_host(c.host))), c.region) << c.region;
    const auto warnings = capture.with_message("ignoring invalid ZINQ region override").size() +
                          capture.with_message("ignoring invalid Fly region code").size();
    EXPECT_EQ(warnings, c.warnings) << c.region;
  }
  node_identity::SnapshotEnv fly(std::map<std::string, std::string, std::less<>>{
      {"FLY_REGION", "LHR"}, {"FLY_APP_NAME", "zinq-demo"}});
  RegionSettings settings = with_host(std::nullopt);
  settings.public_domain = "example.org";
  // The comparison covers order as well as content. LHR comes out in lower case, and under the
  // public domain zinq-demo contributes just "demo", first without the region label and then with
  // it.
  EXPECT_EQ(candidate_hostnames(fly, settings),
            (std::vector<std::string>{"lhr.zinq-demo.fly.dev", "demo.example.org", "lhr.demo.example.org"}));
}

TEST(Region, AddressRulesAndNearestRegion) {
  struct IpCase {
    const char* ip;
    bool advertisable;
  };
  const IpCase ips[] = {
      {"8.8.8.8", true},       {"10.1.2.3", false},      {"127.0.0.1", false},  {"172.16.0.1", false},
      {"172.32.0.1", true},    {"192.168.1.1", false},   {"169.254.1.1", false}, {"255.255.255.255", false},
      {"0.1.2.3", false},      {"224.0.0.1", false},     {"240.0.0.1", false},  {"192.0.2.5", false},
      {"198.51.100.5", false}, {"203.0.113.5", false},   {"100.64.0.1", false}, {"100.128.0.1", true},
      {"::", false},           {"::1", false},           {"fe80::1", false},    {"fd00::1", false},
      {"ff02::1", false},      {"2001:db8::1", false},   {"2a00:1450::1", true},
  };
  for (const auto& c : ips) {
    EXPECT_EQ(is_advertisable_ip(asio::ip::make_address(c.ip)), c.advertisable) << c.ip;
  }
  using endpoint::SocketAddr;
  auto sock = [](const char* ip) { return endpoint::TransportAddr{SocketAddr(asio::ip::make_address(ip), 1)}; };
  // A public IPv4 address wins even when a public IPv6 address stands before it in the list; the
  // next check shows IPv6 being used when no public IPv4 address is present.
  EXPECT_EQ(first_public_ip({sock("10.0.0.1"), sock("2a00:1450::1"), sock("8.8.4.4")}),
            asio::ip::make_address("8.8.4.4"));
  EXPECT_EQ(first_public_ip({sock("10.0.0.1"), sock("2a00:1450::1")}), asio::ip::make_address("2a00:1450::1"));
  EXPECT_EQ(first_public_ip({sock("10.0.0.1")}), std::nullopt);

  struct Point {
    double lat, lon;
    std::string_view code;
  };
  // The points include southern and western coordinates, so a lost sign or swapped latitude and
  // longitude would pick another region.
  const Point points[] = {
      {52.37, 4.89, "ams"}, {-33.87, 151.21, "syd"}, {-23.55, -46.63, "gru"},
      {35.68, 139.69, "nrt"}, {40.71, -74.0, "ewr"}, {51.5, -0.12, "lhr"},
      {1.3644, 103.9915, "sin"},  // exactly on a region's own spot
  };
  for (const auto& p : points) EXPECT_EQ(nearest_fly_region(p.lat, p.lon).code, p.code) << p.code;
  EXPECT_EQ(country_display_name("nl"), "Netherlands");
  // An unknown country has no display name; the /xx row of the lookup test shows the raw code
  // being printed in that case.
  EXPECT_EQ(country_display_name("XX"), std::nullopt);
}

// The python3 stand-in for the IP-information service, answering from a table.
class IpInfoStub {
 public:
  // Starts the server as a child process and blocks until it prints its port or closes its output.
  // On failure the port stays 0, which the test checks before it sends requests.
  explicit IpInfoStub(const std::string& answers_json) {
    char tmpl[] = "/tmp/zinq-ipinfo-XXXXXX";
    // mkstemp writes the final name into tmpl, so the array must be writable and is copied to
    // answers_ after this call.
    const int fd = ::mkstemp(tmpl);
    (void)::write(fd, answers_json.data(), answers_json.size());
    ::close(fd);
    answers_ = tmpl;
    int to_child[2], from_child[2];
    // An early return leaves pid_ and stdin_ at -1, so the destructor has just the answers file to
    // remove.
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      const std::string script = std::string(ZINQ_TEST_DATA_DIR) + "/ipinfo_stub.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), answers_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The parent keeps this write end open while the stub is in use; closing it gives the child
    // end of input.
    stdin_ = to_child[1];
    FILE* out = ::fdopen(from_child[0], "r");
    char line[32] = {};
    // The parent has already closed its own copy of the write end, so a child that dies before
    // printing yields end of file here instead of a hang.
    if (std::fgets(line, sizeof line, out) != nullptr) port_ = std::atoi(line);
    std::fclose(out);
  }
  // The child's input is closed before waitpid, since waiting first could block forever on a child
  // that is still reading. The answers file goes last, once the child has ended.
  ~IpInfoStub() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    std::remove(answers_.c_str());
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string base(std::string_view prefix) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(prefix);
  }

 private:
  std::string answers_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

TEST(Region, GeoIpLookupAgainstAStandIn) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 not installed";
  // Maps a request path to a status and a body. The /error and /badtype bodies carry a usable loc,
  // so their failure comes from the status and from the wrongly typed bogon field.
  IpInfoStub stub(R"({
    "/nl/json": [200, "{\"loc\": \"52.37,4.89\", \"city\": \"Amsterdam\", \"country\": \"NL\"}"],
    "/xx/json": [200, "{\"loc\": \" 52.37 , 4.89 \", \"city\": \"Amsterdam\", \"country\": \"XX\"}"],
    "/nocity/json": [200, "{\"loc\": \"-33.9,151.2\", \"country\": \"AU\", \"ip\": \"1.1.1.1\"}"],
    "/cityonly/json": [200, "{\"loc\": \"52.37,4.89\", \"city\": \"Haarlem\", \"country\": \"\"}"],
    "/bogon/json": [200, "{\"bogon\": true, \"loc\": \"52.37,4.89\"}"],
    "/nocomma/json": [200, "{\"loc\": \"52.37 4.89\"}"],
    "/badnumber/json": [200, "{\"loc\": \"north,4.89\"}"],
    "/noloc/json": [200, "{\"city\": \"Amsterdam\"}"],
    "/badtype/json": [200, "{\"loc\": \"52.37,4.89\", \"bogon\": \"no\"}"],
    "/garbage/json": [200, "not json"],
    "/error/json": [500, "{\"loc\": \"52.37,4.89\"}"],
    "/ip/8.8.8.8/json": [200, "{\"loc\": \"40.7,-74.0\", \"city\": \"Newark\", \"country\": \"US\"}"]
  })");
  ASSERT_GT(stub.port(), 0);
  auto client = http::build_tls_http_client().timeout(std::chrono::seconds(2)).build().value();
  struct Case {
    std::string prefix;
    std::optional<std::string> ip;
    std::string region;
  };
  // The code comes from the region nearest to loc, while the display name comes from the answer. A
  // missing city falls back to the region's own (Sydney), and an empty country leaves the city
  // alone (Haarlem).
  const Case cases[] = {
      {"/nl", std::nullopt, "ams | Netherlands - Amsterdam | geo_ip"},
      {"/xx", std::nullopt, "ams | XX - Amsterdam | geo_ip"},
      {"/nocity", std::nullopt, "syd | Australia - Sydney | geo_ip"},
      {"/cityonly", std::nullopt, "ams | Haarlem | geo_ip"},
      {"/bogon", std::nullopt, "none"},
      {"/nocomma", std::nullopt, "none"},
      {"/badnumber", std::nullopt, "none"},
      {"/noloc", std::nullopt, "none"},
      {"/badtype", std::nullopt, "none"},
      {"/garbage", std::nullopt, "none"},
      {"/error", std::nullopt, "none"},
      {"/missing", std::nullopt, "none"},  // 404
      {"/ip", "8.8.8.8", "ewr | US - Newark | geo_ip"},
  };
  for (const auto& c : cases) {
    // Without an address the request path has no address part.
    std::optional<asio::ip::address> ip;
    if (c.ip) ip = asio::ip::make_address(*c.ip);
    EXPECT_EQ(show(lookup_region_by_ip(client, stub.base(c.prefix), ip)), c.region) << c.prefix;
  }

  // Through resolve_region: only with a base URL, asking about the first public address.
  node_identity::SnapshotEnv env;
  // No variables and no host name, so the earlier sources yield nothing and the geo-IP step
  // decides.
  RegionSettings settings = with_host(std::nullopt);
  const std::vector<endpoint::TransportAddr> addrs = {
      endpoint::SocketAddr(asio::ip::make_address("192.168.0.2"), 1),
      endpoint::SocketAddr(asio::ip::make_address("8.8.8.8"), 1)};
  EXPECT_EQ(show(resolve_region(env, addrs, settings)), "none");
  settings.ip_info_base_url = stub.base("/ip");
  EXPECT_EQ(show(resolve_region(env, addrs, settings)), "ewr | US - Newark | geo_ip");
}

}  // namespace
}  // namespace zinq::node_mgmt
