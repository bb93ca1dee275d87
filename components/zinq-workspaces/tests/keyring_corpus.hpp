// The composed texts of the keyring and the hosted-workspace registry, for the composer's corpus
// test: included by system_text_test.cpp after its helpers (CorpusCase, quad, iri, plain, var,
// workspace).
#pragma once

#include <zinq/workspaces/capabilities/hosted_registry.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>

namespace zinq::workspaces::sys {
namespace {

void append_keyring_cases(std::vector<CorpusCase>& out) {
  const SysIri ws = SysIri::of(workspace());
  // The keyring's writes (a key is 64 hex digits, never anything else) and the registry's.
  const SysIri wmk = vocab(term::kWorkspaceMasterKey);
  const std::string key_hex = std::string(32, '0') + std::string(32, 'f');
  const SysIri retired = vocab(term::kRetiredWorkspaceMasterKey);
  out.push_back(CorpusCase{"keyring store", keyring_store_text(workspace(), key_hex),
                           {{'-', quad(iri(ws), iri(wmk), var("old"), kKeyringGraph)},
                            {'+', quad(iri(ws), iri(wmk), plain(key_hex), kKeyringGraph)}}});
  // A rotation keeps the key it replaces as a retired one.
  out.push_back(CorpusCase{"keyring rotate", keyring_rotate_text(workspace(), key_hex),
                           {{'-', quad(iri(ws), iri(wmk), var("old"), kKeyringGraph)},
                            {'+', quad(iri(ws), iri(wmk), plain(key_hex), kKeyringGraph)},
                            {'+', quad(iri(ws), iri(retired), var("old"), kKeyringGraph)}}});
  out.push_back(CorpusCase{"keyring remove", keyring_remove_text(workspace()),
                           {{'-', quad(iri(ws), iri(wmk), var("wmk"), kKeyringGraph)},
                            {'-', quad(iri(ws), iri(retired), var("wmk"), kKeyringGraph)}}});
  for (const MountState state : {MountState::Mounted, MountState::Unmounted}) {
    out.push_back(CorpusCase{
        "hosted workspace upsert",
        hosted_workspace_upsert_text(workspace(), state, "2026-12-18T01:02:03Z"),
        {{'-', quad(iri(ws), var("p"), var("o"), kHostWorkspacesGraph)},
         {'+', quad(iri(ws), algebra::RdfType{}, iri(vocab(term::kRegisteredWorkspace)),
                    kHostWorkspacesGraph)},
         {'+', quad(iri(ws), iri(vocab(term::kMountState)),
                    plain(state == MountState::Mounted ? "mounted" : "unmounted"),
                    kHostWorkspacesGraph)},
         {'+', quad(iri(ws), iri(vocab(term::kRegisteredAt)), var("registeredAt"),
                    kHostWorkspacesGraph)},
         {'+', quad(iri(ws), iri(vocab(term::kPeerSource)), var("peerSource"), kHostWorkspacesGraph)},
         {'+', quad(iri(ws), iri(vocab(term::kLastAccessedAt)), var("lastAccessedAt"),
                    kHostWorkspacesGraph)}}});
  }
  out.push_back(CorpusCase{"delete hosted workspace", delete_hosted_workspace_text(workspace()),
                           {{'-', quad(iri(ws), var("p"), var("o"), kHostWorkspacesGraph)}}});
}

}  // namespace
}  // namespace zinq::workspaces::sys
