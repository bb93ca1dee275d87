// Turtle text of a graph result: subjects grouped with ";" between their predicates and ","
// between the objects of one predicate. Groups are keyed by the N-Triples text of the term,
// kept in order of first appearance; the "already seen" tests go through hash maps, so the
// writer stays linear in the number of triples.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zinq/executor/result_writers.hpp>

#include "serialize_internal.hpp"

namespace zinq::executor {

namespace {

using serialize::Failure;

struct SubjectGroup {
  std::string text;
  // Per triple of this subject, in input order: the predicate's index in the predicate table
  // and the triple's index in the input.
  std::vector<std::pair<std::uint32_t, std::size_t>> members;
};

ResultWriteError triple_error(Failure failure, std::size_t index, std::string_view position) {
  ResultWriteError error = serialize::to_error(std::move(failure));
  error.row = index;
  error.triple = true;
  error.variable = std::string(position);
  return error;
}

}  // namespace

WriteResult<std::string> write_graph_turtle(std::span<const GraphTriple> triples) {
  Failure failure;
  std::vector<SubjectGroup> subjects;
  std::unordered_map<std::string, std::size_t> subject_index;
  // Predicates are few: every distinct predicate text is kept once.
  std::vector<std::string> predicates;
  std::unordered_map<std::string, std::uint32_t> predicate_index;

  subject_index.reserve(triples.size() / 2);
  std::string text;
  for (std::size_t i = 0; i < triples.size(); ++i) {
    text.clear();
    if (!serialize::term_ntriples(text, triples[i].subject, failure)) {
      return std::unexpected(triple_error(std::move(failure), i, "subject"));
    }
    auto [s, s_new] = subject_index.try_emplace(text, subjects.size());
    if (s_new) subjects.push_back(SubjectGroup{text, {}});
    SubjectGroup& group = subjects[s->second];

    text.clear();
    if (!serialize::term_ntriples(text, triples[i].predicate, failure)) {
      return std::unexpected(triple_error(std::move(failure), i, "predicate"));
    }
    auto [p, p_new] = predicate_index.try_emplace(text, static_cast<std::uint32_t>(predicates.size()));
    if (p_new) predicates.push_back(text);
    group.members.emplace_back(p->second, i);
  }

  std::string out;
  std::size_t size = 0;
  for (const SubjectGroup& group : subjects) {
    size += group.text.size() + 4;
    for (const auto& [predicate, triple] : group.members) {
      size += predicates[predicate].size() + serialize::text_size(triples[triple].object) + 8;
    }
  }
  out.reserve(size + size / 8);
  // Per subject: the predicates in order of first appearance, each with its triples.
  std::unordered_map<std::uint32_t, std::size_t> order_of;
  std::vector<std::pair<std::uint32_t, std::vector<std::size_t>>> by_predicate;
  for (std::size_t n = 0; n < subjects.size(); ++n) {
    const SubjectGroup& group = subjects[n];
    if (n > 0) out += '\n';
    out += group.text;
    order_of.clear();
    by_predicate.clear();
    for (const auto& [predicate, triple] : group.members) {
      auto [at, fresh] = order_of.try_emplace(predicate, by_predicate.size());
      if (fresh) by_predicate.push_back({predicate, {}});
      by_predicate[at->second].second.push_back(triple);
    }
    for (std::size_t k = 0; k < by_predicate.size(); ++k) {
      out += k == 0 ? " " : " ;\n    ";
      out += predicates[by_predicate[k].first];
      const auto& objects = by_predicate[k].second;
      for (std::size_t o = 0; o < objects.size(); ++o) {
        if (o > 0) out += " ,";
        out += ' ';
        if (!serialize::term_ntriples(out, triples[objects[o]].object, failure)) {
          return std::unexpected(triple_error(std::move(failure), objects[o], "object"));
        }
      }
    }
    out += " .\n";
  }
  return out;
}

}  // namespace zinq::executor
