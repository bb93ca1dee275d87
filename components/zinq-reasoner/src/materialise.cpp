// The closure runs over interned IRIs: statements are four 32-bit ids (subject, predicate,
// object, graph) in an open-addressing set; a literal object is interned under its N-Triples
// text, which no IRI can equal as it begins with a quotation mark;
// each predicate's super-properties, domains and ranges and each class's super-classes are
// worked out once, on first use, and texts come back only for the output. Ordering by text goes
// through each id's rank among all texts, fixed before the first pass: every IRI a conclusion
// can hold is an IRI of the input, of the schema or rdf:type.
#include <zinq/reasoner/materialise.hpp>

#include <algorithm>
#include <deque>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/core/error/query_error_kind.hpp>
#include <zinq/storage/dictionary.hpp>

namespace zinq::reasoner {

RewriteSchema rewrite_schema_from_triples(const std::vector<IriTriple>& triples) {
  RewriteSchema schema;
  OwlPropertyAxioms unused;  // the RDFS schema reads no OWL axiom
  for (const auto& t : triples) {
    schema_add_triple(schema, unused, t.subject, t.predicate, t.object, /*owl=*/false);
  }
  return schema;
}

std::vector<std::string> relation_ancestors(const IriRelation& relation, std::string_view iri) {
  std::vector<std::string> result;
  IriSet visited;
  std::deque<std::string> queue;
  const auto visit_parents = [&](std::string_view child) {
    for (const auto& [key, members] : relation) {
      if (members.contains(child) && visited.insert(key).second) {
        result.push_back(key);
        queue.push_back(key);
      }
    }
  };
  visit_parents(iri);
  while (!queue.empty()) {
    const std::string next = std::move(queue.front());
    queue.pop_front();
    visit_parents(next);
  }
  return result;
}

std::vector<std::string> classes_via_property_hierarchy(const RewriteSchema& schema,
                                                        std::string_view property,
                                                        const IriRelation& relation) {
  std::vector<std::string> properties{std::string(property)};
  for (auto& q : relation_ancestors(schema.subproperties_of, property)) {
    properties.push_back(std::move(q));
  }
  IriSet seen;
  std::vector<std::string> classes;
  for (const auto& p : properties) {
    for (const auto& c : executor::closure_get_or_empty(relation, p)) {
      if (seen.insert(c).second) classes.push_back(c);
    }
  }
  return classes;
}

std::vector<std::pair<IriTriple, std::string_view>> rdfs_rule_conclusions(
    const IriTriple& t, const RewriteSchema& schema) {
  std::vector<std::pair<IriTriple, std::string_view>> out;
  const std::string type(kRdfType);
  if (t.predicate == kRdfType) {
    for (auto& c : relation_ancestors(schema.subclasses_of, t.object)) {
      out.push_back({{t.subject, type, std::move(c)}, kRuleSubClass});
    }
    return out;
  }
  for (auto& q : relation_ancestors(schema.subproperties_of, t.predicate)) {
    out.push_back({{t.subject, std::move(q), t.object}, kRuleSubProperty});
  }
  for (auto& d : classes_via_property_hierarchy(schema, t.predicate, schema.domains)) {
    out.push_back({{t.subject, type, std::move(d)}, kRuleDomain});
  }
  for (auto& r : classes_via_property_hierarchy(schema, t.predicate, schema.ranges)) {
    out.push_back({{t.object, type, std::move(r)}, kRuleRange});
  }
  return out;
}

namespace {

using Id = std::uint32_t;
constexpr Id kNoId = ~Id{0};
using TermIdSet = std::unordered_set<blockstore::TermId, blockstore::TermIdHash>;

struct Key {
  Id s = 0;
  Id p = 0;
  Id o = 0;
  Id g = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Open addressing with linear probing; a node per triple would make every membership test a
// cache miss or two on closures of millions of triples.
// Each key keeps the place given when it was inserted.
class KeySet {
 public:
  explicit KeySet(std::size_t expected) {
    std::size_t slots = 16;
    while (slots < expected * 2) slots *= 2;
    slots_.assign(slots, Slot{});
  }
  [[nodiscard]] std::size_t size() const { return size_; }
  // The place of the key already held, or nothing when it was added with `place`.
  std::optional<std::uint32_t> insert(const Key& k, std::uint32_t place) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = slot_of(k);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].key == k) return slots_[i].place;
      if (slots_[i].key == kEmpty) {
        slots_[i] = {k, place};
        ++size_;
        return std::nullopt;
      }
    }
  }

 private:
  static constexpr Key kEmpty{kNoId, kNoId, kNoId, kNoId};
  struct Slot {
    Key key = kEmpty;
    std::uint32_t place = 0;
  };
  [[nodiscard]] std::size_t slot_of(const Key& k) const {
    return static_cast<std::size_t>(
               mix(mix(mix(std::uint64_t{k.s} << 32 | k.p) ^ k.o) ^ k.g)) &
           (slots_.size() - 1);
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{});
    old.swap(slots_);
    size_ = 0;
    for (const Slot& slot : old) {
      if (!(slot.key == kEmpty)) insert(slot.key, slot.place);
    }
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// Ids of texts that outlive the run (the input's and the schema's strings). Open addressing
// with the hash kept beside the id: a look-up costs one slot and, on a hash match, one compare
// of the texts, where a node map adds a bucket and a node to chase.
class Interner {
 public:
  explicit Interner(std::size_t expected) {
    std::size_t slots = 16;
    while (slots < expected * 2) slots *= 2;
    slots_.assign(slots, Slot{});
    texts_.reserve(expected);
  }
  Id intern(std::string_view text) {
    if ((texts_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t hash = std::hash<std::string_view>{}(text);
    for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.id == kNoId) {
        slot = {hash, static_cast<Id>(texts_.size())};
        texts_.push_back(text);
        return slot.id;
      }
      if (slot.hash == hash && texts_[slot.id] == text) return slot.id;
    }
  }
  [[nodiscard]] Id find(std::string_view text) const {
    const std::uint64_t hash = std::hash<std::string_view>{}(text);
    for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.id == kNoId) return kNoId;
      if (slot.hash == hash && texts_[slot.id] == text) return slot.id;
    }
  }
  [[nodiscard]] std::string_view text(Id id) const { return texts_[id]; }
  [[nodiscard]] std::size_t size() const { return texts_.size(); }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    Id id = kNoId;
  };
  void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{});
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.id == kNoId) continue;
      std::size_t i = slot.hash & (slots_.size() - 1);
      while (slots_[i].id != kNoId) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = slot;
    }
  }
  std::vector<Slot> slots_;
  std::vector<std::string_view> texts_;
};

