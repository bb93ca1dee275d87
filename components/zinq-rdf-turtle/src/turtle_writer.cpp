/*
 * Turns dictionary-encoded quads into Turtle or TriG text. Quads are first grouped by subject and
 * then predicate, with term ids resolved through the dictionary. The groups are then printed as
 * subject blocks, and an id that has no entry gets a visible placeholder instead of being dropped.
 * Subject IRIs and predicates stay unescaped in the groups until printing, while objects are
 * stored there already in written form. When prefixes are given, the body has to be printed before
 * the header, because printing it is what records which prefixes were used.
 */
#include <zinq/rdf_turtle/turtle_writer.hpp>

#include <optional>
#include <set>
#include <vector>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/blockstore/utf8.hpp>

namespace zinq::rdf_turtle {

namespace {

using blockstore::EncodedQuad;
using blockstore::TermId;

// The quotes are part of the value, so it stands as a complete string literal and can be appended
// bare wherever a term is expected.
constexpr std::string_view kUnresolved = "\"[unresolved]\"";
// Placeholders for a subject and a predicate the dictionary cannot name, followed by the term
// id in hexadecimal.
constexpr std::string_view kUnresolvedLabel = "unresolved_";
constexpr std::string_view kUnresolvedPredicate = "urn:zinq:unresolved:";
// Quoted triples nest; a cycle cannot arise from content ids, but a damaged dictionary could
// hold one, so nesting is cut off.
constexpr int kMaxQuotedDepth = 64;
constexpr char kHex[] = "0123456789ABCDEF";

// The dictionary holds blank nodes as IRI entries whose text starts with this prefix, so each
// lookup that succeeds has to be tested before it is written in angle brackets.
bool is_blank_text(std::string_view text) { return text.starts_with(blockstore::kBlankNodePrefix); }

void append_iri(std::string& out, std::string_view iri) { append_iri_ref(out, iri); }

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped_literal(out, text);
  out.push_back('"');
}

// The written form of a term id as an IRI, a blank node or a quoted triple, appended to `out`;
// false (and `out` as it was) when the dictionary cannot name it.
bool append_id(std::string& out, const TermId& id, const storage::Dictionary& dictionary,
               int depth) {
  if (const iri::Iri* iri = dictionary.get_iri(id)) {
    if (is_blank_text(iri->text())) {
      out += "_:";
      out += blank_node_print_label(iri->text());
    } else {
      append_iri(out, iri->text());
    }
    return true;
  }
  // Checked after the IRI lookup, so a plain name still resolves at the limit and only further
  // nesting is refused. The caller one level up then writes the placeholder for that component.
  if (depth >= kMaxQuotedDepth) return false;
  if (auto triple = dictionary.get_triple_term(id)) {
    auto part = [&](const TermId& component) {
      // A failed call has appended nothing, so the placeholder lands exactly where the component
      // belongs and the triple keeps its three parts.
      if (!append_id(out, component, dictionary, depth + 1)) out += kUnresolved;
    };
    out += "<< ";
    part(triple->subject);
    out += ' ';
    part(triple->predicate);
    out += ' ';
    part(triple->object);
    out += " >>";
    return true;
  }
  return false;
}

// Same as append_id but into a fresh string, for callers that need the term as a separate value;
// nullopt means the dictionary has no name for it.
std::optional<std::string> render_id(const TermId& id, const storage::Dictionary& dictionary,
                                     int depth) {
  std::string out;
  if (!append_id(out, id, dictionary, depth)) return std::nullopt;
  return out;
}

// A subject the dictionary cannot name is still written, as a blank node whose label carries
// the term id, so that no quad goes missing from the text without a trace.
WriterSubject writer_subject(const TermId& id, const storage::Dictionary& dictionary) {
  if (const iri::Iri* iri = dictionary.get_iri(id)) {
    if (is_blank_text(iri->text())) {
      return WriterSubject{WriterSubjectKind::BlankNode, blank_node_print_label(iri->text()), {}, {}};
    }
    // The IRI is kept raw here and escaped later by subject_text. The label of a blank node and
    // the parts of a quoted triple, in contrast, are stored ready to print.
    return WriterSubject{WriterSubjectKind::Iri, iri->str(), {}, {}};
  }
  if (auto triple = dictionary.get_triple_term(id)) {
    auto part = [&](const TermId& component) {
      // Depth starts at 1 because the subject triple itself is already the outermost level of
      // nesting.
      return render_id(component, dictionary, 1).value_or(std::string(kUnresolved));
    };
    return WriterSubject{WriterSubjectKind::QuotedTriple, part(triple->subject),
                         part(triple->predicate), part(triple->object)};
  }
  return WriterSubject{WriterSubjectKind::BlankNode,
                       std::string(kUnresolvedLabel) + blockstore::term_id_hex(id), {}, {}};
}

std::string render_object(const blockstore::EncodedObject& object,
                          const storage::Dictionary& dictionary) {
  std::string out;
  append_object_term(out, object, dictionary);
  return out;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A prefix name Turtle reads back: empty, or a letter and then letters, digits, "_", "-", ".",
// not ending with ".".
bool usable_prefix_name(std::string_view name) {
  if (name.empty()) return true;
  if (!((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) return false;
  if (name.back() == '.') return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

// Accepts less than Turtle's grammar does: a dot, a percent sign or a non-ASCII byte makes the
// answer false, and the IRI is then written in full. An empty local part is fine and gives a name
// such as "ex:".
bool plain_local_name(std::string_view local) {
  if (!local.empty() && local[0] == '-') return false;
  for (char c : local) {
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// Writes IRIs as prefixed names where a prefix fits, and remembers which prefixes it used.
class Compactor {
 public:
  explicit Compactor(std::span<const TurtlePrefix> prefixes) {
    for (const TurtlePrefix& p : prefixes) {
      // An empty IRI would match the start of every IRI, so it is dropped along with names that
      // Turtle could not read back. The stored pointers refer to the caller's array, which must
      // outlive this object.
      if (usable_prefix_name(p.name) && !p.iri.empty()) prefixes_.push_back(&p);
    }
  }

  // `written` is a written IRI ("<...>"), or a literal that may end with "^^<...>"; anything
  // else comes back unchanged.
  std::string compact(const std::string& written) {
    // A written IRI cannot begin with "<<", since append_iri_ref escapes an inner "<", so this
    // singles out quoted triples. The IRIs inside them stay in full form.
    if (written.starts_with("<<")) return written;
    if (written.starts_with('<') && written.ends_with('>')) {
      if (auto name = prefixed(std::string_view(written).substr(1, written.size() - 2))) return *name;
      return written;
    }
    if (written.starts_with('"') && written.ends_with('>')) {
      // Searching from the end finds the real separator even if the literal's own text contains
      // "^^<", because "^" and "<" are escaped inside a written datatype IRI.
      const auto at = written.rfind("^^<");
      if (at != std::string::npos) {
        // Skips the three characters "^^<" and leaves off the final ">". For "5"^^<urn:a>, 12
        // characters long with the separator at 3, this takes 5 characters from position 6: urn:a.
        if (auto name = prefixed(std::string_view(written).substr(at + 3, written.size() - at - 4))) {
          return written.substr(0, at + 2) + *name;
        }
      }
    }
    return written;
  }

  // Meaningful only after the body has gone through compact, which fills used_. Walking prefixes_
  // keeps the declarations in the caller's order, and the blank line is added only if something
  // was declared.
  void write_header(std::string& out) const {
    for (const TurtlePrefix* p : prefixes_) {
      if (!used_.contains(p)) continue;
      out += "@prefix " + p->name + ": ";
      append_iri(out, p->iri);
      out += " .\n";
    }
    if (!used_.empty()) out.push_back('\n');
  }

 private:
  std::optional<std::string> prefixed(std::string_view iri) {
    if (iri.find('\\') != std::string_view::npos) return std::nullopt;
    const TurtlePrefix* best = nullptr;
    for (const TurtlePrefix* p : prefixes_) {
      if (!iri.starts_with(p->iri) || !plain_local_name(iri.substr(p->iri.size()))) continue;
      // The longest matching prefix wins, and on equal length the earlier one stays. With urn:a:
      // and urn:a:b: both declared, urn:a:b:c is shortened with the second.
      if (best == nullptr || p->iri.size() > best->iri.size()) best = p;
    }
    if (best == nullptr) return std::nullopt;
    used_.insert(best);
    return best->name + ":" + std::string(iri.substr(best->iri.size()));
  }

  std::vector<const TurtlePrefix*> prefixes_;
  std::set<const TurtlePrefix*> used_;
};

// Prints each subject on its own line, then one indented line per predicate, with " ;" between
// predicates, " , " between objects and " ." closing the block. Without a compactor the terms are
// written in full.
void write_groups(std::string& out, const SubjectGroups& groups, std::string_view indent,
                  Compactor* compactor = nullptr) {
  auto term = [&](const std::string& written) {
    return compactor != nullptr ? compactor->compact(written) : written;
  };
  bool first_subject = true;
  for (const auto& [subject, predicates] : groups) {
    if (!first_subject) out.push_back('\n');
    first_subject = false;
    out += indent;
    out += term(subject_text(subject));
    bool first_predicate = true;
    for (const auto& [predicate, objects] : predicates) {
      out += first_predicate ? "\n" : " ;\n";
      first_predicate = false;
      out += indent;
      out += "    ";
      // The group key is the raw predicate IRI, so it has to be escaped and bracketed before
      // compact can recognise it.
      std::string written;
      append_iri(written, predicate);
      out += term(written);
      out.push_back(' ');
      for (std::size_t i = 0; i < objects.size(); ++i) {
        if (i > 0) out += " , ";
        out += term(objects[i]);
      }
    }
    out += " .\n";
  }
}

}  // namespace

void append_iri_ref(std::string& out, std::string_view iri) {
  out.push_back('<');
  std::size_t run = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < iri.size(); ++i) {
    const auto c = static_cast<unsigned char>(iri[i]);
    const bool forbidden = c <= 0x20 || c == '<' || c == '>' || c == '"' || c == '{' ||
                           c == '}' || c == '|' || c == '^' || c == '`' || c == '\\';
    if (!forbidden) continue;
    out.append(iri.data() + run, i - run);
    out += "\\u00";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
    run = i + 1;
  }
  out.append(iri.data() + run, iri.size() - run);
  out.push_back('>');
}

// On false, out is left as it was, so the caller can choose its own fallback.
bool append_resource_term(std::string& out, const TermId& id,
                          const storage::Dictionary& dictionary) {
  return append_id(out, id, dictionary, 0);
}

void append_object_term(std::string& out, const blockstore::EncodedObject& object,
                        const storage::Dictionary& dictionary) {
  switch (object.kind()) {
    case blockstore::ObjectKind::Id:
      if (!append_id(out, *object.as_id(), dictionary, 0)) out += kUnresolved;
      return;
    case blockstore::ObjectKind::Text:
      append_quoted(out, *object.as_text());
      return;
    case blockstore::ObjectKind::Inline: {
      auto literal = blockstore::decode_literal(object);
      if (!literal) {
        // A literal that cannot be decoded is still shown, as a plain string of its bytes without
        // language or datatype.
        append_quoted(out, blockstore::utf8_lossy(object.as_inline()->bytes()));
        return;
      }
      append_quoted(out, literal->lexical_form);
      // Turtle allows a language tag or a datatype, not both, so the tag takes precedence. A base
      // direction follows the tag, as in @ar--rtl, and xsd:string is left out because a bare
      // quoted string already means it.
      if (!literal->language.empty()) {
        out += '@';
        out += literal->language;
        if (!literal->direction.empty()) out += "--" + literal->direction;
      } else if (literal->datatype != blockstore::kXsdString) {
        out += "^^";
        append_iri(out, literal->datatype);
      }
      return;
    }
    case blockstore::ObjectKind::Triple: {
      const auto& ids = *object.as_triple();
      auto part = [&](const TermId& component) {
        // The object triple counts as the first level of nesting, so its components start at depth
        // 1.
        if (!append_id(out, component, dictionary, 1)) out += kUnresolved;
      };
      out += "<< ";
      part(ids.subject);
      out += ' ';
      part(ids.predicate);
      out += ' ';
      part(ids.object);
      out += " >>";
      return;
    }
  }
  // Reached only for a kind outside the four cases, as each of them returns.
  out += kUnresolved;
}

void append_escaped_literal(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* escaped = nullptr;
    switch (text[i]) {
      case '\\': escaped = "\\\\"; break;
      case '"': escaped = "\\\""; break;
      case '\n': escaped = "\\n"; break;
      case '\r': escaped = "\\r"; break;
      case '\t': escaped = "\\t"; break;
      // This continues the for loop rather than leaving the switch, so an ordinary byte skips the
      // flush below and stays in the pending run.
      default: continue;
    }
    out.append(text.data() + run, i - run);
    out += escaped;
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string escape_literal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_literal(out, text);
  return out;
}

// Distinct dictionary texts get distinct labels, since "_" is itself escaped: a-b becomes a_2Db
// and a_b becomes a_5Fb. An empty remainder gives a lone "_", which no other text produces because
// elsewhere two hex digits follow each underscore.
std::string blank_node_print_label(std::string_view dictionary_text) {
  std::string_view rest = dictionary_text;
  if (rest.starts_with(blockstore::kBlankNodePrefix)) rest.remove_prefix(blockstore::kBlankNodePrefix.size());
  if (rest.empty()) return "_";
  std::string out;
  out.reserve(rest.size());
  for (char ch : rest) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(ch);
    } else {
      out.push_back('_');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string subject_text(const WriterSubject& subject) {
  std::string out;
  switch (subject.kind) {
    case WriterSubjectKind::Iri:
      append_iri(out, subject.text);
      break;
    case WriterSubjectKind::BlankNode:
      out = "_:" + subject.text;
      break;
    case WriterSubjectKind::QuotedTriple:
      out = "<< " + subject.text + " " + subject.predicate + " " + subject.object + " >>";
      break;
  }
  return out;
}

// Objects are appended in input order and duplicates are kept. The quad's graph is not looked at,
// so quads from different graphs merge unless the caller separates them first, as write_trig does.
SubjectGroups group_quads_by_subject(std::span<const EncodedQuad> quads,
                                     const storage::Dictionary& dictionary) {
  SubjectGroups groups;
  for (const EncodedQuad& quad : quads) {
    const iri::Iri* predicate = dictionary.get_iri(quad.predicate);
    std::string predicate_text = predicate != nullptr
                                     ? predicate->str()
                                     : std::string(kUnresolvedPredicate) + blockstore::term_id_hex(quad.predicate);
    groups[writer_subject(quad.subject, dictionary)][std::move(predicate_text)].push_back(
        render_object(quad.object, dictionary));
  }
  return groups;
}

std::string write_turtle(std::span<const EncodedQuad> quads, const storage::Dictionary& dictionary) {
  std::string out;
  write_groups(out, group_quads_by_subject(quads, dictionary), "");
  return out;
}

std::string write_turtle(std::span<const EncodedQuad> quads, const storage::Dictionary& dictionary,
                         std::span<const TurtlePrefix> prefixes) {
  Compactor compactor(prefixes);
  std::string body;
  // The body goes into its own string first, so that the compactor knows the used prefixes by the
  // time the header is written.
  write_groups(body, group_quads_by_subject(quads, dictionary), "", &compactor);
  std::string out;
  compactor.write_header(out);
  return out + body;
}

// Graphs come out sorted by written name, because the map orders them, and not in input order.
// Each block groups its own quads separately, so a subject found in two graphs is printed in both.
// IRIs are written in full.
std::string write_trig(std::span<const EncodedQuad> quads, const storage::Dictionary& dictionary) {
  // Graph name (written form) to the graph's quads in input order.
  std::map<std::string, std::vector<EncodedQuad>> graphs;
  for (const EncodedQuad& quad : quads) {
    std::string name;
    if (const iri::Iri* iri = dictionary.get_iri(quad.graph)) {
      if (is_blank_text(iri->text())) {
        name = "_:" + blank_node_print_label(iri->text());
      } else {
        append_iri(name, iri->text());
      }
    } else {
      append_iri(name, blockstore::term_id_hex(quad.graph));
    }
    graphs[std::move(name)].push_back(quad);
  }
  std::string out;
  // A graph block is "<g> {": TriG readers that predate the optional GRAPH keyword read it too.
  for (const auto& [name, graph_quads] : graphs) {
    out += name;
    out += " {\n";
    write_groups(out, group_quads_by_subject(graph_quads, dictionary), "  ");
    out += "}\n\n";
  }
  return out;
}

}  // namespace zinq::rdf_turtle
