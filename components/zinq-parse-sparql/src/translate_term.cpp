// Translation of the leaves: IRIs resolved and validated, prefixed names expanded, literals
// typed, blank nodes of patterns turned into variables.
#include "translation.hpp"

#include <variant>

namespace zinq::parse_sparql::detail {

namespace {

constexpr std::string_view kXsd = "http://www.w3.org/2001/XMLSchema#";

// Has no way to report a bad IRI, so local must be a name known to fit. The callers pass fixed
// datatype names, not text from the query.
algebra::IriRef xsd(std::string_view local) {
  std::string text(kXsd);
  text += local;
  return algebra::IriRef{iri::Iri::known(text)};
}

// Joins several lambdas into one callable, so std::visit picks the one that fits the alternative
// held. There is no catch-all, so a new alternative that no lambda accepts stops the build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Only the offset is known at this stage; the other two numbers of the position are left at zero.
tokenizer::ParseError translation_error(std::uint64_t offset, std::string found,
                                        std::string expected) {
  return tokenizer::UnexpectedToken{
      tokenizer::SourcePosition{0, 0, static_cast<std::size_t>(offset)}, std::move(found),
      std::move(expected)};
}

// Uses no base, so text that is not a complete IRI is an error. It is also the validity check for
// expanded prefixed names.
Translated<iri::Iri> Translator::resolve_iri_text(std::string_view text) {
  auto parsed = iri::Iri::parse(text);
  if (!parsed) return std::unexpected(tokenizer::InvalidIri{std::string(text)});
  return std::move(*parsed);
}

// Text that parses by itself is kept as it is, and the base is not consulted. Only other text is
// resolved against the base, and without one it is an error. Both failures report the text as
// written, not a half-resolved form.
Translated<iri::Iri> Translator::resolve_against(const std::optional<iri::Iri>& base,
                                                 std::string_view text) {
  auto parsed = iri::Iri::parse(text);
  if (parsed) return std::move(*parsed);
  if (!base) return std::unexpected(tokenizer::InvalidIri{std::string(text)});
  auto resolved = iri::resolve_iri(*base, text);
  if (!resolved) return std::unexpected(tokenizer::InvalidIri{std::string(text)});
  return std::move(*resolved);
}

// Takes the first mapping with this prefix, which is why the order of prefixes_ decides between
// equal ones. Namespace and local part are joined as they stand and the whole is validated; if
// that fails, no later mapping is tried. An undeclared prefix is reported as "prefix:local".
Translated<iri::Iri> Translator::expand_prefixed_name(const std::string& prefix,
                                                      const std::string& local) const {
  for (const auto& mapping : prefixes_) {
    if (mapping.prefix == prefix) {
      std::string text(mapping.namespace_iri.text());
      text += local;
      return resolve_iri_text(text);
    }
  }
  return std::unexpected(tokenizer::InvalidIri{prefix + ":" + local});
}

// Only a full IRI is resolved against the base. A prefixed name does not need it, since its
// namespace is already an IRI.
Translated<iri::Iri> Translator::resolve_iri_ref(const model::SpannedIri& iri) const {
  if (const auto* full = std::get_if<model::FullIri>(&iri)) {
    return resolve_against(base_, full->value);
  }
  const auto& prefixed = std::get<model::PrefixedIri>(iri);
  return expand_prefixed_name(prefixed.prefix, prefixed.local);
}

// Numbers keep the text they carry and are not parsed, so 1.0 and 1.00 remain different spellings
// of the same datatype. The only branch that can fail is a string whose datatype IRI does not
// resolve.
Translated<algebra::PatternLiteral> Translator::literal(const model::SparqlLiteral& value) const {
  return std::visit(
      Overloaded{
          [](const model::IntegerLiteral& l) -> Translated<algebra::PatternLiteral> {
            return algebra::PatternLiteral{l.text, std::nullopt, std::nullopt, xsd("integer")};
          },
          [](const model::DecimalLiteral& l) -> Translated<algebra::PatternLiteral> {
            return algebra::PatternLiteral{l.text, std::nullopt, std::nullopt, xsd("decimal")};
          },
          [](const model::DoubleLiteral& l) -> Translated<algebra::PatternLiteral> {
            return algebra::PatternLiteral{l.text, std::nullopt, std::nullopt, xsd("double")};
          },
          [](const model::BooleanLiteral& l) -> Translated<algebra::PatternLiteral> {
            return algebra::PatternLiteral{l.value ? "true" : "false", std::nullopt,
                                           std::nullopt, xsd("boolean")};
          },
          [this](const model::StringLiteral& l) -> Translated<algebra::PatternLiteral> {
            // A string with neither language tag nor datatype leaves both absent; no string
            // datatype is filled in here.
            algebra::PatternLiteral out{l.value, l.lang, std::nullopt, std::nullopt};
            if (l.datatype) {
              auto datatype = resolve_iri_ref(*l.datatype);
              if (!datatype) return std::unexpected(std::move(datatype.error()));
              out.datatype = algebra::IriRef{std::move(*datatype)};
            }
            return out;
          },
      },
      value);
}

// The caller's blank_nodes mode decides what a blank node turns into, and it is handed down
// unchanged into nested triple terms.
Translated<algebra::TermPattern> Translator::term(const model::SparqlTerm& value,
                                                  BlankNodes blank_nodes) const {
  return std::visit(
      Overloaded{
          [](const model::SpannedVariable& v) -> Translated<algebra::TermPattern> {
            return algebra::PatternVariable{v.name};
          },
          [this](const model::SpannedIri& i) -> Translated<algebra::TermPattern> {
            auto resolved = resolve_iri_ref(i);
            if (!resolved) return std::unexpected(std::move(resolved.error()));
            return algebra::IriRef{std::move(*resolved)};
          },
          [this](const model::SparqlLiteral& l) -> Translated<algebra::TermPattern> {
            auto typed = literal(l);
            if (!typed) return std::unexpected(std::move(typed.error()));
            return std::move(*typed);
          },
          [blank_nodes](const model::BlankNode& b) -> Translated<algebra::TermPattern> {
            // Each bracketed node is a node of its own: it gets a name from its number that
            // no label can spell (labels never start with ".").
            std::string name(".");
            // The two markers keep labelled and bracketed nodes apart: the label a7 gives ".b_a7",
            // while bracketed node 7 gives ".a7". Without "b_" both would be ".a7" and would
            // wrongly be taken for one node.
            name += b.label ? "b_" : "a";
            name += b.label ? *b.label : std::to_string(b.anonymous);
            switch (blank_nodes) {
              // The same label always gives the same variable, so repeated uses of _:x in a
              // pattern join like any shared variable.
              case BlankNodes::AsVariables: return algebra::PatternVariable{std::move(name)};
              case BlankNodes::AsBlankNodes:
                // A written label is kept as it is. A bracketed node uses its dotted name, which
                // cannot clash with a written label.
                return algebra::BlankNodeLabel{b.label ? *b.label : std::move(name)};
              case BlankNodes::Refused: break;
            }
            return std::unexpected(
                translation_error(b.span.start, "blank node", "no blank node here"));
          },
          [](const model::RdfType&) -> Translated<algebra::TermPattern> {
            return algebra::RdfType{};
          },
          [this, blank_nodes](const model::TripleTerm& t) -> Translated<algebra::TermPattern> {
            // Recurses once per nesting level, so under Refused a blank node deep inside a triple
            // term is rejected as well. The first part that fails ends the translation.
            auto s = term(*t.subject, blank_nodes);
            if (!s) return s;
            auto p = term(*t.predicate, blank_nodes);
            if (!p) return p;
            auto o = term(*t.object, blank_nodes);
            if (!o) return o;
            return algebra::TripleTerm{std::move(*s), std::move(*p), std::move(*o)};
          },
      },
      value);
}

// Builds a fresh list through append_triples(), so on an error the triples gathered so far are
// discarded with it.
Translated<std::vector<algebra::TriplePattern>> Translator::triples(
    const std::vector<model::SparqlTriple>& list, BlankNodes blank_nodes,
    const std::optional<algebra::TermPattern>& graph) const {
  std::vector<algebra::TriplePattern> out;
  out.reserve(list.size());
  auto done = append_triples(list, blank_nodes, graph, out);
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// Adds to the end of out and leaves what is already there. On an error the triples before the
// failing one stay in out: if the second of three fails, one has been added. A caller that passes
// its own list must allow for that.
Translated<void> Translator::append_triples(const std::vector<model::SparqlTriple>& list,
                                            BlankNodes blank_nodes,
                                            const std::optional<algebra::TermPattern>& graph,
                                            std::vector<algebra::TriplePattern>& out) const {
  for (const auto& triple : list) {
    auto s = term(triple.subject, blank_nodes);
    if (!s) return std::unexpected(std::move(s.error()));
    auto p = term(triple.predicate, blank_nodes);
    if (!p) return std::unexpected(std::move(p.error()));
    auto o = term(triple.object, blank_nodes);
    if (!o) return std::unexpected(std::move(o.error()));
    // Each triple gets its own copy of graph, which is absent when the caller names no graph.
    out.emplace_back(std::move(*s), std::move(*p), std::move(*o), graph);
  }
  return {};
}

}  // namespace zinq::parse_sparql::detail
