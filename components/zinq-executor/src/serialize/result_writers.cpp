/*
 * Turns query solutions and single terms into JSON, XML, CSV and TSV text, appended to a string
 * the caller owns. The select entry point reserves room and passes control to one format's writer,
 * which emits the header, then walks solutions by row and variables by column, handing each bound
 * cell to the term writer of that format. TSV cells go through the N-Triples term writer. Term
 * writers return false after filling a shared Failure, which stops the document at once and is
 * turned into a ResultWriteError with the row and variable. After a failure the output string
 * keeps whatever was already appended.
 */
#include <zinq/executor/result_writers.hpp>

#include <cstdio>
#include <variant>

#include <zinq/algebra/plan_text.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/executor/values.hpp>
#include <zinq/rdf_turtle/turtle_writer.hpp>

#include "serialize_internal.hpp"
#include "text_escape.hpp"

namespace zinq::executor {

namespace serialize {

namespace {

// Gathers the call operators of several lambdas in one object, so that std::visit picks the lambda
// by the type the term holds. None of the visitors below has a catch-all, so a term alternative
// that no lambda accepts stops the build instead of being skipped at run time.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Clang 16 (the fuzz build) deduces no aggregate template arguments without it.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// A prefixed name is joined into `scratch`; a full IRI's text is used in place.
std::string_view iri_text(const algebra::IriRef& iri, std::string& scratch) {
  // The returned view points either into the IRI or into `scratch`, so both must outlive its use,
  // and a second call with the same `scratch` invalidates the first result.
  if (iri.is_full()) return iri.full().text();
  const auto& name = std::get<algebra::PrefixedName>(iri);
  // The prefix is joined as written and not expanded to a namespace: prefix "ex" with local part
  // "a" gives "ex:a". Clearing first lets one buffer serve several calls.
  scratch.clear();
  scratch += name.prefix;
  scratch += ':';
  scratch += name.local;
  return scratch;
}

// Hands std::visit the variant inside the term, by reference, so no term is copied on the way.
const TermPattern::variant& variant_of(const TermPattern& term) { return term; }

}  // namespace

// Appends the term in N-Triples style and recurses for the parts of a triple term. False means
// `failure` is filled and the term may be half written, so callers must stop at once. Variables
// come out as "?name", which is not N-Triples but gives them a readable form.
bool term_ntriples(std::string& out, const TermPattern& term, Failure& failure) {
  std::string scratch;
  return std::visit(
      Overloaded{
          [&](const algebra::PatternVariable& v) {
            out += '?';
            out += v.name;
            return true;
          },
          [&](const algebra::IriRef& iri) {
            out += '<';
            if (!ntriples_iri(out, iri_text(iri, scratch), failure)) return false;
            out += '>';
            return true;
          },
          [&](const algebra::TermList&) {
            // A list has no form of its own in any of the four formats, so its rendered text is
            // written as a plain string. `term` is rendered rather than the list alternative,
            // because the renderer is given the whole pattern.
            out += '"';
            if (!ntriples_string(out, algebra::render_term(term), failure)) return false;
            out += '"';
            return true;
          },
          [&](const algebra::PatternLiteral& literal) {
            // ntriples_string adds only the content, so the quotes are written here. json_string
            // below is the other way round: its callers add none.
            out += '"';
            if (!ntriples_string(out, literal.value, failure)) return false;
            out += '"';
            if (literal.lang) {
              // The tag is appended raw after "@", with no escaping, so it has to be checked
              // before anything of it is written. The rejected tag travels in the failure to be
              // quoted in the message.
              if (!language_tag_ok(*literal.lang)) {
                failure = Failure{ResultWriteErrorKind::LanguageTag, 0, *literal.lang};
                return false;
              }
              out += '@';
              out += *literal.lang;
            }
            // Tested apart from the language, so a literal that carries both gets both suffixes,
            // the language first.
            if (literal.datatype) {
              out += "^^<";
              if (!ntriples_iri(out, iri_text(*literal.datatype, scratch), failure)) return false;
              out += '>';
            }
            return true;
          },
          [&](const algebra::BlankNodeLabel& blank) {
            out += "_:";
            out += printed_blank_label(blank.label);
            return true;
          },
          [&](const algebra::RdfType&) {
            out += '<';
            out += vocab::kRdfType;
            out += '>';
            return true;
          },
          [&](const algebra::TripleTerm& triple) {
            // Each part goes through this same function, so triple terms nest to any depth, at one
            // level of recursion per level of nesting.
            out += "<< ";
            if (!term_ntriples(out, *triple.subject, failure)) return false;
            out += ' ';
            if (!term_ntriples(out, *triple.predicate, failure)) return false;
            out += ' ';
            if (!term_ntriples(out, *triple.object, failure)) return false;
            out += " >>";
            return true;
          },
      },
      variant_of(term));
}

// Appends the term as one complete JSON object. The flag given to json_string is true for IRI text
// and false for other text. A variable left in a solution is written as a literal holding its bare
// name.
bool term_json(std::string& out, const TermPattern& term, Failure& failure) {
  std::string scratch;
  return std::visit(
      Overloaded{
          [&](const algebra::PatternVariable& v) {
            out += R"({"type":"literal","value":)";
            if (!json_string(out, v.name, false, failure)) return false;
            out += '}';
            return true;
          },
          [&](const algebra::IriRef& iri) {
            out += R"({"type":"uri","value":)";
            if (!json_string(out, iri_text(iri, scratch), true, failure)) return false;
            out += '}';
            return true;
          },
          [&](const algebra::TermList&) {
            out += R"({"type":"literal","value":)";
            if (!json_string(out, algebra::render_term(term), false, failure)) return false;
            out += '}';
            return true;
          },
          [&](const algebra::PatternLiteral& literal) {
            out += R"({"type":"literal","value":)";
            if (!json_string(out, literal.value, false, failure)) return false;
            if (literal.lang) {
              out += R"(,"xml:lang":)";
              if (!json_string(out, *literal.lang, false, failure)) return false;
            }
            if (literal.datatype) {
              out += R"(,"datatype":)";
              if (!json_string(out, iri_text(*literal.datatype, scratch), true, failure)) {
                return false;
              }
            }
            out += '}';
            return true;
          },
          [&](const algebra::BlankNodeLabel& blank) {
            // JSON and XML put the node kind in the type or element name, so the label goes
            // without the "_:" that the N-Triples and CSV forms carry.
            out += R"({"type":"bnode","value":")";
            // Appended without json_string, which holds only as long as printed labels stay free
            // of quotes, backslashes and control characters.
            out += printed_blank_label(blank.label);
            out += "\"}";
            return true;
          },
          [&](const algebra::RdfType&) {
            out += R"({"type":"uri","value":"http://www.w3.org/1999/02/22-rdf-syntax-ns#type"})";
            return true;
          },
          [&](const algebra::TripleTerm& triple) {
            out += R"({"type":"triple","value":{"subject":)";
            if (!term_json(out, *triple.subject, failure)) return false;
            out += R"(,"predicate":)";
            if (!term_json(out, *triple.predicate, failure)) return false;
            out += R"(,"object":)";
            if (!term_json(out, *triple.object, failure)) return false;
            out += "}}";
            return true;
          },
      },
      variant_of(term));
}

// Appends the term as one XML element. Of the two flags given to xml_text, the first is true for
// text inside an attribute and the second is true for IRI text. A datatype IRI sits in an
// attribute and so passes both.
bool term_xml(std::string& out, const TermPattern& term, Failure& failure) {
  std::string scratch;
  return std::visit(
      Overloaded{
          [&](const algebra::PatternVariable& v) {
            out += "<literal>";
            if (!xml_text(out, v.name, false, false, failure)) return false;
            out += "</literal>";
            return true;
          },
          [&](const algebra::IriRef& iri) {
            out += "<uri>";
            if (!xml_text(out, iri_text(iri, scratch), false, true, failure)) return false;
            out += "</uri>";
            return true;
          },
          [&](const algebra::TermList&) {
            out += "<literal>";
            if (!xml_text(out, algebra::render_term(term), false, false, failure)) return false;
            out += "</literal>";
            return true;
          },
          [&](const algebra::PatternLiteral& literal) {
            out += "<literal";
            // The attributes must be complete before the ">" below closes the start tag, which is
            // why language and datatype come before the value here, while the N-Triples and JSON
            // writers put the value first.
            if (literal.lang) {
              out += " xml:lang=\"";
              if (!xml_text(out, *literal.lang, true, false, failure)) return false;
              out += '"';
            }
            if (literal.datatype) {
              out += " datatype=\"";
              if (!xml_text(out, iri_text(*literal.datatype, scratch), true, true, failure)) {
                return false;
              }
              out += '"';
            }
            out += '>';
            if (!xml_text(out, literal.value, false, false, failure)) return false;
            out += "</literal>";
            return true;
          },
          [&](const algebra::BlankNodeLabel& blank) {
            out += "<bnode>";
            out += printed_blank_label(blank.label);
            out += "</bnode>";
            return true;
          },
          [&](const algebra::RdfType&) {
            out += "<uri>http://www.w3.org/1999/02/22-rdf-syntax-ns#type</uri>";
            return true;
          },
          [&](const algebra::TripleTerm& triple) {
            out += "<triple><subject>";
            if (!term_xml(out, *triple.subject, failure)) return false;
            out += "</subject><predicate>";
            if (!term_xml(out, *triple.predicate, failure)) return false;
            out += "</predicate><object>";
            if (!term_xml(out, *triple.object, failure)) return false;
            out += "</object></triple>";
            return true;
          },
      },
      variant_of(term));
}

// Appends the term as one CSV field. Only the bare text is kept: IRIs lose their angle brackets,
// and a literal loses its language and datatype, so "1" as a string and "1" as a number read the
// same.
bool term_csv(std::string& out, const TermPattern& term, Failure& failure) {
  std::string scratch;
  return std::visit(
      Overloaded{
          [&](const algebra::PatternVariable& v) { return csv_field(out, v.name, failure); },
          [&](const algebra::IriRef& iri) { return csv_field(out, iri_text(iri, scratch), failure); },
          [&](const algebra::TermList&) {
            return csv_field(out, algebra::render_term(term), failure);
          },
          [&](const algebra::PatternLiteral& literal) {
            return csv_field(out, literal.value, failure);
          },
          [&](const algebra::BlankNodeLabel& blank) {
            // The printed label is letters, digits and "_": never quoted.
            out += "_:";
            out += printed_blank_label(blank.label);
            return true;
          },
          [&](const algebra::RdfType&) {
            out += vocab::kRdfType;
            return true;
          },
          [&](const algebra::TripleTerm& triple) {
            // The parts in their CSV forms, the whole as one quoted field.
            std::string inner = "<< ";
            // The parts are collected in `inner` because their quotes must be doubled once the
            // whole is known. As a side effect, a part that fails leaves nothing of this triple in
            // `out`.
            if (!term_csv(inner, *triple.subject, failure)) return false;
            inner += ' ';
            if (!term_csv(inner, *triple.predicate, failure)) return false;
            inner += ' ';
            if (!term_csv(inner, *triple.object, failure)) return false;
            inner += " >>";
            out += '"';
            for (char c : inner) {
              // A part already quoted as "x,y" becomes ""x,y"" inside the outer quotes. A nested
              // triple term is itself a quoted part, so its quotes double again at each level
              // outwards.
              if (c == '"') out += '"';
              out += c;
            }
            out += '"';
            return true;
          },
      },
      variant_of(term));
}

// The bytes of a term's texts, a little below what any format writes for it.
std::size_t text_size(const TermPattern& term) {
  // Measures without escaping or joining anything, as it runs once per bound cell before any
  // writing. A prefixed name counts its local part plus a flat 8 instead of looking at the prefix.
  if (const auto* i = std::get_if<algebra::IriRef>(&term)) {
    return i->is_full() ? i->full().text().size() : std::get<algebra::PrefixedName>(*i).local.size() + 8;
  }
  if (const auto* l = std::get_if<algebra::PatternLiteral>(&term)) {
    // The value "cat" with language "en" counts 5. A datatype given as a prefixed name adds
    // nothing, which is harmless because the sum is only used as a size hint.
    std::size_t size = l->value.size() + (l->lang ? l->lang->size() : 0);
    if (l->datatype && l->datatype->is_full()) size += l->datatype->full().text().size();
    return size;
  }
  if (const auto* b = std::get_if<algebra::BlankNodeLabel>(&term)) return b->label.size();
  if (const auto* t = std::get_if<algebra::TripleTerm>(&term)) {
    return text_size(*t->subject) + text_size(*t->predicate) + text_size(*t->object);
  }
  // Flat figure for variables, lists and the rdf:type term, whose text is not measured.
  return 16;
}

// Carries over what went wrong but not where: row and variable are left untouched, and row_error
// fills them in for whole documents.
ResultWriteError to_error(Failure failure) {
  ResultWriteError error;
  error.kind = failure.kind;
  error.value = failure.value;
  error.tag = std::move(failure.tag);
  return error;
}

}  // namespace serialize

