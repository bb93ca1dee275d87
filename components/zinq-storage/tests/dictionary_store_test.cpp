// Storing a dictionary again after changes encodes from what its last store kept. Whatever
// road the changes took (forks, adopts, replacements, layers held by readers), the blocks and
// their cids must be the ones a fresh encode of the same content gives, and a chunk's cid is
// only reused when that block is in the store written to.
#include <zinq/storage/dictionary_blocks.hpp>
#include <zinq/storage/storage_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <zinq/runtime/runtime.hpp>

#include "memory_store.hpp"

namespace zinq::storage {
namespace {

using blockstore::Bytes;
using blockstore::Cid;
using blockstore::TermId;
using testing::run_sync;

// What the dictionary should hold, kept beside it.
struct StoredContent {
  std::map<TermId, std::string> iris;
  std::map<TermId, blockstore::TripleIds> triples;

  Dictionary flat() const {
    Dictionary d;
    for (const auto& [id, text] : iris) d.insert(id, iri::Iri::parse(text).value());
    for (const auto& [id, t] : triples) d.insert_triple_term(t.subject, t.predicate, t.object);
    return d;
  }
};

// The blocks a fresh encode of the content gives, put in a store of their own.
DictionaryWrite fresh_encode_write(const StoredContent& model) {
  blockstore::BlockStore elsewhere{std::make_shared<blockstore::MemoryCustodyClient>()};
  auto encoded = encode_dictionary(model.flat());
  EXPECT_TRUE(encoded.has_value());
  return run_sync(store_encoded_dictionary(*encoded, elsewhere)).value();
}

class DictionaryStoreTest : public testing::MemoryStoreTest {
 protected:
  // Stores the context's dictionary as a commit does and checks it against a fresh encode: the
  // root, every block written in order, and that each block is in this store.
  void commit_and_check(StorageContext& context, const StoredContent& model,
                        const std::string& step) {
    auto written = run_sync(serialize_dictionary(context.shared_dictionary(), store));
    ASSERT_TRUE(written.has_value()) << step << ": " << written.error().to_string();
    context.mark_dictionary_stored(written->cid);
    const DictionaryWrite expected = fresh_encode_write(model);
    ASSERT_EQ(written->cid, expected.cid) << step;
    ASSERT_EQ(written->written, expected.written) << step;
    for (const Cid& cid : written->written) ASSERT_TRUE(client->contains(cid)) << step;
  }

  std::string text_of_size(std::mt19937& rng, std::size_t size) {
    std::string text = "urn:t:" + std::to_string(rng()) + ":";
    text.resize(std::max(size, text.size()), 'a' + static_cast<char>(rng() % 26));
    return text;
  }

