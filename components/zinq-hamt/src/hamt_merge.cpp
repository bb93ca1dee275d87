// The structural three-way merge. Positions are visited in ascending key-byte order at every
// level, so conflicts come out in ascending key order. Besides the merged tree, each level
// reports how many entries its changes added or removed, which keeps the count exact.
#include <algorithm>
#include <chrono>

#include <zinq/hamt/hamt.hpp>
#include <zinq/telemetry/log.hpp>

#include "tree_walk.hpp"

namespace zinq::hamt {
namespace {

using detail::NodeSource;

// Whether two slots of one position hold the same content, judged without loading anything:
// loaded nodes by identity or stored form, stubs by Cid.
bool slots_equal(const HamtSlot* x, const HamtSlot* y) {
  if (x == nullptr || y == nullptr) return x == y;
  if (const auto* ex = std::get_if<HamtEntry>(x)) {
    const auto* ey = std::get_if<HamtEntry>(y);
    return ey != nullptr && *ex == *ey;
  }
  if (std::holds_alternative<HamtEntry>(*y)) return false;
  const auto stored_form = [](const HamtSlot& s) -> std::optional<Cid> {
    if (const auto* stub = std::get_if<HamtStub>(&s)) return stub->cid;
    return std::get<HamtChild>(s).node->cid;
  };
  const auto* cx = std::get_if<HamtChild>(x);
  const auto* cy = std::get_if<HamtChild>(y);
  if (cx != nullptr && cy != nullptr && cx->node == cy->node) return true;
  const auto fx = stored_form(*x);
  const auto fy = stored_form(*y);
  return fx && fy && *fx == *fy;
}

const HamtEntry* as_entry(const HamtSlot* slot) {
  return slot == nullptr ? nullptr : std::get_if<HamtEntry>(slot);
}

bool is_subtree(const HamtSlot* slot) { return slot != nullptr && hamt::is_subtree(*slot); }

struct Merger {
  NodeSource source;
  std::vector<HamtKey> conflicts;
  // Keys this map removed and the session changed are conflicts too (kept removed).
  bool removals_conflict = false;

  // count(y) - count(x) for two slots of one position in nodes at `depth`, descending only
  // where they differ.
  asio::awaitable<HamtResult<std::int64_t>> count_difference(const HamtSlot* x, const HamtSlot* y,
                                                             int depth) {
    if (slots_equal(x, y)) co_return 0;
    if (x == nullptr || y == nullptr) {
      auto n = co_await detail::count_slot(source, x == nullptr ? y : x, depth);
      if (!n) co_return std::unexpected(n.error());
      co_return x == nullptr ? static_cast<std::int64_t>(*n) : -static_cast<std::int64_t>(*n);
    }
    if (!is_subtree(x) || !is_subtree(y)) {
      auto nx = co_await detail::count_slot(source, x, depth);
      if (!nx) co_return std::unexpected(nx.error());
      auto ny = co_await detail::count_slot(source, y, depth);
      if (!ny) co_return std::unexpected(ny.error());
      co_return static_cast<std::int64_t>(*ny) - static_cast<std::int64_t>(*nx);
    }
    if (depth + 1 > kMaxDepth) co_return std::unexpected(detail::too_deep_error());
    std::shared_ptr<HamtNode> hold_x;
    std::shared_ptr<HamtNode> hold_y;
    auto node_x = co_await source.resolve(*x, hold_x);
    if (!node_x) co_return std::unexpected(node_x.error());
    auto node_y = co_await source.resolve(*y, hold_y);
    if (!node_y) co_return std::unexpected(node_y.error());
    std::int64_t total = 0;
    for (int p = 0; p < 256; ++p) {
      const auto b = static_cast<std::uint8_t>(p);
      if (!(*node_x)->has(b) && !(*node_y)->has(b)) continue;
      auto d = co_await count_difference((*node_x)->slot_at(b), (*node_y)->slot_at(b), depth + 1);
      if (!d) co_return d;
      total += *d;
    }
    co_return total;
  }

  // The entries at or below a slot of a node at `depth`, in key order.
  asio::awaitable<HamtResult<std::vector<HamtPair>>> list(const HamtSlot* slot, int depth) {
    std::vector<HamtPair> out;
    if (slot != nullptr) {
      auto done = co_await detail::collect_slot(source, *slot, depth, out);
      if (!done) co_return std::unexpected(done.error());
    }
    co_return out;
  }

