// The registry: creation, forks, compare-and-swap of heads, transitions, removal, the pending
// queue, generated names and the two listings.

#include <zinq/branch/branch_manager.hpp>

#include <gtest/gtest.h>

#include <zinq/branch/branch_listing.hpp>
#include <zinq/branch/branch_names.hpp>
#include <zinq/branch/open.hpp>
#include <zinq/core/error/storage_error.hpp>

#include "branch_test_util.hpp"

namespace zinq::branch {
namespace {

using test::cid_of;

BranchName name_of(std::string_view text) { return core::branch_name_from_text(text).value(); }

const BranchName kMain = core::default_branch_name();

// GoogleTest builds a new fixture for each test, so the tests start with a registry and a pending
// queue of their own.
class Registry : public ::testing::Test {
 protected:
  BranchManager registry{test::workspace(), std::nullopt, test::memory_store()};

  // Puts an entry read "from a file" straight into the registry.
  BranchId load(BranchEntry entry) {
    // The key is the parsed id, while the entry keeps its own text, so the two may differ in
    // letter case; ListingsFilterAndCopy depends on that.
    BranchId id = core::parse_branch_id(entry.id).value();
    BranchName name = core::branch_name_from_text(entry.name).value();
    registry.insert_loaded(id, name, std::move(entry));
    return id;
  }
  // Makes a fresh id per call, so loaded entries do not collide. The state is set afterwards
  // because new_branch_entry() returns an Active entry.
  BranchEntry file_entry(std::string name, BranchState state, std::optional<std::string> head) {
    BranchEntry e = new_branch_entry(new_branch_id().urn(), std::move(name), std::move(head),
                                     std::nullopt);
    e.state = state;
    return e;
  }
};

// Turns success into "ok", so accepted and refused calls can be compared in the same way.
std::string error_text(const BranchResult<void>& r) { return r ? "ok" : r.error().to_string(); }

// The steps build on each other: None to aa succeeds, a swap from None and an advance from bb are
// refused, then aa to bb succeeds. A refusal must leave the head alone, or the "found" part of the
// next message would differ.
TEST_F(Registry, CompareAndSwapTable) {
  const BranchName dev = name_of("dev");
  registry.branch_create(dev, std::nullopt, std::nullopt);
  const std::string a = std::string(64, 'a');
  const std::string hex_b = test::to_hex(cid_of(0xbb).bytes);

  EXPECT_EQ(error_text(registry.branch_compare_and_swap_head(dev, std::nullopt, cid_of(0xaa))), "ok");
  EXPECT_EQ(registry.branch_head(dev), cid_of(0xaa));
  auto again = registry.branch_compare_and_swap_head(dev, std::nullopt, cid_of(0xbb));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().category(), core::ErrorCategory::Storage);
  // The kind is checked apart from the text: a conflict is a Write error, while a branch that does
  // not exist gives a read error further down.
  ASSERT_NE(again.error().get_if<core::StorageError>()->get_if<core::StorageError::Write>(), nullptr);
  EXPECT_EQ(again.error().to_string(), "block store write error: branch \"dev\" HEAD conflict: "
                                       "expected None, found Some(Cid(" + a + "))");
  EXPECT_EQ(error_text(registry.branch_advance_head(dev, cid_of(0xbb), cid_of(0xcc))),
            "block store write error: branch \"dev\" HEAD conflict: expected Some(Cid(" + hex_b +
                ")), found Some(Cid(" + a + "))");
  EXPECT_EQ(error_text(registry.branch_advance_head(dev, cid_of(0xaa), cid_of(0xbb))), "ok");
  EXPECT_EQ(registry.branch_head(dev), cid_of(0xbb));
  EXPECT_EQ(error_text(registry.branch_advance_head(name_of("nope"), cid_of(1), cid_of(2))),
            "block store read error: branch \"nope\" does not exist");

