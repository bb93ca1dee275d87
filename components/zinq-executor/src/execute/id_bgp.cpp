// Basic graph patterns on rows of stored ids. Every variable of the patterns gets a slot when
// the evaluation starts; a row holds one value per slot and the input solution it extends. A
// value is a stored id (an IRI, a blank node, or what else the dictionary names by id) or a
// literal held by its stored encoding, which the literal codec makes canonical, so equal terms
// are equal values and matching a quad compares ids and bytes only. Terms are decoded from the
// dictionary once the last pattern is done, each distinct one once per evaluation.
//
// The steps, and so the order of the solutions, are those of the general evaluation: per
// pattern, first the rows whose subject is known, each through its subject's page, then the
// others through the subjects the term indexes give for their predicate and object, grouped by
// those values when there are many.
#include "execute/id_bgp.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <zinq/algebra/plan_text.hpp>
#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/core/error/query_error_kind.hpp>
#include <zinq/core/run_parts.hpp>
#include <zinq/executor/values.hpp>
#include <zinq/telemetry/log.hpp>

#include "execute/budget.hpp"
#include "execute/candidates_internal.hpp"
#include "execute/pages_internal.hpp"
#include "execute/quad_matcher.hpp"

namespace zinq::executor {

namespace {

using algebra::TermPattern;
using blockstore::EncodedObject;
using blockstore::EncodedQuad;
using telemetry::field;

constexpr std::string_view kTarget = "zinq_executor::execute";

constexpr std::uint32_t kUnbound = UINT32_MAX;
constexpr std::uint32_t kNamed = UINT32_MAX - 1;
// A pattern's rows are charged to the budget each time this many more are made.
constexpr std::size_t kChargeStride = 1024;
// Rows with known subjects are matched side by side in this many parts when there are at
// least kSideBySideRows of them, kSideBySideRun at a time (the budget is charged and the
// cancellation token read after each run).
constexpr std::size_t kSideBySideParts = 4;
constexpr std::size_t kSideBySideRows = 8192;
constexpr std::size_t kSideBySideRun = 8192;
// The answer's solutions are built side by side from this many rows on.
constexpr std::size_t kSideBySideDecodeRows = 2048;
// Slots whose terms decode_cells holds without an allocation.
constexpr std::size_t kDecodeStackSlots = 16;

// One slot's value: `object` is kNamed for a term known by the id alone, else the literal's
// index among the evaluation's literals (its id is then the encoding's, as the object index
// keys it); kUnbound before a pattern binds the slot.
struct Value {
  TermId id{};
  std::uint32_t object = kUnbound;

  [[nodiscard]] bool bound() const { return object != kUnbound; }
  [[nodiscard]] bool named() const { return object == kNamed; }
  friend bool operator==(const Value&, const Value&) = default;
};

struct ValueHash {
  std::size_t operator()(const Value& value) const noexcept {
    return blockstore::TermIdHash{}(value.id) ^ value.object;
  }
};

// A pattern position: a constant value, a slot, or nothing (a pattern without a graph).
struct Position {
  enum Kind : std::uint8_t { Absent, Constant, Slot } kind = Absent;
  Value constant;
  std::uint32_t slot = 0;
};

struct CompiledPattern {
  const algebra::TriplePattern* pattern = nullptr;
  // Subject, predicate, object, graph.
  std::array<Position, 4> positions;
  // Whether the object has a value in every row when the pattern comes: then matching binds
  // no literal, which leaves the evaluation's literals as they are and lets rows be matched
  // side by side.
  bool object_known = false;
};

// A decoded value: its term, whether the dictionary names it (an IRI or a blank node, kept
// with its stored id), and, where the evaluation checks stored ids, whether the name's text
// hashes to the id.
struct Decoded {
  TermPattern term;
  bool named = false;
  bool hashes = false;
};

class IdBgp {
 public:
  explicit IdBgp(const ExecutionContext& context) : context_(context) {}

