// zinq-demo: one document's road through the storage layers as far as they reach today.
//
//   1. read a Turtle document and encode every triple as a quad of term ids (literals keep
//      their datatype and language), the IRIs going into the state's term dictionary;
//   2. write the quads through the bulk page writer into a storage context whose blocks go to
//      the custody service's packfile store (zstd segments indexed in LMDB), and commit the
//      state: pages, page table, dictionary, term indexes and the commit record;
//   3. make two write branches of that commit, each changing one subject (one adds a quad, the
//      other adds one and deletes one), and commit each;
//   4. merge the two branches in a merge session: its workers load both states and their
//      common ancestor, merge them three-way and write a merge commit;
//   5. close the store, open it again from disk, load the merged commit and print the
//      subject's quads through the Turtle writer and the stored dictionary;
//   6. parse a SPARQL query into the statement model.
//
// Usage: zinq-demo <document.ttl> <data-dir> [subject-iri]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/cid.hpp>
#include <zinq/blockstore/custody_client.hpp>
#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/core/errors.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/merge_pool/hydrator.hpp>
#include <zinq/merge_pool/merge_session.hpp>
#include <zinq/merge_pool/state_merge_executor.hpp>
#include <zinq/packfile_client/packfile_custody_client.hpp>
#include <zinq/parse_sparql/model/model_text.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/rdf_turtle/turtle_reader.hpp>
#include <zinq/rdf_turtle/turtle_writer.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/storage/page_table.hpp>
#include <zinq/storage/page_writer.hpp>
#include <zinq/storage/pipeline_steps.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/zivurerav/custody_store.hpp>

namespace {

namespace bs = zinq::blockstore;
namespace rdf = zinq::rdf_model;

constexpr std::string_view kWorkspace = "urn:zinq:workspace:6f1c2a3e-0d4b-4c5a-9e7f-1a2b3c4d5e6f";
constexpr std::string_view kWallet = "did:key:z6MkdemoWalletOnlyForThisDemo";

using zinq::packfile_client::PackfileCustodyClient;

// Term ids for the document's terms; every IRI and blank node goes into the dictionary.
class Encoder {
 public:
  explicit Encoder(zinq::storage::Dictionary& dictionary) : dictionary_(dictionary) {}

  std::optional<bs::TermId> iri(const std::string& text) {
    auto id = dictionary_.intern_term_id(text);
    if (!id) return std::nullopt;  // not an IRI the store accepts
    return *id;
  }
  // Blank nodes are scoped to this import, so two uploads never share a node.
  std::optional<bs::TermId> blank(const std::string& label) {
    return iri(std::string(bs::kBlankNodePrefix) + "demo:" + label);
  }
  std::optional<bs::TermId> subject(const rdf::RdfSubject& s) {
    if (auto* i = std::get_if<rdf::Iri>(&s)) return iri(i->text);
    if (auto* b = std::get_if<rdf::BlankNode>(&s)) return blank(b->label);
    return std::nullopt;  // quoted triples as subjects are not stored by this demo
  }
  std::optional<bs::EncodedObject> object(const rdf::RdfObject& o) {
    if (auto* i = std::get_if<rdf::Iri>(&o)) {
      auto id = iri(i->text);
      return id ? std::optional<bs::EncodedObject>(bs::EncodedObject{*id}) : std::nullopt;
    }
    if (auto* b = std::get_if<rdf::BlankNode>(&o)) {
      auto id = blank(b->label);
      return id ? std::optional<bs::EncodedObject>(bs::EncodedObject{*id}) : std::nullopt;
    }
    if (std::holds_alternative<rdf::Triple>(o)) return std::nullopt;  // quoted triples: not here
    auto encoded = [&]() -> std::expected<bs::EncodedObject, bs::LiteralError> {
      if (auto* t = std::get_if<rdf::TypedLiteral>(&o)) return bs::encode_literal(t->value, t->datatype);
      if (auto* g = std::get_if<rdf::LangLiteral>(&o)) return bs::encode_literal(g->value, {}, g->lang);
      return bs::encode_literal(std::get<rdf::Literal>(o).value);
    };
    auto lit = encoded();
    if (!lit) return std::nullopt;
    return *lit;
  }

