// The composed texts of genesis and the capability modules, for the composer's corpus test:
// included by system_text_test.cpp after its helpers (CorpusCase, quad, iri, plain, typed, var,
// hostile_values, workspace, owner).
#pragma once

#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/capabilities/metadata.hpp>
#include <zinq/workspaces/capabilities/mounts.hpp>
#include <zinq/workspaces/capabilities/retention.hpp>
#include <zinq/workspaces/handle_builder.hpp>

namespace zinq::workspaces::sys {
namespace {

// Appends cases to `out`, each pairing a name and a composed update text with the quads that text
// is meant to delete ('-') or insert ('+'). The builder under test and the expected quads get the
// same inputs, but the quads are put together term by term, so an escaping slip in the text shows
// up as a difference. Builders that take free text run once for each hostile value; the others
// follow the loop and run once each. Nothing is compared here, and cases already in `out` stay.
void append_capability_cases(std::vector<CorpusCase>& out) {
  constexpr std::string_view g = kWorkspacesGraph;
  const SysIri ws = SysIri::of(workspace());
  const SysIri did = SysIri::of(owner());
  const auto source_id =
      *core::parse_workspace_id("urn:zinq:workspace:0190c0de-0000-7000-8000-0000000000b2");
  const SysIri source = SysIri::of(source_id);
  auto v = [](std::string_view local) { return iri(vocab(local)); };
  const TermPattern type = algebra::RdfType{};
  // Fixed rather than read from the clock, because the same string must appear in the composed
  // text and in the expected dateTime literal.
  const std::string now = "2026-12-18T00:30:00Z";
  // The founding membership's node is derived from the workspace's own uuid, so its IRI can be
  // predicted here without reading the composed text.
  const SysIri node = *SysIri::vocabulary(std::string(kMembershipNodePrefix) +
                                          workspace().uuid().to_string());

  int n = 0;
  for (const std::string& value : hostile_values()) {
    // The number ties a failing case to its value: the first value gives "genesis #0", "genesis
    // wallet #0", "rename workspace #0" and so on.
    const std::string tag = " #" + std::to_string(n++);
    for (bool wallet : {false, true}) {
      std::vector<Intended> quads = {
          {'+', quad(iri(ws), type, v(term::kWorkspace), g)},
          {'+', quad(iri(ws), v(term::kName), plain(value), g)},
          {'+', quad(iri(ws), v(term::kOwner), iri(did), g)}};
      // A wallet is typed twice: it keeps the Workspace type from the list above and gains the
      // Wallet type.
      if (wallet) quads.push_back({'+', quad(iri(ws), type, v(term::kWallet), g)});
      // Genesis also makes the owner a member who is Active at once, with the owner's own DID as
      // inviter.
      for (auto q : std::vector<Intended>{
               {'+', quad(iri(node), type, v(term::kMembership), g)},
               {'+', quad(iri(node), v(term::kIdentity), iri(did), g)},
               {'+', quad(iri(node), v(term::kRole), iri(vocab(MemberRole::Owner)), g)},
               {'+', quad(iri(node), v(term::kState), iri(vocab(MemberState::Active)), g)},
               {'+', quad(iri(node), v(term::kInvitedBy), iri(did), g)},
               {'+', quad(iri(node), v(term::kCreatedAt), typed(now, kXsdDateTime), g)}}) {
        quads.push_back(q);
      }
      out.push_back({"genesis" + std::string(wallet ? " wallet" : "") + tag,
                     genesis_text(workspace(), value,
                                  wallet ? WorkspaceKind::Wallet : WorkspaceKind::Workspace,
                                  owner(), now),
                     quads});
    }
    // Insert only: no old value is matched, so run over a workspace that already has another name,
    // this text would leave both names. The upsert case below covers replacement.
    out.push_back({"workspace metadata" + tag,
                   insert_workspace_metadata_text(workspace(), value, owner()),
                   {{'+', quad(iri(ws), type, v(term::kWorkspace), g)},
                    {'+', quad(iri(ws), v(term::kName), plain(value), g)},
                    {'+', quad(iri(ws), v(term::kOwner), iri(did), g)}}});
    // The old name is a variable because the caller passes only the new one. The owner is not
    // touched.
    out.push_back({"rename workspace" + tag, rename_workspace_text(workspace(), value),
                   {{'-', quad(iri(ws), v(term::kName), var("old"), g)},
                    {'+', quad(iri(ws), type, v(term::kWorkspace), g)},
                    {'+', quad(iri(ws), v(term::kName), plain(value), g)}}});
    // Name and owner are replaced together, and each old value has its own variable, since one
    // shared variable could not stand for both a literal name and an owner IRI.
    out.push_back({"workspace metadata upsert" + tag,
                   upsert_workspace_metadata_text(workspace(), value, owner()),
                   {{'-', quad(iri(ws), v(term::kName), var("old_name"), g)},
                    {'-', quad(iri(ws), v(term::kOwner), var("old_owner"), g)},
                    {'+', quad(iri(ws), type, v(term::kWorkspace), g)},
                    {'+', quad(iri(ws), v(term::kName), plain(value), g)},
                    {'+', quad(iri(ws), v(term::kOwner), iri(did), g)}}});
    // The branch and the pinned commit are free text; the alias is a validated name.
    const std::string mount_node =
        "urn:zinq:mount:0190c0de-0000-7000-8000-000000000001:0190c0de-0000-7000-8000-0000000000b2";
    const TermPattern m = algebra::iri_term(mount_node);
    // An empty value becomes branch "main" but stays empty as the pinned commit, so the two
    // expected literals differ for that value alone. The alias goes in as "Alias" and is expected
    // back as "alias", which pins the lower-casing.
    WorkspaceMount mount{source_id, value.empty() ? "main" : value, value,
                         core::workspace_name_from_text("Alias").value(), 42,
                         MountType::ReferenceData};
    // The ?p ?o deletion clears every property of the mount node before the new ones go in;
    // otherwise a second upsert with another branch or order would leave two values side by side.
    out.push_back({"mount upsert" + tag, upsert_workspace_mount_text(workspace(), mount),
                   {{'-', quad(iri(ws), v(term::kLinkedWorkspace), m, g)},
                    {'-', quad(m, var("p"), var("o"), g)},
                    {'+', quad(iri(ws), v(term::kLinkedWorkspace), m, g)},
                    {'+', quad(m, v(term::kSourceWorkspace), iri(source), g)},
                    {'+', quad(m, v(term::kBranch), plain(mount.branch), g)},
                    {'+', quad(m, v(term::kMountOrder), typed("42", kXsdInteger), g)},
                    {'+', quad(m, v(term::kMountType), iri(vocab(MountType::ReferenceData)), g)},
                    {'+', quad(m, v(term::kMountAlias), plain("alias"), g)},
                    {'+', quad(m, v(term::kPinnedCommitCid), plain(value), g)}}});
  }
  const TermPattern mount_var = var("mount");
  // Here the mount node is a variable, where the upsert names its IRI outright. The link and the
  // node's properties go together, so no orphaned node remains.
  out.push_back({"mount remove", remove_workspace_mount_text(workspace(), source_id),
                 {{'-', quad(iri(ws), v(term::kLinkedWorkspace), mount_var, g)},
                  {'-', quad(mount_var, var("p"), var("o"), g)}}});
  // The builder's result is dereferenced unchecked, so the kind used here must be one it has a
  // text for.
  out.push_back({"workspace type", *insert_workspace_type_text(workspace(), WorkspaceKind::HostRoot),
                 {{'+', quad(iri(ws), type, v(term::kHostRoot), g)}}});
  // Just the Workspace type quad is expected to go; the name and owner quads are not part of this
  // deletion.
  out.push_back({"delete workspace metadata", delete_workspace_metadata_text(workspace()),
                 {{'-', quad(iri(ws), type, v(term::kWorkspace), g)}}});
  for (const auto& policy : {protocol::default_retention_policy(),
                             protocol::RetentionPolicy{protocol::RetentionPolicy::AlwaysLoaded{}}}) {
    const TermPattern p = iri(vocab(retention_kind(policy)));
    // The old policy is matched by a variable, so whichever kind was stored is replaced and the
    // workspace keeps a single policy.
    out.push_back({"retention " + protocol::retention_policy_text(policy),
                   write_retention_policy_text(workspace(), policy),
                   {{'-', quad(iri(ws), v(term::kRetentionPolicy), var("old"), g)},
                    {'+', quad(iri(ws), v(term::kRetentionPolicy), p, g)}}});
  }
  const auto invitee =
      *core::parse_did_key("did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp");
  // The invitation id already carries its "inv-" part; the builder only puts the membership prefix
  // in front of it.
  const SysIri inv = vocab(std::string(kMembershipNodePrefix) + "inv-1766017800000000000");
  // Unlike the genesis membership, identity and inviter differ here, so swapping the two DIDs
  // would be caught, and the state starts as pending.
  out.push_back({"invite", invite_member_text("inv-1766017800000000000", owner(), invitee,
                                              MemberRole::Admin, now),
                 {{'+', quad(iri(inv), type, v(term::kMembership), g)},
                  {'+', quad(iri(inv), v(term::kIdentity), iri(SysIri::of(invitee)), g)},
                  {'+', quad(iri(inv), v(term::kRole), iri(vocab(MemberRole::Admin)), g)},
                  {'+', quad(iri(inv), v(term::kState),
                             iri(vocab(MemberState::PendingInvitation)), g)},
                  {'+', quad(iri(inv), v(term::kInvitedBy), iri(did), g)},
                  {'+', quad(iri(inv), v(term::kCreatedAt), typed(now, kXsdDateTime), g)}}});
  // Suspension: Active nodes to Suspended, pending ones to Revoked, in one update.
  const MemberDecision suspend{{{{MemberState::Active}, MemberState::Suspended},
                                {{MemberState::PendingInvitation}, MemberState::Revoked}}};
  const TermPattern m = var("m");
  // Neither target state is the source of the other rule, so a node moves one step at most: Active
  // ends as Suspended and never goes on to Revoked. Only the state quad changes; role and identity
  // stay.
  out.push_back({"membership change", member_decision_text(invitee, suspend),
                 {{'-', quad(m, v(term::kState), iri(vocab(MemberState::Active)), g)},
                  {'+', quad(m, v(term::kState), iri(vocab(MemberState::Suspended)), g)},
                  {'-', quad(m, v(term::kState), iri(vocab(MemberState::PendingInvitation)), g)},
                  {'+', quad(m, v(term::kState), iri(vocab(MemberState::Revoked)), g)}}});
}

}  // namespace
}  // namespace zinq::workspaces::sys
