// Semi-naive evaluation of the property rules over interned IRIs.
//
// Iteration n of the plain loop joins the whole closure after iteration n-1. A derivation whose
// premises were all present before iteration n-1 was already made in an earlier iteration, so
// only derivations with at least one premise among the triples that iteration n-1 added can be
// new: the unary rules run over those triples, and the transitive rule joins them with the
// closure on both sides. Results and iteration counts are therefore those of the plain loop.
#include <zinq/executor/rule_fixpoint.hpp>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <zinq/core/error/query_error_kind.hpp>
#include <zinq/core/joining_thread.hpp>

namespace zinq::executor {

const IriSet& closure_get_or_empty(const IriRelation& relation, std::string_view iri) {
  // Built once, under the one-time initialisation of function-local statics.
  static const IriSet kEmpty;
  if (const auto found = relation.find(iri); found != relation.end()) return found->second;
  return kEmpty;
}

namespace {

using Id = std::uint32_t;

// Inferred triples from which the output lists are built on two threads.
constexpr std::size_t kParallelOutputTriples = 65536;

struct Key {
  Id s = 0;
  Id p = 0;
  Id o = 0;
  friend bool operator==(const Key&, const Key&) = default;
};
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}
struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    return static_cast<std::size_t>(mix(mix(std::uint64_t{k.s} << 32 | k.p) ^ k.o));
  }
};
// Open addressing with linear probing: the closure can hold millions of triples, and a node per
// triple makes each membership test a cache miss or two.
class KeySet {
 public:
  KeySet() : slots_(16, kEmpty) {}
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool contains(const Key& k) const {
    for (std::size_t i = slot_of(k);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == k) return true;
      if (slots_[i] == kEmpty) return false;
    }
  }
  // False when already held.
  bool insert(const Key& k) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = slot_of(k);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == k) return false;
      if (slots_[i] == kEmpty) {
        slots_[i] = k;
        ++size_;
        return true;
      }
    }
  }

 private:
  // Ids stay below the largest value (the interner refuses it).
  static constexpr Key kEmpty{~Id{0}, ~Id{0}, ~Id{0}};
  [[nodiscard]] std::size_t slot_of(const Key& k) const { return KeyHash{}(k) & (slots_.size() - 1); }
  void grow() {
    std::vector<Key> old(slots_.size() * 2, kEmpty);
    old.swap(slots_);
    size_ = 0;
    for (const Key& k : old) {
      if (!(k == kEmpty)) insert(k);
    }
  }
  std::vector<Key> slots_;
  std::size_t size_ = 0;
};

std::uint64_t pair_key(Id a, Id b) { return std::uint64_t{a} << 32 | b; }

class Interner {
 public:
  Id intern(std::string_view text) {
    if (const auto found = ids_.find(text); found != ids_.end()) return found->second;
    // The largest id marks an empty slot of the triple set.
    if (texts_.size() >= std::size_t{~Id{0}}) std::abort();
    const auto id = static_cast<Id>(texts_.size());
    texts_.emplace_back(text);
    ids_.emplace(texts_.back(), id);
    return id;
  }
  [[nodiscard]] const std::string& text(Id id) const { return texts_[id]; }
  [[nodiscard]] std::size_t size() const { return texts_.size(); }

 private:
  std::deque<std::string> texts_;
  std::unordered_map<std::string_view, Id> ids_;
};

struct PredicateRules {
  std::vector<Id> inverses;
  bool symmetric = false;
  bool transitive = false;
};

}  // namespace