namespace {

using serialize::Failure;

// `row` is the zero-based index of the solution, or nullopt when a name in the header failed. The
// variable name is copied, so the error does not depend on the caller's list.
ResultWriteError row_error(Failure failure, std::optional<std::size_t> row, std::string_view variable) {
  ResultWriteError error = serialize::to_error(std::move(failure));
  error.row = row;
  error.variable = std::string(variable);
  return error;
}

// Reserves about what the document will take, so that a large one is not copied as it grows.
// One quick pass over the cells adds each term's texts and the markup per cell and per row of
// the format; an eighth more leaves room for escapes.
void reserve_for(std::string& out, std::span<const std::string> variables,
                 std::span<const Solution> solutions, ResultFormat format) {
  // These starting values serve CSV and TSV, whose markup is little more than separators. Turtle
  // and N-Triples take the default case along with JSON, matching the fallback in
  // write_select_results.
  std::size_t per_cell = 2;
  std::size_t per_row = 2;
  std::size_t names = 0;
  for (const std::string& v : variables) names += v.size();
  switch (format) {
    case ResultFormat::Xml: per_cell = 48; per_row = 32; break;
    case ResultFormat::Csv:
    case ResultFormat::Tsv: break;
    default: per_cell = 32; break;
  }
  // For JSON with the one variable "x" and one row holding the literal "cat": 128 + 2 for the
  // header, 2 for the row, then 32 + 3 + 1 for the cell make 168, and an eighth more gives 189
  // bytes.
  std::size_t size = 128 + names * 2;
  for (const Solution& solution : solutions) {
    size += per_row;
    if (solution.empty()) continue;
    for (const std::string& variable : variables) {
      if (const TermPattern* term = solution.find(variable)) {
        // The variable name is counted per cell because JSON and XML repeat it with each binding.
        // TSV is counted the same way although it does not, so its estimate runs high, while CSV
        // leaves the name out.
        size += per_cell + serialize::text_size(*term) + (format == ResultFormat::Csv ? 0 : variable.size());
      }
    }
  }
  // The current size is added because the document is appended to what `out` already holds. A low
  // estimate costs only a later reallocation.
  out.reserve(out.size() + size + size / 8);
}

// Writes the SPARQL JSON results document. `variables` fixes both the header and the order of
// bindings in a row, and a binding whose variable is not listed is not written.
WriteResult<void> write_json(std::string& out, std::span<const std::string> variables,
                             std::span<const Solution> solutions) {
  Failure failure;
  out += R"({"head":{"vars":[)";
  for (std::size_t v = 0; v < variables.size(); ++v) {
    if (v > 0) out += ',';
    if (!serialize::json_string(out, variables[v], false, failure)) {
      return std::unexpected(row_error(std::move(failure), std::nullopt, variables[v]));
    }
  }
  out += R"(]},"results":{"bindings":[)";
  for (std::size_t r = 0; r < solutions.size(); ++r) {
    const Solution& solution = solutions[r];
    if (r > 0) out += ',';
    out += '{';
    // An empty solution still yields "{}", so the number of rows in the document equals the number
    // of solutions.
    if (!solution.empty()) {
      bool first = true;
      for (const std::string& variable : variables) {
        const TermPattern* term = solution.find(variable);
        if (term == nullptr) continue;
        // The comma depends on what was written, not on the column: with variables a, b, c and a
        // unbound, b comes first and must have no comma before it.
        if (!first) out += ',';
        first = false;
        // The comma operator appends ":" only after the key succeeded and then yields the result
        // of the term, so key and term share one error return.
        if (!serialize::json_string(out, variable, false, failure) ||
            (out += ':', !serialize::term_json(out, *term, failure))) {
          return std::unexpected(row_error(std::move(failure), r, variable));
        }
      }
    }
    out += '}';
  }
  out += "]}}";
  return {};
}

// Writes the SPARQL XML results document. Unbound variables get no binding element, and an empty
// solution still gets its empty result element.
WriteResult<void> write_xml(std::string& out, std::span<const std::string> variables,
                            std::span<const Solution> solutions) {
  Failure failure;
  out += "<?xml version=\"1.0\"?>\n<sparql xmlns=\"http://www.w3.org/2005/sparql-results#\">\n  <head>\n";
  for (const std::string& variable : variables) {
    out += "    <variable name=\"";
    if (!serialize::xml_text(out, variable, true, false, failure)) {
      return std::unexpected(row_error(std::move(failure), std::nullopt, variable));
    }
    out += "\"/>\n";
  }
  out += "  </head>\n  <results>\n";
  for (std::size_t r = 0; r < solutions.size(); ++r) {
    const Solution& solution = solutions[r];
    out += "    <result>\n";
    if (!solution.empty()) {
      for (const std::string& variable : variables) {
        const TermPattern* term = solution.find(variable);
        if (term == nullptr) continue;
        out += "      <binding name=\"";
        // Same pattern as in write_json: the attribute is closed only once the name has been
        // written, and the term's result decides the condition.
        if (!serialize::xml_text(out, variable, true, false, failure) ||
            (out += "\">", !serialize::term_xml(out, *term, failure))) {
          return std::unexpected(row_error(std::move(failure), r, variable));
        }
        out += "</binding>\n";
      }
    }
    out += "    </result>\n";
  }
  out += "  </results>\n</sparql>";
  return {};
}

// Writes a header of bare names, then one record per solution, each ended by CRLF including the
// last. Columns are positional, so unlike JSON and XML an unbound variable must leave an empty
// field.
WriteResult<void> write_csv(std::string& out, std::span<const std::string> variables,
                            std::span<const Solution> solutions) {
  Failure failure;
  for (std::size_t v = 0; v < variables.size(); ++v) {
    if (v > 0) out += ',';
    // Variable names never need quotes; a name that would is quoted rather than break the
    // header.
    if (!serialize::csv_field(out, variables[v], failure)) {
      return std::unexpected(row_error(std::move(failure), std::nullopt, variables[v]));
    }
  }
  out += "\r\n";
  for (std::size_t r = 0; r < solutions.size(); ++r) {
    const Solution& solution = solutions[r];
    for (std::size_t v = 0; v < variables.size(); ++v) {
      // The separator comes before the tests for an empty solution and an unbound variable, so
      // each row has the same number of fields: three variables with nothing bound give ",,".
      if (v > 0) out += ',';
      if (solution.empty()) continue;
      const TermPattern* term = solution.find(variables[v]);
      if (term != nullptr && !serialize::term_csv(out, *term, failure)) {
        return std::unexpected(row_error(std::move(failure), r, variables[v]));
      }
    }
    out += "\r\n";
  }
  return {};
}

// Names carry a leading "?" and cells use the N-Triples form, so unlike CSV this keeps language
// tags and datatypes and tells IRIs from literals. Rows end in a bare line feed.
WriteResult<void> write_tsv(std::string& out, std::span<const std::string> variables,
                            std::span<const Solution> solutions) {
  Failure failure;
  for (std::size_t v = 0; v < variables.size(); ++v) {
    if (v > 0) out += '\t';
    out += '?';
    // Escaped like literal text, which changes no real variable name.
    if (!serialize::ntriples_string(out, variables[v], failure)) {
      return std::unexpected(row_error(std::move(failure), std::nullopt, variables[v]));
    }
  }
  out += '\n';
  for (std::size_t r = 0; r < solutions.size(); ++r) {
    const Solution& solution = solutions[r];
    for (std::size_t v = 0; v < variables.size(); ++v) {
      // As in write_csv, the tab must precede the skips below to keep the columns aligned.
      if (v > 0) out += '\t';
      if (solution.empty()) continue;
      const TermPattern* term = solution.find(variables[v]);
      if (term != nullptr && !serialize::term_ntriples(out, *term, failure)) {
        return std::unexpected(row_error(std::move(failure), r, variables[v]));
      }
    }
    out += '\n';
  }
  return {};
}

// Gives a single write its own Failure and converts it when `fn` returns false. There is no table
// position here, so neither row nor variable is set.
template <class Fn>
WriteResult<void> single_term(Fn fn) {
  Failure failure;
  if (!fn(failure)) return std::unexpected(serialize::to_error(std::move(failure)));
  return {};
}

}  // namespace

