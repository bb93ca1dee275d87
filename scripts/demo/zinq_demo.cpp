// zinq-demo: one document's road through the storage layers as far as they reach today.
//
//   1. read a Turtle document (relative IRIs resolved against the file's own location) and
//      encode every triple as a quad of term ids (literals keep their datatype and language),
//      the IRIs going into the state's term dictionary; every triple that cannot be stored is
//      reported with its line and the reason;
//   2. write the quads through the bulk loader into a storage context whose blocks go to
//      the custody service's packfile store (zstd segments indexed in LMDB), and commit the
//      state: pages, page table, dictionary, term indexes and the commit record;
//   3. make two write branches of that commit, each changing one subject (one adds a quad, the
//      other adds one and deletes one of the subject's quads, if it has any), and commit each;
//   4. merge the two branches in a merge session: its workers load both states and their
//      common ancestor, merge them three-way and write a merge commit;
//   5. close the store, open it again from disk, load the merged commit and print the changed
//      subject and up to 20 subjects of the document through the Turtle writer, with the
//      document's prefixes;
//   6. parse a SPARQL query into the statement model.
//
// Usage: zinq-demo FILE DIR [SUBJECT]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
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
#include <zinq/executor/quad_loader.hpp>
#include <zinq/packfile_client/packfile_custody_client.hpp>
#include <zinq/parse_sparql/model/model_text.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/rdf_turtle/turtle_reader.hpp>
#include <zinq/rdf_turtle/turtle_writer.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/bulk_loader.hpp>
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

// The stored quad of a triple, made by the loader every test and benchmark uses (literals keep
// their datatype and language, blank nodes are scoped to this import), or why the demo does not
// store it.
std::expected<bs::EncodedQuad, std::string> encode(const rdf::RdfTriple& triple,
                                                   zinq::storage::Dictionary& dictionary) {
  if (!std::holds_alternative<rdf::Iri>(triple.subject) &&
      !std::holds_alternative<rdf::BlankNode>(triple.subject)) {
    return std::unexpected(std::string("this demo does not store quoted triples as subjects"));
  }
  if (std::holds_alternative<rdf::Triple>(triple.object)) {
    return std::unexpected(std::string("this demo does not store quoted triples as objects"));
  }
  auto quads = zinq::executor::encode_triples(std::span(&triple, 1), dictionary, "demo");
  if (!quads) return std::unexpected(quads.error().to_string());
  return std::move(quads->front());
}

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
                                                            const std::vector<bs::TermId>& subjects) {
  auto quads = co_await zinq::storage::load_page_quads(subjects, context.custody_client(), context);
  co_return require(std::move(quads), "reading a subject's page");
}

// The document's own address as an IRI, the base of its relative references: "file://" and the
// absolute path, each byte outside the unreserved characters and "/" percent-encoded.
std::string file_iri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (char ch : std::filesystem::absolute(path).lexically_normal().string()) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

struct BranchChange {
  bs::Cid head;
  std::string deleted;  // the deleted quad as Turtle; empty when none was deleted
};

// A write branch of the import: the subject gets one new quad and, when `drop` is set, loses
// one of its quads: the first with the predicate `drop`, else its first quad (the statement
// pipeline's delete rewrites the subject's page without the quad, which is what happens here).
// A subject without quads loses nothing, and the change says so.
asio::awaitable<BranchChange> write_branch(bs::BlockStore blocks, bs::Cid base, bs::TermId subject,
                                           std::string predicate, std::string value,
                                           std::optional<std::string> drop, std::string message,
                                           const std::vector<zinq::rdf_turtle::TurtlePrefix>& prefixes) {
  namespace st = zinq::storage;
  st::StorageContext context = require(co_await st::load_state_root(blocks, base, true),
                                       "loading the import");
  const bs::EncodedQuad added{subject, require_iri(context, predicate),
                              require(bs::encode_literal(value), "encoding a literal"),
                              bs::graph_id_or_default(std::nullopt)};
  std::string deleted;
  if (drop) {
    const bs::TermId dropped = require_iri(context, *drop);
    const std::vector<bs::TermId> subjects{subject};
    std::vector<bs::EncodedQuad> kept = co_await subject_quads(context, subjects);
    auto gone = std::ranges::find_if(kept, [&](const bs::EncodedQuad& q) { return q.predicate == dropped; });
    if (gone == kept.end()) gone = kept.begin();
    if (gone != kept.end()) {
      const std::vector<bs::EncodedQuad> removed{*gone};
      deleted = zinq::rdf_turtle::write_turtle(removed, context.dictionary(), prefixes);
      kept.erase(gone);
    }
    kept.push_back(added);
    st::index_quad(context, added);
    const bs::Cid page = require(co_await st::store_page_block(kept, blocks), "storing a page");
    require(co_await context.page_table.insert(subject, page), "updating the page table");
    context.changed_blocks.push_back(page);
  } else {
    std::vector<bs::EncodedQuad> batch{added};
    require(co_await st::write_subject_page(context, subject, std::move(batch)), "writing a page");
  }
  // The head is awaited on its own: g++ 12 mishandles an aggregate built around an await.
  const bs::Cid head = require(co_await st::context_commit(context, message), "committing a branch");
  BranchChange change;
  change.head = head;
  change.deleted = std::move(deleted);
  co_return change;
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

// Shown at most: subjects printed after the changed one.
constexpr std::size_t kShownSubjects = 20;

}  // namespace