// A relation in id space, child to parents, for breadth-first ancestor walks.
using Parents = std::unordered_map<Id, std::vector<Id>>;

Parents parents_of(const IriRelation& relation, Interner& names) {
  Parents parents;
  for (const auto& [key, members] : relation) {
    const Id parent = names.intern(key);
    for (const auto& member : members) parents[names.intern(member)].push_back(parent);
  }
  return parents;
}

std::vector<Id> ancestors(const Parents& parents, Id start) {
  std::vector<Id> result;
  const auto first = parents.find(start);
  if (first == parents.end()) return result;
  std::unordered_set<Id> seen;
  const auto visit = [&](Id child) {
    const auto it = parents.find(child);
    if (it == parents.end()) return;
    for (const Id p : it->second) {
      if (seen.insert(p).second) result.push_back(p);
    }
  };
  visit(start);
  for (std::size_t i = 0; i < result.size(); ++i) visit(result[i]);
  return result;
}

// What one predicate's triples conclude.
struct PredicateRules {
  std::vector<Id> super_properties;
  std::vector<Id> domains;
  std::vector<Id> ranges;
};

enum class Rule : std::uint8_t { SubClass, SubProperty, Domain, Range };

std::string_view rule_label(Rule rule) {
  switch (rule) {
    case Rule::SubClass: return kRuleSubClass;
    case Rule::SubProperty: return kRuleSubProperty;
    case Rule::Domain: return kRuleDomain;
    case Rule::Range: return kRuleRange;
  }
  return {};
}

// How an inferred triple was first made: the rule and the premise's place in `held`.
struct Origin {
  std::uint32_t premise = 0;
  Rule rule = Rule::SubClass;
};