  // Slots and positions; false when a term needs the general evaluation.
  bool compile(const std::vector<algebra::TriplePattern>& patterns) {
    for (const auto& pattern : patterns) {
      CompiledPattern compiled{&pattern, {}};
      const std::array<const TermPattern*, 4> terms = {&pattern.subject, &pattern.predicate,
                                                       &pattern.object,
                                                       pattern.graph ? &*pattern.graph : nullptr};
      for (std::size_t j = 0; j < terms.size(); ++j) {
        if (terms[j] == nullptr) continue;
        Position& position = compiled.positions[j];
        if (const auto* variable = std::get_if<algebra::PatternVariable>(terms[j])) {
          position.kind = Position::Slot;
          position.slot = slot_of(variable->name);
          continue;
        }
        auto value = constant_value(*terms[j]);
        if (!value) return false;
        position.kind = Position::Constant;
        position.constant = *value;
      }
      patterns_.push_back(compiled);
    }
    return true;
  }

  // The input rows; false when an input binds a slot to a term without a stored id, or binds a
  // slot that another input leaves unbound.
  bool start(const SolutionList& input) {
    input_ = &input;
    const std::size_t width = names_.size();
    bound_in_input_.assign(width, false);
    if (input.empty()) {
      empty_input_ = true;
      origins_.push_back(0);
      cells_.assign(width, Value{});
      return true;
    }
    for (std::size_t slot = 0; slot < width; ++slot) {
      bound_in_input_[slot] = input.front().contains(names_[slot]);
    }
    cells_.reserve(input.size() * width);
    for (std::size_t k = 0; k < input.size(); ++k) {
      origins_.push_back(static_cast<std::uint32_t>(k));
      for (std::size_t slot = 0; slot < width; ++slot) {
        const TermPattern* value = input[k].find(names_[slot]);
        if ((value != nullptr) != bound_in_input_[slot]) return false;
        if (value == nullptr) {
          cells_.emplace_back();
          continue;
        }
        auto converted = constant_value(*value);
        if (!converted) return false;
        cells_.push_back(*converted);
      }
    }
    return true;
  }

  // Every pattern in turn; none when an index cannot answer or a quoted triple is met.
  asio::awaitable<std::optional<ExecResult<void>>> run() {
    // Which slots are bound when each pattern comes: the subject of each must be known or be
    // narrowed by an index, or the general evaluation (a full scan) is needed.
    std::vector<bool> bound = bound_in_input_;
    for (CompiledPattern& compiled : patterns_) {
      const auto known = [&](const Position& position) {
        return position.kind == Position::Constant ||
               (position.kind == Position::Slot && bound[position.slot]);
      };
      if (!known(compiled.positions[0]) && !known(compiled.positions[1]) &&
          !known(compiled.positions[2])) {
        co_return std::nullopt;
      }
      compiled.object_known = known(compiled.positions[2]);
      for (const Position& position : compiled.positions) {
        if (position.kind == Position::Slot) bound[position.slot] = true;
      }
    }
    struct HandOver {
      SubjectQuadMap& pages;
      const storage::StorageContext& storage;
      ~HandOver() { hand_pages_to_cache(pages, storage); }
    } hand_over{pages_, context_.storage};
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
      auto done = co_await step(patterns_[i], i);
      if (!done) co_return std::nullopt;
      if (!*done) co_return std::move(*done);
      if (origins_.empty()) break;
    }
    co_return ExecResult<void>{};
  }

