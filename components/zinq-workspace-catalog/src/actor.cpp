// The workspace catalog actor: one command at a time over the profiles and hosting lists.

#include "zinq/workspace_catalog/actor.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <zinq/core/run_parts.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::workspace_catalog {

using telemetry::field;

UtcClock system_utc_clock() {
  return [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now());
  };
}

namespace {

template <class T>
void answer(Reply<T>& reply, T value) {
  (void)std::move(reply).send(std::move(value));
}

bool same_node(const protocol::WorkspaceHosting& h, const core::NodeId& node) {
  return h.node_id == node;
}

}  // namespace

// Named outside the anonymous namespace: the actor's coroutine frame holds one.
class WorkspaceActorCore {
 public:
  explicit WorkspaceActorCore(WorkspaceCatalogActor state) : s_(std::move(state)) {
    for (const auto& [id, list] : s_.hosting) {
      for (const auto& h : list) hosted_by_[h.node_id].insert(id);
    }
  }

  void handle(WorkspaceCatalogCommand& command) {
    std::visit([this](auto& c) { on(c); }, command);
  }

 private:
  // ---- shared steps

  void upsert(protocol::WorkspaceProfile profile, protocol::Instant now) {
    const core::WorkspaceId key = profile.workspace_id;
    auto found = s_.workspaces.find(key);
    const bool known = found != s_.workspaces.end();
    profile.last_seen = now;
    profile.last_verified = known ? found->second.last_verified : std::nullopt;
    if (known) {
      found->second = profile;
    } else {
      s_.workspaces.emplace(key, profile);
    }
    if (s_.workspace_store && pending_) {
      if (pending_->profile_keys.insert(key)) pending_->profiles.push_back(key);
    } else if (s_.workspace_store) {
      store_profile(profile);
    }
    if (!known) {
      ZINQ_INFO(kLogTarget, "workspace registered in catalog", field("workspace_id", key.urn()));
    }
    auto upserted = std::make_shared<const protocol::WorkspaceProfile>(std::move(profile));
    announce(catalog_event::Upserted{std::move(upserted)});
  }

  // In a batch the change goes out once the batch is written, so that no subscriber hears of
  // a profile (or of its removal) before the store holds it.
  void announce(WorkspaceCatalogEvent event) {
    if (pending_) {
      pending_->events.push_back(std::move(event));
    } else {
      s_.events.send(std::move(event));
    }
  }

  // One profile in its own write transaction.
  void store_profile(const protocol::WorkspaceProfile& profile) {
    if (auto put = s_.workspace_store->put_workspace(profile.workspace_id, profile); !put) {
      ZINQ_WARN(kLogTarget, "failed to persist workspace to LMDB",
                field("workspace_id", profile.workspace_id.urn()),
                field("error", put.error().to_string()));
    } else {
      (void)s_.workspace_store->flush_in_background();
    }
  }

  void remove(const core::WorkspaceId& id) {
    if (s_.workspaces.erase(id) == 0) return;
    s_.learnt_from_peers.erase(id);
    if (s_.workspace_store && pending_) {
      if (pending_->profile_keys.insert(id)) pending_->profiles.push_back(id);
    } else if (s_.workspace_store) {
      delete_profile(id);
    }
    ZINQ_INFO(kLogTarget, "workspace removed from catalog", field("workspace_id", id.urn()));
    announce(catalog_event::Removed{id});
  }

  // The workspace's key deleted from `store` in its own write transaction; a failure is warned
  // of with `failure`.
  template <class Store>
  static void delete_key(Store& store, const core::WorkspaceId& id, std::string_view failure) {
    if (auto gone = store.delete_catalog_key(id); !gone) {
      ZINQ_WARN(kLogTarget, failure, field("workspace_id", id.urn()),
                field("error", gone.error().to_string()));
    } else {
      (void)store.flush_in_background();
    }
  }
  void delete_profile(const core::WorkspaceId& id) {
    delete_key(*s_.workspace_store, id, "failed to remove workspace from LMDB");
  }
  void delete_hosting_key(const core::WorkspaceId& id) {
    delete_key(*s_.hosting_store, id, "failed to remove hosting from LMDB");
  }

