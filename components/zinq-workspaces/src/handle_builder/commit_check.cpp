// The commit-time membership check.

#include <zinq/workspaces/handle_builder.hpp>

#include <string>
#include <vector>

#include <fmt/format.h>

#include <zinq/runtime/cancellation.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>

#include <zinq/workspaces/capabilities/membership_rules.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

namespace zinq::workspaces {
namespace {

core::QueryErrorKind refusal(std::string text) {
  return core::QueryErrorKind::Execution{std::move(text)};
}

}  // namespace

// Runs a SELECT on the given context and judges the rows it returns. Genesis calls this after
// applying the owner's membership but before committing, so the query has to see uncommitted data.
// A failed query passes its own error on; every other refusal is an Execution error.
asio::awaitable<std::expected<void, core::QueryErrorKind>> check_commit_membership(
    const storage::StorageContext& context, const core::DidKey& author) {
  using sys::sys_iri;
  namespace term = sys::term;
  // ?m groups the rows by membership node; all four patterns must match, so a node without a
  // role counts as no membership.
  const std::string text = fmt::format(
      "SELECT ?m ?role ?state WHERE {{ GRAPH <{}> {{ ?m a <{}> ; <{}> <{}> ; <{}> ?role ; "
      "<{}> ?state . }} }}",
      sys::kWorkspacesGraph, sys_iri(term::kMembership), sys_iri(term::kIdentity), author.text(),
      sys_iri(term::kRole), sys_iri(term::kState));
  const runtime::CancellationToken never_cancelled;
  auto run = co_await statement_pipeline::execute_query(context, text, {}, never_cancelled);
  if (!run) co_return std::unexpected(std::move(run.error()));
  const auto* solutions = std::get_if<statement_pipeline::SolutionsResult>(&run->result);
  if (solutions == nullptr) {
    co_return std::unexpected(refusal("membership check: expected SELECT result"));
  }
  if (solutions->rows.empty()) {
    co_return std::unexpected(
        refusal(fmt::format("commit not allowed: no membership for {}", author.text())));
  }
  std::vector<MembershipRow> rows;
  // Kept as raw text so the refusal below can still name a state when member_standing yields no
  // standing.
  std::string first_state;
  // A node with several roles or states gives one row per combination: two roles and two states
  // make four rows with the same ?m.
  for (const auto& row : solutions->rows) {
    auto role = sys::binding_as_iri(row, "role");
    if (!role) co_return std::unexpected(refusal("membership check: role not bound"));
    auto state = sys::binding_as_iri(row, "state");
    if (!state) co_return std::unexpected(refusal("membership check: state not bound"));
    if (first_state.empty()) first_state = *state;
    // A row without an IRI for ?m is kept with empty node text, whereas a missing role or state
    // ends the check.
    rows.push_back({sys::binding_as_iri(row, "m").value_or(""), author.text(),
                    sys::member_role_from_iri(*role), sys::member_state_from_iri(*state)});
  }
  const auto standing = member_standing(rows, author.text());
  // State is tested before role, so an Owner who is not Active is refused for the state.
  if (!standing || standing->state != MemberState::Active) {
    co_return std::unexpected(refusal(fmt::format(
        "commit not allowed: membership not Active (state {})",
        standing ? sys::individual_iri(standing->state) : first_state)));
  }
  // Relies on the enumerators being declared in rising order of power: Reader is below Writer and
  // is refused, while Writer, Admin and Owner pass.
  if (standing->role < MemberRole::Writer) {
    co_return std::unexpected(refusal(fmt::format(
        "commit not allowed: role {} is not Writer or above", sys::individual_iri(standing->role))));
  }
  co_return std::expected<void, core::QueryErrorKind>{};
}

}  // namespace zinq::workspaces
