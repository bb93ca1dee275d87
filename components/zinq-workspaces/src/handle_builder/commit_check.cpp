// The commit-time membership check.

#include <zinq/workspaces/handle_builder.hpp>

#include <string>
#include <vector>

#include <fmt/format.h>

#include <zinq/runtime/cancellation.hpp>
#include <zinq/statement_pipeline/pipeline.hpp>

#include "../membership_terms.hpp"

namespace zinq::workspaces {
namespace {

core::QueryErrorKind refusal(std::string text) {
  return core::QueryErrorKind::Execution{std::move(text)};
}

}  // namespace

asio::awaitable<std::expected<void, core::QueryErrorKind>> check_commit_membership(
    const storage::StorageContext& context, const core::DidKey& author) {
  using detail::sys_iri;
  // ?m groups the rows by membership node; all four patterns must match, so a node without a
  // role counts as no membership.
  const std::string text = fmt::format(
      "SELECT ?m ?role ?state WHERE {{ GRAPH <{}> {{ ?m a <{}> ; <{}> <{}> ; <{}> ?role ; "
      "<{}> ?state . }} }}",
      detail::kWorkspacesGraph, sys_iri("Membership"), sys_iri("identity"), author.text(),
      sys_iri("role"), sys_iri("state"));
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
  std::string first_state;
  for (const auto& row : solutions->rows) {
    auto role = detail::binding_iri(row, "role");
    if (!role) co_return std::unexpected(refusal("membership check: role not bound"));
    auto state = detail::binding_iri(row, "state");
    if (!state) co_return std::unexpected(refusal("membership check: state not bound"));
    if (first_state.empty()) first_state = *state;
    rows.push_back({detail::binding_iri(row, "m").value_or(""), author.text(),
                    detail::role_from_iri(*role), detail::state_from_iri(*state)});
  }
  const auto standing = member_standing(rows, author.text());
  if (!standing || standing->state != MemberState::Active) {
    co_return std::unexpected(refusal(fmt::format(
        "commit not allowed: membership not Active (state {})",
        standing ? detail::state_iri(standing->state) : first_state)));
  }
  if (standing->role < MemberRole::Writer) {
    co_return std::unexpected(refusal(fmt::format(
        "commit not allowed: role {} is not Writer or above", detail::role_iri(standing->role))));
  }
  co_return std::expected<void, core::QueryErrorKind>{};
}

}  // namespace zinq::workspaces
