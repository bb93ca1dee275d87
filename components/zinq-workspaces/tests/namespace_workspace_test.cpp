// The namespace registry's workspace operations on a real workspace: each write lands in "main"
// as a system update, so main's head, the live state and the head file agree, and the
// declarations are there when the workspace is opened again from its directory.

#include <zinq/workspaces/namespace_workspace.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/workspaces/head_file.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::workspaces {
namespace {

namespace sp = statement_pipeline;

// Serves one workspace that is already open. The namespace operations ask it for a workspace by id
// and get a view of the same handle that the test reads from later.
class Opener final : public sp::NamespaceWorkspaceOpener {
 public:
  explicit Opener(std::shared_ptr<WorkspaceHandle> handle) : handle_(std::move(handle)) {}
  asio::awaitable<std::expected<std::shared_ptr<sp::NamespaceWorkspace>, std::string>>
  registry_get_or_open(const core::WorkspaceId& id) override {
    // An id other than the handle's own is an error, so an operation sent to the wrong workspace
    // cannot end in this one.
    if (id != handle_->workspace_id()) co_return std::unexpected(std::string("not open"));
    co_return namespace_workspace(handle_);
  }

 private:
  std::shared_ptr<WorkspaceHandle> handle_;
};

// Turns a response into one comparable string: code and message for an error, "Ack" for any other
// result. A failed expectation therefore shows the error itself.
std::string answer(const protocol::WorkspaceResponse& response) {
  if (const auto* error = std::get_if<protocol::WorkspaceResult::Error>(&response.result.value)) {
    return error->value.code + " " + error->value.message;
  }
  return "Ack";
}

TEST(NamespaceWorkspaceTest, RegistryWritesLandInMainAndSurviveAReopen) {
  runtime::Runtime rt(2);
  // Both handles use this one store, so the blocks are still in memory at the reopen; what the
  // second handle needs besides them must come from the directory.
  blockstore::BlockStore store(std::make_shared<blockstore::MemoryCustodyClient>());
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zinq-namespace-workspace-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const core::WorkspaceId id = core::new_workspace_id();
  WorkspaceOptions options;
  // Gives the handle the directory that the reopen below reads.
  options.directory = dir;
  auto handle = workspace_handle_open(
      rt.executor(), id, storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{}),
      options);
  Opener opener(handle);
  auto run = [&](asio::awaitable<protocol::WorkspaceResponse> op) {
    return answer(rt.block_on(std::move(op)).value());
  };
  EXPECT_EQ(run(sp::set_namespace_service(opener, id, "ex", "http://example.org/", 1)), "Ack");
  EXPECT_EQ(run(sp::apply_namespaces(opener, id, {{"foaf", "http://xmlns.com/foaf/0.1/"},
                                                  {"tmp", "http://tmp.example/"}}, 2)),
            "Ack");
  // Removes one of the two prefixes just added in a batch, so the final list shows a single write,
  // a batch and a deletion together.
  EXPECT_EQ(run(sp::delete_namespace(opener, id, "tmp", 3)), "Ack");

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto listed = [&](const WorkspaceHandle& h) {
    // The coroutine uses its closure's references while it runs; the closure lives until the end
    // of this full expression, and block_on returns before that.
    return rt.block_on([&]() -> asio::awaitable<std::pair<std::optional<Cid>, Pairs>> {
             // The head and the declarations are read under one guard, so they belong to the same
             // state.
             auto guard = co_await h.handle_read_context();
             Pairs out;
             auto declared = co_await sp::list_namespaces(*guard);
             EXPECT_TRUE(declared.has_value()) << declared.error().to_string();
             // After a failed read the empty fallback lets the helper finish, and the expectation
             // above has already recorded the error.
             for (const auto& d : declared.value_or(std::vector<sp::NamespaceDeclaration>{})) {
               out.emplace_back(d.prefix, d.namespace_iri);
             }
             // Sorted by prefix so that the comparison does not depend on the listing's order.
             std::sort(out.begin(), out.end());
             co_return std::pair{guard->head, std::move(out)};
           }())
        .value();
  };
  const Pairs expected = {{"ex", "http://example.org/"}, {"foaf", "http://xmlns.com/foaf/0.1/"}};
  const auto [live_head, live] = listed(*handle);
  EXPECT_EQ(live, expected);
  const auto main_head = rt.block_on([&]() -> asio::awaitable<std::optional<Cid>> {
                           // Held while the registry is read, and released only after the head has
                           // been taken for the result.
                           auto guard = co_await handle->branch_manager().lock.lock();
                           co_return handle->branch_manager().registry.branch_head(
                               core::default_branch_name());
                         }())
                             .value();
  // Without this check two missing heads would compare equal and the next expectation would pass
  // with nothing written.
  ASSERT_TRUE(main_head.has_value());
  EXPECT_EQ(live_head, main_head);

  // Opens a second handle from the directory and the store alone; no head is passed in, so finding
  // the declarations shows that the directory leads to the latest state.
  auto reopened =
      rt.block_on(workspace_handle_open_directory(rt.executor(), id, store, dir)).value().value();
  EXPECT_EQ(listed(*reopened).second, expected);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zinq::workspaces
