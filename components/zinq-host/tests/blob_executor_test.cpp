// The blob executor over a workspace of the graph-store harness: content ids against b3sum of
// the bytes the custody store holds, metadata with quotes, backslashes, LF and CR round-trips,
// the exact texts of bad content ids, one id for the same bytes, and the workspace rights.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/host/blob_executor.hpp>

#include "gsp_test_support.hpp"

namespace zinq::host::blob_executor_test {
namespace {

using test::GspHarness;

// Puts the executor over a harness workspace whose blocks live in memory. The tests keep their own
// pointer to that memory, so they can look at what was stored without going through the executor.
class BlobExecutorTest : public ::testing::Test {
 protected:
  // Gives the writer its membership, without which the default caller of put would be refused.
  BlobExecutorTest() { h_.add_writer(); }

  // Runs the upload to its end on the harness runtime. The outer value() unwraps the runtime's own
  // result; the inner expected is returned, so a test can examine a refusal.
  std::expected<network::BlobStored, network::BlobFailure> put(
      std::string bytes, std::optional<std::string> type, std::optional<std::string> name,
      std::string_view who = test::kGspWriterDid) {
    return h_.rt()
        .block_on(blobs_.put_blob(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                  std::move(type), std::move(name), ws(),
                                  GspHarness::caller(who)))
        .value();
  }
  // Reads as the owner unless told otherwise, so a plain put and get also shows that one member
  // can read what another stored.
  std::expected<network::BlobContent, network::BlobFailure> get(
      std::string cid, std::string_view who = test::kGspOwnerDid,
      std::optional<std::string> type = std::nullopt) {
    return h_.rt()
        .block_on(blobs_.get_blob(std::move(cid), std::nullopt, std::move(type), ws(),
            GspHarness::caller(who)))
        .value();
  }
  core::WorkspaceId ws() const { return h_.handle()->workspace_id(); }

  std::shared_ptr<blockstore::MemoryCustodyClient> memory_ =
      std::make_shared<blockstore::MemoryCustodyClient>();
  // Order matters: the store is built from memory_, and blobs_ from the state of h_, so each must
  // be declared after what it uses.
  GspHarness h_{blockstore::BlockStore(memory_)};
  HostBlobExecutor blobs_{h_.state()};
};

TEST_F(BlobExecutorTest, TheContentIdIsTheB3sumOfTheStoredBytes) {
  if (std::system("b3sum --version > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "b3sum is not installed";
  }
  // The explicit length carries the text past the NUL, where a string made from the bare literal
  // would end after 11 bytes. It counts 23 written bytes and the literal's closing NUL.
  const std::string bytes("blob bytes \x00\x01\xff and more", 24);
  auto stored = put(bytes, std::nullopt, std::nullopt);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->size, bytes.size());
  // Fetched straight from the store, because the id is checked against the block as held there,
  // not against the bytes handed to put.
  const auto held =
      h_.rt().block_on(blockstore::BlockStore(memory_).get(parse_blob_cid(stored->cid).value()))
          .value();
  ASSERT_TRUE(held && *held);
  // The process id keeps test processes running side by side from sharing the file.
  const auto file =
      std::filesystem::temp_directory_path() / ("zinq-blob-" + std::to_string(::getpid()));
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // b3sum opens the file.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>((**held)->data()),
                                               static_cast<std::streamsize>((**held)->size()));
  FILE* pipe = ::popen(("b3sum --no-names " + file.string()).c_str(), "r");
  std::string sum(64, '\0');
  // Shrinks to what was read: a failed b3sum leaves a short text that cannot equal the id. The
  // newline after the 64 digits is not read.
  sum.resize(std::fread(sum.data(), 1, sum.size(), pipe));
  ::pclose(pipe);
  std::filesystem::remove(file);
  EXPECT_EQ(stored->cid, sum);
  // The same bytes give the same id; a read without metadata has the defaults.
  EXPECT_EQ(put(bytes, std::nullopt, std::nullopt)->cid, stored->cid);
  auto read = get(stored->cid);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(std::string(read->bytes.begin(), read->bytes.end()), bytes);
  EXPECT_EQ(read->content_type, "application/octet-stream");
  EXPECT_FALSE(read->filename);
  // Upper-case digits name the same blob; a content type asked for wins.
  std::string upper = stored->cid;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(get(upper, test::kGspOwnerDid, "text/x-asked")->content_type, "text/x-asked");
}

TEST_F(BlobExecutorTest, MetadataRoundTripsEveryCharacter) {
  const std::string name = "a \"quoted\" back\\slash\nline\rreturn.txt";
  auto stored = put("named", "text/plain; charset=\"utf-8\"", name);
  ASSERT_TRUE(stored) << stored.error().message;
  // value_or turns a missing type into a failed comparison instead of an exception.
  EXPECT_EQ(stored->content_type.value_or(""), "text/plain; charset=\"utf-8\"");
  auto read = get(stored->cid);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->filename.value_or("(none)"), name);
  EXPECT_EQ(read->content_type, "text/plain; charset=\"utf-8\"");
  // The default content type is not stored, nor reported.
  auto plain = put("plain", "application/octet-stream", std::nullopt);
  EXPECT_FALSE(plain->content_type);
}

TEST_F(BlobExecutorTest, BadContentIdsAndRights) {
  struct Case {
    std::string cid;
    std::string code;
    std::string message;
  };
  // The length is judged before the digits. In the fourth case 10 + 1 + 53 makes 64, so the digits
  // are reached and the first bad one, 'g', is named, not a 'z'. The last is a valid id of no
  // blob, and its message repeats the caller's upper case.
  const std::vector<Case> cases = {
      {std::string(63, 'a'), "INVALID_CID", "expected 64 hex characters, got 63"},
      {std::string(65, 'a'), "INVALID_CID", "expected 64 hex characters, got 65"},
      {"", "INVALID_CID", "expected 64 hex characters, got 0"},
      {std::string(10, 'a') + "g" + std::string(53, 'z'), "INVALID_CID", "invalid hex digit: 'g'"},
      {std::string(64, 'A'), "NOT_FOUND", "blob not found: " + std::string(64, 'A')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cid);
    // Asked as the owner, so a failure comes from the id and not from missing rights.
    auto got = get(c.cid);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, c.message);
  }
  auto stored = put("private", std::nullopt, std::nullopt);
  ASSERT_TRUE(stored);
  // A caller without a membership of the workspace neither reads nor stores there.
  auto stranger = get(stored->cid, test::kGspStrangerDid);
  ASSERT_FALSE(stranger);
  // The blob exists, so this shows that rights decide the answer here, not a failed lookup.
  EXPECT_EQ(stranger.error().code, "FORBIDDEN");
  EXPECT_FALSE(put("more", std::nullopt, std::nullopt, test::kGspStrangerDid));
  // An empty caller is refused like a stranger.
  EXPECT_FALSE(put("anon", std::nullopt, std::nullopt, ""));
}

}  // namespace
}  // namespace zinq::host::blob_executor_test