  // Rebuilds position p of `current` (a node at `depth`) from every key any of the three holds
  // there, each decided by the three-way rule for single keys.
  asio::awaitable<HamtResult<std::int64_t>> combine(const HamtSlot* a, const HamtSlot* s,
                                                    HamtNode& current, std::uint8_t p, int depth) {
    auto la = co_await list(a, depth);
    if (!la) co_return std::unexpected(la.error());
    auto ls = co_await list(s, depth);
    if (!ls) co_return std::unexpected(ls.error());
    auto lc = co_await list(current.slot_at(p), depth);
    if (!lc) co_return std::unexpected(lc.error());

    std::vector<HamtEntry> kept;
    std::size_t ia = 0, is = 0, ic = 0;
    const auto at = [](const std::vector<HamtPair>& v, std::size_t i, const HamtKey& k) {
      return i < v.size() && v[i].first == k ? &v[i].second : nullptr;
    };
    for (;;) {
      const HamtKey* next = nullptr;
      for (auto [v, i] : {std::pair{&*la, ia}, std::pair{&*ls, is}, std::pair{&*lc, ic}}) {
        if (i < v->size() && (next == nullptr || (*v)[i].first < *next)) next = &(*v)[i].first;
      }
      if (next == nullptr) break;
      const HamtKey key = *next;
      const Cid* va = at(*la, ia, key);
      const Cid* vs = at(*ls, is, key);
      const Cid* vc = at(*lc, ic, key);
      ia += va != nullptr;
      is += vs != nullptr;
      ic += vc != nullptr;
      const auto same = [](const Cid* x, const Cid* y) {
        return x == nullptr ? y == nullptr : y != nullptr && *x == *y;
      };
      const Cid* result = vc;
      if (same(vs, va)) {
        result = vc;
      } else if (same(vc, va)) {
        result = vs;
      } else if (same(vc, vs)) {
        result = vc;
      } else if (vc != nullptr) {
        conflicts.push_back(key);  // both changed it differently, or the session removed it
      } else if (removals_conflict) {
        conflicts.push_back(key);  // this map removed what the session changed
      } else {
        result = vs;
      }
      if (result != nullptr) kept.push_back(HamtEntry{key, *result});
    }

    if (kept.empty()) {
      current.set_slot(p, std::nullopt);
    } else if (kept.size() == 1) {
      current.set_slot(p, HamtSlot{kept.front()});
    } else {
      auto node = std::make_shared<HamtNode>();
      for (const HamtEntry& entry : kept) {
        auto added = detail::insert_in_memory(*node, entry, depth + 1);
        if (!added) co_return std::unexpected(added.error());
      }
      current.set_slot(p, HamtSlot{HamtChild{std::move(node)}});
    }
    co_return static_cast<std::int64_t>(kept.size()) - static_cast<std::int64_t>(lc->size());
  }

  struct Outcome {
    bool changed = false;
    std::int64_t delta = 0;  // entries added minus entries removed below this node
  };

