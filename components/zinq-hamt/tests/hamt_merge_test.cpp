#include <zinq/hamt/hamt.hpp>

#include <gtest/gtest.h>

#include <zinq/telemetry/capture.hpp>

#include "hamt_test_support.hpp"

namespace zinq::hamt {
namespace {

using testing::error_of;
using testing::key_of;
using testing::ok;
using testing::value_of;

class HamtMerge : public testing::HamtFixture {
 protected:
  // An ancestor of keys (p, i) for p in 0..3, i in 0..3, stored.
  Hamt stored_ancestor() {
    Hamt map(store);
    for (std::uint8_t p = 0; p < 4; ++p) {
      for (std::uint8_t i = 0; i < 4; ++i) ok(map.insert(key_of({p, i}), value_of(p * 10 + i)));
    }
    ok(map.persist());
    return map;
  }
};

TEST_F(HamtMerge, UnchangedSessionLeavesTheCurrentAlone) {
  const Hamt ancestor = stored_ancestor();
  Hamt current = ancestor;
  ok(current.insert(key_of({9}), value_of(9)));
  const Hamt session = ancestor;
  ok(current.persist());
  const auto before = ok(current.entries());
  EXPECT_TRUE(ok(current.merge_from(session, ancestor)).empty());
  EXPECT_EQ(ok(current.entries()), before);
  EXPECT_FALSE(current.descriptor_cid());
  EXPECT_EQ(current.entry_count(), 17u);
}

TEST_F(HamtMerge, UnchangedCurrentTakesTheSessionWithoutFetching) {
  const Hamt ancestor = reopen(*stored_ancestor().descriptor_cid());
  Hamt session = ancestor;
  ok(session.insert(key_of({0, 9}), value_of(1)));
  ok(session.remove(key_of({3, 0})));
  Hamt current = ancestor;
  const std::size_t gets = client->get_calls();
  EXPECT_TRUE(ok(current.merge_from(session, ancestor)).empty());
  EXPECT_EQ(client->get_calls(), gets + 2);  // counting what was taken: old and new at 0, 3
  for (int p = 0; p < 256; ++p) {
    const auto* c = current.root().slot_at(static_cast<std::uint8_t>(p));
    const auto* s = session.root().slot_at(static_cast<std::uint8_t>(p));
    ASSERT_EQ(c == nullptr, s == nullptr);
    if (c != nullptr && std::holds_alternative<HamtChild>(*s)) {
      EXPECT_EQ(std::get<HamtChild>(*c).node, std::get<HamtChild>(*s).node);  // shared
    }
  }
  EXPECT_EQ(ok(current.entries()), ok(session.entries()));
  EXPECT_EQ(current.entry_count(), 16u);
}

TEST_F(HamtMerge, EntryRulesDecideConflicts) {
  const Hamt ancestor = stored_ancestor();
  Hamt current = ancestor;
  Hamt session = ancestor;
  // Same new value on both sides: no conflict.
  ok(current.insert(key_of({0, 0}), value_of(500)));
  ok(session.insert(key_of({0, 0}), value_of(500)));
  // Different new values: a conflict, the current's value stays.
  ok(current.insert(key_of({1, 1}), value_of(501)));
  ok(session.insert(key_of({1, 1}), value_of(601)));
  // The session removed what the current changed: a conflict, the current's entry stays.
  ok(current.insert(key_of({2, 2}), value_of(502)));
  ok(session.remove(key_of({2, 2})));
  // The current removed what the session changed: the session's entry is taken.
  ok(current.remove(key_of({3, 3})));
  ok(session.insert(key_of({3, 3}), value_of(603)));
  // Both add different keys on the same empty position: both land, split one level down.
  ok(current.insert(key_of({7, 1}), value_of(701)));
  ok(session.insert(key_of({7, 2}), value_of(702)));

  const auto conflicts = ok(current.merge_from(session, ancestor));
  EXPECT_EQ(conflicts, (std::vector<HamtKey>{key_of({1, 1}), key_of({2, 2})}));
  EXPECT_EQ(ok(current.get(key_of({0, 0}))), value_of(500));
  EXPECT_EQ(ok(current.get(key_of({1, 1}))), value_of(501));
  EXPECT_EQ(ok(current.get(key_of({2, 2}))), value_of(502));
  EXPECT_EQ(ok(current.get(key_of({3, 3}))), value_of(603));
  EXPECT_EQ(ok(current.get(key_of({7, 1}))), value_of(701));
  EXPECT_EQ(ok(current.get(key_of({7, 2}))), value_of(702));
  EXPECT_TRUE(std::holds_alternative<HamtChild>(*current.root().slot_at(7)));
  EXPECT_EQ(current.entry_count(), 18u);
  EXPECT_EQ(current.entry_count(), ok(current.entries()).size());
}

// On request, what the current removed and the session changed is a conflict too, kept
// removed: inside a shared subtree and as the lone entry of a position.
TEST_F(HamtMerge, RemovedAndChangedCanBeConflicts) {
  Hamt ancestor = stored_ancestor();
  ok(ancestor.insert(key_of({8}), value_of(8)));
  ok(ancestor.persist());
  Hamt current = ancestor;
  Hamt session = ancestor;
  ok(current.remove(key_of({3, 3})));
  ok(session.insert(key_of({3, 3}), value_of(603)));
  ok(current.remove(key_of({8})));
  ok(session.insert(key_of({8}), value_of(608)));
  ok(session.insert(key_of({3, 9}), value_of(609)));  // new on one side only: taken
  const auto conflicts =
      ok(current.merge_from(session, ancestor, Hamt::RemovedAndChanged::Conflict));
  EXPECT_EQ(conflicts, (std::vector<HamtKey>{key_of({3, 3}), key_of({8})}));
  EXPECT_EQ(ok(current.get(key_of({3, 3}))), std::nullopt);
  EXPECT_EQ(ok(current.get(key_of({8}))), std::nullopt);
  EXPECT_EQ(ok(current.get(key_of({3, 9}))), value_of(609));
  EXPECT_EQ(current.entry_count(), 16u);
  EXPECT_EQ(current.entry_count(), ok(current.entries()).size());
}

TEST_F(HamtMerge, SessionEmptiedPositionKeepsOnlyWhatTheCurrentAdded) {
  const Hamt ancestor = stored_ancestor();
  Hamt current = ancestor;
  Hamt session = ancestor;
  for (std::uint8_t i = 0; i < 4; ++i) ok(session.remove(key_of({2, i})));
  ok(current.insert(key_of({2, 9}), value_of(9)));
  EXPECT_TRUE(ok(current.merge_from(session, ancestor)).empty());
  EXPECT_EQ(ok(current.get(key_of({2, 9}))), value_of(9));
  for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(ok(current.get(key_of({2, i}))), std::nullopt);
  EXPECT_EQ(current.entry_count(), 13u);
}

TEST_F(HamtMerge, CountsStayExactWhereBothSidesMadeTheSameChange) {
  // Both sides remove the same three keys: the sum rule would say 13 + 13 - 16 = 10.
  const Hamt ancestor = stored_ancestor();
  Hamt current = ancestor;
  Hamt session = ancestor;
  for (Hamt* side : {&current, &session}) {
    for (std::uint8_t i = 0; i < 3; ++i) ok(side->remove(key_of({1, i})));
  }
  ok(current.merge_from(session, ancestor));
  EXPECT_EQ(current.entry_count(), 13u);

  // Two of four keys removed on each side leave a child with no entries: the count reads 0
  // and so does the tree, though the root still holds the child.
  Hamt small_ancestor(store);
  for (std::uint8_t i = 1; i <= 4; ++i) ok(small_ancestor.insert(key_of({1, i}), value_of(i)));
  Hamt a = small_ancestor;
  Hamt b = small_ancestor;
  ok(a.remove(key_of({1, 1})));
  ok(a.remove(key_of({1, 2})));
  ok(b.remove(key_of({1, 3})));
  ok(b.remove(key_of({1, 4})));
  ok(b.merge_from(a, small_ancestor));
  EXPECT_EQ(b.entry_count(), 0u);
  EXPECT_FALSE(b.root().slots.empty());
  EXPECT_TRUE(ok(b.is_empty()));
  EXPECT_FALSE(ok(small_ancestor.is_empty()));
}

TEST_F(HamtMerge, ConflictsBelowAPositionStandInKeyOrder) {
  const Hamt ancestor = stored_ancestor();
  Hamt current = ancestor;
  Hamt session = ancestor;
  for (const HamtKey& k : {key_of({0, 1}), key_of({1, 2}), key_of({1, 3}), key_of({3, 0})}) {
    ok(current.insert(k, value_of(1000)));
    ok(session.insert(k, value_of(2000)));
  }
  ok(current.insert(key_of({1, 0}), value_of(3000)));  // a change of the current only
  ok(session.insert(key_of({1, 9}), value_of(4000)));  // a change of the session only
  const auto conflicts = ok(current.merge_from(session, ancestor));
  EXPECT_EQ(conflicts,
            (std::vector<HamtKey>{key_of({0, 1}), key_of({1, 2}), key_of({1, 3}), key_of({3, 0})}));
  EXPECT_EQ(ok(current.get(key_of({1, 0}))), value_of(3000));
  EXPECT_EQ(ok(current.get(key_of({1, 9}))), value_of(4000));
  EXPECT_EQ(current.entry_count(), 17u);
}

TEST_F(HamtMerge, UnstoredSessionNodeEqualToTheAncestorStillCountsAsChanged) {
  const Hamt ancestor = stored_ancestor();
  Hamt session = ancestor;
  ok(session.insert(key_of({1, 1}), value_of(11)));  // the value it already had
  Hamt current = ancestor;
  ok(current.insert(key_of({1, 1}), value_of(77)));
  // Both touched position 1; the session's value equals the ancestor's, so the current wins.
  EXPECT_TRUE(ok(current.merge_from(session, ancestor)).empty());
  EXPECT_EQ(ok(current.get(key_of({1, 1}))), value_of(77));
}

TEST_F(HamtMerge, AFailedFetchEndsTheMergeAndKeepsCountAndDescriptor) {
  const Hamt stored = stored_ancestor();
  const Cid descriptor = *stored.descriptor_cid();
  const Hamt ancestor = reopen(descriptor);
  Hamt session = ancestor;
  ok(session.insert(key_of({1, 1}), value_of(1)));
  ok(session.persist());
  Hamt session_stored = reopen(*session.descriptor_cid());
  Hamt current = reopen(descriptor);
  ok(current.insert(key_of({1, 2}), value_of(2)));
  ok(current.persist());
  const auto count = current.entry_count();
  const auto current_descriptor = current.descriptor_cid();
  client->remove(std::get<HamtStub>(*session_stored.root().slot_at(1)).cid);

  telemetry::LogCapture capture;
  const std::string text = error_of(current.merge_from(session_stored, ancestor));
  EXPECT_NE(text.find("HAMT node block not found"), std::string::npos) << text;
  EXPECT_EQ(current.entry_count(), count);
  EXPECT_EQ(current.descriptor_cid(), current_descriptor);
  EXPECT_TRUE(capture.with_message("hamt::merge_from").empty());
}

}  // namespace
}  // namespace zinq::hamt