  void persist_hostings(const core::WorkspaceId& id) {
    if (!s_.hosting_store) return;
    if (pending_) {
      if (pending_->hosting_keys.insert(id)) pending_->hostings.push_back(id);
      return;
    }
    store_hostings(id);
  }

  // The workspace's list in its own write transaction; an emptied list deletes its key.
  void store_hostings(const core::WorkspaceId& id) {
    auto found = s_.hosting.find(id);
    if (found == s_.hosting.end() || found->second.empty()) {
      delete_hosting_key(id);
      return;
    }
    if (auto put = s_.hosting_store->put_hostings(id, found->second); !put) {
      ZINQ_WARN(kLogTarget, "failed to persist hosting to LMDB", field("workspace_id", id.urn()),
                field("error", put.error().to_string()));
    } else {
      (void)s_.hosting_store->flush_in_background();
    }
  }

  // The workspace leaves `node`'s index entry once no record of its list names the node.
  void unindex_if_gone(const core::WorkspaceId& id, const core::NodeId& node,
                       const std::vector<protocol::WorkspaceHosting>& list) {
    if (std::any_of(list.begin(), list.end(), [&](const auto& h) { return same_node(h, node); })) {
      return;
    }
    auto indexed = hosted_by_.find(node);
    if (indexed == hosted_by_.end()) return;
    indexed->second.erase(id);
    if (indexed->second.empty()) hosted_by_.erase(indexed);
  }