  // A headless branch always conflicts for advance; a sealed or merged one still moves.
  const BranchName fresh = name_of("fresh");
  registry.branch_create(fresh, std::nullopt, std::nullopt);
  EXPECT_EQ(error_text(registry.branch_advance_head(fresh, cid_of(1), cid_of(2))),
            "block store write error: branch \"fresh\" HEAD conflict: expected Some(Cid(" +
                test::to_hex(cid_of(1).bytes) + ")), found None");
  ASSERT_TRUE(registry.branch_mark_merged(dev));
  EXPECT_EQ(error_text(registry.branch_advance_head(dev, cid_of(0xbb), cid_of(0xcc))), "ok");
}

TEST_F(Registry, UnparseableHeadTextCountsAsNone) {
  BranchEntry e = file_entry("odd", BranchState::Active, std::string(63, 'a'));
  load(e);
  EXPECT_FALSE(registry.branch_head(name_of("odd")));
  // The comparison uses the parsed head, not the stored text: 63 digits parse to nothing, so
  // expecting None matches, and the swap puts a valid head in place of the bad text.
  EXPECT_EQ(error_text(registry.branch_compare_and_swap_head(name_of("odd"), std::nullopt, cid_of(3))), "ok");
  EXPECT_EQ(registry.branch_head(name_of("odd")), cid_of(3));
}

TEST_F(Registry, CreateForkAndBootstrap) {
  EXPECT_EQ(registry.branch_fork(std::nullopt, "txn").error().to_string(),
            "block store read error: source branch \"main\" does not exist or has no head");
  // The refused fork must not leave an entry behind.
  EXPECT_EQ(registry.entry_count(), 0U);
  // A missing dev is refused, while a missing main is accepted just below.
  EXPECT_EQ(registry.branch_fork_for_write(name_of("dev"), "txn").error().to_string(),
            "block store read error: target branch \"dev\" does not exist or has no head");

  // The first write of a headless main: a branch without parent or head.
  auto first = registry.branch_fork_for_write(kMain, "txn");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->head);
  EXPECT_TRUE(first->name.str().starts_with("txn/"));
  // Forking created the write branch alone; main does not exist until the bootstrap.
  EXPECT_FALSE(registry.lookup_branch_by_ref(kMain));

  ASSERT_TRUE(registry.branch_bootstrap_main(cid_of(7)));
  EXPECT_EQ(registry.branch_head(kMain), cid_of(7));
  EXPECT_FALSE(registry.lookup_branch_by_ref(kMain)->parent);
  EXPECT_EQ(registry.branch_bootstrap_main(cid_of(8)).error().to_string(),
            "block store write error: main branch already exists");
  // The refused second bootstrap must not have replaced head 7 by 8.
  EXPECT_EQ(registry.branch_head(kMain), cid_of(7));

  // Passing nullopt as the source means main, as the parent check below confirms.
  auto forked = registry.branch_fork(std::nullopt, "blob");
  ASSERT_TRUE(forked);
  EXPECT_EQ(forked->head, cid_of(7));
  const BranchEntry* entry = registry.lookup_branch_by_ref(forked->id);
  ASSERT_NE(entry, nullptr);
  // The parent is recorded by id, not by name, so it still points to the same entry if the name is
  // given to another one later.
  EXPECT_EQ(entry->parent, registry.branch_id_of(kMain)->urn());
  EXPECT_EQ(entry->head, test::to_hex(cid_of(7).bytes));

  EXPECT_EQ(registry.branch_create_from(forked->name, std::nullopt).error().to_string(),
            "block store write error: branch \"" + forked->name.str() + "\" already exists");
  EXPECT_EQ(registry.branch_create_from(name_of("x"), name_of("y")).error().to_string(),
            "block store read error: source branch \"y\" does not exist or has no head");
  auto made = registry.branch_create_from(name_of("feature/a"), std::nullopt);
  ASSERT_TRUE(made);
  EXPECT_EQ(registry.branch_head(name_of("feature/a")), cid_of(7));
}

// A main that exists without a head is filled in, whereas the test above shows that one with a
// head is refused.
TEST_F(Registry, BootstrapFillsAHeadlessMain) {
  registry.branch_create(kMain, std::nullopt, std::nullopt);
  (void)registry.branch_take_pending();
  ASSERT_TRUE(registry.branch_bootstrap_main(cid_of(9)));
  EXPECT_EQ(registry.branch_head(kMain), cid_of(9));
  // The queue was emptied before the bootstrap, so the single entry comes from the bootstrap and
  // not from the creation.
  EXPECT_EQ(registry.branch_take_pending().entries.size(), 1U);
}

// Creating under a taken name is no error: a new id gets the name, and the older entry stays
// reachable by its id with its stored name unchanged. That is why two entries are counted.
TEST_F(Registry, CreateWithATakenNameRepointsTheName) {
  const BranchName dev = name_of("dev");
  BranchId first = registry.branch_create(dev, std::nullopt, std::nullopt);
  BranchId second = registry.branch_create(dev, std::nullopt, cid_of(1));
  EXPECT_NE(first, second);
  EXPECT_EQ(*registry.branch_id_of(dev), second);
  ASSERT_NE(registry.lookup_branch_by_ref(first), nullptr);
  EXPECT_EQ(registry.lookup_branch_by_ref(first)->name, "dev");
  EXPECT_EQ(registry.entry_count(), 2U);
}

