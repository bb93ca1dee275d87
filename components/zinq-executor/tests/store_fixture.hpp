// Stores for the executor's tests: triples from Turtle text loaded through the triple loader
// into an in-memory custody client, committed, and read back the way a node reads a state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/algebra/algebra.hpp>
#include <zinq/algebra/plan_text.hpp>
#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/executor/execute.hpp>
#include <zinq/executor/quad_loader.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/parse_sparql/translate.hpp>
#include <zinq/rdf_turtle/turtle_reader.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/storage/page_writer.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::executor::testing {

template <class T>
T run_sync(asio::awaitable<T> task) {
  static const auto runtime = runtime::Runtime::current_thread();
  auto result = runtime->block_on(std::move(task));
  if (!result) ADD_FAILURE() << "task ended without a value: " << result.error().to_string();
  return std::move(result).value();
}

// How a test reads the committed state: the context that wrote it, or a fresh load of the
// commit with every index list read, or with the indexes opened lazily (no list in memory).
enum class ReadMode { Written, Eager, Lazy };
inline const char* read_mode_name(ReadMode mode) {
  switch (mode) {
    case ReadMode::Written: return "written";
    case ReadMode::Eager: return "eager";
    case ReadMode::Lazy: return "lazy";
  }
  return "?";
}

class TestStore {
 public:
  TestStore()
      : client_(std::make_shared<blockstore::MemoryCustodyClient>()),
        store_(client_),
        writer_(std::make_unique<storage::StorageContext>(
            storage::new_storage_context(store_, hamt::Hamt(store_), storage::Dictionary{}))) {}

  // Parses the Turtle text and imports it into `graph` (the default graph when absent).
  void add_turtle(std::string_view text, std::optional<std::string_view> graph = std::nullopt,
                  std::string_view scope = "t") {
    auto triples = rdf_turtle::parse_turtle(text);
    ASSERT_TRUE(triples) << triples.error().to_string();
    add_triples(*triples, graph, scope);
  }
  void add_triples(const std::vector<rdf_model::RdfTriple>& triples,
                   std::optional<std::string_view> graph = std::nullopt,
                   std::string_view scope = "t") {
    auto quads = encode_triples(triples, writer_->mutable_dictionary(), scope, graph);
    ASSERT_TRUE(quads) << quads.error().to_string();
    add_quads(std::move(*quads));
  }
  void add_quads(std::vector<blockstore::EncodedQuad> quads) {
    auto commit = run_sync(import_quads(*writer_, std::move(quads), "test import"));
    ASSERT_TRUE(commit) << commit.error().to_string();
    head_ = *commit;
  }

  // Imports the Turtle text into the default graph through a page writer that checkpoints every
  // two quads, with one quad a page and one in the buffer: as a large import does, it leaves the
  // term indexes lazy, holding in memory only the lists written since the last checkpoint.
  void import_checkpointed(std::string_view text) {
    auto triples = rdf_turtle::parse_turtle(text);
    ASSERT_TRUE(triples) << triples.error().to_string();
    auto quads = encode_triples(*triples, writer_->mutable_dictionary(), "t");
    ASSERT_TRUE(quads) << quads.error().to_string();
    storage::PageWriterLimits limits;
    limits.subject_quads = 1;
    limits.buffer_quads = 1;
    limits.checkpoint_every = 2;
    auto commit = run_sync([&]() -> asio::awaitable<std::optional<blockstore::Cid>> {
      storage::PageWriter writer(limits);
      for (blockstore::EncodedQuad& quad : *quads) {
        if (!co_await writer.write_quad(*writer_, std::move(quad))) co_return std::nullopt;
      }
      if (!co_await std::move(writer).finish(*writer_)) co_return std::nullopt;
      auto committed = co_await storage::context_commit(*writer_, "checkpointed import");
      if (!committed) co_return std::nullopt;
      co_return *committed;
    }());
    ASSERT_TRUE(commit) << "the checkpointed import failed";
    head_ = *commit;
  }

  // Commits what was changed on the written context by hand.
  void commit() {
    auto commit = run_sync(storage::context_commit(*writer_, "test change"));
    ASSERT_TRUE(commit) << commit.error().to_string();
    head_ = *commit;
  }

  // The state to query, read as `mode` says; the written context itself for Written.
  const storage::StorageContext& read(ReadMode mode) {
    if (mode == ReadMode::Written) return *writer_;
    auto loaded = run_sync(storage::load_state_root(store_, *head_, mode == ReadMode::Lazy));
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    loaded_ = std::make_unique<storage::StorageContext>(std::move(*loaded));
    return *loaded_;
  }

  storage::StorageContext& writer() { return *writer_; }
  blockstore::MemoryCustodyClient& client() { return *client_; }
  const blockstore::BlockStore& store() const { return store_; }

 private:
  std::shared_ptr<blockstore::MemoryCustodyClient> client_;
  blockstore::BlockStore store_;
  std::unique_ptr<storage::StorageContext> writer_;
  std::unique_ptr<storage::StorageContext> loaded_;
  std::optional<blockstore::Cid> head_;
};

// The translated query, or a failed assertion.
inline algebra::AlgebraStatement translate(std::string_view sparql) {
  auto parsed = parse_sparql::parse_sparql(sparql);
  EXPECT_TRUE(parsed) << sparql << ": " << (parsed ? "" : parsed.error());
  if (!parsed) return {};
  auto translated = parse_sparql::translate_sparql_statement(*parsed, {});
  EXPECT_TRUE(translated) << sparql;
  if (!translated) return {};
  return std::move(*translated);
}

// The operator under any projections, distinct and reduced.
inline const algebra::AlgebraOp& strip_projection(const algebra::AlgebraOp& op) {
  if (const auto* p = std::get_if<algebra::Project>(&op)) return strip_projection(*p->input);
  if (const auto* d = std::get_if<algebra::Distinct>(&op)) return strip_projection(*d->input);
  if (const auto* r = std::get_if<algebra::Reduced>(&op)) return strip_projection(*r->input);
  return op;
}

// One row as text: "name=value" pairs in the order of `variables`, absent ones left out.
inline std::string row_text(const Solution& solution, const std::vector<std::string>& variables) {
  std::string out;
  for (const std::string& name : variables) {
    const algebra::TermPattern* value = solution.find(name);
    if (value == nullptr) continue;
    if (!out.empty()) out += ' ';
    out += name + "=" + algebra::render_term(*value);
  }
  return out;
}

}  // namespace zinq::executor::testing