  asio::awaitable<HamtResult<Outcome>> merge_node(const HamtNode& ancestor, const HamtNode& session,
                                                  HamtNode& current, int depth) {
    if (depth > kMaxDepth) co_return std::unexpected(detail::too_deep_error());
    Outcome out;
    for (int position = 0; position < 256; ++position) {
      const auto p = static_cast<std::uint8_t>(position);
      const HamtSlot* a = ancestor.slot_at(p);
      const HamtSlot* s = session.slot_at(p);
      const HamtSlot* c = current.slot_at(p);
      if (slots_equal(s, a)) continue;  // the session left it alone
      if (slots_equal(c, a)) {          // only the session changed it: take the session's
        auto d = co_await count_difference(c, s, depth);
        if (!d) co_return std::unexpected(d.error());
        out.delta += *d;
        current.set_slot(p, s == nullptr ? std::nullopt : std::optional<HamtSlot>(*s));
        out.changed = true;
        continue;
      }
      if (is_subtree(c) && is_subtree(s) && is_subtree(a)) {
        auto d = co_await descend(a, s, current, p, depth);
        if (!d) co_return std::unexpected(d.error());
        out.delta += d->delta;
        out.changed = out.changed || d->changed;
        continue;
      }
      // The entry-level rules below hold only where the ancestor's content has the shape they
      // assume; elsewhere they would report keys neither side changed, or bring back keys
      // the current removed, so those positions are combined key by key instead.
      const HamtEntry* ea = as_entry(a);
      const HamtEntry* ec = as_entry(c);
      const HamtEntry* es = as_entry(s);
      if (ec != nullptr && es != nullptr && ec->key == es->key) {
        if (ec->value == es->value) continue;  // both made the same change
        if (!is_subtree(a)) {                  // both changed the key differently
          conflicts.push_back(ec->key);
          continue;
        }
      } else if (ec != nullptr && s == nullptr) {
        if (ea != nullptr && ea->key == ec->key) {  // the current changed what the session removed
          conflicts.push_back(ec->key);
          continue;
        }
      } else if (c == nullptr && es != nullptr && ea != nullptr) {
        if (removals_conflict && ea->key == es->key) {
          conflicts.push_back(es->key);  // kept removed
          continue;
        }
        current.set_slot(p, *s);  // the current removed what the session changed
        out.delta += 1;
        out.changed = true;
        continue;
      }
      if (c == nullptr && s == nullptr) continue;
      auto d = co_await combine(a, s, current, p, depth);
      if (!d) co_return std::unexpected(d.error());
      out.delta += *d;
      out.changed = true;
    }
    if (out.changed) current.cid.reset();
    co_return out;
  }

  // All three hold a child node at p: merge the children.
  asio::awaitable<HamtResult<Outcome>> descend(const HamtSlot* a, const HamtSlot* s,
                                               HamtNode& current, std::uint8_t p, int depth) {
    if (const auto* stub = std::get_if<HamtStub>(current.slot_at(p))) {
      auto fetched = co_await source.fetch(stub->cid);
      if (!fetched) co_return std::unexpected(fetched.error());
      current.set_slot(p, HamtSlot{HamtChild{std::move(*fetched)}});
    }
    std::shared_ptr<HamtNode> hold_s;
    std::shared_ptr<HamtNode> hold_a;
    auto session_child = co_await source.resolve(*s, hold_s);
    if (!session_child) co_return std::unexpected(session_child.error());
    auto ancestor_child = co_await source.resolve(*a, hold_a);
    if (!ancestor_child) co_return std::unexpected(ancestor_child.error());
    HamtNode& child = make_private(std::get<HamtChild>(*current.slot_at(p)).node);
    co_return co_await merge_node(**ancestor_child, **session_child, child, depth + 1);
  }
};

}  // namespace

asio::awaitable<HamtResult<std::vector<HamtKey>>> Hamt::merge_from(const Hamt& session,
                                                                   const Hamt& ancestor,
                                                                   RemovedAndChanged removed) {
  // The session and the ancestor are read while this map changes; a map merged with itself
  // is read from a copy.
  if (&session == this || &ancestor == this) {
    const Hamt session_copy = session;
    const Hamt ancestor_copy = ancestor;
    co_return co_await merge_from(session_copy, ancestor_copy, removed);
  }
  const auto start = std::chrono::steady_clock::now();
  Merger merger{detail::NodeSource{&store_, cache_.get()}, {},
                removed == RemovedAndChanged::Conflict};
  auto outcome = co_await merger.merge_node(ancestor.root_, session.root_, root_, 0);
  if (!outcome) co_return std::unexpected(outcome.error());
  ZINQ_DEBUG("zinq_hamt", "hamt::merge_from", field("merge_ms", detail::elapsed_ms(start)),
             field("conflicts", merger.conflicts.size()), field("current_entries", entry_count_),
             field("session_entries", session.entry_count_),
             field("ancestor_entries", ancestor.entry_count_));
  const std::int64_t merged = static_cast<std::int64_t>(entry_count_) + outcome->delta;
  entry_count_ = merged > 0 ? static_cast<std::uint64_t>(merged) : 0;
  descriptor_cid_.reset();
  co_return std::move(merger.conflicts);
}

}  // namespace zinq::hamt
