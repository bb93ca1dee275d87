/*
 * Decides whether two triple lists state the same graph when only blank-node labels may differ.
 * Each list becomes a Graph with literals normalised and duplicates dropped; after a size check,
 * refine colours the blank nodes of both graphs by the triples they stand in. If the colour
 * tallies agree, search pairs nodes of equal colour by backtracking and tests each complete
 * pairing on rendered triples. Renamer does the rendering, with labels kept, replaced by colours
 * or mapped to the other graph.
 */
#include <zinq/rdf_model/graph_isomorphism.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <zinq/rdf_model/lexical.hpp>

namespace zinq::rdf_model {

namespace {

using Labels = std::unordered_map<std::string, std::string>;

// Copies the graph with literals in their RDF 1.1 comparison form.
RdfObject normalise(RdfObject object);

// Recurses into quoted triples so that a literal at any depth is compared in the same form. The
// nested triple is moved out and its result moved back into the same allocation.
RdfTriple normalise(RdfTriple triple) {
  if (auto* quoted = std::get_if<Triple>(&triple.subject)) {
    quoted->triple() = normalise(std::move(quoted->triple()));
  }
  triple.object = normalise(std::move(triple.object));
  return triple;
}

RdfObject normalise(RdfObject object) {
  if (auto* typed = std::get_if<TypedLiteral>(&object)) {
    if (typed->datatype == kXsdStringIri) return Literal{std::move(typed->value)};
  } else if (auto* tagged = std::get_if<LangLiteral>(&object)) {
    // The cast keeps tolower defined for bytes above 0x7F.
    for (char& c : tagged->lang) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  } else if (auto* quoted = std::get_if<Triple>(&object)) {
    quoted->triple() = normalise(std::move(quoted->triple()));
  }
  return object;
}

// The N-Triples text of a triple with every blank-node label renamed through `rename`.
struct Renamer {
  // Held by reference, so the callable must outlive the Renamer.
  const std::function<std::string(const std::string&)>& rename;

  void term(const RdfSubject& s, std::string& out) const {
    if (const auto* b = std::get_if<BlankNode>(&s)) {
      out += "_:" + rename(b->label);
    } else if (const auto* q = std::get_if<Triple>(&s)) {
      out += "<< ";
      triple_text(q->triple(), out);
      out += " >>";
    } else {
      out += to_ntriples(s);
    }
  }
  void term(const RdfObject& o, std::string& out) const {
    if (const auto* b = std::get_if<BlankNode>(&o)) {
      out += "_:" + rename(b->label);
    } else if (const auto* q = std::get_if<Triple>(&o)) {
      out += "<< ";
      triple_text(q->triple(), out);
      out += " >>";
    } else {
      out += to_ntriples(o);
    }
  }
  void triple_text(const RdfTriple& t, std::string& out) const {
    term(t.subject, out);
    out += " <" + t.predicate + "> ";
    term(t.object, out);
  }
  [[nodiscard]] std::string text(const RdfTriple& t) const {
    std::string out;
    triple_text(t, out);
    return out;
  }
};

void collect_labels(const RdfTriple& t, std::set<std::string>& labels) {
  if (const auto* b = std::get_if<BlankNode>(&t.subject)) labels.insert(b->label);
  if (const auto* q = std::get_if<Triple>(&t.subject)) collect_labels(q->triple(), labels);
  if (const auto* b = std::get_if<BlankNode>(&t.object)) labels.insert(b->label);
  if (const auto* q = std::get_if<Triple>(&t.object)) collect_labels(q->triple(), labels);
}

struct Graph {
  std::vector<RdfTriple> triples;
  std::vector<std::string> nodes;
  std::map<std::string, std::size_t> colour;  // blank node -> colour

  explicit Graph(const std::vector<RdfTriple>& input) {
    std::set<std::string> seen_texts;
    std::set<std::string> labels;
    const std::function<std::string(const std::string&)> keep = [](const std::string& l) { return l; };
    for (const RdfTriple& t : input) {
      RdfTriple n = normalise(t);
      // Comparing after normalising makes "v" and its xsd:string form one triple, so the later
      // size check counts distinct triples. Labels come from kept triples only, which gives every
      // node at least one triple and so a signature.
      if (seen_texts.insert(Renamer{keep}.text(n)).second) {
        collect_labels(n, labels);
        triples.push_back(std::move(n));
      }
    }
    nodes.assign(labels.begin(), labels.end());
    for (const auto& l : nodes) colour[l] = 0;
  }