  // `count` texts of about `size` bytes in the order of their ids, so that a test can put a
  // change before or after every stored entry.
  std::vector<std::pair<TermId, std::string>> texts_by_id(std::mt19937& rng, std::size_t count,
                                                          std::size_t size) {
    Dictionary scratch;
    std::vector<std::pair<TermId, std::string>> texts;
    for (std::size_t i = 0; i < count; ++i) {
      std::string text = text_of_size(rng, size);
      texts.emplace_back(scratch.intern_term_id(text).value(), std::move(text));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
  }
};

void add_text(Dictionary& dictionary, StoredContent& model,
              const std::pair<TermId, std::string>& entry) {
  ASSERT_EQ(dictionary.intern_term_id(entry.second).value(), entry.first);
  model.iris[entry.first] = entry.second;
}

// Random runs over a context: statements in forks that are adopted or dropped, changes in
// place, replacements (the first entry's too, so that the first chunk changes), triple terms,
// readers that hold a state for a while so that changes go to layers, and commits. The entries
// are large, so each run passes the single block's limit early and then grows over many
// chunks; the sizes of the steps make some commits land just around the limit.
TEST_F(DictionaryStoreTest, EveryCommitStoresWhatAFreshEncodeOfItsContentStores) {
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    StorageContext live = new_storage_context(store, hamt::Hamt(store), Dictionary{});
    StoredContent model;
    std::vector<StorageContext> readers;
    const auto add = [&](Dictionary& d, std::size_t size) {
      const std::string text = text_of_size(rng, size);
      model.iris[d.intern_term_id(text).value()] = text;
    };
    const auto replace = [&](Dictionary& d, const TermId& id, std::size_t size) {
      const std::string text = text_of_size(rng, size);
      d.insert(id, iri::Iri::parse(text).value());
      model.iris[id] = text;
    };
    const auto change = [&](Dictionary& d) {
      switch (rng() % 6) {
        case 0:
          if (!model.iris.empty()) replace(d, model.iris.begin()->first, 100 + rng() % 9000);
          break;
        case 1:
          if (!model.iris.empty()) {
            auto at = model.iris.begin();
            std::advance(at, rng() % model.iris.size());
            replace(d, at->first, 30 + rng() % 200);
          }
          break;
        case 2: {
          const TermId s = blockstore::iri_id128(std::to_string(rng()));
          const TermId p = blockstore::iri_id128("urn:p");
          const TermId id = d.insert_triple_term(s, p, s);
          model.triples[id] = {s, p, s};
          break;
        }
        default:
          for (unsigned n = 1 + rng() % 4; n > 0; --n) add(d, 200 + rng() % 12000);
      }
    };
    for (int step = 0; step < 120; ++step) {
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      if (rng() % 4 == 0) readers.push_back(fork_storage_context(live));
      if (!readers.empty() && rng() % 3 == 0) readers.erase(readers.begin());
      if (rng() % 2 == 0) {
        StorageContext fork = fork_storage_context(live);
        const StoredContent before = model;
        for (unsigned n = 1 + rng() % 3; n > 0; --n) change(fork.mutable_dictionary());
        if (rng() % 8 == 0) {
          model = before;  // the statement failed: its fork is dropped
        } else {
          live.adopt_state(std::move(fork));
        }
      } else {
        change(live.mutable_dictionary());
      }
      if (rng() % 3 != 0) commit_and_check(live, model, where);
      if (HasFatalFailure()) return;
    }
    commit_and_check(live, model, "seed " + std::to_string(seed) + " end");
  }
}

// Single block, just over the limit and back: growing by one entry from a stored single block
// into the chunked form, and a replacement that shrinks it back under the limit.
TEST_F(DictionaryStoreTest, CrossingTheSingleBlockLimitBothWays) {
  StorageContext live = new_storage_context(store, hamt::Hamt(store), Dictionary{});
  StoredContent model;
  std::mt19937 rng(9);
  const auto add = [&](std::size_t size) {
    const std::string text = text_of_size(rng, size);
    model.iris[live.mutable_dictionary().intern_term_id(text).value()] = text;
  };
  // 13 bytes of empty block and 20 per entry: this fills the single block exactly.
  add(kDictBlockLimit - 13 - 20 - 40 - 20);
  add(40);
  commit_and_check(live, model, "at the limit");
  ASSERT_EQ(stored(fresh_encode_write(model).cid).size(), kDictBlockLimit);
  add(1);
  commit_and_check(live, model, "one over");
  const auto by_length = [](const auto& a, const auto& b) {
    return a.second.size() < b.second.size();
  };
  const TermId longest = std::max_element(model.iris.begin(), model.iris.end(), by_length)->first;
  const std::string shorter = "urn:short";
  live.mutable_dictionary().insert(longest, iri::Iri::parse(shorter).value());
  model.iris[longest] = shorter;
  commit_and_check(live, model, "back under");
}

// A change after the first chunks re-puts only the chunks from the changed one on, and a
// change in the first chunk re-puts them all; the blocks are a fresh encode's either way.
TEST_F(DictionaryStoreTest, OnlyTheChunksFromTheFirstChangeOnArePutAgain) {
  StorageContext live = new_storage_context(store, hamt::Hamt(store), Dictionary{});
  StoredContent model;
  std::mt19937 rng(11);
  for (int i = 0; i < 400; ++i) {
    const std::string text = text_of_size(rng, 4000);
    model.iris[live.mutable_dictionary().intern_term_id(text).value()] = text;
  }
  commit_and_check(live, model, "first");
  const std::size_t blocks = fresh_encode_write(model).written.size();
  ASSERT_GE(blocks, 6u);
  struct Case {
    const char* name;
    bool first_chunk;
    std::size_t most_puts;
  };
  for (const Case c : {Case{"last", false, 3}, Case{"first", true, blocks}}) {
    const TermId id = c.first_chunk ? model.iris.begin()->first : model.iris.rbegin()->first;
    const std::string text = text_of_size(rng, 3000);
    StorageContext fork = fork_storage_context(live);
    fork.mutable_dictionary().insert(id, iri::Iri::parse(text).value());
    live.adopt_state(std::move(fork));
    model.iris[id] = text;
    const std::size_t puts_before = client->put_calls();
    commit_and_check(live, model, c.name);
    EXPECT_LE(client->put_calls() - puts_before, c.most_puts) << c.name;
    EXPECT_GE(client->put_calls() - puts_before, c.first_chunk ? blocks : 2u) << c.name;
  }
}

// A store that failed keeps nothing for the next: every block the next store names is in the
// store, whether the failure came at the chunks or at the directory. A dictionary stored in
// one store and then in another puts every block in the other.
TEST_F(DictionaryStoreTest, AFailedOrForeignStoreLeavesNoChunkToReuse) {
  std::mt19937 rng(13);
  for (const std::size_t successful : {0u, 1u, 3u}) {
    const std::string where = "puts before failing " + std::to_string(successful);
    auto own = std::make_shared<blockstore::MemoryCustodyClient>();
    blockstore::BlockStore failing{own};
    StorageContext live = new_storage_context(failing, hamt::Hamt(failing), Dictionary{});
    StoredContent model;
    for (int i = 0; i < 200; ++i) {
      const std::string text = text_of_size(rng, 4000);
      model.iris[live.mutable_dictionary().intern_term_id(text).value()] = text;
    }
    own->fail_puts_after(successful);
    ASSERT_FALSE(run_sync(serialize_dictionary(live.shared_dictionary(), failing)).has_value());
    own->clear_faults();
    const std::string text = text_of_size(rng, 500);
    model.iris[live.mutable_dictionary().intern_term_id(text).value()] = text;
    auto written = run_sync(serialize_dictionary(live.shared_dictionary(), failing));
    ASSERT_TRUE(written.has_value()) << where;
    EXPECT_EQ(written->written, fresh_encode_write(model).written) << where;
    for (const Cid& cid : written->written) EXPECT_TRUE(own->contains(cid)) << where;

    // Stored in `failing` now; stored next in the fixture's store, every block goes there.
    const std::string more = text_of_size(rng, 500);
    model.iris[live.mutable_dictionary().intern_term_id(more).value()] = more;
    commit_and_check(live, model, where + ", other store");
  }
}

// A store that fails after a stored one keeps the encoding of the stored one: the next store,
// after a change past the failed store's first change, names no chunk the failed store only
// meant to put.
TEST_F(DictionaryStoreTest, AStoreAfterAFailedOneOverAStoredStateNamesOnlyStoredBlocks) {
  std::mt19937 rng(17);
  const auto texts = texts_by_id(rng, 302, 4000);
  StorageContext live = new_storage_context(store, hamt::Hamt(store), Dictionary{});
  StoredContent model;
  for (std::size_t i = 0; i < 300; ++i) {
    if (i != 150) add_text(live.mutable_dictionary(), model, texts[i]);
  }
  commit_and_check(live, model, "stored");
  add_text(live.mutable_dictionary(), model, texts[150]);
  client->fail_puts_after(0);
  ASSERT_FALSE(run_sync(serialize_dictionary(live.shared_dictionary(), store)).has_value());
  client->clear_faults();
  add_text(live.mutable_dictionary(), model, texts[301]);
  commit_and_check(live, model, "after the failed store");
}

// The kept encoding names its client weakly: once that client is freed, a client made in its
// place (at its address, when the allocator gives it back) gets every block put.
TEST_F(DictionaryStoreTest, AFreedClientsChunksAreNotReusedInTheNextClient) {
  std::mt19937 rng(19);
  const auto texts = texts_by_id(rng, 201, 4000);
  StoredContent model;
  std::shared_ptr<const Dictionary> stored_dictionary;
  const void* freed = nullptr;
  {
    auto gone = std::make_shared<blockstore::MemoryCustodyClient>();
    const blockstore::BlockStore gone_store{gone};
    Dictionary first;
    for (std::size_t i = 0; i < 200; ++i) add_text(first, model, texts[i]);
    stored_dictionary = std::make_shared<const Dictionary>(std::move(first));
    ASSERT_TRUE(run_sync(serialize_dictionary(stored_dictionary, gone_store)).has_value());
    freed = gone.get();
  }
  std::vector<std::shared_ptr<blockstore::MemoryCustodyClient>> made;
  while (made.size() < 8 && (made.empty() || made.back().get() != freed)) {
    made.push_back(std::make_shared<blockstore::MemoryCustodyClient>());
  }
  const blockstore::BlockStore next{made.back()};
  Dictionary fork = Dictionary::over(stored_dictionary);
  add_text(fork, model, texts[200]);  // after every stored entry: the leading chunks unchanged
  const auto forked = std::make_shared<const Dictionary>(std::move(fork));
  auto written = run_sync(serialize_dictionary(forked, next));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->written, fresh_encode_write(model).written);
  for (const Cid& cid : written->written) EXPECT_TRUE(made.back()->contains(cid));
}

// More changes than the kept encoding is worth (writes of one entry count each time) drop it:
// that store puts every block, a fresh encode's, and keeps its encoding for the next store.
TEST_F(DictionaryStoreTest, ManyChangesDropTheKeptEncodingAndTheNextStoreStartsAfresh) {
  std::mt19937 rng(23);
  StorageContext live = new_storage_context(store, hamt::Hamt(store), Dictionary{});
  StoredContent model;
  for (const auto& entry : texts_by_id(rng, 400, 4000)) {
    add_text(live.mutable_dictionary(), model, entry);
  }
  commit_and_check(live, model, "stored");
  const std::size_t blocks = fresh_encode_write(model).written.size();
  ASSERT_GE(blocks, 6u);
  const TermId last = model.iris.rbegin()->first;
  for (int n = 0; n < 2000; ++n) {
    const std::string text = "urn:changed:" + std::to_string(n);
    live.mutable_dictionary().insert(last, iri::Iri::parse(text).value());
    model.iris[last] = text;
  }
  std::size_t puts_before = client->put_calls();
  commit_and_check(live, model, "after many changes");
  EXPECT_EQ(client->put_calls() - puts_before, blocks);
  live.mutable_dictionary().insert(last, iri::Iri::parse("urn:changed:once").value());
  model.iris[last] = "urn:changed:once";
  puts_before = client->put_calls();
  commit_and_check(live, model, "one change after");
  EXPECT_LE(client->put_calls() - puts_before, 3u);
}

// Two threads at once store one shared, not yet stored layer (each keeping its encoding on it)
// and forks of it with changes of their own: every store is a fresh encode's.
TEST_F(DictionaryStoreTest, StoresFromOneSharedStateOnTwoThreadsAtOnce) {
  std::mt19937 rng(29);
  const auto texts = texts_by_id(rng, 300, 3000);
  StoredContent base_model;
  Dictionary first;
  for (std::size_t i = 0; i < 200; ++i) add_text(first, base_model, texts[i]);
  const auto base = std::make_shared<const Dictionary>(std::move(first));
  ASSERT_TRUE(run_sync(serialize_dictionary(base, store)).has_value());
  Dictionary layer = Dictionary::over(base);
  add_text(layer, base_model, texts[200]);
  const auto shared = std::make_shared<const Dictionary>(std::move(layer));
  const DictionaryWrite shared_expected = fresh_encode_write(base_model);
  std::vector<std::vector<DictionaryWrite>> expected(2);
  std::vector<StoredContent> models(2, base_model);
  for (std::size_t t = 0; t < 2; ++t) {
    for (std::size_t round = 0; round < 20; ++round) {
      models[t].iris[texts[201 + t * 40 + round].first] = texts[201 + t * 40 + round].second;
      expected[t].push_back(fresh_encode_write(models[t]));
    }
  }
  std::vector<std::vector<DictionaryWrite>> got(2);
  std::vector<std::vector<DictionaryWrite>> shared_got(2);
  const auto run = [&](std::size_t t) {
    const auto runtime = runtime::Runtime::current_thread();
    Dictionary fork = Dictionary::over(shared);
    for (std::size_t round = 0; round < 20; ++round) {
      auto storing_shared = serialize_dictionary(shared, store);
      shared_got[t].push_back(runtime->block_on(std::move(storing_shared)).value().value());
      (void)fork.intern_term_id(texts[201 + t * 40 + round].second);
      auto forked = std::make_shared<const Dictionary>(fork);
      auto storing = serialize_dictionary(forked, store);
      got[t].push_back(runtime->block_on(std::move(storing)).value().value());
      fork = Dictionary::over(forked);
    }
  };
  std::thread other(run, 1);
  run(0);
  other.join();
  for (std::size_t t = 0; t < 2; ++t) {
    for (std::size_t round = 0; round < 20; ++round) {
      const std::string where = "thread " + std::to_string(t) + " round " + std::to_string(round);
      EXPECT_EQ(shared_got[t][round].written, shared_expected.written) << where;
      EXPECT_EQ(got[t][round].written, expected[t][round].written) << where;
      for (const Cid& cid : got[t][round].written) EXPECT_TRUE(client->contains(cid)) << where;
    }
  }
}

}  // namespace
}  // namespace zinq::storage