 private:
  zinq::storage::Dictionary& dictionary_;
};

// `what` is a view: these run inside awaited expressions, where g++ 12 mishandles temporaries
// that need destroying.
[[noreturn]] void fail(std::string_view what, std::string_view error) {
  std::fprintf(stderr, "zinq-demo: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(error.size()), error.data());
  std::exit(1);
}

template <class T, class E>
T require(std::expected<T, E> value, std::string_view what) {
  if (!value) fail(what, value.error().to_string());
  return std::move(*value);
}

template <class E>
void require(std::expected<void, E> value, std::string_view what) {
  if (!value) fail(what, value.error().to_string());
}

void require(zinq::storage::PageResult<void> value, std::string_view what) {
  if (!value) fail(what, value.error());
}

bs::TermId require_iri(zinq::storage::StorageContext& context, const std::string& text) {
  auto id = context.mutable_dictionary().intern_term_id(text);
  if (!id) fail("interning <" + text + ">", id.error().to_string());
  return *id;
}

asio::awaitable<std::vector<bs::EncodedQuad>> subject_quads(const zinq::storage::StorageContext& context,
                                                            bs::TermId subject) {
  const std::vector<bs::TermId> subjects{subject};
  auto quads = co_await zinq::storage::load_page_quads(subjects, context.custody_client(), context);
  co_return require(std::move(quads), "reading a subject's page");
}

// A write branch of the import: the subject gets one new quad, and optionally loses the first
// of its quads with the predicate `drop` (the statement pipeline's delete rewrites the
// subject's page without the quad, which is what happens here).
asio::awaitable<bs::Cid> write_branch(bs::BlockStore blocks, bs::Cid base, bs::TermId subject,
                                      std::string predicate, std::string value,
                                      std::optional<std::string> drop, std::string message) {
  namespace st = zinq::storage;
  st::StorageContext context = require(co_await st::load_state_root(blocks, base, true),
                                       "loading the import");
  const bs::EncodedQuad added{subject, require_iri(context, predicate),
                              require(bs::encode_literal(value), "encoding a literal"),
                              bs::graph_id_or_default(std::nullopt)};
  if (drop) {
    const bs::TermId dropped = require_iri(context, *drop);
    std::vector<bs::EncodedQuad> kept = co_await subject_quads(context, subject);
    auto gone = std::ranges::find_if(kept, [&](const bs::EncodedQuad& q) { return q.predicate == dropped; });
    if (gone != kept.end()) kept.erase(gone);
    kept.push_back(added);
    st::index_quad(context, added);
    const bs::Cid page = require(co_await st::store_page_block(kept, blocks), "storing a page");
    require(co_await context.page_table.insert(subject, page), "updating the page table");
    context.changed_blocks.push_back(page);
  } else {
    std::vector<bs::EncodedQuad> batch{added};
    require(co_await st::write_subject_page(context, subject, std::move(batch)), "writing a page");
  }
  co_return require(co_await st::context_commit(context, message), "committing a branch");
}

asio::awaitable<zinq::merge_tree::MergeResult> merge_branches(
    bs::BlockStore blocks, bs::Cid ancestor,
    std::vector<std::pair<std::string, bs::Cid>> heads) {
  namespace mp = zinq::merge_pool;
  auto executor = std::make_shared<mp::StateMergeExecutor>("demo", mp::Hydrator(blocks));
  mp::MergeSession session = mp::start_merge_session(co_await asio::this_coro::executor, ancestor,
                                                     executor, 4, "demo");
  for (auto& [branch, head] : heads) {
    require(session.tree()->register_branch(branch, head), "registering a branch");
  }
  auto collapsed = require(co_await mp::collapse_merge_session(session), "merging");
  if (!collapsed) fail("merging", "the session yielded no head");
  co_return *collapsed;
}

}  // namespace

int main(int argc, char** argv) {
  namespace st = zinq::storage;
  if (argc < 3) {
    std::fprintf(stderr, "usage: zinq-demo <document.ttl> <data-dir> [subject-iri]\n");
    return 2;
  }
  const std::string document = argv[1];
  const std::filesystem::path data_dir = argv[2];
  auto runtime = zinq::runtime::Runtime::current_thread();
  const std::string ub = "http://zinq.example/university#";

  bs::Cid merged_head;
  std::string subject_iri = argc > 3 ? argv[3] : "";
  {
    auto store = zinq::zivurerav::CustodyStore::open(data_dir);
    if (!store) fail("opening the store", store.error().to_string());
    bs::BlockStore blocks(std::make_shared<PackfileCustodyClient>(*store, std::string(kWorkspace),
                                                                 std::string(kWallet)));

    // 1. Read and encode.
    st::StorageContext context = st::new_storage_context(blocks, zinq::hamt::Hamt(blocks), st::Dictionary{});
    st::Dictionary dictionary;
    Encoder encoder(dictionary);
    std::vector<bs::EncodedQuad> quads;
    std::size_t skipped = 0;
    const bs::TermId default_graph = bs::graph_id_or_default(std::nullopt);
    auto source = rdf::FileSource::open(document);
    if (!source) fail(document, source.error());
    auto read = zinq::rdf_turtle::read_turtle(**source, [&](const rdf::RdfTriple& t) {
      auto s = encoder.subject(t.subject);
      auto p = encoder.iri(t.predicate);
      auto o = encoder.object(t.object);
      if (!s || !p || !o) {
        ++skipped;
        return true;
      }
      if (subject_iri.empty()) {
        if (auto* i = std::get_if<rdf::Iri>(&t.subject)) subject_iri = i->text;
      }
      quads.push_back(bs::EncodedQuad{*s, *p, *o, default_graph});
      return true;
    });
    if (!read) fail(document, read.error().to_string());
    context.set_dictionary(std::move(dictionary));
    std::printf("read %llu triples from %s (%zu not stored), %zu terms in the dictionary\n",
                static_cast<unsigned long long>(*read), document.c_str(), skipped,
                context.dictionary().iris().size());

    // 2. Pages and the first commit.
    const bs::Cid import = require(runtime->block_on([&]() -> asio::awaitable<bs::Cid> {
      st::PageWriter writer;
      for (const bs::EncodedQuad& quad : quads) require(co_await writer.write_quad(context, quad), "writing pages");
      require(co_await std::move(writer).finish(context), "writing pages");
      const std::size_t written = context.changed_blocks.size();
      const bs::Cid head = require(co_await st::context_commit(context, "import"), "committing");
      std::printf("wrote %zu page block(s); commit \"import\" %s\n", written, bs::cid_hex(head).c_str());
      co_return head;
    }()), "import");

    // 3. Two write branches, each changing the same subject.
    const bs::TermId subject = bs::iri_id128(subject_iri);
    const bs::Cid alice = require(runtime->block_on(write_branch(
        blocks, import, subject, ub + "nickname", "Ada", std::nullopt, "alice: add a nickname")), "alice");
    const bs::Cid bob = require(runtime->block_on(write_branch(
        blocks, import, subject, ub + "office", "B-204", ub + "emailAddress",
        "bob: add an office, drop an email address")), "bob");
    std::printf("branch alice: %s (adds ub:nickname)\n", bs::cid_hex(alice).c_str());
    std::printf("branch bob:   %s (adds ub:office, deletes the first ub:emailAddress)\n",
                bs::cid_hex(bob).c_str());

    // 4. One merge session folds both into one head.
    auto merged = require(runtime->block_on(merge_branches(
        blocks, import, {{"write/alice", alice}, {"write/bob", bob}})), "merging");
    merged_head = merged.head;
    std::printf("merged into %s as %s\n", merged.branch.c_str(), bs::cid_hex(merged_head).c_str());
  }

  // 5. Reopen from disk, load the merged commit and print the subject.
  auto store = zinq::zivurerav::CustodyStore::open(data_dir);
  if (!store) fail("reopening the store", store.error().to_string());
  bs::BlockStore blocks(std::make_shared<PackfileCustodyClient>(*store, std::string(kWorkspace),
                                                                 std::string(kWallet)));
  const std::string text = require(runtime->block_on([&]() -> asio::awaitable<std::string> {
    st::StorageContext state = require(co_await st::load_state_root(blocks, merged_head, false),
                                       "loading the merged commit");
    std::printf("\nafter reopening the store, the merged commit (depth %llu) holds %llu subjects\n",
                static_cast<unsigned long long>(state.head_depth),
                static_cast<unsigned long long>(state.page_table.entry_count()));
    const std::vector<bs::EncodedQuad> quads = co_await subject_quads(state, bs::iri_id128(subject_iri));
    co_return zinq::rdf_turtle::write_turtle(quads, state.dictionary());
  }()), "reading back");
  std::printf("<%s> now reads:\n%s", subject_iri.c_str(), text.c_str());

  // 6. A query through the SPARQL front end.
  const std::string query =
      "PREFIX ub: <http://zinq.example/university#>\n"
      "SELECT ?student (COUNT(?course) AS ?courses) WHERE {\n"
      "  ?student a ub:GraduateStudent ; ub:takesCourse ?course .\n"
      "  OPTIONAL { ?student ub:advisor/ub:name ?advisor }\n"
      "} GROUP BY ?student ORDER BY DESC(?courses) LIMIT 10";
  auto statement = zinq::parse_sparql::parse_sparql(query);
  if (!statement) fail("query", statement.error());
  std::printf("\nthe query\n%s\nparses to\n%s\n", query.c_str(),
              zinq::parse_sparql::model::statement_text(*statement).c_str());
  return 0;
}