// Term ids to names, for input given as ids of a dictionary: each distinct id is looked up and
// its text interned once.
class IdNames {
 public:
  explicit IdNames(std::size_t expected) {
    std::size_t slots = 16;
    while (slots < expected * 2) slots *= 2;
    slots_.assign(slots, Slot{});
  }
  // kNoId when the dictionary holds no IRI under the id.
  Id intern(const blockstore::TermId& term, const storage::Dictionary& dictionary, Interner& names) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = blockstore::TermIdHash{}(term) & (slots_.size() - 1);;
         i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.used && slot.term == term) return slot.id;
      if (!slot.used) {
        const iri::Iri* iri = dictionary.get_iri(term);
        if (iri == nullptr) return kNoId;
        slot = {term, names.intern(iri->text()), true};
        ++size_;
        return slot.id;
      }
    }
  }

 private:
  struct Slot {
    blockstore::TermId term;
    Id id = kNoId;
    bool used = false;
  };
  void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{});
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (!slot.used) continue;
      std::size_t i = blockstore::TermIdHash{}(slot.term) & (slots_.size() - 1);
      while (slots_[i].used) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = slot;
    }
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// A literal as N-Triples writes it: the key it is interned under and the text that records show.
std::optional<std::string> literal_ntriples(const blockstore::EncodedObject& object) {
  auto literal = blockstore::decode_literal(object);
  if (!literal) return std::nullopt;
  std::string out = "\"";
  for (const char c : literal->lexical_form) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
  if (!literal->language.empty()) {
    out += '@';
    out += literal->language;
    if (!literal->direction.empty()) out += "--" + literal->direction;
  } else if (literal->datatype != blockstore::kXsdString) {
    out += "^^<" + literal->datatype + ">";
  }
  return out;
}

class Engine {
 public:
  Engine(std::size_t input_size, const MaterialiseOptions& options, bool with_provenance)
      : options_(options),
        provenance_(with_provenance),
        // Names run at about one for every three or four triples.
        names_(input_size / 3 + 64),
        // Room for as many inferred triples as there are input ones before the set grows.
        set_(input_size * 2) {
    type_ = names_.intern(kRdfType);
    default_graph_ = names_.intern(blockstore::kDefaultGraphIri);
    held_.reserve(input_size);
  }

  void add_input(const std::vector<IriTriple>& triples) {
    // Gathered triples come subject by subject, mostly with a handful of predicates.
    std::string_view last_subject;
    Id subject = kNoId;
    std::string_view last_predicate;
    Id predicate = kNoId;
    for (const auto& t : triples) {
      if (subject == kNoId || t.subject != last_subject) {
        last_subject = t.subject;
        subject = names_.intern(t.subject);
      }
      if (predicate == kNoId || t.predicate != last_predicate) {
        last_predicate = t.predicate;
        predicate = names_.intern(t.predicate);
      }
      hold_input({subject, predicate, names_.intern(t.object), default_graph_});
    }
  }
  // False when a term is not an IRI of the dictionary or a literal without its value. A
  // literal object's statement whose predicate is not in `literal_predicates` neither concludes
  // anything nor can be concluded: it is only counted (the gathering holds each quad once).
  bool add_input(const GatheredQuads& gathered, const storage::Dictionary& dictionary,
                 const TermIdSet& literal_predicates) {
    quads_ = true;
    IdNames ids(gathered.size() / 3 + 64);
    // As with texts: the subject, predicate and graph mostly repeat from one quad to the next.
    const IdQuad* last = nullptr;
    Key k;
    for (const auto& q : gathered.quads) {
      if (q.literal && !literal_predicates.contains(q.predicate)) {
        ++counted_only_;
        continue;
      }
      if (last == nullptr || q.subject != last->subject) k.s = ids.intern(q.subject, dictionary, names_);
      if (last == nullptr || q.predicate != last->predicate) {
        k.p = ids.intern(q.predicate, dictionary, names_);
      }
      if (last == nullptr || q.graph != last->graph) k.g = ids.intern(q.graph, dictionary, names_);
      k.o = q.literal ? literal_name(q.object, gathered) : ids.intern(q.object, dictionary, names_);
      last = &q;
      if (k.s == kNoId || k.p == kNoId || k.o == kNoId || k.g == kNoId) return false;
      hold_input(k);
    }
    return true;
  }

  // After the input: the schema in id space and the order of all names.
  void prepare(const RewriteSchema& schema) {
    input_count_ = held_.size();
    subclass_parents_ = parents_of(schema.subclasses_of, names_);
    subproperty_parents_ = parents_of(schema.subproperties_of, names_);
    for (const auto& [p, classes] : schema.domains) {
      auto& list = domains_[names_.intern(p)];
      for (const auto& c : classes) list.push_back(names_.intern(c));
    }
    for (const auto& [p, classes] : schema.ranges) {
      auto& list = ranges_[names_.intern(p)];
      for (const auto& c : classes) list.push_back(names_.intern(c));
    }
    rank_.resize(names_.size());
    std::vector<Id> order(names_.size());
    std::iota(order.begin(), order.end(), Id{0});
    std::sort(order.begin(), order.end(),
              [&](Id a, Id b) { return names_.text(a) < names_.text(b); });
    for (std::size_t i = 0; i < order.size(); ++i) rank_[order[i]] = static_cast<Id>(i);
    predicate_rules_.resize(names_.size(), kNoId);
    class_ancestors_.resize(names_.size(), kNoId);
    literal_.resize(names_.size(), false);
    for (const auto& [id, value] : literal_values_) literal_[id] = true;
  }