std::string ResultWriteError::to_string() const {
  std::string out = "cannot write results: ";
  char buffer[32];
  // The meaning of `value` depends on the kind: a byte index for bad UTF-8, a code point for an
  // XML character. `tag` is read for language tags alone.
  switch (kind) {
    case ResultWriteErrorKind::InvalidUtf8:
      out += "text is not valid UTF-8 (bad byte sequence at index " + std::to_string(value) + ")";
      break;
    case ResultWriteErrorKind::XmlCharacter:
      // Pads to at least four hex digits, so 1 prints as U+0001 and 0x1F600 as U+1F600.
      std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(value));
      out += "character ";
      out += buffer;
      out += " cannot be written in XML 1.0";
      break;
    case ResultWriteErrorKind::LanguageTag:
      out += "language tag \"" + tag + "\" is not well-formed and cannot be written in N-Triples form";
      break;
  }
  // Row 3 with variable x adds " (row 3, variable ?x)", a header failure adds " (variable ?x)",
  // and an error from a single term adds nothing. When `triple` is set, the row is called a triple
  // and `variable` is printed as it stands, without "?".
  if (row || !variable.empty()) {
    out += " (";
    if (row) {
      out += (triple ? "triple " : "row ") + std::to_string(*row);
      if (!variable.empty()) out += ", ";
    }
    if (!variable.empty()) out += triple ? variable : "variable ?" + variable;
    out += ')';
  }
  return out;
}