  void register_hosting(protocol::WorkspaceHosting hosting) {
    const core::WorkspaceId id = hosting.workspace_id;
    auto& list = s_.hosting[id];
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const auto& h) { return same_node(h, hosting.node_id); });
    if (same != list.end()) {
      *same = std::move(hosting);
    } else if (list.size() < kMaxHostsPerWorkspace) {
      hosted_by_[hosting.node_id].insert(id);
      list.push_back(std::move(hosting));
    }
    persist_hostings(id);
  }

  // Takes the first record naming `node` out of the workspace's list; false when none does.
  bool remove_first_hosting_of(const core::WorkspaceId& id, const core::NodeId& node) {
    auto found = s_.hosting.find(id);
    if (found == s_.hosting.end()) return false;
    auto& list = found->second;
    auto hit = std::find_if(list.begin(), list.end(),
                            [&](const auto& h) { return same_node(h, node); });
    if (hit == list.end()) return false;
    list.erase(hit);
    unindex_if_gone(id, node, list);
    persist_hostings(id);
    return true;
  }

  // ---- the commands

  void on(command::Upsert& c) {
    s_.learnt_from_peers.erase(c.profile.workspace_id);
    upsert(std::move(c.profile), s_.clock());
  }

  void on(command::Remove& c) { remove(c.workspace_id); }

  void on(command::Query& c) {
    std::vector<protocol::WorkspaceProfile> out;
    for (const auto& [id, profile] : s_.workspaces) {
      bool selected = true;
      for (const auto& criterion : c.criteria) {
        using HostedOn = protocol::WorkspaceCriterion::HostedOn;
        if (const auto* on = std::get_if<HostedOn>(&criterion.value)) {
          auto list = s_.hosting.find(id);
          selected = list != s_.hosting.end() &&
                     std::any_of(list->second.begin(), list->second.end(),
                                 [&](const auto& h) { return same_node(h, on->value.id); });
        } else {
          selected = protocol::matches_criterion(criterion, profile);
        }
        if (!selected) break;
      }
      if (selected) out.push_back(profile);
    }
    answer(c.reply, std::move(out));
  }

  void on(command::Get& c) {
    auto found = s_.workspaces.find(c.workspace_id);
    answer(c.reply, found == s_.workspaces.end() ? std::optional<protocol::WorkspaceProfile>()
                                                 : std::optional(found->second));
  }

  void on(command::List& c) {
    std::vector<protocol::WorkspaceProfile> out;
    out.reserve(s_.workspaces.size());
    for (const auto& [id, profile] : s_.workspaces) out.push_back(profile);
    answer(c.reply, std::move(out));
  }

  void on(command::Count& c) { answer(c.reply, static_cast<std::uint64_t>(s_.workspaces.size())); }

  void on(command::MarkVerified& c) {
    auto found = s_.workspaces.find(c.workspace_id);
    if (found == s_.workspaces.end()) return;
    const auto now = s_.clock();
    found->second.last_verified = now;
    auto copy = std::make_shared<const protocol::WorkspaceProfile>(found->second);
    if (s_.workspace_store) {
      if (auto updated = s_.workspace_store->update_verification(c.workspace_id, now); !updated) {
        ZINQ_WARN(kLogTarget, "failed to update verification in LMDB",
                  field("workspace_id", c.workspace_id.urn()),
                  field("error", updated.error().to_string()));
      } else {
        (void)s_.workspace_store->flush_in_background();
      }
    }
    s_.events.send(catalog_event::Upserted{std::move(copy)});
  }

  void on(command::EvictStale& c) {
    const auto now = s_.clock();
    std::vector<core::WorkspaceId> stale;
    for (const auto& [id, profile] : s_.workspaces) {
      if (!profile.last_seen || now - *profile.last_seen > c.max_age) stale.push_back(id);
    }
    for (const auto& id : stale) {
      s_.workspaces.erase(id);
      s_.learnt_from_peers.erase(id);
      if (s_.workspace_store) {
        if (auto gone = s_.workspace_store->delete_catalog_key(id); !gone) {
          ZINQ_WARN(kLogTarget, "failed to evict workspace from LMDB",
                    field("workspace_id", id.urn()), field("error", gone.error().to_string()));
        } else {
          (void)s_.workspace_store->flush_in_background();
        }
      }
      ZINQ_DEBUG(kLogTarget, "evicted stale workspace from catalog",
                 field("workspace_id", id.urn()));
      s_.events.send(catalog_event::Removed{id});
    }
    answer(c.reply, static_cast<std::uint64_t>(stale.size()));
  }

  void on(command::RegisterHosting& c) { register_hosting(std::move(c.hosting)); }

  void on(command::RemoveHosting& c) {
    if (auto found = s_.hosting.find(c.workspace_id); found != s_.hosting.end()) {
      auto list = std::move(found->second);
      s_.hosting.erase(found);
      for (const auto& h : list) unindex_if_gone(c.workspace_id, h.node_id, {});
    }
    if (s_.hosting_store) delete_hosting_key(c.workspace_id);
  }

  // Only the lists the index names hold a record of the node.
  void on(command::RemoveNodeHostings& c) {
    auto indexed = hosted_by_.find(c.node_id);
    if (indexed == hosted_by_.end()) return;
    const WorkspaceKeySet keys = std::move(indexed->second);
    hosted_by_.erase(indexed);
    keys.for_each([&](const WorkspaceKey& key) {
      auto found = s_.hosting.find(key);
      if (found == s_.hosting.end()) return;
      std::erase_if(found->second, [&](const auto& h) { return same_node(h, c.node_id); });
      persist_hostings(found->first);
    });
  }

  void on(command::HostsOf& c) {
    auto found = s_.hosting.find(c.workspace_id);
    answer(c.reply, found == s_.hosting.end() ? std::vector<protocol::WorkspaceHosting>()
                                              : found->second);
  }

  void on(command::HostingNodes& c) {
    std::unordered_set<core::NodeId> seen;
    std::vector<core::NodeId> out;
    for (const auto& [id, list] : s_.hosting) {
      for (const auto& h : list) {
        if (seen.insert(h.node_id).second) out.push_back(h.node_id);
      }
    }
    answer(c.reply, std::move(out));
  }

  void on(command::RemoveHostingOf& c) {
    (void)remove_first_hosting_of(c.workspace_id, c.node_id);
  }

  // The batch's profiles and hosting lists reach each store in one transaction: a commit per
  // record was most of a stored fold.
  void on(command::FoldPeerProfiles& c) {
    pending_.emplace();
    for (auto& item : c.items) fold(item.profile, item.hosting);
    write_pending();
  }

  // What the batch changed, as it stands once the batch is folded; then its change events.
  void write_pending() {
    PendingWrites pending = std::move(*pending_);
    pending_.reset();
    const bool profiles = s_.workspace_store && !pending.profiles.empty();
    const bool lists = s_.hosting_store && !pending.hostings.empty();
    if (profiles && lists) {
      write_both(pending.profiles, pending.hostings);
    } else if (profiles) {
      write_profiles(pending.profiles);
    } else if (lists) {
      write_hosting_lists(pending.hostings);
    }
    for (auto& event : pending.events) s_.events.send(std::move(event));
  }

  // A batch is stored whole or not at all, so one record it cannot take would keep every
  // other from the disk while memory holds them all, and a restart would bring the old
  // versions back. When the batch fails, each record is written on its own: only one that
  // fails alone stays unstored, and only it is warned of. A changed profile the catalog no
  // longer holds was removed: its key is deleted in the batch's transaction.
  void write_profiles(const std::vector<core::WorkspaceId>& ids) {
    std::vector<const protocol::WorkspaceProfile*> profiles;
    std::vector<core::WorkspaceId> erased;
    profiles.reserve(ids.size());
    for (const auto& id : ids) {
      if (auto found = s_.workspaces.find(id); found != s_.workspaces.end()) {
        profiles.push_back(&found->second);
      } else {
        erased.push_back(id);
      }
    }
    if (s_.workspace_store->write_workspaces(profiles, erased)) {
      (void)s_.workspace_store->flush_in_background();
      return;
    }
    for (const auto* profile : profiles) store_profile(*profile);
    for (const auto& id : erased) delete_profile(id);
  }

  // The changed lists as they stand: those still holding records are written, the emptied
  // or gone ones (a reconciliation's) have their keys deleted, as an emptied list's single
  // write deletes it.
  struct HostingBatch {
    std::vector<HostingStore::List> lists;
    std::vector<core::WorkspaceId> erased;
  };
  HostingBatch hosting_batch(const std::vector<core::WorkspaceId>& ids) {
    HostingBatch batch;
    batch.lists.reserve(ids.size());
    for (const auto& id : ids) {
      auto found = s_.hosting.find(id);
      if (found == s_.hosting.end() || found->second.empty()) {
        batch.erased.push_back(id);
      } else {
        batch.lists.push_back({&found->first, &found->second});
      }
    }
    return batch;
  }

  void finish_hosting_lists(const HostingBatch& batch, bool written) {
    if (written) {
      (void)s_.hosting_store->flush_in_background();
      return;
    }
    for (const auto& list : batch.lists) store_hostings(*list.id);
    for (const auto& id : batch.erased) store_hostings(id);
  }

  bool put_hosting_batch(const HostingBatch& batch) {
    return s_.hosting_store->write_hosting_lists(batch.lists, batch.erased).has_value();
  }

  void write_hosting_lists(const std::vector<core::WorkspaceId>& ids) {
    write_hosting_batch(hosting_batch(ids));
  }

  void write_hosting_batch(const HostingBatch& batch) {
    if (batch.lists.empty() && batch.erased.empty()) return;
    finish_hosting_lists(batch, put_hosting_batch(batch));
  }

  // The two stores are environments of their own, and sealing and writing a large batch was
  // most of a stored fold: the hosting lists' batch is written on a shared worker while this
  // thread writes the profiles: their batch and, should it fail, each profile on its own,
  // warning of any that fails alone. Nothing changes the lists meanwhile, and each store still
  // has one writer at a time. Only the lists' own fallback waits for both: it runs here once
  // both are written. Below kParallelWrite records a hand-off costs more than it saves, and
  // the lists are written after the profiles, as they are when no worker is free.
  static constexpr std::size_t kParallelWrite = 64;
  void write_both(const std::vector<core::WorkspaceId>& profile_ids,
                  const std::vector<core::WorkspaceId>& hosting_ids) {
    const auto lists = hosting_batch(hosting_ids);
    if (hosting_ids.size() < kParallelWrite || profile_ids.size() < kParallelWrite) {
      write_profiles(profile_ids);
      write_hosting_batch(lists);
      return;
    }
    bool hosted = false;
    core::run_parts(2, [&](std::size_t part) {
      if (part == 0) {
        write_profiles(profile_ids);
      } else {
        hosted = put_hosting_batch(lists);
      }
    });
    finish_hosting_lists(lists, hosted);
  }

  void fold(protocol::WorkspaceProfile& profile, protocol::WorkspaceHosting& hosting) {
    const core::WorkspaceId key = profile.workspace_id;
    auto found = s_.workspaces.find(key);
    if (found != s_.workspaces.end()) {
      protocol::WorkspaceProfile merged = found->second;
      protocol::merge_workspace_profile(merged, profile);
      upsert(std::move(merged), s_.clock());
    } else {
      if (s_.learnt_from_peers.size() >= s_.max_peer_profiles) {
        ZINQ_DEBUG(kLogTarget, "workspace from peer dropped: catalog holds its most peer profiles",
                   field("workspace_id", key.urn()), field("node_id", hosting.node_id.did()),
                   field("max", static_cast<std::uint64_t>(s_.max_peer_profiles)));
        return;
      }
      s_.learnt_from_peers.insert(key);
      upsert(std::move(profile), s_.clock());
    }
    hosting.workspace_id = key;
    register_hosting(std::move(hosting));
  }

  // Visits only the workspaces the peer hosts, not the whole catalog: a sweep reconciles every
  // peer, and visiting the catalog for each made the sweep quadratic in its size. What it
  // removes reaches each store in one transaction, as a fold's changes do: a commit for every
  // dropped record and workspace was most of a stored reconciliation, and grew with the
  // catalog's depth.
  void on(command::ReconcilePeer& c) {
    pending_.emplace();
    std::uint64_t removed = 0;
    std::vector<core::WorkspaceId> unreported;
    if (auto indexed = hosted_by_.find(c.node_id); indexed != hosted_by_.end()) {
      indexed->second.for_each([&](const WorkspaceKey& key) {
        if (c.reported.contains(key)) return;
        if (auto found = s_.workspaces.find(key); found != s_.workspaces.end()) {
          unreported.push_back(found->first);
        }
      });
    }
    std::vector<core::WorkspaceId> hostless;
    for (const auto& id : unreported) {
      if (!remove_first_hosting_of(id, c.node_id)) continue;
      ++removed;
      auto list = s_.hosting.find(id);
      if (list == s_.hosting.end() || list->second.empty()) hostless.push_back(id);
    }
    for (const auto& id : hostless) {
      remove(id);
      ZINQ_INFO(kLogTarget, "removed workspace — no remaining hosts",
                field("workspace_id", id.urn()), field("node_id", c.node_id.did()));
    }
    write_pending();
    if (removed > 0) {
      ZINQ_INFO(kLogTarget, "reconciled stale hosting entries", field("node_id", c.node_id.did()),
                field("removed", removed));
    }
    answer(c.reply, removed);
  }

  // The records a batch (a fold, a reconciliation) changed, in the order first changed, and
  // its change events; set only while one runs.
  struct PendingWrites {
    WorkspaceKeySet profile_keys;
    std::vector<core::WorkspaceId> profiles;
    WorkspaceKeySet hosting_keys;
    std::vector<core::WorkspaceId> hostings;
    std::vector<WorkspaceCatalogEvent> events;
  };
  std::optional<PendingWrites> pending_;

  WorkspaceCatalogActor s_;
  // Which workspaces each node holds at least one record of, kept with the hosting lists.
  std::unordered_map<core::NodeId, WorkspaceKeySet> hosted_by_;
};

asio::awaitable<void> run_actor(WorkspaceCatalogActor actor, CommandReceiver commands) {
  WorkspaceActorCore core(std::move(actor));
  for (;;) {
    auto receiving = commands.recv();
    auto command = co_await std::move(receiving);
    if (!command) break;
    core.handle(*command);
  }
  ZINQ_DEBUG(kLogTarget, "workspace catalog actor exiting");
}

}  // namespace zinq::workspace_catalog