  std::expected<MaterialisedClosure, core::SystemError> run() {
    if (set_.size() + counted_only_ > options_.max_triples) return too_many();
    // The first pass reads every input triple; each later one the triples the pass before it
    // added. A triple found twice in one pass keeps the record of the premise first in triple
    // order, as if the pass had read its premises in that order.
    std::size_t begin = 0;
    std::uint64_t iterations = 0;
    for (;;) {
      const std::size_t end = held_.size();
      pass_begin_ = end;
      for (std::size_t premise = begin; premise < end; ++premise) {
        if (!conclude(static_cast<std::uint32_t>(premise))) return too_many();
      }
      if (held_.size() == end) break;
      ++iterations;
      begin = end;
    }
    return finish(iterations);
  }

 private:
  std::unexpected<core::SystemError> too_many() const {
    return std::unexpected(core::SystemError(core::QueryErrorKind::Execution{
        "rdfs closure: the closure would hold more than " + std::to_string(options_.max_triples) +
        " triples"}));
  }

  bool text_less(const Key& a, const Key& b) const {
    if (a.s != b.s) return rank_[a.s] < rank_[b.s];
    if (a.p != b.p) return rank_[a.p] < rank_[b.p];
    if (a.o != b.o) return rank_[a.o] < rank_[b.o];
    return rank_[a.g] < rank_[b.g];
  }

  // The id of a literal object's N-Triples text, its value kept for the output; kNoId when the
  // gathering holds no value under the literal's id or the value is no literal.
  Id literal_name(const blockstore::TermId& term, const GatheredQuads& gathered) {
    if (const auto it = literal_ids_.find(term); it != literal_ids_.end()) return it->second;
    const auto value = gathered.literals.find(term);
    if (value == gathered.literals.end()) return kNoId;
    auto text = literal_ntriples(value->second);
    if (!text) return kNoId;
    const Id id = names_.intern(literal_texts_.emplace_back(std::move(*text)));
    literal_values_.try_emplace(id, value->second);
    literal_ids_.emplace(term, id);
    return id;
  }
  void sort_by_text(std::vector<std::uint32_t>& places) const {
    std::sort(places.begin(), places.end(),
              [&](std::uint32_t a, std::uint32_t b) { return text_less(held_[a], held_[b]); });
  }

  const PredicateRules& rules_of(Id p) {
    if (predicate_rules_[p] == kNoId) {
      PredicateRules r;
      r.super_properties = ancestors(subproperty_parents_, p);
      const auto collect = [&](const std::unordered_map<Id, std::vector<Id>>& relation,
                               std::vector<Id>& out) {
        std::unordered_set<Id> seen;
        const auto add_from = [&](Id property) {
          const auto it = relation.find(property);
          if (it == relation.end()) return;
          for (const Id c : it->second) {
            if (seen.insert(c).second) out.push_back(c);
          }
        };
        add_from(p);
        for (const Id q : r.super_properties) add_from(q);
      };
      collect(domains_, r.domains);
      collect(ranges_, r.ranges);
      predicate_rules_[p] = static_cast<Id>(rules_.size());
      rules_.push_back(std::move(r));
    }
    return rules_[predicate_rules_[p]];
  }
  const std::vector<Id>& super_classes(Id c) {
    if (class_ancestors_[c] == kNoId) {
      class_ancestors_[c] = static_cast<Id>(classes_.size());
      classes_.push_back(ancestors(subclass_parents_, c));
    }
    return classes_[class_ancestors_[c]];
  }

  void hold_input(const Key& k) {
    if (!set_.insert(k, static_cast<std::uint32_t>(held_.size()))) held_.push_back(k);
  }

  // False when the closure outgrew its bound.
  bool add(const Key& k, std::uint32_t premise, Rule rule) {
    const auto held = set_.insert(k, static_cast<std::uint32_t>(held_.size()));
    if (!held) {
      held_.push_back(k);
      if (provenance_) origins_.push_back({premise, rule});
      return set_.size() + counted_only_ <= options_.max_triples;
    }
    // Found again in the pass that found it: an earlier premise in triple order takes over (a
    // later rule of the same premise does not).
    if (provenance_ && *held >= pass_begin_) {
      Origin& origin = origins_[*held - input_count_];
      if (text_less(held_[premise], held_[origin.premise])) origin = {premise, rule};
    }
    return true;
  }