// Appends to `out` and does not clear it. On failure the partial document stays there, so a caller
// that reuses the string must cut it back itself.
WriteResult<void> write_select_results(std::string& out, std::span<const std::string> variables,
                                       std::span<const Solution> solutions, ResultFormat format) {
  reserve_for(out, variables, solutions, format);
  switch (format) {
    case ResultFormat::Xml: return write_xml(out, variables, solutions);
    case ResultFormat::Csv: return write_csv(out, variables, solutions);
    case ResultFormat::Tsv: return write_tsv(out, variables, solutions);
    // Turtle and N-Triples have no table form here, so a request for either gets JSON rather than
    // an error.
    case ResultFormat::Json:
    case ResultFormat::Turtle:
    case ResultFormat::NTriples: break;
  }
  return write_json(out, variables, solutions);
}

// Builds the document in a local string, so on failure the caller gets only the error and no
// partial text.
WriteResult<std::string> write_select_results(std::span<const std::string> variables,
                                              std::span<const Solution> solutions,
                                              ResultFormat format) {
  std::string out;
  if (auto written = write_select_results(out, variables, solutions, format); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return out;
}

WriteResult<void> write_term_ntriples(std::string& out, const TermPattern& term) {
  return single_term([&](Failure& f) { return serialize::term_ntriples(out, term, f); });
}

// Returns either the whole term or the error, whereas write_term_ntriples may leave a half-written
// term in the caller's string.
WriteResult<std::string> term_ntriples(const TermPattern& term) {
  std::string out;
  if (auto written = write_term_ntriples(out, term); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return out;
}

WriteResult<void> write_term_json(std::string& out, const TermPattern& term) {
  return single_term([&](Failure& f) { return serialize::term_json(out, term, f); });
}

WriteResult<void> write_term_xml(std::string& out, const TermPattern& term) {
  return single_term([&](Failure& f) { return serialize::term_xml(out, term, f); });
}

WriteResult<void> write_term_csv(std::string& out, const TermPattern& term) {
  return single_term([&](Failure& f) { return serialize::term_csv(out, term, f); });
}

WriteResult<void> write_json_string(std::string& out, std::string_view text) {
  return single_term([&](Failure& f) { return serialize::json_string(out, text, false, f); });
}

WriteResult<void> write_xml_escaped(std::string& out, std::string_view text) {
  return single_term([&](Failure& f) { return serialize::xml_text(out, text, false, false, f); });
}

WriteResult<void> write_csv_field(std::string& out, std::string_view text) {
  return single_term([&](Failure& f) { return serialize::csv_field(out, text, f); });
}

// The view may point into the local `scratch`, which dies on return, so the text has to be copied
// out.
std::string iri_ref_text(const algebra::IriRef& iri) {
  std::string scratch;
  return std::string(serialize::iri_text(iri, scratch));
}

// The term writers of all four formats print blank nodes through this function, so a change here
// alters the labels in each of them. JSON and XML also rely on its result needing no escapes.
std::string printed_blank_label(std::string_view label) {
  // The printer takes the node's dictionary text and drops the blank-node prefix; a label that
  // itself starts with that prefix must keep it.
  if (!label.starts_with(blockstore::kBlankNodePrefix)) return rdf_turtle::blank_node_print_label(label);
  // With P standing for the prefix, the label "Px" is passed on as "PPx": the printer drops one P
  // and the label's own remains.
  std::string text(blockstore::kBlankNodePrefix);
  text += label;
  return rdf_turtle::blank_node_print_label(text);
}

}  // namespace zinq::executor
