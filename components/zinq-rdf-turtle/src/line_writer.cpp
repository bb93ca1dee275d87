/*
 * Writes quads as N-Triples or N-Quads text, one line per quad in input order, with every term in
 * full. The four public writers differ just in whether the graph is printed and whether the text
 * is appended or returned; append_lines does the work for all of them, using the term forms shared
 * with the Turtle writers. Unlike those writers, it leaves out a quad whose subject or predicate
 * the dictionary cannot name.
 */
#include <zinq/rdf_turtle/line_writer.hpp>

#include <zinq/rdf_turtle/turtle_writer.hpp>

namespace zinq::rdf_turtle {

namespace {

using blockstore::EncodedQuad;

void append_lines(std::string& out, std::span<const EncodedQuad> quads,
                  const storage::Dictionary& dictionary, bool with_graph) {
  for (const EncodedQuad& quad : quads) {
    const iri::Iri* predicate = dictionary.get_iri(quad.predicate);
    // Skipped before anything is written, so no partial line can remain.
    if (predicate == nullptr) continue;
    const std::size_t start = out.size();
    if (!append_resource_term(out, quad.subject, dictionary)) {
      // Cuts the text back to where this line began, so a skipped quad leaves no bytes behind.
      out.resize(start);
      continue;
    }
    out.push_back(' ');
    append_iri_ref(out, predicate->text());
    out.push_back(' ');
    append_object_term(out, quad.object, dictionary);
    if (with_graph) {
      // A graph the dictionary cannot name costs just the fourth term: the quad stays, as a line
      // of three terms.
      if (const iri::Iri* graph = dictionary.get_iri(quad.graph)) {
        out.push_back(' ');
        if (graph->text().starts_with(blockstore::kBlankNodePrefix)) {
          out += "_:";
          out += blank_node_print_label(graph->text());
        } else {
          append_iri_ref(out, graph->text());
        }
      }
    }
    out += " .\n";
  }
}

}  // namespace

void append_ntriples(std::string& out, std::span<const EncodedQuad> quads,
                     const storage::Dictionary& dictionary) {
  append_lines(out, quads, dictionary, false);
}

void append_nquads(std::string& out, std::span<const EncodedQuad> quads,
                   const storage::Dictionary& dictionary) {
  append_lines(out, quads, dictionary, true);
}

std::string write_ntriples(std::span<const EncodedQuad> quads,
                           const storage::Dictionary& dictionary) {
  std::string out;
  append_ntriples(out, quads, dictionary);
  return out;
}

std::string write_nquads(std::span<const EncodedQuad> quads,
    const storage::Dictionary& dictionary) {
  std::string out;
  append_nquads(out, quads, dictionary);
  return out;
}

// Compares graph ids alone, so no dictionary is needed. Matches go behind whatever the vector
// already holds, in input order.
void collect_graph_quads(std::span<const EncodedQuad> quads, const blockstore::TermId& graph,
                         std::vector<EncodedQuad>& out) {
  for (const EncodedQuad& quad : quads) {
    if (quad.graph == graph) out.push_back(quad);
  }
}

}  // namespace zinq::rdf_turtle