  bool conclude(std::uint32_t premise) {
    const Key t = held_[premise];
    if (t.p == type_) {
      for (const Id c : super_classes(t.o)) {
        if (!add({t.s, type_, c, t.g}, premise, Rule::SubClass)) return false;
      }
      return true;
    }
    const PredicateRules& r = rules_of(t.p);
    for (const Id q : r.super_properties) {
      if (!add({t.s, q, t.o, t.g}, premise, Rule::SubProperty)) return false;
    }
    for (const Id d : r.domains) {
      if (!add({t.s, type_, d, t.g}, premise, Rule::Domain)) return false;
    }
    // A literal is never a subject: its range gives nothing.
    if (literal_[t.o]) return true;
    for (const Id c : r.ranges) {
      if (!add({t.o, type_, c, t.g}, premise, Rule::Range)) return false;
    }
    return true;
  }

  // The place of a graph in `graphs`, given on first use.
  std::uint32_t graph_place(Id graph, InferredPlaces& places) {
    const auto [it, added] =
        graph_places_.try_emplace(graph, static_cast<std::uint32_t>(places.graphs.size()));
    if (added) places.graphs.emplace_back(names_.text(graph));
    return it->second;
  }

  IriTriple texts(const Key& k) const {
    return {std::string(names_.text(k.s)), std::string(names_.text(k.p)),
            std::string(names_.text(k.o))};
  }

  MaterialisedClosure finish(std::uint64_t iterations) {
    MaterialisedClosure out;
    out.iterations = iterations;
    out.closure_size = held_.size() + counted_only_;
    std::vector<std::uint32_t> inferred(held_.size() - input_count_);
    std::iota(inferred.begin(), inferred.end(), static_cast<std::uint32_t>(input_count_));
    sort_by_text(inferred);
    out.inferred.reserve(inferred.size());
    for (const std::uint32_t i : inferred) out.inferred.push_back(texts(held_[i]));
    if (quads_) {
      out.places.graph_of.reserve(inferred.size());
      for (std::uint32_t n = 0; n < inferred.size(); ++n) {
        const Key& k = held_[inferred[n]];
        out.places.graph_of.push_back(graph_place(k.g, out.places));
        if (literal_[k.o]) out.places.literals.emplace_back(n, literal_values_.at(k.o));
      }
    }
    if (provenance_) {
      const std::size_t records = std::min(options_.max_provenance, inferred.size());
      out.provenance.reserve(records);
      for (std::size_t n = 0; n < records; ++n) {
        const Origin& origin = origins_[inferred[n] - input_count_];
        out.provenance.push_back(InferenceRecord{out.inferred[n], std::string(rule_label(origin.rule)),
                                                 {texts(held_[origin.premise])}});
      }
    }
    if (options_.list_closure) {
      std::vector<std::uint32_t> all;
      if (options_.listed_predicates == nullptr) {
        all.resize(held_.size());
        std::iota(all.begin(), all.end(), std::uint32_t{0});
      } else {
        std::vector<bool> listed(names_.size());
        for (const auto& p : *options_.listed_predicates) {
          if (const Id id = names_.find(p); id != kNoId) listed[id] = true;
        }
        for (std::uint32_t i = 0; i < held_.size(); ++i) {
          if (listed[held_[i].p] && !literal_[held_[i].o]) all.push_back(i);
        }
      }
      sort_by_text(all);
      out.closure.reserve(all.size());
      for (const std::uint32_t i : all) out.closure.push_back(texts(held_[i]));
      if (quads_) {
        out.closure_graph_of.reserve(all.size());
        for (const std::uint32_t i : all) out.closure_graph_of.push_back(graph_place(held_[i].g, out.places));
      }
    }
    return out;
  }

