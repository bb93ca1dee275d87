// End to end: a Turtle document read by our reader, written through the page writer with small
// limits (several checkpoints, a subject rewritten past its page limit, a triple stated twice),
// committed and loaded again, gives every subject exactly the triples that an outside converter
// (serdi, or rapper) finds in the same document, read back through our N-Triples reader.
//
// Both readers label blank nodes their own way, so blank nodes are compared by colour
// refinement: a node's colour is a hash of the triples it takes part in, with other blank
// nodes replaced by their colours, refined until the colours split no further.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/rdf_model/byte_source.hpp>
#include <zinq/rdf_ntriples/ntriples_reader.hpp>
#include <zinq/rdf_turtle/turtle_reader.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/storage/page_writer.hpp>
#include <zinq/storage/pipeline_steps.hpp>

#include "memory_store.hpp"

namespace zinq::storage {
namespace {

namespace bs = blockstore;
namespace rdf = rdf_model;
using testing::run_sync;

const std::string kSample = std::string(ZINQ_TEST_DATA_DIR) + "/page_writer_sample.ttl";

// Turns reader terms into stored quads of the default graph: IRIs and blank nodes into ids
// (blank nodes scoped to one document, as an import scopes them), literals through the
// literal codec. Remembers the blank-node ids and the IRI text of every IRI id.
class TermEncoder {
 public:
  explicit TermEncoder(std::string scope) : scope_("urn:zinq:bnode:" + std::move(scope) + ":") {}

  std::optional<bs::EncodedQuad> quad(const rdf::RdfTriple& triple) {
    std::optional<bs::TermId> subject;
    if (const auto* iri = std::get_if<rdf::Iri>(&triple.subject)) subject = this->iri(iri->text);
    if (const auto* blank = std::get_if<rdf::BlankNode>(&triple.subject)) subject = this->blank(blank->label);
    auto object = this->object(triple.object);
    if (!subject || !object) return std::nullopt;
    return bs::EncodedQuad{*subject, iri(triple.predicate), std::move(*object),
                           bs::graph_id_or_default(std::nullopt)};
  }

  [[nodiscard]] bool is_blank(const bs::TermId& id) const { return blanks_.contains(id); }

  [[nodiscard]] std::string text(const bs::TermId& id) const {
    auto it = iris_.find(id);
    return it == iris_.end() ? "?" + bs::term_id_hex(id) : "<" + it->second + ">";
  }

 private:
  bs::TermId iri(const std::string& text) {
    const bs::TermId id = bs::iri_id128(text);
    iris_.emplace(id, text);
    return id;
  }
  bs::TermId blank(const std::string& label) {
    const bs::TermId id = bs::blank_node_id128(scope_ + label);
    blanks_.insert(id);
    return id;
  }
  std::optional<bs::EncodedObject> object(const rdf::RdfObject& object) {
    if (const auto* i = std::get_if<rdf::Iri>(&object)) return bs::EncodedObject::id(iri(i->text));
    if (const auto* b = std::get_if<rdf::BlankNode>(&object)) return bs::EncodedObject::id(blank(b->label));
    std::optional<std::expected<bs::EncodedObject, bs::LiteralError>> literal;
    if (const auto* l = std::get_if<rdf::Literal>(&object)) literal = bs::encode_literal(l->value);
    if (const auto* t = std::get_if<rdf::TypedLiteral>(&object)) literal = bs::encode_literal(t->value, t->datatype);
    if (const auto* g = std::get_if<rdf::LangLiteral>(&object)) literal = bs::encode_literal(g->value, {}, g->lang);
    if (!literal || !*literal) return std::nullopt;  // quoted triples, and literals the codec refuses
    return std::move(**literal);
  }

