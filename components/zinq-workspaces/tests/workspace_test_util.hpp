// Writes and reads of small facts for the workspace tests: a fact is a quad of subject
// "urn:s:<n>" whose object is a text tag, so a state reads back as a set of (n, tag).
#pragma once

#include <expected>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/page_table.hpp>
#include <zinq/storage/pipeline_steps.hpp>
#include <zinq/telemetry/capture.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::workspaces::test {

using Fact = std::pair<int, std::string>;
using Facts = std::set<Fact>;

// Subjects 0 .. kSubjects - 1 are the only ones written.
inline constexpr int kSubjects = 64;

// A captured event's unsigned or signed field, or all ones when the event has no such field.
inline std::uint64_t number(const telemetry::CapturedEvent& e, std::string_view name) {
  const auto* value = e.field(name);
  if (value == nullptr) return ~std::uint64_t{0};
  if (const auto* u = std::get_if<std::uint64_t>(value)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(value)) return static_cast<std::uint64_t>(*i);
  return ~std::uint64_t{0};
}

inline blockstore::TermId subject_id(int n) {
  return blockstore::iri_id128("urn:s:" + std::to_string(n));
}

inline blockstore::EncodedQuad quad_of(const Fact& fact) {
  return blockstore::EncodedQuad{subject_id(fact.first), blockstore::iri_id128("urn:p:tag"),
                                 blockstore::EncodedObject::text(fact.second),
                                 blockstore::iri_id128("urn:g:test")};
}

// Adds the facts to the context and commits it.
inline asio::awaitable<std::expected<Cid, core::SystemError>> write_facts(
    storage::StorageContext& context, Facts facts, std::string message = "write") {
  storage::SubjectBatch batch;
  for (const Fact& f : facts) batch[subject_id(f.first)].push_back(quad_of(f));
  auto applied = co_await storage::update_pages_for_batch(context, std::move(batch));
  if (!applied) {
    co_return std::unexpected(core::SystemError(core::StorageError::Page{applied.error()}));
  }
  co_return co_await storage::context_commit(context, message);
}

// Every fact the context holds; a quad that is no fact of these tests is reported as (-1, "").
inline asio::awaitable<std::expected<Facts, core::SystemError>> read_facts(
    const storage::StorageContext& context) {
  std::vector<blockstore::TermId> subjects;
  std::map<blockstore::TermId, int> numbers;
  for (int n = 0; n < kSubjects; ++n) {
    subjects.push_back(subject_id(n));
    numbers[subject_id(n)] = n;
  }
  auto quads = co_await storage::load_page_quads(subjects, context.custody_client(), context);
  if (!quads) co_return std::unexpected(std::move(quads.error()));
  Facts facts;
  for (const auto& quad : *quads) {
    const std::string* text = quad.object.as_text();
    if (text == nullptr || !numbers.contains(quad.subject)) {
      facts.insert({-1, ""});
      continue;
    }
    facts.insert({numbers[quad.subject], *text});
  }
  co_return facts;
}

// One write through the handle's write road into "main", as the update executor does it:
// begin, load the fork point, add the facts, commit, finalize with sync. The landed commit.
inline asio::awaitable<std::expected<Cid, core::SystemError>> land_write(
    const WorkspaceHandle& handle, Facts facts) {
  auto start = co_await handle.begin_branch_write("update", core::default_branch_name());
  if (!start) co_return std::unexpected(std::move(start.error()));
  std::optional<storage::StorageContext> context;
  if (start->fork_point) {
    auto loaded = co_await handle.hydrate_state_for_write(*start->fork_point);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    context.emplace(std::move(*loaded));
  } else {
    context.emplace(storage::new_storage_context(handle.store(), hamt::Hamt(handle.store()),
                                                 storage::Dictionary{}));
  }
  auto commit = co_await write_facts(*context, facts);
  if (!commit) co_return std::unexpected(std::move(commit.error()));
  auto outcome = co_await handle.finalize_write(*commit, std::move(*start),
                                                core::default_branch_name(), true);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return *outcome->landed;
}

}  // namespace zinq::workspaces::test