  const MaterialiseOptions& options_;
  bool provenance_;
  // Whether the input came as quads, whose graphs and literals the output places.
  bool quads_ = false;
  // Input statements counted but not held.
  std::size_t counted_only_ = 0;
  Interner names_;
  Id type_ = 0;
  Id default_graph_ = 0;
  // Literal objects: their N-Triples texts (the names' storage), values and ids by term id; by
  // name id, from the run's start, whether a name is a literal.
  std::deque<std::string> literal_texts_;
  std::unordered_map<Id, blockstore::EncodedObject> literal_values_;
  std::unordered_map<blockstore::TermId, Id, blockstore::TermIdHash> literal_ids_;
  std::vector<bool> literal_;
  std::unordered_map<Id, std::uint32_t> graph_places_;
  KeySet set_;
  // The distinct input, then every inferred triple in the order found.
  std::vector<Key> held_;
  std::size_t input_count_ = 0;
  // Where the triples found by the running pass begin in `held_`.
  std::size_t pass_begin_ = 0;
  // Parallel to the inferred part of `held_`.
  std::vector<Origin> origins_;
  Parents subclass_parents_;
  Parents subproperty_parents_;
  std::unordered_map<Id, std::vector<Id>> domains_;
  std::unordered_map<Id, std::vector<Id>> ranges_;
  std::vector<Id> rank_;
  // By id: the place of the worked-out rules or super-classes, kNoId until first used.
  std::vector<Id> predicate_rules_;
  std::vector<PredicateRules> rules_;
  std::vector<Id> class_ancestors_;
  std::vector<std::vector<Id>> classes_;
};

}  // namespace

namespace {

std::expected<MaterialisedClosure, core::SystemError> closure_of(
    const std::vector<IriTriple>& triples, const RewriteSchema& schema,
    const MaterialiseOptions& options, bool provenance) {
  Engine engine(triples.size(), options, provenance);
  engine.add_input(triples);
  engine.prepare(schema);
  return engine.run();
}

std::expected<MaterialisedClosure, core::SystemError> closure_of(
    const GatheredQuads& quads, const storage::Dictionary& dictionary,
    const RewriteSchema& schema, const MaterialiseOptions& options, bool provenance) {
  // The predicates whose literal-object statements take part: those with a super-property or a
  // domain, and the super-properties, whose statements a conclusion may repeat.
  TermIdSet literal_predicates;
  for (const auto& [parent, children] : schema.subproperties_of) {
    literal_predicates.insert(blockstore::iri_id128(parent));
    for (const auto& child : children) literal_predicates.insert(blockstore::iri_id128(child));
  }
  for (const auto& [property, classes] : schema.domains) {
    literal_predicates.insert(blockstore::iri_id128(property));
  }
  Engine engine(quads.size(), options, provenance);
  if (!engine.add_input(quads, dictionary, literal_predicates)) {
    return std::unexpected(core::SystemError(core::QueryErrorKind::Execution{
        "rdfs closure: a gathered term is not an IRI of the dictionary nor a kept literal"}));
  }
  engine.prepare(schema);
  return engine.run();
}

// The statements of the schema vocabulary and of the OWL property axioms among gathered quads,
// whatever their graph (a statement of two graphs twice).
std::vector<IriTriple> vocabulary_triples(const GatheredQuads& quads,
                                          const storage::Dictionary& dictionary) {
  const std::array<blockstore::TermId, 5> predicates = {
      blockstore::iri_id128(kSubClassOf), blockstore::iri_id128(kSubPropertyOf),
      blockstore::iri_id128(kDomain), blockstore::iri_id128(kRange), blockstore::iri_id128(kInverseOf)};
  const blockstore::TermId type = blockstore::iri_id128(kRdfType);
  const blockstore::TermId symmetric = blockstore::iri_id128(kSymmetricProperty);
  const blockstore::TermId transitive = blockstore::iri_id128(kTransitiveProperty);
  std::vector<IriTriple> out;
  for (const auto& q : quads.quads) {
    if (q.literal) continue;
    const bool vocabulary =
        std::find(predicates.begin(), predicates.end(), q.predicate) != predicates.end() ||
        (q.predicate == type && (q.object == symmetric || q.object == transitive));
    if (!vocabulary) continue;
    const iri::Iri* s = dictionary.get_iri(q.subject);
    const iri::Iri* p = dictionary.get_iri(q.predicate);
    const iri::Iri* o = dictionary.get_iri(q.object);
    if (s && p && o) out.push_back({std::string(s->text()), std::string(p->text()), std::string(o->text())});
  }
  return out;
}

}  // namespace

std::expected<MaterialisedClosure, core::SystemError> materialise_rdfs(
    const std::vector<IriTriple>& triples, const RewriteSchema& schema,
    const MaterialiseOptions& options) {
  return closure_of(triples, schema, options, true);
}

std::expected<MaterialisedClosure, core::SystemError> materialise_rdfs_base(
    const std::vector<IriTriple>& triples, const RewriteSchema& schema,
    const MaterialiseOptions& options) {
  return closure_of(triples, schema, options, false);
}

