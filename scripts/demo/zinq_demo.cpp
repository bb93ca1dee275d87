// zinq-demo: one document's road through the storage layers as far as they reach today.
//
//   1. read a Turtle document and encode every triple as a quad of term ids (literals keep
//      their datatype and language);
//   2. pack the quads by subject into "ZINQ" quad blocks;
//   3. store the blocks in the custody service's packfile store (zstd segments indexed in
//      LMDB) under their BLAKE3 content ids, and name each subject's page in a persistent
//      HAMT page table, stored the same way;
//   4. close the store, open it again from disk, load the page table from its root and read
//      one subject's quads back;
//   5. parse a SPARQL query into the statement model.
//
// Usage: zinq-demo <document.ttl> <data-dir> [subject-iri]
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/cid.hpp>
#include <zinq/blockstore/custody_client.hpp>
#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/quad_block.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/core/errors.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/parse_sparql/model/model_text.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/rdf_turtle/turtle_reader.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/zivurerav/custody_store.hpp>

namespace {

namespace bs = zinq::blockstore;
namespace rdf = zinq::rdf_model;

constexpr std::string_view kWorkspace = "urn:zinq:workspace:6f1c2a3e-0d4b-4c5a-9e7f-1a2b3c4d5e6f";
constexpr std::string_view kWallet = "did:key:z6MkdemoWalletOnlyForThisDemo";
constexpr std::size_t kPageQuads = 5400;

// The custody client of the demo: the packfile store itself, in process. The node reaches the
// same store over QUIC; here the blocks go straight to disk.
class PackfileCustodyClient final : public bs::CustodyClient {
 public:
  explicit PackfileCustodyClient(zinq::zivurerav::CustodyStore& store) : store_(store) {}

  asio::awaitable<bs::BlockResult<std::optional<bs::SharedBytes>>> get_block(bs::Cid cid) override {
    auto bytes = store_.store_get_block(kWorkspace, cid.bytes);
    if (!bytes) co_return std::optional<bs::SharedBytes>{};
    co_return std::optional<bs::SharedBytes>{bs::share_bytes(std::move(*bytes))};
  }

  asio::awaitable<bs::BlockResult<bs::Cid>> put_block(std::span<const std::uint8_t> bytes) override {
    const bs::Cid cid = bs::cid_of(bytes);
    auto stored = store_.store_put_block(kWorkspace, kWallet, cid.bytes, bytes);
    if (!stored) {
      co_return std::unexpected(zinq::core::SystemError(
          zinq::core::StorageError::Write{stored.error().to_string()}));
    }
    co_return cid;
  }

 private:
  zinq::zivurerav::CustodyStore& store_;
};

// Term ids for the document's terms, and their texts for printing the quads read back.
class Encoder {
 public:
  bs::TermId iri(const std::string& text) {
    const bs::TermId id = bs::iri_id128(text);
    names_.emplace(id, "<" + text + ">");
    return id;
  }
  // Blank nodes are scoped to this import, so two uploads never share a node.
  bs::TermId blank(const std::string& label) {
    const bs::TermId id = bs::blank_node_id128("urn:zinq:bnode:demo:" + label);
    names_.emplace(id, "_:" + label);
    return id;
  }
  std::optional<bs::TermId> subject(const rdf::RdfSubject& s) {
    if (auto* i = std::get_if<rdf::Iri>(&s)) return iri(i->text);
    if (auto* b = std::get_if<rdf::BlankNode>(&s)) return blank(b->label);
    return std::nullopt;  // quoted triples as subjects are not stored by this demo
  }
  std::optional<bs::EncodedObject> object(const rdf::RdfObject& o) {
    if (auto* i = std::get_if<rdf::Iri>(&o)) return bs::EncodedObject{iri(i->text)};
    if (auto* b = std::get_if<rdf::BlankNode>(&o)) return bs::EncodedObject{blank(b->label)};
    auto encoded = [&]() -> std::expected<bs::EncodedObject, bs::LiteralError> {
      if (auto* t = std::get_if<rdf::TypedLiteral>(&o)) return bs::encode_literal(t->value, t->datatype);
      if (auto* g = std::get_if<rdf::LangLiteral>(&o)) return bs::encode_literal(g->value, {}, g->lang);
      return bs::encode_literal(std::get<rdf::Literal>(o).value);
    };
    if (std::holds_alternative<rdf::Triple>(o)) return std::nullopt;  // quoted triples: not here
    auto lit = encoded();
    if (!lit) return std::nullopt;
    return *lit;
  }
  std::string text(const bs::TermId& id) const {
    auto it = names_.find(id);
    return it == names_.end() ? bs::term_id_hex(id) : it->second;
  }
  std::string text(const bs::EncodedObject& o) const {
    if (const bs::TermId* id = o.as_id()) return text(*id);
    auto lit = bs::decode_literal(o);
    if (!lit) return "(object)";
    std::string out = "\"" + lit->lexical_form + "\"";
    if (!lit->language.empty()) return out + "@" + lit->language;
    constexpr std::string_view kXsdString = "http://www.w3.org/2001/XMLSchema#string";
    if (!lit->datatype.empty() && lit->datatype != kXsdString) {
      return out + "^^<" + lit->datatype + ">";
    }
    return out;
  }