  // The rows as solutions, each input solution extended by the slots it did not bind.
  ExecResult<SolutionList> solutions() {
    const std::size_t rows = origins_.size();
    const std::size_t width = names_.size();
    SolutionList out;
    if (rows < kSideBySideDecodeRows) {
      out.reserve(rows);
      for (std::size_t r = 0; r < rows; ++r) {
        auto row = decode_row(r);
        if (!row) return std::unexpected(std::move(row.error()));
        out.push_back(std::move(*row));
      }
      return out;
    }
    // Many rows: every value is decoded first, row after row (so that a failure is the one
    // the rows in turn would meet), and the solutions are then built side by side from the
    // decoded terms, which no part changes. A slot's value is often the one of the row
    // before it (rows of one subject, or of one group, come together): that row's term is
    // taken again without a look-up.
    if (literal_terms_.size() < objects_.size()) literal_terms_.resize(objects_.size());
    std::vector<const Decoded*> terms(rows * width, nullptr);
    std::vector<Value> last(width);
    std::vector<const Decoded*> last_term(width, nullptr);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t slot = 0; slot < width; ++slot) {
        const Value& value = cells_[r * width + slot];
        if (bound_in_input_[slot] || !value.bound()) continue;
        if (last_term[slot] == nullptr || !(last[slot] == value)) {
          auto term = decoded(value);
          if (!term) return std::unexpected(std::move(term.error()));
          last[slot] = value;
          last_term[slot] = *term;
        }
        terms[r * width + slot] = last_term[slot];
      }
    }
    out.resize(rows);
    core::run_parts(kSideBySideParts, [&](std::size_t t) {
      for (std::size_t r = rows * t / kSideBySideParts; r < rows * (t + 1) / kSideBySideParts; ++r) {
        out[r] = build_cells(origins_[r], cells_.data() + r * width, terms.data() + r * width);
      }
    });
    return out;
  }

 private:
  std::uint32_t slot_of(const std::string& name) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return static_cast<std::uint32_t>(i);
    }
    names_.push_back(name);
    return static_cast<std::uint32_t>(names_.size() - 1);
  }

  std::uint32_t intern_object(const EncodedObject& object, const TermId& id) {
    auto [at, fresh] = object_index_.try_emplace(id, static_cast<std::uint32_t>(objects_.size()));
    if (fresh) {
      objects_.push_back(object);
      return at->second;
    }
    if (objects_[at->second] == object) return at->second;
    // Two encodings under one id: kept apart, so that they never compare equal.
    objects_.push_back(object);
    return static_cast<std::uint32_t>(objects_.size() - 1);
  }

  // The value of a term written in the query or bound by an input: IRIs, rdf:type and blank
  // nodes by their id, literals (in any position: one outside the object's never matches) by
  // their stored encoding.
  std::optional<Value> constant_value(const TermPattern& term) {
    if (const auto* iri = std::get_if<algebra::IriRef>(&term)) {
      if (!iri->is_full() || iri->full().text().starts_with("urn:zinq:rhi:")) return std::nullopt;
      return Value{blockstore::iri_id128(iri->full().text()), kNamed};
    }
    if (std::holds_alternative<algebra::RdfType>(term)) {
      return Value{blockstore::iri_id128(vocab::kRdfType), kNamed};
    }
    if (const auto* blank = std::get_if<algebra::BlankNodeLabel>(&term)) {
      return Value{blockstore::blank_node_id128(blank->label), kNamed};
    }
    if (const auto* literal = std::get_if<algebra::PatternLiteral>(&term)) {
      if (literal->datatype && !literal->datatype->is_full()) return std::nullopt;
      std::string_view direction;
      if (literal->direction) {
        direction = *literal->direction == algebra::BaseDirection::Ltr ? "ltr" : "rtl";
      }
      auto encoded = blockstore::encode_literal(
          literal->value, literal->datatype ? literal->datatype->full().text() : std::string_view(),
          literal->lang ? std::string_view(*literal->lang) : std::string_view(), direction);
      if (!encoded) return std::nullopt;
      const TermId id = blockstore::term_id128(*encoded);
      return Value{id, intern_object(*encoded, id)};
    }
    return std::nullopt;
  }

  [[nodiscard]] const Value& cell(std::size_t row, std::uint32_t slot) const {
    return cells_[row * names_.size() + slot];
  }

  // The value a position has in a row: a constant, the slot's value, or unbound.
  [[nodiscard]] Value position_value(const Position& position, std::size_t row) const {
    if (position.kind == Position::Constant) return position.constant;
    if (position.kind == Position::Slot) return cell(row, position.slot);
    return Value{};
  }

  // Whether a stored object is the value.
  [[nodiscard]] bool object_is(const EncodedObject& object, const Value& value) const {
    if (value.named()) {
      const TermId* id = object.as_id();
      return id != nullptr && *id == value.id;
    }
    return object.as_id() == nullptr && objects_[value.object] == object;
  }

  // A slot a matching quad binds, and the value it binds it to.
  struct Binding {
    std::uint32_t slot = 0;
    Value value;
  };
  using Bindings = std::array<Binding, 4>;

  // Whether the quad fits the pattern in the row whose values start at `row`: the number of
  // the row's open slots it binds (their values in `bindings`), or -1 when it does not fit.
  // The row is only read, so that a page's many quads that do not fit cost no copy. -1 with
  // `unsupported_` set when the quad's object is a quoted triple.
  int fit_quad(const CompiledPattern& compiled, const Value* row, const EncodedQuad& quad,
               Bindings& bindings) {
    int bound = 0;
    // The value a position already has: a constant, the row's, or one bound by this quad (a
    // variable met twice in the pattern).
    const auto known_value = [&](const Position& position) -> const Value* {
      if (position.kind == Position::Constant) return &position.constant;
      if (row[position.slot].bound()) return &row[position.slot];
      for (int b = 0; b < bound; ++b) {
        if (bindings[b].slot == position.slot) return &bindings[b].value;
      }
      return nullptr;
    };
    // The predicate first: it settles most quads of a page.
    static constexpr std::array<std::size_t, 4> kOrder = {1, 0, 2, 3};
    const std::array<const TermId*, 4> ids = {&quad.subject, &quad.predicate, nullptr, &quad.graph};
    for (const std::size_t j : kOrder) {
      const Position& position = compiled.positions[j];
      if (position.kind == Position::Absent) continue;
      const Value* known = known_value(position);
      if (j == 2) {
        if (known != nullptr) {
          if (!object_is(quad.object, *known)) return -1;
          continue;
        }
        if (const TermId* id = quad.object.as_id()) {
          bindings[bound++] = Binding{position.slot, Value{*id, kNamed}};
        } else if (quad.object.as_triple() != nullptr) {
          unsupported_ = true;
          return -1;
        } else {
          const TermId literal = blockstore::term_id128(quad.object);
          bindings[bound++] =
              Binding{position.slot, Value{literal, intern_object(quad.object, literal)}};
        }
        continue;
      }
      if (known != nullptr) {
        if (!known->named() || !(known->id == *ids[j])) return -1;
        continue;
      }
      bindings[bound++] = Binding{position.slot, Value{*ids[j], kNamed}};
    }
    return graph_visible(*compiled.pattern, quad, context_.dataset) ? bound : -1;
  }

  // The last page a run of rows found: rows of one subject tend to come together. (pages_
  // only grows while the patterns run, and its nodes stay where they are.)
  struct PageCursor {
    TermId subject{};
    const std::vector<EncodedQuad>* page = nullptr;
  };

  // The page of a subject read for this evaluation, or none.
  const std::vector<EncodedQuad>* page_of(const TermId& subject, PageCursor& cursor) const {
    if (cursor.page != nullptr && cursor.subject == subject) return cursor.page;
    auto page = pages_.find(subject);
    if (page == pages_.end()) return nullptr;
    cursor.subject = subject;
    cursor.page = &page->second;
    return cursor.page;
  }

  // The matches of one row against one subject's page, appended as rows to `out`.
  void match_page(const CompiledPattern& compiled, std::size_t row, const TermId& subject,
                  std::vector<Value>& out_cells, std::vector<std::uint32_t>& out_origins,
                  PageCursor& cursor) {
    const std::vector<EncodedQuad>* page = page_of(subject, cursor);
    if (page == nullptr) return;
    const std::size_t width = names_.size();
    const Value* values = cells_.data() + row * width;
    // The predicate the row asks for, when it asks for one, settles most of a page's quads
    // with one comparison (fit_quad looks at the predicate first too, so passing over the
    // others here changes nothing it would find).
    const Value predicate = position_value(compiled.positions[1], row);
    if (predicate.bound() && !predicate.named()) return;  // no stored predicate is a literal
    Bindings bindings;
    for (const EncodedQuad& quad : *page) {
      if (predicate.bound() && !(quad.predicate == predicate.id)) continue;
      const int bound = fit_quad(compiled, values, quad, bindings);
      if (bound < 0) {
        if (unsupported_) return;
        continue;
      }
      const std::size_t at = out_cells.size();
      out_cells.insert(out_cells.end(), values, values + width);
      for (int b = 0; b < bound; ++b) out_cells[at + bindings[b].slot] = bindings[b].value;
      out_origins.push_back(origins_[row]);
    }
  }

  // The subjects the indexes list for the pattern's predicate and object in `row`, as the
  // general evaluation picks them; none when no index can tell.
  [[nodiscard]] const storage::PostingIds* candidates(const CompiledPattern& compiled,
                                                      std::size_t row) const {
    const storage::StorageContext& storage = context_.storage;
    const Value p = position_value(compiled.positions[1], row);
    const Value o = position_value(compiled.positions[2], row);
    if (p.bound() && o.bound()) {
      if (const auto* pair = index_subjects(storage.po_index, blockstore::pair_id128(p.id, o.id),
                                            storage.profile.po_index)) {
        return pair;
      }
    }
    const storage::PostingIds* by_predicate =
        p.bound() ? index_subjects(storage.predicate_index, p.id, storage.profile.predicate_index)
                  : nullptr;
    const storage::PostingIds* by_object =
        o.bound() ? index_subjects(storage.object_index, o.id, storage.profile.object_index)
                  : nullptr;
    if (by_predicate != nullptr && by_object != nullptr) {
      return by_object->size() < by_predicate->size() ? by_object : by_predicate;
    }
    return by_predicate != nullptr ? by_predicate : by_object;
  }

  asio::awaitable<ExecResult<std::size_t>> load_candidates(const storage::PostingIds& ids) {
    std::vector<TermId> unloaded;
    for (const TermId& id : ids) {
      if (!pages_.contains(id)) unloaded.push_back(id);
    }
    co_return co_await load_subject_pages(unloaded, context_.storage, pages_, PageCaching::Later);
  }

  // Charges the pattern's rows so far to the budget, as the general evaluation charges its
  // solutions (the latest decoded for its size, when the meter asks for it).
  ExecResult<void> charge(BudgetMeter& meter, const std::vector<std::uint32_t>& out_origins,
                          const std::vector<Value>& out_cells) {
    if (out_origins.empty()) return {};
    if (out_origins.size() < charged_ + kChargeStride &&
        out_origins.size() <= context_.budget.max_rows) {
      return {};
    }
    charged_ = out_origins.size();
    auto latest = decode_cells(out_origins.back(),
                               out_cells.data() + (out_origins.size() - 1) * names_.size());
    if (!latest) return std::unexpected(std::move(latest.error()));
    return meter.charge_rows(out_origins.size(), *latest);
  }

  // One pattern over every row.
  asio::awaitable<std::optional<ExecResult<void>>> step(const CompiledPattern& compiled,
                                                        std::size_t index) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t rows = origins_.size();
    const std::size_t width = names_.size();
    // The rows the step before last made: their room is used again.
    std::vector<Value> out_cells = std::move(spare_cells_);
    std::vector<std::uint32_t> out_origins = std::move(spare_origins_);
    out_cells.clear();
    out_origins.clear();
    BudgetMeter meter(context_);
    charged_ = 0;
    std::uint64_t fetched = 0;

    // The rows whose subject is known, through their subjects' pages.
    std::vector<TermId> subjects;
    std::vector<std::size_t> unresolved;
    {
      TermIdSet seen;
      std::optional<TermId> previous;
      for (std::size_t r = 0; r < rows; ++r) {
        const Value subject = position_value(compiled.positions[0], r);
        if (!subject.bound()) {
          unresolved.push_back(r);
          continue;
        }
        if (!subject.named() || previous == subject.id) continue;
        previous = subject.id;
        if (!pages_.contains(subject.id) && seen.insert(subject.id).second) {
          subjects.push_back(subject.id);
        }
      }
    }
    auto loaded =
        co_await load_subject_pages(subjects, context_.storage, pages_, PageCaching::Later);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    fetched += *loaded;
    PageCursor cursor;
    if (compiled.object_known && rows >= kSideBySideRows) {
      // Many rows, none of which binds a literal: a run of rows at a time, cut into parts
      // matched side by side, each part's rows then appended in order.
      std::array<std::vector<Value>, kSideBySideParts> part_cells;
      std::array<std::vector<std::uint32_t>, kSideBySideParts> part_origins;
      for (std::size_t first = 0; first < rows; first += kSideBySideRun) {
        const std::size_t n = std::min(kSideBySideRun, rows - first);
        core::run_parts(kSideBySideParts, [&](std::size_t t) {
          part_cells[t].clear();
          part_origins[t].clear();
          PageCursor part_cursor;
          for (std::size_t r = first + n * t / kSideBySideParts;
               r < first + n * (t + 1) / kSideBySideParts; ++r) {
            const Value subject = position_value(compiled.positions[0], r);
            if (subject.bound() && subject.named()) {
              match_page(compiled, r, subject.id, part_cells[t], part_origins[t], part_cursor);
            }
          }
        });
        for (std::size_t t = 0; t < kSideBySideParts; ++t) {
          out_cells.insert(out_cells.end(), part_cells[t].begin(), part_cells[t].end());
          out_origins.insert(out_origins.end(), part_origins[t].begin(), part_origins[t].end());
        }
        if (auto over = charge(meter, out_origins, out_cells); !over) {
          co_return std::unexpected(std::move(over.error()));
        }
        if (context_.stats != nullptr) context_.stats->bound_positions += n;
        if (context_.cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
        co_await yield_once();
      }
    } else {
      for (std::size_t r = 0; r < rows; ++r) {
        const Value subject = position_value(compiled.positions[0], r);
        if (subject.bound() && subject.named()) {
          const std::size_t before = out_origins.size();
          match_page(compiled, r, subject.id, out_cells, out_origins, cursor);
          if (unsupported_) co_return std::nullopt;
          if (out_origins.size() != before) {
            if (auto over = charge(meter, out_origins, out_cells); !over) {
              co_return std::unexpected(std::move(over.error()));
            }
          }
        }
        if (context_.stats != nullptr) ++context_.stats->bound_positions;
        if (r > 0 && r % kCancellationStride == 0) {
          if (context_.cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
          co_await yield_once();
        }
      }
    }

    // The others through the indexes: one by one when few, else once per distinct predicate,
    // object and graph, each group's matches then extending every member.
    const auto match_candidates = [&](std::size_t r, const storage::PostingIds& ids,
                                      std::vector<Value>& into_cells,
                                      std::vector<std::uint32_t>& into_origins) {
      for (const TermId& id : ids) {
        match_page(compiled, r, id, into_cells, into_origins, cursor);
        if (unsupported_) return;
      }
    };
    {
      IndexListKeys list_keys;
      for (std::size_t r : unresolved) {
        const Value p = position_value(compiled.positions[1], r);
        const Value o = position_value(compiled.positions[2], r);
        list_keys.add(p.bound() ? std::optional<TermId>(p.id) : std::nullopt,
                      o.bound() ? std::optional<TermId>(o.id) : std::nullopt);
      }
      auto lists = co_await load_index_lists(context_.storage, list_keys);
      if (!lists) co_return std::unexpected(std::move(lists.error()));
    }
    if (unresolved.size() <= kGroupingThreshold) {
      for (std::size_t r : unresolved) {
        const storage::PostingIds* ids = candidates(compiled, r);
        if (ids == nullptr) co_return std::nullopt;
        auto got = co_await load_candidates(*ids);
        if (!got) co_return std::unexpected(std::move(got.error()));
        fetched += *got;
        match_candidates(r, *ids, out_cells, out_origins);
        if (unsupported_) co_return std::nullopt;
        if (auto over = charge(meter, out_origins, out_cells); !over) {
          co_return std::unexpected(std::move(over.error()));
        }
      }
    } else {
      using Key = std::array<Value, 3>;
      struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
          std::size_t h = 0;
          for (const Value& value : key) h = h * 0x100000001b3ULL ^ ValueHash {}(value);
          return h;
        }
      };
      std::vector<std::vector<std::size_t>> groups;
      std::unordered_map<Key, std::size_t, KeyHash> group_of;
      for (std::size_t r : unresolved) {
        const Key key = {position_value(compiled.positions[1], r),
                         position_value(compiled.positions[2], r),
                         position_value(compiled.positions[3], r)};
        auto [at, fresh] = group_of.try_emplace(key, groups.size());
        if (fresh) groups.emplace_back();
        groups[at->second].push_back(r);
      }
      ZINQ_DEBUG(kTarget, "grouped unbound evaluation", field("groups", groups.size()),
                 field("ungroupable", std::size_t{0}), field("total", unresolved.size()));
      {
        // Every group's candidates' pages at once: one pass over the cache and the page
        // table rather than one per group (a group's own load then finds its pages read).
        std::vector<TermId> all;
        TermIdSet seen;
        for (const auto& members : groups) {
          const storage::PostingIds* ids = candidates(compiled, members.front());
          if (ids == nullptr) co_return std::nullopt;
          for (const TermId& id : *ids) {
            if (!pages_.contains(id) && seen.insert(id).second) all.push_back(id);
          }
        }
        auto got = co_await load_subject_pages(all, context_.storage, pages_, PageCaching::Later);
        if (!got) co_return std::unexpected(std::move(got.error()));
        fetched += *got;
      }
      std::vector<Value> match_cells;
      std::vector<std::uint32_t> match_origins;
      std::uint32_t appended = 0;
      for (const auto& members : groups) {
        const std::size_t representative = members.front();
        const storage::PostingIds* ids = candidates(compiled, representative);
        if (ids == nullptr) co_return std::nullopt;
        auto got = co_await load_candidates(*ids);
        if (!got) co_return std::unexpected(std::move(got.error()));
        fetched += *got;
        match_cells.clear();
        match_origins.clear();
        match_candidates(representative, *ids, match_cells, match_origins);
        if (unsupported_) co_return std::nullopt;
        const std::size_t matches = match_origins.size();
        if (matches == 0) continue;
        // The slots the pattern binds: those the representative leaves open.
        std::vector<std::uint32_t> fresh_slots;
        for (std::uint32_t slot = 0; slot < width; ++slot) {
          if (!cell(representative, slot).bound() && match_cells[slot].bound()) {
            fresh_slots.push_back(slot);
          }
        }
        for (std::size_t r : members) {
          for (std::size_t m = 0; m < matches; ++m) {
            const std::size_t at = out_cells.size();
            out_cells.insert(out_cells.end(),
                             cells_.begin() + static_cast<std::ptrdiff_t>(r * width),
                             cells_.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
            for (std::uint32_t slot : fresh_slots) {
              out_cells[at + slot] = match_cells[m * width + slot];
            }
            out_origins.push_back(origins_[r]);
            if (auto over = charge(meter, out_origins, out_cells); !over) {
              co_return std::unexpected(std::move(over.error()));
            }
            if (++appended % kCancellationStride == 0) {
              if (context_.cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
              co_await yield_once();
            }
          }
        }
      }
    }
    if (context_.stats != nullptr) context_.stats->blocks_fetched += fetched;
    ZINQ_DEBUG(kTarget, "bgp pattern evaluated", field("pattern", index), field("input", rows),
               field("output", out_origins.size()),
               field("elapsed_ms", static_cast<std::uint64_t>(
                                       std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count())),
               field("fetched", fetched), field("cache_size", pages_.size()),
               field("qp", algebra::render_triple_pattern(*compiled.pattern)));
    spare_cells_ = std::move(cells_);
    spare_origins_ = std::move(origins_);
    cells_ = std::move(out_cells);
    origins_ = std::move(out_origins);
    co_return ExecResult<void>{};
  }

  // The term of a value, decoded once per evaluation.
  ExecResult<const Decoded*> decoded(const Value& value) {
    const storage::Dictionary& dictionary = context_.storage.dictionary();
    if (value.named()) {
      auto found = named_terms_.find(value.id);
      if (found == named_terms_.end()) {
        const iri::Iri* entry = storage::graph_entry_get(dictionary, value.id);
        Decoded out;
        out.term = decode_named_term_id(value.id, entry, dictionary, out.named);
        // Only an evaluation that checks stored ids asks whether the text hashes to the id:
        // the hash is not made for the others.
        out.hashes = out.named && context_.check_stored_ids &&
                     blockstore::iri_id128(entry->text()) == value.id;
        found = named_terms_.emplace(value.id, std::move(out)).first;
      }
      return &found->second;
    }
    if (literal_terms_.size() < objects_.size()) literal_terms_.resize(objects_.size());
    auto& slot = literal_terms_[value.object];
    if (!slot) {
      auto term = decode_object_term(objects_[value.object], dictionary);
      if (!term) return std::unexpected(std::move(term.error()));
      slot.emplace(Decoded{std::move(*term), false, false});
    }
    return &*slot;
  }

  // A row's solution: its input's bindings, then the slots the input left open, each bound as
  // a match of a stored quad binds it.
  ExecResult<Solution> decode_cells(std::uint32_t origin, const Value* values) {
    std::array<const Decoded*, kDecodeStackSlots> stack_terms{};
    std::vector<const Decoded*> heap_terms;
    const Decoded** terms = stack_terms.data();
    if (names_.size() > stack_terms.size()) {
      heap_terms.resize(names_.size());
      terms = heap_terms.data();
    }
    for (std::size_t slot = 0; slot < names_.size(); ++slot) {
      if (bound_in_input_[slot] || !values[slot].bound()) continue;
      auto term = decoded(values[slot]);
      if (!term) return std::unexpected(std::move(term.error()));
      terms[slot] = *term;
    }
    return build_cells(origin, values, terms);
  }

  // decode_cells with the terms of the slots it binds decoded already (`terms`, by slot). Only
  // reads the evaluation, so that parts may build rows side by side.
  Solution build_cells(std::uint32_t origin, const Value* values, const Decoded* const* terms) const {
    std::size_t extra = 0;
    for (std::size_t slot = 0; slot < names_.size(); ++slot) extra += bound_in_input_[slot] ? 0 : 1;
    Solution out = empty_input_ ? Solution{}.with_room(extra) : (*input_)[origin].with_room(extra);
    for (std::size_t slot = 0; slot < names_.size(); ++slot) {
      if (bound_in_input_[slot] || !values[slot].bound()) continue;
      const Decoded& value = *terms[slot];
      if (!value.named) {
        out.bind(names_[slot], term_clone(value.term));
      } else if (!context_.check_stored_ids) {
        out.bind_stored(names_[slot], term_clone(value.term), values[slot].id);
      } else if (value.hashes) {
        out.bind_stored(names_[slot], term_clone(value.term), values[slot].id, true);
      } else {
        // The text names another id: the binding is the term alone, as any decoded term.
        out.bind(names_[slot], term_clone(value.term));
      }
    }
    return out;
  }

  ExecResult<Solution> decode_row(std::size_t row) {
    return decode_cells(origins_[row], cells_.data() + row * names_.size());
  }

  const ExecutionContext& context_;
  std::vector<std::string> names_;
  std::vector<CompiledPattern> patterns_;
  std::vector<bool> bound_in_input_;
  const SolutionList* input_ = nullptr;
  bool empty_input_ = false;
  // The rows: `names_.size()` values each, and the input each extends.
  std::vector<Value> cells_;
  std::vector<std::uint32_t> origins_;
  std::vector<Value> spare_cells_;
  std::vector<std::uint32_t> spare_origins_;
  std::vector<EncodedObject> objects_;
  std::unordered_map<TermId, std::uint32_t, blockstore::TermIdHash> object_index_;
  std::unordered_map<TermId, Decoded, blockstore::TermIdHash> named_terms_;
  std::vector<std::optional<Decoded>> literal_terms_;
  SubjectQuadMap pages_;
  bool unsupported_ = false;
  // The pattern's rows when they were last charged.
  std::size_t charged_ = 0;
};

}  // namespace

asio::awaitable<std::optional<ExecResult<SolutionList>>> evaluate_bgp_by_ids(
    const SolutionList& input, const std::vector<algebra::TriplePattern>& patterns,
    const ExecutionContext& context) {
  // One pattern has no join to spare: the general evaluation matches its many candidates on
  // a few threads, decoding as it goes.
  if (patterns.size() < 2) co_return std::nullopt;
  IdBgp bgp(context);
  if (!bgp.compile(patterns) || !bgp.start(input)) co_return std::nullopt;
  auto done = co_await bgp.run();
  if (!done) co_return std::nullopt;
  if (!*done) co_return std::unexpected(std::move(done->error()));
  co_return bgp.solutions();
}

}  // namespace zinq::executor