int main(int argc, char** argv) {
  namespace st = zinq::storage;
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: zinq-demo FILE DIR [SUBJECT]\n"
                 "  FILE     a Turtle document\n"
                 "  DIR      where the store is kept (created when missing)\n"
                 "  SUBJECT  the IRI of the subject the two branches change (default: the first\n"
                 "           subject of FILE that is an IRI)\n");
    return 2;
  }
  const std::string document = argv[1];
  const std::filesystem::path data_dir = argv[2];
  auto runtime = zinq::runtime::Runtime::current_thread();
  const std::string ub = "http://zinq.example/university#";

  bs::Cid merged_head;
  std::string subject_iri = argc > 3 ? argv[3] : "";
  std::vector<zinq::rdf_turtle::TurtlePrefix> prefixes;
  std::vector<bs::TermId> document_subjects;  // in document order, each once
  std::string deleted;
  {
    auto store = zinq::zivurerav::CustodyStore::open(data_dir);
    if (!store) fail("opening the store", store.error().to_string());
    auto packfile = std::make_shared<PackfileCustodyClient>(*store, std::string(kWorkspace),
                                                            std::string(kWallet));
    bs::BlockStore blocks(packfile);
    const auto load_start = std::chrono::steady_clock::now();

    // 1. Read and encode.
    st::StorageContext context = st::new_storage_context(blocks, zinq::hamt::Hamt(blocks), st::Dictionary{});
    st::Dictionary dictionary;
    std::vector<bs::EncodedQuad> quads;
    std::vector<std::string> not_stored;
    std::set<bs::TermId> seen_subjects;
    std::size_t line = 0;
    zinq::rdf_turtle::TurtleOptions options;
    options.base = file_iri(document);
    options.on_prefix = [&](std::string_view name, std::string_view iri) {
      std::erase_if(prefixes, [&](const auto& p) { return p.name == name; });
      prefixes.push_back({std::string(name), std::string(iri)});
    };
    options.on_triple_end = [&](const zinq::tokenizer::SourcePosition& end) { line = end.line; };
    auto source = rdf::FileSource::open(document);
    if (!source) fail(document, source.error());
    auto read = zinq::rdf_turtle::read_turtle(**source, [&](const rdf::RdfTriple& t) {
      auto quad = encode(t, dictionary);
      if (!quad) {
        not_stored.push_back("  line " + std::to_string(line) + ": " + rdf::to_ntriples(t) + "\n    " + quad.error());
        return true;
      }
      if (subject_iri.empty()) {
        if (auto* i = std::get_if<rdf::Iri>(&t.subject)) subject_iri = i->text;
      }
      if (seen_subjects.insert(quad->subject).second) document_subjects.push_back(quad->subject);
      quads.push_back(std::move(*quad));
      return true;
    }, options);
    if (!read) fail(document, read.error().to_string());
    if (subject_iri.empty()) fail(document, "no triple with an IRI as subject was stored; give SUBJECT");
    context.set_dictionary(std::move(dictionary));
    std::printf("read %llu triples from %s: %zu stored, %zu not stored; %zu terms in the dictionary\n",
                static_cast<unsigned long long>(*read), document.c_str(), quads.size(), not_stored.size(),
                context.dictionary().iri_count());
    for (const std::string& report : not_stored) std::printf("%s\n", report.c_str());

    // 2. Pages and the first commit.
    const bs::Cid import = require(runtime->block_on([&]() -> asio::awaitable<bs::Cid> {
      // The bulk loader writes pages as they fill and builds each index list once at the end.
      st::BulkLoader loader(context);
      for (const bs::EncodedQuad& quad : quads) require(co_await loader.write_quad(quad), "writing pages");
      const bs::Cid head = require(co_await std::move(loader).commit(context, "import"), "committing");
      // The pages the page table names.
      const auto pages = require(co_await context.page_table.entries(), "listing pages");
      std::set<bs::Cid> distinct;
      for (const auto& entry : pages) distinct.insert(entry.second);
      const std::size_t written = distinct.size();
      std::printf("wrote %zu page block(s); commit \"import\" %s\n", written, bs::cid_hex(head).c_str());
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();
      std::printf("loaded %zu triples in %.2f s (%.0f triples/s, read and commit included): %zu blocks "
                  "in %zu durable store batches\n",
                  quads.size(), seconds, seconds > 0 ? static_cast<double>(quads.size()) / seconds : 0.0,
                  packfile->blocks_put(), packfile->put_calls());
      co_return head;
    }()), "import");

    // 3. Two write branches, each changing the same subject.
    const bs::TermId subject = bs::iri_id128(subject_iri);
    const BranchChange alice = require(runtime->block_on(write_branch(
        blocks, import, subject, ub + "nickname", "Ada", std::nullopt, "alice: add a nickname", prefixes)),
        "alice");
    const BranchChange bob = require(runtime->block_on(write_branch(
        blocks, import, subject, ub + "office", "B-204", ub + "emailAddress",
        "bob: add an office, drop an email address", prefixes)), "bob");
    deleted = bob.deleted;
    std::printf("branch alice: %s (adds <%snickname> \"Ada\" to <%s>)\n", bs::cid_hex(alice.head).c_str(),
                ub.c_str(), subject_iri.c_str());
    std::printf("branch bob:   %s (adds <%soffice> \"B-204\" to <%s>, %s)\n", bs::cid_hex(bob.head).c_str(),
                ub.c_str(), subject_iri.c_str(),
                deleted.empty() ? "deletes nothing: the subject had no quads" : "deletes one of its quads, shown below");

    // 4. One merge session folds both into one head.
    auto merged = require(runtime->block_on(merge_branches(
        blocks, import, {{"write/alice", alice.head}, {"write/bob", bob.head}})), "merging");
    merged_head = merged.head;
    std::printf("merged into %s as %s\n", merged.branch.c_str(), bs::cid_hex(merged_head).c_str());
  }

  // 5. Reopen from disk, load the merged commit and print the changed subject, then up to
  // kShownSubjects subjects of the document.
  auto store = zinq::zivurerav::CustodyStore::open(data_dir);
  if (!store) fail("reopening the store", store.error().to_string());
  bs::BlockStore blocks(std::make_shared<PackfileCustodyClient>(*store, std::string(kWorkspace),
                                                                 std::string(kWallet)));
  const bs::TermId changed = bs::iri_id128(subject_iri);
  std::erase(document_subjects, changed);
  const std::size_t more = document_subjects.size() > kShownSubjects ? document_subjects.size() - kShownSubjects : 0;
  document_subjects.resize(document_subjects.size() - more);
  require(runtime->block_on([&]() -> asio::awaitable<std::expected<void, zinq::core::SystemError>> {
    st::StorageContext state = require(co_await st::load_state_root(blocks, merged_head, false),
                                       "loading the merged commit");
    std::printf("\nafter reopening the store, the merged commit (depth %llu) holds %llu subjects\n",
                static_cast<unsigned long long>(state.head_depth),
                static_cast<unsigned long long>(state.page_table.entry_count()));
    if (!deleted.empty()) std::printf("\nbob deleted:\n%s", deleted.c_str());
    const std::vector<bs::TermId> changed_subjects{changed};
    const std::vector<bs::EncodedQuad> quads = co_await subject_quads(state, changed_subjects);
    std::printf("\n<%s> now reads:\n%s", subject_iri.c_str(),
                zinq::rdf_turtle::write_turtle(quads, state.dictionary(), prefixes).c_str());
    if (!document_subjects.empty()) {
      const std::vector<bs::EncodedQuad> rest = co_await subject_quads(state, document_subjects);
      const std::string not_shown = more > 0 ? " (" + std::to_string(more) + " more not shown)" : "";
      const std::string text = zinq::rdf_turtle::write_turtle(rest, state.dictionary(), prefixes);
      std::printf("\n%zu other subject(s) of the document%s:\n%s", document_subjects.size(),
                  not_shown.c_str(), text.c_str());
    }
    co_return std::expected<void, zinq::core::SystemError>{};
  }()), "reading back");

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