std::expected<FixpointResult, core::SystemError> materialise_rule_fixpoint(
    const std::vector<IriTriple>& input, const PropertyRuleSet& rules,
    const FixpointLimits& limits) {
  Interner names;
  std::vector<std::optional<PredicateRules>> predicate_rules;
  const auto rules_of = [&](Id p) -> const PredicateRules& {
    if (predicate_rules.size() <= p) predicate_rules.resize(p + 1);
    if (!predicate_rules[p]) {
      PredicateRules r;
      const std::string text = names.text(p);
      for (const auto& q : closure_get_or_empty(rules.inverse_of, text)) {
        r.inverses.push_back(names.intern(q));
      }
      r.symmetric = rules.symmetric.contains(text);
      r.transitive = rules.transitive.contains(text);
      if (predicate_rules.size() <= p) predicate_rules.resize(p + 1);
      predicate_rules[p] = std::move(r);
    }
    return *predicate_rules[p];
  };

  KeySet current;
  // Transitive triples of the closure as of the last completed iteration: (p, s) to the
  // objects and (p, o) to the subjects.
  std::unordered_map<std::uint64_t, std::vector<Id>> objects_of;
  std::unordered_map<std::uint64_t, std::vector<Id>> subjects_of;
  const auto too_many = [&] {
    return std::unexpected(core::SystemError(core::QueryErrorKind::Execution{
        "rule fixpoint: the closure would hold more than " + std::to_string(limits.max_triples) +
        " triples"}));
  };
  const auto hold = [&](const Key& k) {
    if (rules_of(k.p).transitive) {
      objects_of[pair_key(k.p, k.s)].push_back(k.o);
      subjects_of[pair_key(k.p, k.o)].push_back(k.s);
    }
  };
  // The distinct input, then every triple the iterations added, in the order added.
  std::vector<Key> held;
  for (const auto& t : input) {
    const Key k{names.intern(t.subject), names.intern(t.predicate), names.intern(t.object)};
    if (current.insert(k)) {
      held.push_back(k);
      hold(k);
    }
  }
  if (current.size() > limits.max_triples) return too_many();
  const std::size_t initial_count = held.size();

  std::uint64_t iterations = 0;
  std::size_t delta_begin = 0;
  // A derived triple goes into `current` at once, which also keeps it from being listed twice;
  // the indexes the joins read take it only after the iteration, so every rule of an iteration
  // reads the closure as the previous iteration left it.
  while (delta_begin < held.size()) {
    const std::size_t delta_end = held.size();
    for (std::size_t i = delta_begin; i < delta_end; ++i) {
      const Key t = held[i];
      const PredicateRules& r = rules_of(t.p);
      const auto add = [&](Key k) {
        if (current.insert(k)) held.push_back(k);
      };
      for (const Id q : r.inverses) add({t.o, q, t.s});
      if (r.symmetric) add({t.o, t.p, t.s});
      if (r.transitive) {
        if (const auto it = objects_of.find(pair_key(t.p, t.o)); it != objects_of.end()) {
          for (const Id z : it->second) add({t.s, t.p, z});
        }
        if (const auto it = subjects_of.find(pair_key(t.p, t.s)); it != subjects_of.end()) {
          for (const Id x : it->second) add({x, t.p, t.o});
        }
      }
      if (current.size() > limits.max_triples) return too_many();
    }
    if (held.size() == delta_end) break;
    ++iterations;
    for (std::size_t i = delta_end; i < held.size(); ++i) hold(held[i]);
    delta_begin = delta_end;
  }

  // Sort by text through each name's rank among all names.
  std::vector<Id> order(names.size());
  std::iota(order.begin(), order.end(), Id{0});
  std::sort(order.begin(), order.end(),
            [&](Id a, Id b) { return names.text(a) < names.text(b); });
  std::vector<Id> rank(names.size());
  for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = static_cast<Id>(i);
  const auto by_text = [&](const Key& a, const Key& b) {
    if (a.s != b.s) return rank[a.s] < rank[b.s];
    if (a.p != b.p) return rank[a.p] < rank[b.p];
    return rank[a.o] < rank[b.o];
  };
  const auto texts = [&](const Key& k) {
    return IriTriple{names.text(k.s), names.text(k.p), names.text(k.o)};
  };
  // The two lists are sorted and spelled out on two threads: building millions of strings is
  // a third of the whole call, and the lists share nothing but read-only names and ranks.
  FixpointResult result;
  result.iterations = iterations;
  std::vector<Key> inferred(held.begin() + static_cast<std::ptrdiff_t>(initial_count), held.end());
  const auto spell_inferred = [&] {
    std::sort(inferred.begin(), inferred.end(), by_text);
    result.inferred_triples.reserve(inferred.size());
    for (const Key& k : inferred) result.inferred_triples.push_back(texts(k));
  };
  std::optional<core::JoiningThread> helper;
  if (inferred.size() >= kParallelOutputTriples) {
    try {
      helper.emplace(spell_inferred);
    } catch (const std::system_error&) {
      // No thread to be had: the list is built below instead.
    }
  }
  std::sort(held.begin(), held.end(), by_text);
  result.all_triples.reserve(held.size());
  for (const Key& k : held) result.all_triples.push_back(texts(k));
  if (helper) {
    helper->join();
  } else {
    spell_inferred();
  }
  return result;
}

}  // namespace zinq::executor