  std::string scope_;
  std::unordered_set<bs::TermId> blanks_;
  std::unordered_map<bs::TermId, std::string> iris_;
};

// Each blank node's colour (see the top of the file).
std::unordered_map<bs::TermId, std::string> blank_colours(const std::vector<bs::EncodedQuad>& quads,
                                                          const TermEncoder& terms) {
  std::unordered_map<bs::TermId, std::string> colour;
  for (const auto& q : quads) {
    if (terms.is_blank(q.subject)) colour[q.subject];
    if (const bs::TermId* id = q.object.as_id(); id && terms.is_blank(*id)) colour[*id];
  }
  std::size_t distinct = colour.empty() ? 0 : 1;
  for (;;) {
    auto name = [&](const bs::TermId& id) {
      auto it = colour.find(id);
      return it == colour.end() ? terms.text(id) : "_:" + it->second;
    };
    std::unordered_map<bs::TermId, std::vector<std::string>> seen;
    for (const auto& q : quads) {
      const bs::TermId* object = q.object.as_id();
      const std::string o = object ? name(*object) : bs::term_id_hex(bs::term_id128(q.object));
      if (colour.contains(q.subject)) seen[q.subject].push_back("out " + name(q.predicate) + " " + o);
      if (object && colour.contains(*object)) {
        seen[*object].push_back("in " + name(q.subject) + " " + name(q.predicate));
      }
    }
    std::unordered_map<bs::TermId, std::string> next;
    std::set<std::string> values;
    for (auto& [id, keys] : seen) {
      std::sort(keys.begin(), keys.end());
      std::string joined = colour[id];
      for (const auto& key : keys) joined += "|" + key;
      next[id] = bs::term_id_hex(bs::iri_id128(joined)).substr(0, 12);
      values.insert(next[id]);
    }
    colour = std::move(next);
    if (values.size() <= distinct) return colour;
    distinct = values.size();
  }
}

std::string object_text(const bs::EncodedObject& object) {
  auto literal = bs::decode_literal(object);
  if (!literal) return "(object " + bs::term_id_hex(bs::term_id128(object)) + ")";
  std::string out = "\"" + literal->lexical_form + "\"";
  if (!literal->language.empty()) return out + "@" + literal->language;
  return out + "^^<" + literal->datatype + ">";
}

// The quads by subject, each written as text with blank nodes named by their colours.
using SubjectTexts = std::map<std::string, std::set<std::string>>;

SubjectTexts by_subject(const std::vector<bs::EncodedQuad>& quads, const TermEncoder& terms) {
  const auto colour = blank_colours(quads, terms);
  auto name = [&](const bs::TermId& id) {
    auto it = colour.find(id);
    return it == colour.end() ? terms.text(id) : "_:" + it->second;
  };
  SubjectTexts out;
  for (const auto& q : quads) {
    const bs::TermId* object = q.object.as_id();
    out[name(q.subject)].insert(name(q.predicate) + " " +
                                (object ? name(*object) : object_text(q.object)));
  }
  return out;
}

// The sample as N-Triples from the first converter installed, sorted and without repeats; none
// when neither is installed.
std::optional<std::string> converted_sample() {
  for (const char* tool : {"serdi -i turtle -o ntriples", "rapper -q -i turtle -o ntriples"}) {
    const std::string name = std::string(tool).substr(0, std::string(tool).find(' '));
    if (std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) != 0) continue;
    const std::string command =
        "bash -o pipefail -c \"" + std::string(tool) + " '" + kSample + "' | LC_ALL=C sort -u\"";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return text;
  }
  return std::nullopt;
}

class PageWriterEndToEnd : public testing::MemoryStoreTest {};

TEST_F(PageWriterEndToEnd, EverySubjectReadsBackTheConvertersTriples) {
  const auto ntriples = converted_sample();
  if (!ntriples) GTEST_SKIP() << "neither serdi nor rapper is installed";

  TermEncoder nt_terms("nt");
  auto nt_triples = rdf_ntriples::parse_ntriples(*ntriples);
  ASSERT_TRUE(nt_triples.has_value()) << nt_triples.error().to_string();
  std::vector<bs::EncodedQuad> expected;
  for (const auto& triple : *nt_triples) {
    auto q = nt_terms.quad(triple);
    ASSERT_TRUE(q.has_value()) << rdf::to_ntriples(triple);
    expected.push_back(std::move(*q));
  }

  TermEncoder terms("ttl");
  std::vector<bs::EncodedQuad> written;
  auto source = rdf::FileSource::open(kSample);
  ASSERT_TRUE(source.has_value()) << source.error();
  auto read = rdf_turtle::read_turtle(**source, [&](const rdf::RdfTriple& triple) {
    auto q = terms.quad(triple);
    EXPECT_TRUE(q.has_value()) << rdf::to_ntriples(triple);
    if (q) written.push_back(std::move(*q));
    return true;
  });
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_GT(written.size(), expected.size());  // one triple is stated twice

  // Pages of 16 quads, a buffer of 60 and a checkpoint every 97 writes.
  StorageContext context = new_storage_context(store, hamt::Hamt(store), Dictionary{});
  PageWriter writer(PageWriterLimits{16, 60, 97});
  std::size_t checkpoints = 0;
  std::set<bs::TermId> subjects;
  for (const auto& q : written) {
    subjects.insert(q.subject);
    const auto head = context.head;
    auto done = run_sync(writer.write_quad(context, q));
    ASSERT_TRUE(done.has_value()) << done.error();
    if (context.head != head) ++checkpoints;
  }
  EXPECT_EQ(checkpoints, written.size() / 97);
  ASSERT_TRUE(run_sync(std::move(writer).finish(context)).has_value());
  auto head = run_sync(context_commit(context, "load"));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();

  auto reloaded = run_sync(load_state_root(store, *head, false));
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().to_string();
  EXPECT_EQ(reloaded->page_table.entry_count(), subjects.size());
  const PostingList* manifest =
      reloaded->graph_manifest.get_posting_list(bs::graph_id_or_default(std::nullopt));
  ASSERT_NE(manifest, nullptr);
  EXPECT_EQ(std::set<bs::TermId>(manifest->ids.begin(), manifest->ids.end()), subjects);

  std::vector<bs::EncodedQuad> stored;
  for (const bs::TermId& subject : subjects) {
    SubjectQuadMap map;
    auto loaded = run_sync(load_subject_quads_cached(subject, *reloaded, map));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    for (auto& q : map[subject]) {
      EXPECT_EQ(q.subject, subject);
      stored.push_back(std::move(q));
    }
  }
  EXPECT_EQ(stored.size(), expected.size());

  const SubjectTexts want = by_subject(expected, nt_terms);
  const SubjectTexts got = by_subject(stored, terms);
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [subject, texts] : want) {
    auto it = got.find(subject);
    ASSERT_NE(it, got.end()) << subject;
    EXPECT_EQ(it->second, texts) << subject;
  }
}

}  // namespace
}  // namespace zinq::storage
