/*
 * Turns a chunked read of an answer into one line of text, so that a test can compare a whole read
 * with a single string. transcript and transcript_split cut the document, and transcript_of_pieces
 * drives the production code in two stages: ResponseHeadScanner until the head is known, then
 * BindingReader for the rows. Buffer and piece counter carry over from the first stage to the
 * second, so no byte is lost or read twice in between.
 */
#pragma once
// Reads a whole SPARQL JSON answer from memory in chunks, the way the query runner does, and
// writes what came out as one line: "vars=a,b|a=<iri> b=\"v\"@en|error:…|end", "boolean:true",
// "error:…" for a head error, "incomplete" for a body without a head.

#include <string>
#include <string_view>
#include <vector>

#include "zinq/client_http/sparql_json.hpp"

namespace zinq::client_http::testing {

inline std::string render_term(const ResultTerm& term) {
  if (const auto* i = std::get_if<ResultTerm::Iri>(&term.value)) return "<" + i->value.str() + ">";
  if (const auto* b = std::get_if<ResultTerm::BlankNode>(&term.value)) return "_:" + b->label;
  if (const auto* l = std::get_if<ResultTerm::LangLiteral>(&term.value)) {
    return "\"" + l->value + "\"@" + l->lang;
  }
  const auto& l = std::get<ResultTerm::Literal>(term.value);
  // Values are written without escaping, so a quote inside a literal appears bare in the
  // transcript.
  return "\"" + l.value + "\"" + (l.datatype ? "^^<" + l.datatype->str() + ">" : "");
}

inline std::string render_row(const ResultRow& row) {
  std::string out;
  for (const auto& [name, term] : row) {
    if (!out.empty()) out += " ";
    out += name + "=" + render_term(term);
  }
  return out;
}

// The document fed in the given pieces.
inline std::string transcript_of_pieces(const std::vector<std::string_view>& pieces) {
  std::string buffer;
  std::size_t next = 0;
  ResponseHeadScanner scanner;
  std::optional<ResponseHead> head;
  for (;;) {
    // Worked out before the scan, so the first scan sees an empty buffer. It is told the body is
    // complete only if there are no pieces at all, which is how an empty document ends as
    // "incomplete".
    const bool complete = next >= pieces.size();
    auto scanned = scanner.scan(buffer, complete);
    if (!scanned) return "error:" + scanned.error().to_string();
    if (*scanned) {
      head = std::move(**scanned);
      break;
    }
    if (complete) return "incomplete";
    buffer += pieces[next++];
  }
  if (const auto* b = std::get_if<ResponseHead::Boolean>(&head->value)) {
    return b->value ? "boolean:true" : "boolean:false";
  }
  std::string out = "vars=";
  const auto& vars = std::get<ResponseHead::Bindings>(head->value).vars;
  for (std::size_t i = 0; i < vars.size(); ++i) out += (i ? "," : "") + vars[i];
  // What is left in the buffer goes along, since rows may have come in the same piece as the end
  // of the head.
  BindingReader reader(std::move(buffer));
  for (;;) {
    BindingReader::Item item = reader.next();
    if (std::holds_alternative<BindingReader::NeedMore>(item)) {
      if (next < pieces.size()) {
        reader.feed(pieces[next++]);
        continue;
      }
      // With no pieces left, the reader must decide whether it stopped at a proper place; this
      // item is then handled like one from next().
      item = reader.end_of_body();
    }
    if (const auto* row = std::get_if<ResultRow>(&item)) {
      out += "|" + render_row(*row);
    } else if (const auto* error = std::get_if<HttpClientError>(&item)) {
      // An error does not stop the loop, because later objects may still be readable.
      out += "|error:" + error->to_string();
    } else {
      return out + "|end";
    }
  }
}

// chunk must not be 0, or the loop would never advance. The pieces are views into doc.
inline std::string transcript(std::string_view doc, std::size_t chunk) {
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < doc.size(); i += chunk) pieces.push_back(doc.substr(i, chunk));
  return transcript_of_pieces(pieces);
}

inline std::string transcript_split(std::string_view doc, std::size_t at) {
  return transcript_of_pieces({doc.substr(0, at), doc.substr(at)});
}

}  // namespace zinq::client_http::testing
