/*
 * Checks, without a network, how JSON text becomes branch records and how a creation record
 * becomes JSON. Reading skips unknown keys, takes an absent optional field and a null one as the
 * same, and returns a missing, repeated or mistyped field as an error text; writing leaves absent
 * fields out.
 */
#include "zinq/client_http/branch_records.hpp"

#include <gtest/gtest.h>

namespace zinq::client_http {
namespace {

TEST(BranchRecords, ReadingRules) {
  // The second entry also carries an unknown key with nested values, which has to be skipped as a
  // whole for the read to succeed.
  auto both_absent = read_branch_list(
      R"([{"id":"i","name":"n","state":"s","created_at":"c"},)"
      R"({"id":"i","name":"n","head":null,"parent":null,"state":"s","created_at":"c",)"
      R"("x":{"y":[1]}}])");
  ASSERT_TRUE(both_absent.has_value()) << both_absent.error();
  ASSERT_EQ(both_absent->size(), 2U);
  for (const BranchListEntry& e : *both_absent) {
    EXPECT_EQ(e.head, std::nullopt);
    EXPECT_EQ(e.parent, std::nullopt);
  }
  EXPECT_EQ(read_branch_list("[]").value().size(), 0U);
  EXPECT_EQ(read_branch_list(R"([{"id":"i","name":"n","state":"s"}])").error(),
            "missing field `created_at`");
  EXPECT_TRUE(read_branch_list(R"([{"id":1,"name":"n","state":"s","created_at":"c"}])")
                  .error()
                  .starts_with("invalid type: integer `1`"));

  auto created = read_create_branch_response(R"({"id":"i","name":"n","head":"h","updated":1})");
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(*created, (CreateBranchResponse{"i", "n", "h", std::nullopt}));
  EXPECT_EQ(read_create_branch_response(R"({"name":"n"})").error(), "missing field `id`");
  EXPECT_EQ(read_create_branch_response(R"({"id":"i","id":"j","name":"n"})").error(),
            "duplicate field `id`");
  // A repeated key that is no field of the record is skipped like any other.
  EXPECT_TRUE(read_create_branch_response(R"({"id":"i","name":"n","x":1,"x":2})").has_value());
}

TEST(BranchRecords, CreationBodyHasOnlyThePresentFields) {
  EXPECT_EQ(write_create_branch_request({"a", "b"}), R"({"name":"a","parent":"b"})");
  EXPECT_EQ(write_create_branch_request({"a", std::nullopt}), R"({"name":"a"})");
  EXPECT_EQ(write_create_branch_request({std::nullopt, "b"}), R"({"parent":"b"})");
  EXPECT_EQ(write_create_branch_request({}), "{}");
  EXPECT_EQ(write_create_branch_request({"q\"b\\", std::nullopt}), R"({"name":"q\"b\\"})");
}

}  // namespace
}  // namespace zinq::client_http