TEST_F(Registry, SealMarkRemove) {
  const BranchName w = name_of("txn/w");
  registry.branch_create(w, std::nullopt, cid_of(1));
  EXPECT_EQ(error_text(registry.branch_seal(name_of("ghost"))), "branch not found: ghost");
  EXPECT_EQ(error_text(registry.branch_mark_merged(name_of("ghost"))), "branch not found: ghost");
  (void)registry.branch_take_pending();

  ASSERT_TRUE(registry.branch_seal(w));
  EXPECT_EQ(error_text(registry.branch_seal(w)), "invalid branch state transition: Sealed -> Sealed");
  ASSERT_TRUE(registry.branch_mark_merged(w));
  // Marking a merged branch again is accepted and queued once more, whereas sealing twice is
  // refused.
  ASSERT_TRUE(registry.branch_mark_merged(w));
  // The queue keeps a snapshot per change instead of the latest state per branch. Seal, merge and
  // merge again give three entries, the first still Sealed; the refused second seal adds none.
  PendingBatch batch = registry.branch_take_pending();
  ASSERT_EQ(batch.entries.size(), 3U);
  EXPECT_EQ(batch.entries[0].state, BranchState::Sealed);
  EXPECT_EQ(batch.entries[1].state, BranchState::Merged);
  EXPECT_EQ(batch.entries[2].state, BranchState::Merged);

  EXPECT_EQ(error_text(registry.branch_remove(name_of("ghost"))),
            "block store read error: branch \"ghost\" does not exist");
  registry.branch_create(kMain, std::nullopt, cid_of(2));
  ASSERT_TRUE(registry.branch_remove(kMain));  // refusing main is the caller's task
  ASSERT_TRUE(registry.branch_remove(w));
  EXPECT_FALSE(registry.branch_id_of(w));
  EXPECT_EQ(registry.entry_count(), 0U);
  batch = registry.branch_take_pending();
  // The one entry is the creation of main after the last take. Removals keep their order, so main
  // is at index 0 and txn/w at 1.
  EXPECT_EQ(batch.entries.size(), 1U);
  ASSERT_EQ(batch.removals.size(), 2U);
  EXPECT_EQ(batch.removals[1].name, "txn/w");

  // Taking the batch above emptied the queue; even an empty batch carries the directory.
  PendingBatch empty = registry.branch_take_pending();
  EXPECT_TRUE(empty.entries.empty() && empty.removals.empty());
  EXPECT_EQ(empty.branches_dir, registry.branches_dir());
}

// A lookup by reference hides a Deleted entry whether it is asked for by name or by id, but
// branch_head() still returns its head. Callers that must skip deleted branches cannot rely on the
// head being absent.
TEST_F(Registry, DeletedEntryIsAbsentByRefButNotByName) {
  BranchEntry e = file_entry("gone", BranchState::Deleted, std::string(64, 'c'));
  BranchId id = load(e);
  EXPECT_EQ(registry.lookup_branch_by_ref(name_of("gone")), nullptr);
  EXPECT_EQ(registry.lookup_branch_by_ref(id), nullptr);
  EXPECT_EQ(registry.branch_head(name_of("gone")), cid_of(0xcc));
}

TEST_F(Registry, ListOrdersByStoredNameBytes) {
  // The names are created in reverse of the expected order, so a list in creation order would
  // fail. "a" comes before "a/x" because it is a prefix of it.
  for (const char* n : {"b", "a/x", "a"}) registry.branch_create(name_of(n), std::nullopt, std::nullopt);
  std::vector<std::string> names;
  for (const BranchListItem& item : registry.branch_list()) names.push_back(item.entry->name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a/x", "b"}));
}

TEST_F(Registry, GeneratedNamesSuffixThenFallBackToUuid) {
  BranchName first = generate_branch_name(registry, "blob");
  ASSERT_TRUE(first.str().starts_with("blob/"));
  // Dropping the 5 characters of "blob/" leaves the generated part, three words joined by two
  // hyphens.
  const std::string pet = first.str().substr(5);
  EXPECT_EQ(std::count(pet.begin(), pet.end(), '/'), 0);
  EXPECT_EQ(std::count(pet.begin(), pet.end(), '-'), 2);

  EXPECT_EQ(generate_branch_name_from(registry, "txn", "w-x-y").str(), "txn/w-x-y");
  registry.branch_create(name_of("txn/w-x-y"), std::nullopt, std::nullopt);
  // A name counts as taken once the registry has it, so the expected one is created before the
  // next call. The first suffix is 2, because the plain name stands for the first use.
  for (int i = 2; i <= 99; ++i) {
    const std::string expected = "txn/w-x-y-" + std::to_string(i);
    ASSERT_EQ(generate_branch_name_from(registry, "txn", "w-x-y").str(), expected);
    registry.branch_create(name_of(expected), std::nullopt, std::nullopt);
  }
  // The plain name and the suffixes 2 to 99 make 99 taken names, so this hundredth call has to
  // fall back to a UUID.
  const std::string fallback = generate_branch_name_from(registry, "txn", "w-x-y").str();
  // 4 characters of "txn/" and 36 of the UUID.
  ASSERT_EQ(fallback.size(), 4U + 36U) << fallback;
  auto uuid = core::parse_uuid(fallback.substr(4));
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->bytes[6] >> 4, 7);
}