std::expected<MaterialisedClosure, core::SystemError> materialise_rdfs(
    const GatheredQuads& triples, const storage::Dictionary& dictionary,
    const MaterialiseOptions& options) {
  const RewriteSchema schema = rewrite_schema_from_triples(vocabulary_triples(triples, dictionary));
  return closure_of(triples, dictionary, schema, options, true);
}

namespace {

// The OWL property rules declared among the vocabulary, and every predicate they read or
// conclude: inverse pairs are held both ways, so each such predicate is named in the rules.
struct DeclaredRules {
  executor::PropertyRuleSet rules;
  IriSet predicates;
};

DeclaredRules declared_rules(const std::vector<IriTriple>& vocabulary) {
  DeclaredRules out;
  {
    RewriteSchema unused;
    OwlPropertyAxioms axioms;
    for (const auto& t : vocabulary) {
      if (t.predicate == kInverseOf ||
          (t.predicate == kRdfType &&
           (t.object == kSymmetricProperty || t.object == kTransitiveProperty))) {
        schema_add_triple(unused, axioms, t.subject, t.predicate, t.object, true);
      }
    }
    out.rules = {std::move(axioms.inverse_of), std::move(axioms.symmetric),
                 std::move(axioms.transitive)};
  }
  const executor::PropertyRuleSet& rules = out.rules;
  out.predicates.insert(rules.symmetric.begin(), rules.symmetric.end());
  out.predicates.insert(rules.transitive.begin(), rules.transitive.end());
  for (const auto& [p, inverses] : rules.inverse_of) out.predicates.insert(p);
  return out;
}

// The options of an RDFS closure that lists only the triples the property rules take part in.
MaterialiseOptions listing_rule_predicates(MaterialiseOptions options, const IriSet& predicates) {
  options.list_closure = true;
  options.listed_predicates = &predicates;
  return options;
}

// `closure` gives the RDFS closure listing only the triples of the predicates given.
template <class Closure>
std::expected<OwlRlClosure, core::SystemError> owl_rl_over(const std::vector<IriTriple>& vocabulary,
                                                           std::size_t max_triples,
                                                           Closure closure) {
  DeclaredRules declared = declared_rules(vocabulary);
  auto base = closure(listing_rule_predicates({.max_triples = max_triples}, declared.predicates));
  if (!base) return std::unexpected(std::move(base.error()));
  return materialise_owl_rl_from(
      OwlRlBase{std::move(declared.rules), std::move(base->closure), base->closure_size,
                std::move(base->places.graphs), std::move(base->closure_graph_of)},
      max_triples);
}

}  // namespace

std::expected<RdfsClosureForOwlRl, core::SystemError> materialise_rdfs_for_owl_rl(
    const GatheredQuads& triples, const storage::Dictionary& dictionary,
    const MaterialiseOptions& options) {
  const std::vector<IriTriple> vocabulary = vocabulary_triples(triples, dictionary);
  const RewriteSchema schema = rewrite_schema_from_triples(vocabulary);
  DeclaredRules declared = declared_rules(vocabulary);
  auto closure = closure_of(triples, dictionary, schema,
                            listing_rule_predicates(options, declared.predicates), true);
  if (!closure) return std::unexpected(std::move(closure.error()));
  RdfsClosureForOwlRl out;
  out.owl_rl_base = {std::move(declared.rules), std::move(closure->closure), closure->closure_size,
                     closure->places.graphs, std::move(closure->closure_graph_of)};
  out.rdfs = std::move(*closure);
  out.rdfs.closure.clear();
  return out;
}

