// What data blocks and templates may hold. INSERT DATA and DELETE DATA hold ground triples,
// alone or in GRAPH blocks named by an IRI; DELETE DATA and DELETE templates hold no blank nodes
// (they could match nothing); update templates hold triples and GRAPH blocks, CONSTRUCT
// templates triples only. Anything else would be dropped or mean nothing, so it is refused.
#include "lowering.hpp"

#include <utility>
#include <variant>

namespace zinq::parse_sparql::detail {
namespace {

struct TemplateCheck {
  const TemplateRules& rules;

  Lowered<void> term(const model::SparqlTerm& value) const {
    if (const auto* variable = std::get_if<model::SpannedVariable>(&value)) {
      if (!rules.variables) return fail(variable->span, "variable");
    } else if (const auto* blank = std::get_if<model::BlankNode>(&value)) {
      if (!rules.blank_nodes) return fail(blank->span, "blank node");
    } else if (const auto* quoted = std::get_if<model::TripleTerm>(&value)) {
      for (const auto* part : {&*quoted->subject, &*quoted->predicate, &*quoted->object}) {
        auto checked = term(*part);
        if (!checked) return checked;
      }
    }
    return {};
  }

  Lowered<void> triples(const model::TriplesElement& element) const {
    for (const model::SparqlTriple& triple : element.triples) {
      for (const auto* part : {&triple.subject, &triple.predicate, &triple.object}) {
        auto checked = term(*part);
        if (!checked) return checked;
      }
    }
    return {};
  }

  Lowered<void> group(const model::GroupPattern& group, bool inside_graph) const {
    for (const model::PatternElement& element : group.elements) {
      if (const auto* plain = std::get_if<model::TriplesElement>(&element.value)) {
        auto checked = triples(*plain);
        if (!checked) return checked;
        continue;
      }
      const auto* graph = std::get_if<model::GraphElement>(&element.value);
      if (graph == nullptr || inside_graph || !rules.graphs) {
        return fail(group.span, graph != nullptr ? "GRAPH block" : "pattern");
      }
      const bool named_by_iri = std::holds_alternative<model::SpannedIri>(graph->name);
      if (!named_by_iri && !std::holds_alternative<model::SpannedVariable>(graph->name)) {
        return fail(graph->span, "GRAPH name");
      }
      if (!named_by_iri && !rules.variables) return fail(graph->span, "variable");
      auto checked = this->group(graph->group, true);
      if (!checked) return checked;
    }
    return {};
  }

  std::unexpected<tokenizer::ParseError> fail(model::TextSpan span, std::string found) const {
    return std::unexpected(lowering_error(span.start, std::move(found), std::string(rules.expected)));
  }
};

}  // namespace

Lowered<void> check_template(const model::GroupPattern& group, const TemplateRules& rules) {
  return TemplateCheck{rules}.group(group, false);
}

}  // namespace zinq::parse_sparql::detail
