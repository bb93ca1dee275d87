// The retention policy as requests carry it, in bytes that Python's cbor2 (Debian
// python3-cbor2) makes: both content forms, the refusals, tags and byte-string keys; and the
// text form. The byte cases skip when cbor2 is missing.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>

#include "python_oracle.hpp"
#include "test_util.hpp"
#include "zinq/protocol/record.hpp"
#include "zinq/protocol/records/workspace.hpp"

namespace zinq::protocol {
namespace {

// One line per case: <name> <hex>. The duplicate key is spliced by hand, since a dict cannot
// hold one.
constexpr const char* kMakeCases = R"py(
import cbor2
d = cbor2.dumps
cases = {
  "map": d({"OnDemand": {"idle_ttl": 120}}),
  "array": d({"OnDemand": [120]}),
  "always": d("AlwaysLoaded"),
  "empty_map": d({"OnDemand": {}}),
  "two_elements": d({"OnDemand": [120, 1]}),
  "duplicate": b"\xa1" + d("OnDemand") + b"\xa2" + d("idle_ttl") + d(1) + d("idle_ttl") + d(2),
  "negative": d({"OnDemand": {"idle_ttl": -1}}),
  "beyond_64_bits": d({"OnDemand": {"idle_ttl": 2**64}}),
  "unknown_variant": d("Sometimes"),
  "unknown_variant_map": d({"Sometimes": {"idle_ttl": 1}}),
  "float": d({"OnDemand": {"idle_ttl": 1.5}}),
  "tags": d(cbor2.CBORTag(55799, {"OnDemand": {"idle_ttl": cbor2.CBORTag(1, 120)}})),
  "byte_key_and_unknown_key": d({"OnDemand": {b"idle_ttl": 120, "x": [1, {"y": 2}]}}),
}
for name, data in cases.items():
    print(name, data.hex())
)py";

// Python makes the bytes, and the case names tie its output to the two tables below. A new case in
// kMakeCases needs an entry in exactly one of them: `accepted` with the policy it decodes to, or
// `refused` with a piece of its error text.
TEST(RetentionPolicyCbor, Cbor2BytesDecodeOrAreRefused) {
  if (!test::cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  std::map<std::string, std::string> bytes;
  std::istringstream lines(test::run_python(kMakeCases, ""));
  // Each output line splits at whitespace into a name and its hex, so a case name can hold no
  // space. The loop stops at the end of the output; if the script printed nothing, the map stays
  // empty and the size check below fails.
  for (std::string name, hex; lines >> name >> hex;) bytes[name] = hex;

  // Four of the five accepted cases must give this same value, whether the 120 stands under a key,
  // in an array, behind tags or under a byte-string key.
  const RetentionPolicy on_demand_120{RetentionPolicy::OnDemand{120}};
  const std::map<std::string, RetentionPolicy> accepted = {
      {"map", on_demand_120},
      {"array", on_demand_120},
      {"always", RetentionPolicy{RetentionPolicy::AlwaysLoaded{}}},
      {"tags", on_demand_120},
      {"byte_key_and_unknown_key", on_demand_120},
  };
  // These texts are searched for inside the full error, so they may be fragments of it. 2**64 is
  // one more than a 64-bit unsigned integer can hold, hence `integer too large`, while -1 has a
  // refusal of its own.
  const std::map<std::string, std::string> refused = {
      {"empty_map", "missing field `idle_ttl`"},
      {"two_elements",
       "invalid length 2, expected struct variant RetentionPolicy::OnDemand with 1 element"},
      {"duplicate", "duplicate field `idle_ttl`"},
      {"negative", "unexpected negative integer"},
      {"beyond_64_bits", "integer too large"},
      {"unknown_variant", "unknown variant `Sometimes`, expected `AlwaysLoaded` or `OnDemand`"},
      {"unknown_variant_map", "unknown variant `Sometimes`, expected `AlwaysLoaded` or `OnDemand`"},
      {"float", "invalid type: floating point `1.5`, expected integer"},
  };
  // 5 accepted and 8 refused make the 13 cases of the script. A case added on one side only stops
  // the test here; equal counts with differing names would make at() throw below.
  ASSERT_EQ(bytes.size(), accepted.size() + refused.size());
  for (const auto& [name, policy] : accepted) {
    auto value = decode<RetentionPolicy>(test::hex(bytes.at(name)));
    // Has to be an ASSERT, because the next line dereferences the value.
    ASSERT_TRUE(value.has_value()) << name << ": " << value.error().to_string();
    EXPECT_EQ(*value, policy) << name;
  }
  for (const auto& [name, text] : refused) {
    auto value = decode<RetentionPolicy>(test::hex(bytes.at(name)));
    ASSERT_FALSE(value.has_value()) << name;
    EXPECT_NE(value.error().to_string().find(text), std::string::npos)
        << name << ": " << value.error().to_string();
  }
}

TEST(RetentionPolicyText, WholeSecondsOnly) {
  using namespace std::chrono_literals;
  // The half second does not reach the text: 90500 ms is written as 90s. The next line pins the
  // default policy at 300 seconds.
  EXPECT_EQ(retention_policy_text(retention_on_demand(90500ms)), "OnDemand(90s)");
  EXPECT_EQ(retention_policy_text(default_retention_policy()), "OnDemand(300s)");
  EXPECT_EQ(retention_policy_text(RetentionPolicy{RetentionPolicy::AlwaysLoaded{}}),
            "AlwaysLoaded");
}

}  // namespace
}  // namespace zinq::protocol