namespace {

std::unexpected<core::SystemError> owl_rl_too_many(std::size_t max_triples) {
  return std::unexpected(core::SystemError(core::QueryErrorKind::Execution{
      "owl-rl closure: the closure would hold more than " + std::to_string(max_triples) +
      " triples"}));
}

bool triple_less(const IriTriple& a, const IriTriple& b) {
  if (a.subject != b.subject) return a.subject < b.subject;
  if (a.predicate != b.predicate) return a.predicate < b.predicate;
  return a.object < b.object;
}

// The property rules in each graph of the base on its own, then over the union of the graphs
// for what only a chain through two graphs concludes, which goes to the default graph.
std::expected<OwlRlClosure, core::SystemError> owl_rl_per_graph(OwlRlBase base,
                                                                std::size_t max_triples) {
  OwlRlClosure out;
  out.rdfs_base_triples = base.closure_size;
  out.places.graphs = std::move(base.graphs);
  std::vector<std::vector<IriTriple>> by_graph(out.places.graphs.size());
  for (std::size_t i = 0; i < base.listed.size(); ++i) {
    by_graph[base.listed_graph_of[i]].push_back(std::move(base.listed[i]));
  }
  base.listed.clear();
  // The inferred triples at a place stay below this many; the bound is checked over the whole.
  const auto room = [&] {
    const std::size_t held = base.closure_size + out.inferred.size();
    return held >= max_triples ? 0 : max_triples - held;
  };
  // Every triple the graphs hold or conclude, for what the union adds beyond them.
  std::vector<IriTriple> known;
  for (std::uint32_t g = 0; g < by_graph.size(); ++g) {
    if (by_graph[g].empty()) continue;
    auto fixpoint = executor::materialise_rule_fixpoint(
        by_graph[g], base.rules, {.max_triples = by_graph[g].size() + room()});
    if (!fixpoint) return owl_rl_too_many(max_triples);
    out.iterations = std::max(out.iterations, fixpoint->iterations);
    for (auto& t : fixpoint->inferred_triples) {
      out.inferred.push_back(std::move(t));
      out.places.graph_of.push_back(g);
    }
    if (out.places.graphs.size() > 1) {
      for (auto& t : fixpoint->all_triples) known.push_back(std::move(t));
    }
  }
  if (out.places.graphs.size() > 1) {
    std::sort(known.begin(), known.end(), triple_less);
    known.erase(std::unique(known.begin(), known.end()), known.end());
    std::vector<IriTriple> all;
    for (const auto& list : by_graph) all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end(), triple_less);
    all.erase(std::unique(all.begin(), all.end()), all.end());
    auto fixpoint = executor::materialise_rule_fixpoint(
        all, base.rules, {.max_triples = all.size() + room()});
    if (!fixpoint) return owl_rl_too_many(max_triples);
    std::uint32_t default_place = 0;
    while (default_place < out.places.graphs.size() &&
           out.places.graphs[default_place] != blockstore::kDefaultGraphIri) {
      ++default_place;
    }
    bool used = false;
    for (auto& t : fixpoint->inferred_triples) {
      if (std::binary_search(known.begin(), known.end(), t, triple_less)) continue;
      out.inferred.push_back(std::move(t));
      out.places.graph_of.push_back(default_place);
      used = true;
    }
    if (used) {
      out.iterations = std::max(out.iterations, fixpoint->iterations);
      if (default_place == out.places.graphs.size()) {
        out.places.graphs.emplace_back(blockstore::kDefaultGraphIri);
      }
    }
  }
  out.total_triples = base.closure_size + out.inferred.size();
  if (out.total_triples > max_triples) return owl_rl_too_many(max_triples);
  return out;
}

}  // namespace

std::expected<OwlRlClosure, core::SystemError> materialise_owl_rl_from(OwlRlBase base,
                                                                       std::size_t max_triples) {
  // Over quads of more than one graph each graph has its own run.
  if (base.graphs.size() > 1) return owl_rl_per_graph(std::move(base), max_triples);
  const std::size_t unlisted = base.closure_size - base.listed.size();
  auto fixpoint = executor::materialise_rule_fixpoint(
      base.listed, base.rules, {.max_triples = max_triples - std::min(max_triples, unlisted)});
  // Its only failure is the bound, which it counts over the part it was given.
  if (!fixpoint) return owl_rl_too_many(max_triples);
  OwlRlClosure out;
  out.rdfs_base_triples = base.closure_size;
  out.total_triples = unlisted + fixpoint->all_triples.size();
  out.inferred = std::move(fixpoint->inferred_triples);
  out.iterations = fixpoint->iterations;
  if (!base.graphs.empty()) {
    out.places.graphs = std::move(base.graphs);
    out.places.graph_of.assign(out.inferred.size(), 0);
  }
  return out;
}

std::expected<OwlRlClosure, core::SystemError> materialise_owl_rl(
    const std::vector<IriTriple>& triples, std::size_t max_triples) {
  const RewriteSchema schema = rewrite_schema_from_triples(triples);
  return owl_rl_over(triples, max_triples, [&](const MaterialiseOptions& options) {
    return closure_of(triples, schema, options, false);
  });
}

std::expected<OwlRlClosure, core::SystemError> materialise_owl_rl(
    const GatheredQuads& triples, const storage::Dictionary& dictionary,
    std::size_t max_triples) {
  const std::vector<IriTriple> vocabulary = vocabulary_triples(triples, dictionary);
  const RewriteSchema schema = rewrite_schema_from_triples(vocabulary);
  return owl_rl_over(vocabulary, max_triples, [&](const MaterialiseOptions& options) {
    return closure_of(triples, dictionary, schema, options, false);
  });
}

}  // namespace zinq::reasoner