  // One round of refinement: a node's new colour names the multiset of the triples it stands
  // in, with itself marked and every other blank node replaced by its colour.
  std::map<std::string, std::string> signatures() const {
    std::map<std::string, std::vector<std::string>> parts;
    for (const RdfTriple& t : triples) {
      std::set<std::string> here;
      collect_labels(t, here);
      // With a->b and b->c all coloured 0, b gets "_:c0 <p> _:SELF" and "_:SELF <p> _:c0" while a
      // gets only the second, so their colours part.
      for (const std::string& self : here) {
        const std::function<std::string(const std::string&)> rename = [&](const std::string& l) {
          return l == self ? std::string("SELF") : "c" + std::to_string(colour.at(l));
        };
        parts[self].push_back(Renamer{rename}.text(t));
      }
    }
    std::map<std::string, std::string> out;
    for (auto& [node, list] : parts) {
      // Sorting removes the order of the input list, which must not affect the signature.
      std::sort(list.begin(), list.end());
      std::string joined;
      for (const auto& p : list) joined += p + "\n";
      out[node] = std::move(joined);
    }
    return out;
  }
};

// Refines both graphs together so that equal colours mean the same thing in both.
void refine(Graph& a, Graph& b) {
  // An isomorphism preserves the colours of every round, so stopping at this bound can leave
  // search more candidates but never hides a match.
  for (std::size_t round = 0; round <= a.nodes.size() + 1; ++round) {
    auto sa = a.signatures();
    auto sb = b.signatures();
    std::map<std::string, std::size_t> ids;
    // One id table for both graphs gives equal signatures equal numbers. Ids follow first
    // appearance in node order, so a partition that no longer splits gets the same numbers again
    // and the loop ends.
    for (const auto& [n, s] : sa) ids.emplace(s, ids.size());
    for (const auto& [n, s] : sb) ids.emplace(s, ids.size());
    bool changed = false;
    auto apply = [&](Graph& g, const std::map<std::string, std::string>& sig) {
      for (auto& [n, c] : g.colour) {
        const std::size_t next = ids.at(sig.at(n));
        if (next != c) changed = true;
        c = next;
      }
    };
    apply(a, sa);
    apply(b, sb);
    if (!changed) return;
  }
}

// Assigns a.nodes[index] and recurses; a pairing is checked against the triples only once every
// node has a partner. `used` keeps the mapping one-to-one.
bool search(const Graph& a, const Graph& b, const std::set<std::string>& target,
            std::size_t index, std::map<std::string, std::string>& mapping,
            std::set<std::string>& used) {
  if (index == a.nodes.size()) {
    const std::function<std::string(const std::string&)> rename = [&](const std::string& l) {
      return mapping.at(l);
    };
    for (const RdfTriple& t : a.triples) {
      // Inclusion is enough: both graphs hold equally many distinct triples, and a one-to-one
      // renaming cannot merge two of them.
      if (!target.contains(Renamer{rename}.text(t))) return false;
    }
    return true;
  }
  const std::string& node = a.nodes[index];
  for (const std::string& candidate : b.nodes) {
    if (used.contains(candidate) || b.colour.at(candidate) != a.colour.at(node)) continue;
    mapping[node] = candidate;
    used.insert(candidate);
    if (search(a, b, target, index + 1, mapping, used)) return true;
    used.erase(candidate);
  }
  mapping.erase(node);
  return false;
}

}  // namespace

bool isomorphic(const std::vector<RdfTriple>& a, const std::vector<RdfTriple>& b) {
  Graph ga(a);
  Graph gb(b);
  if (ga.triples.size() != gb.triples.size() || ga.nodes.size() != gb.nodes.size()) return false;
  refine(ga, gb);
  std::multiset<std::size_t> ca;
  std::multiset<std::size_t> cb;
  for (const auto& [n, c] : ga.colour) ca.insert(c);
  for (const auto& [n, c] : gb.colour) cb.insert(c);
  // Differing tallies rule a match out; equal ones prove nothing yet, so the search still has to
  // run.
  if (ca != cb) return false;
  const std::function<std::string(const std::string&)> keep = [](const std::string& l) { return l; };
  std::set<std::string> target;
  for (const RdfTriple& t : gb.triples) target.insert(Renamer{keep}.text(t));
  std::map<std::string, std::string> mapping;
  std::set<std::string> used;
  return search(ga, gb, target, 0, mapping, used);
}

}  // namespace zinq::rdf_model