 private:
  std::unordered_map<bs::TermId, std::string> names_;
};

template <class T>
T require(std::expected<T, zinq::core::SystemError> value, const char* what) {
  if (!value) {
    std::fprintf(stderr, "zinq-demo: %s: %s\n", what, value.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*value);
}

// Steps 2 and 3: pages of whole subjects, each page one quad block, named in the page table.
asio::awaitable<zinq::hamt::HamtResult<bs::Cid>> write_pages(
    bs::BlockStore store, const std::map<bs::TermId, std::vector<bs::EncodedQuad>>& by_subject,
    std::size_t& pages) {
  zinq::hamt::Hamt page_table(store);
  std::vector<bs::EncodedQuad> page;
  std::vector<bs::TermId> page_subjects;
  auto flush = [&]() -> asio::awaitable<zinq::hamt::HamtResult<bool>> {
    if (page.empty()) co_return true;
    auto block = bs::encode_block(page);
    if (!block) co_return std::unexpected(zinq::core::SystemError(
        zinq::core::StorageError::Write{block.error().to_string()}));
    auto cid = co_await store.put(*block);
    if (!cid) co_return std::unexpected(cid.error());
    for (const bs::TermId& subject : page_subjects) {
      auto inserted = co_await page_table.insert(subject, *cid);
      if (!inserted) co_return std::unexpected(inserted.error());
    }
    ++pages;
    page.clear();
    page_subjects.clear();
    co_return true;
  };
  for (const auto& [subject, quads] : by_subject) {
    if (!page.empty() && page.size() + quads.size() > kPageQuads) {
      auto flushed = co_await flush();
      if (!flushed) co_return std::unexpected(flushed.error());
    }
    page.insert(page.end(), quads.begin(), quads.end());
    page_subjects.push_back(subject);
  }
  auto flushed = co_await flush();
  if (!flushed) co_return std::unexpected(flushed.error());
  auto persisted = co_await page_table.persist();
  if (!persisted) co_return std::unexpected(persisted.error());
  co_return persisted->descriptor;
}

// Step 4: the subject's page through the reopened page table, and its quads from the page.
asio::awaitable<zinq::hamt::HamtResult<std::vector<bs::EncodedQuad>>> read_subject(
    bs::BlockStore store, bs::Cid root, bs::TermId subject) {
  auto page_table = co_await zinq::hamt::Hamt::load(store, root);
  if (!page_table) co_return std::unexpected(page_table.error());
  auto page = co_await page_table->get(subject);
  if (!page) co_return std::unexpected(page.error());
  if (!*page) co_return std::vector<bs::EncodedQuad>{};
  auto bytes = co_await store.get(**page);
  if (!bytes) co_return std::unexpected(bytes.error());
  if (!*bytes) co_return std::unexpected(zinq::core::SystemError(
      zinq::core::StorageError::Read{"page block missing: " + bs::cid_hex(**page)}));
  auto block = bs::parse_block(**bytes);
  if (!block) co_return std::unexpected(zinq::core::SystemError(
      zinq::core::StorageError::Read{block.error().to_string()}));
  auto view = bs::subject_block_entries(*block, subject);
  if (!view) co_return std::vector<bs::EncodedQuad>{};
  co_return bs::decode_block_quads(*view);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zinq-demo <document.ttl> <data-dir> [subject-iri]\n");
    return 2;
  }
  const std::string document = argv[1];
  const std::filesystem::path data_dir = argv[2];

  // 1. Read and encode.
  Encoder encoder;
  std::map<bs::TermId, std::vector<bs::EncodedQuad>> by_subject;
  std::optional<std::string> first_subject;
  std::size_t skipped = 0;
  const bs::TermId default_graph = bs::graph_id_or_default(std::nullopt);
  auto source = rdf::FileSource::open(document);
  if (!source) {
    std::fprintf(stderr, "zinq-demo: %s\n", source.error().c_str());
    return 1;
  }
  auto read = zinq::rdf_turtle::read_turtle(**source, [&](const rdf::RdfTriple& t) {
    auto s = encoder.subject(t.subject);
    auto o = encoder.object(t.object);
    if (!s || !o) {
      ++skipped;
      return true;
    }
    if (!first_subject) {
      if (auto* i = std::get_if<rdf::Iri>(&t.subject)) first_subject = i->text;
    }
    by_subject[*s].push_back(bs::EncodedQuad{*s, encoder.iri(t.predicate), *o, default_graph});
    return true;
  });
  if (!read) {
    std::fprintf(stderr, "zinq-demo: %s: %s\n", document.c_str(), read.error().to_string().c_str());
    return 1;
  }
  std::printf("read %llu triples of %zu subjects from %s (%zu not stored)\n",
              static_cast<unsigned long long>(*read), by_subject.size(), document.c_str(), skipped);

  auto runtime = zinq::runtime::Runtime::current_thread();
  bs::Cid root;
  {
    // 2 and 3. Pages, packfiles, page table.
    auto store = zinq::zivurerav::CustodyStore::open(data_dir);
    if (!store) {
      std::fprintf(stderr, "zinq-demo: %s\n", store.error().to_string().c_str());
      return 1;
    }
    bs::BlockStore blocks(std::make_shared<PackfileCustodyClient>(*store));
    std::size_t pages = 0;
    auto written = runtime->block_on(write_pages(blocks, by_subject, pages));
    if (!written) {
      std::fprintf(stderr, "zinq-demo: %s\n", written.error().to_string().c_str());
      return 1;
    }
    root = require(std::move(*written), "writing pages");
    std::printf("stored %zu quad block(s) and the page table in %s\n", pages,
                data_dir.c_str());
    std::printf("page table root: %s\n", bs::cid_hex(root).c_str());
  }

  // 4. Reopen from disk and read one subject back.
  const std::string subject_iri = argc > 3 ? argv[3] : first_subject.value_or("");
  auto store = zinq::zivurerav::CustodyStore::open(data_dir);
  if (!store) {
    std::fprintf(stderr, "zinq-demo: %s\n", store.error().to_string().c_str());
    return 1;
  }
  bs::BlockStore blocks(std::make_shared<PackfileCustodyClient>(*store));
  auto quads = runtime->block_on(read_subject(blocks, root, bs::iri_id128(subject_iri)));
  if (!quads) {
    std::fprintf(stderr, "zinq-demo: %s\n", quads.error().to_string().c_str());
    return 1;
  }
  auto subject_quads = require(std::move(*quads), "reading the subject back");
  std::printf("\nafter reopening the store, <%s> has %zu quad(s):\n", subject_iri.c_str(),
              subject_quads.size());
  for (const bs::EncodedQuad& q : subject_quads) {
    std::printf("  %s %s %s .\n", encoder.text(q.subject).c_str(),
                encoder.text(q.predicate).c_str(), encoder.text(q.object).c_str());
  }

  // 5. A query through the SPARQL front end.
  const std::string query =
      "PREFIX ub: <http://zinq.example/university#>\n"
      "SELECT ?student (COUNT(?course) AS ?courses) WHERE {\n"
      "  ?student a ub:GraduateStudent ; ub:takesCourse ?course .\n"
      "  OPTIONAL { ?student ub:advisor/ub:name ?advisor }\n"
      "} GROUP BY ?student ORDER BY DESC(?courses) LIMIT 10";
  auto statement = zinq::parse_sparql::parse_sparql(query);
  if (!statement) {
    std::fprintf(stderr, "zinq-demo: query: %s\n", statement.error().c_str());
    return 1;
  }
  std::printf("\nthe query\n%s\nparses to\n%s\n", query.c_str(),
              zinq::parse_sparql::model::statement_text(*statement).c_str());
  return 0;
}
