// The memory budget bounds a query as a whole, checked against what the allocator really hands
// out: this test binary counts the bytes live through operator new and delete, and a query
// that fails its budget must have failed before it held much more than the budget.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void note_allocated(void* p) {
  if (p == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                                    std::memory_order_relaxed) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void note_freed(void* p) {
  if (p == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

void* allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_allocated(p);
  return p;
}

void* allocate_aligned(std::size_t n, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  void* p = std::aligned_alloc(a, (n + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  note_allocated(p);
  return p;
}

void release(void* p) noexcept {
  note_freed(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace zinq::executor {
namespace {

using testing::ReadMode;
using testing::TestStore;
using testing::run_sync;
using testing::translate;

struct Measured {
  ExecResult<SolutionList> result;
  std::int64_t peak = 0;  // the most bytes live at once during the evaluation, above the start
};

Measured run_counted(const storage::StorageContext& state, std::string_view sparql,
                     std::uint64_t max_bytes) {
  auto statement = translate(sparql);
  runtime::CancellationToken cancel;
  QueryDataset dataset;
  QueryBudget budget;
  budget.max_bytes = max_bytes;
  ExecutionContext context{state, dataset, cancel, budget};
  g_live.store(0);
  g_peak.store(0);
  g_counting.store(true);
  auto result = run_sync(evaluate_operator(statement.root, context));
  g_counting.store(false);
  return {std::move(result), g_peak.load()};
}

// Six values of forty bytes each: long enough that every text is a heap block of its own.
std::string six_values(int variable) {
  std::string out = "{ VALUES ?v" + std::to_string(variable) + " {";
  for (int i = 0; i < 6; ++i) {
    out += " \"value " + std::to_string(variable) + "." + std::to_string(i) +
           " of a cross product, forty\"";
  }
  return out + " } }";
}

std::string cross_product() {
  std::string query = "SELECT * {";
  for (int v = 0; v < 6; ++v) query += " " + six_values(v);
  return query + " }";
}

// Each BIND doubles the text of the one before: 16 bytes times 2^20 at the end, near 32 MiB held.
std::string doubling_binds() {
  std::string query = "SELECT ?a20 { BIND(\"0123456789abcdef\" AS ?a0)";
  for (int i = 1; i <= 20; ++i) {
    query += " BIND(CONCAT(?a" + std::to_string(i - 1) + ", ?a" + std::to_string(i - 1) +
             ") AS ?a" + std::to_string(i) + ")";
  }
  return query + " }";
}

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(MemoryBudget, QueriesFailBeforeHoldingMuchMoreThanTheirBudget) {
  TestStore store;
  store.add_turtle("<http://e/s> <http://e/p> 1 .");
  const storage::StorageContext& state = store.read(ReadMode::Written);
  struct Case {
    const char* what;
    std::string query;
    std::uint64_t budget;
  };
  const std::vector<Case> cases = {
      {"a cross product of six bindings (46656 rows)", cross_product(), 16 * kMiB},
      {"twenty doubling CONCATs", doubling_binds(), 8 * kMiB},
  };
  for (const Case& c : cases) {
    const Measured measured = run_counted(state, c.query, c.budget);
    ASSERT_FALSE(measured.result) << c.what << " ran to its end within " << c.budget << " bytes";
    EXPECT_EQ(measured.result.error().to_string(),
              "execution error: query exceeds its memory budget of " + std::to_string(c.budget) +
                  " bytes")
        << c.what;
    // The estimate may be off by a little and a row or value may be built past the check;
    // a quarter of the budget and a mebibyte cover both.
    EXPECT_LE(measured.peak, static_cast<std::int64_t>(c.budget + c.budget / 4 + kMiB))
        << c.what << ": the query held " << measured.peak << " bytes at once";
  }
}

// The same shapes fit a budget that holds them: the meter counts what the query holds, not
// what it has ever made (each operator's inputs are freed once its output is built).
TEST(MemoryBudget, QueriesWithinTheBudgetAnswer) {
  TestStore store;
  store.add_turtle("<http://e/s> <http://e/p> 1 .");
  const storage::StorageContext& state = store.read(ReadMode::Written);
  for (const std::string& query : {cross_product(), doubling_binds()}) {
    const Measured measured = run_counted(state, query, 1024 * kMiB);
    ASSERT_TRUE(measured.result) << measured.result.error().to_string();
    EXPECT_LT(measured.peak, static_cast<std::int64_t>(1024 * kMiB));
  }
  const Measured chain = run_counted(state, doubling_binds(), 1024 * kMiB);
  ASSERT_TRUE(chain.result);
  const auto* last = chain.result->front().find("a20");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(std::get<algebra::PatternLiteral>(*last).value.size(), 16 * kMiB);
}

}  // namespace
}  // namespace zinq::executor