// A hyphen or slash inside a word would upset the shape checked above, where the generated part
// has two hyphens and no slash.
TEST(WordLists, EveryWordIsLowerCaseAscii) {
  for (auto list : {detail::adverbs(), detail::adjectives(), detail::animals()}) {
    EXPECT_GT(list.size(), 150U);
    for (std::string_view w : list) {
      ASSERT_FALSE(w.empty());
      for (char c : w) ASSERT_TRUE(c >= 'a' && c <= 'z') << w;
    }
  }
}

// Listings ------------------------------------------------------------------------------------

TEST_F(Registry, ListingsOfAnEmptyRegistryAreEmpty) {
  EXPECT_TRUE(branch_list_active_heads(registry).empty());
  EXPECT_TRUE(branch_list_entries(registry).empty());
}

// Loads ten entries that differ in state, head text, parent and letter case. The listing of active
// heads must drop the unsuitable ones, while the full listing must keep all ten, deleted and
// malformed ones included.
TEST_F(Registry, ListingsFilterAndCopy) {
  const std::string hex1 = test::to_hex(cid_of(1).bytes);
  load(file_entry("main", BranchState::Active, hex1));
  load(file_entry("txn/sealed", BranchState::Sealed, hex1));
  load(file_entry("merged", BranchState::Merged, hex1));
  load(file_entry("headless", BranchState::Active, std::nullopt));
  load(file_entry("gone", BranchState::Deleted, hex1));
  load(file_entry("short", BranchState::Active, std::string(63, 'a')));
  load(file_entry("upper", BranchState::Active, std::string(64, 'A')));
  BranchEntry feature = file_entry("Feature", BranchState::Active, std::nullopt);
  feature.parent = "main";  // no branch id
  load(feature);
  BranchEntry alpha = file_entry("alpha", BranchState::Active, std::nullopt);
  alpha.parent = "urn:zinq:branch:0195F3A2-7C41-7D2E-9A6B-3C1F5E8D2A47";
  load(alpha);
  // A file whose id has its UUID in capitals is keyed (and listed) canonically.
  BranchEntry shouting = file_entry("shouting", BranchState::Active, hex1);
  shouting.id = "urn:zinq:branch:0195F3A2-7C41-7D2E-9A6B-3C1F5E8D2A48";
  load(shouting);

  std::map<std::string, ActiveHead> active;
  for (ActiveHead& row : branch_list_active_heads(registry)) active.emplace(row.name.str(), row);
  // Ten minus seven: txn/sealed, merged and gone are not Active; headless, Feature and alpha have
  // no head; short has a head text of 63 digits, which does not parse.
  EXPECT_EQ(active.size(), 3U);
  for (const char* n : {"main", "upper", "shouting"}) EXPECT_TRUE(active.contains(n)) << n;
  EXPECT_EQ(active.at("upper").head, cid_of(0xaa));
  EXPECT_EQ(active.at("shouting").id.urn(), "urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a48");

  std::vector<BranchListEntry> rows = branch_list_entries(registry);
  ASSERT_EQ(rows.size(), 10U);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.name.str() + ":" + r.state);
  // The order follows the stored bytes, where "F" (0x46) comes before "a" (0x61), so Feature leads
  // although its row shows the name in lower case.
  EXPECT_EQ(order, (std::vector<std::string>{"feature:Active", "alpha:Active", "gone:Deleted",
                                             "headless:Active", "main:Active", "merged:Merged",
                                             "short:Active", "shouting:Active", "txn/sealed:Sealed",
                                             "upper:Active"}));
  // The parent "main" does not parse as a branch id, so the row has none. The parent of alpha
  // parses despite its capitals and comes back in lower case.
  EXPECT_FALSE(rows[0].parent);
  ASSERT_TRUE(rows[1].parent);
  EXPECT_EQ(rows[1].parent->urn(), "urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47");
  // This listing passes the head text on as stored, even the 63 digits that keep the branch out of
  // the active heads.
  EXPECT_EQ(rows[6].head, std::string(63, 'a'));
  EXPECT_EQ(rows[7].id.urn(), "urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a48");
}

}  // namespace
}  // namespace zinq::branch
