#include <zinq/statement_pipeline/update.hpp>

#include <algorithm>
#include <random>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/core/error/network_error.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/executor/execute.hpp>
#include <zinq/executor/values.hpp>
#include <zinq/parse_sparql/translate.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/graph_writes.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/telemetry/log.hpp>

#include "distinct_quads.hpp"

namespace zinq::statement_pipeline {

namespace {

using algebra::TermPattern;
using blockstore::EncodedObject;
using blockstore::EncodedQuad;
using blockstore::TermId;
using QueryError = core::QueryErrorKind;
template <class T>
using Step = std::expected<T, std::string>;

constexpr std::string_view kDataVariable = "variables are not allowed in INSERT DATA";
constexpr std::string_view kDataList = "lists are not allowed in INSERT DATA";
constexpr std::string_view kDataBlank = "blank nodes are not allowed in INSERT DATA";
constexpr std::string_view kDataTriple = "triple terms in object position are not yet supported";
constexpr std::string_view kDataPosition = "unexpected term type in subject/predicate/graph position";
constexpr int kMaxBindingChain = 64;

std::string direction_text(const std::optional<algebra::BaseDirection>& direction) {
  if (!direction) return {};
  return *direction == algebra::BaseDirection::Ltr ? "ltr" : "rtl";
}

std::string random_scope() {
  // Opened once per thread: opening the system's source is most of the cost of a draw.
  thread_local std::random_device device;
  std::uniform_int_distribution<std::uint64_t> bits;
  const std::uint64_t high = bits(device);
  const std::uint64_t low = bits(device);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint64_t v : {high, low}) {
    for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xf]);
  }
  return out;
}

// Turns the terms of one statement into stored ids, interning what the dictionary lacks. Only a
// really new term changes the fork's dictionary, and then only a layer over the shared one.
class Grounder {
 public:
  Grounder(storage::StorageContext& context, const std::vector<algebra::PrefixMapping>& prefixes,
           UpdateCaller caller)
      : context_(context), prefixes_(prefixes), caller_(caller) {}

  Step<TermId> intern(std::string_view text) {
    const TermId id = blockstore::iri_id128(text);
    if (known_iri(id) != nullptr) return id;
    auto parsed = iri::Iri::parse(text);
    if (!parsed) return std::unexpected("invalid IRI <" + std::string(text) + ">");
    if (staging_) {
      staged_of_.emplace(id, staged_.size());
      staged_.emplace_back(id, std::move(*parsed));
    } else {
      context_.mutable_dictionary().insert(id, std::move(*parsed));
    }
    return id;
  }

  // While a WHERE evaluation still reads the dictionary, the terms interned for its rows wait
  // beside it, so that it reads the dictionary as it was before the operation; they go in, in
  // the order interned, when the staging ends.
  void begin_staging() { staging_ = true; }
  void end_staging() {
    staging_ = false;
    if (staged_.empty()) return;
    storage::Dictionary& dictionary = context_.mutable_dictionary();
    for (auto& [id, text] : staged_) dictionary.insert(id, std::move(text));
    staged_.clear();
    staged_of_.clear();
  }

  Step<std::string> resolve(const algebra::IriRef& ref) const {
    if (ref.is_full()) return std::string(ref.full().text());
    const auto& name = std::get<algebra::PrefixedName>(ref);
    for (const auto& mapping : prefixes_) {
      if (mapping.prefix == name.prefix) return std::string(mapping.namespace_iri.text()) + name.local;
    }
    return std::unexpected("unresolved prefix: " + name.prefix + ":");
  }

  Step<TermId> iri_id(const algebra::IriRef& ref) {
    auto text = resolve(ref);
    if (!text) return std::unexpected(std::move(text.error()));
    return intern(*text);
  }

  Step<EncodedObject> literal(const algebra::PatternLiteral& literal) const {
    // A full datatype IRI is read where it is; only a prefixed one is spelled out.
    std::string expanded;
    std::string_view datatype;
    if (literal.datatype && literal.datatype->is_full()) {
      datatype = literal.datatype->full().text();
    } else if (literal.datatype) {
      auto text = resolve(*literal.datatype);
      if (!text) return std::unexpected(std::move(text.error()));
      expanded = std::move(*text);
      datatype = expanded;
    }
    auto encoded = blockstore::encode_literal(
        literal.value, datatype, literal.lang ? std::string_view(*literal.lang) : std::string_view(),
        direction_text(literal.direction));
    if (!encoded) return std::unexpected("invalid literal: " + encoded.error().to_string());
    return std::move(*encoded);
  }

  Step<TermId> default_graph() {
    if (!default_graph_) default_graph_ = intern(blockstore::kDefaultGraphIri);
    return *default_graph_;
  }

  // A user may not write into a graph the node keeps for itself.
  Step<void> check_graph(const TermId& graph) const {
    if (caller_ == UpdateCaller::User && executor::is_reserved_graph(graph)) {
      const iri::Iri* name = known_iri(graph);
      return std::unexpected("system graph is read-only: <" +
                             (name ? std::string(name->text()) : blockstore::term_id_hex(graph)) +
                             ">");
    }
    return {};
  }

  // The ids of the full IRIs of one data block met so far, by their text.
  using DataIds = std::unordered_map<std::string_view, TermId>;
  static constexpr std::size_t kDataIdsReserve = 1 << 16;

  // DATA positions: subject, predicate and graph.
  Step<TermId> data_position(const TermPattern& term, DataIds& ids) {
    if (std::holds_alternative<algebra::PatternVariable>(term)) return std::unexpected(std::string(kDataVariable));
    if (std::holds_alternative<algebra::BlankNodeLabel>(term)) return std::unexpected(std::string(kDataBlank));
    if (std::holds_alternative<algebra::RdfType>(term)) return intern(executor::vocab::kRdfType);
    if (const auto* ref = std::get_if<algebra::IriRef>(&term)) {
      if (!ref->is_full()) return iri_id(*ref);
      const std::string_view text = ref->full().text();
      if (auto known = ids.find(text); known != ids.end()) return known->second;
      auto id = intern(text);
      if (id) ids.emplace(text, *id);
      return id;
    }
    return std::unexpected(std::string(kDataPosition));
  }

  Step<EncodedObject> data_object(const TermPattern& term, DataIds& ids) {
    if (std::holds_alternative<algebra::PatternVariable>(term)) return std::unexpected(std::string(kDataVariable));
    if (std::holds_alternative<algebra::TermList>(term)) return std::unexpected(std::string(kDataList));
    if (std::holds_alternative<algebra::BlankNodeLabel>(term)) return std::unexpected(std::string(kDataBlank));
    if (std::holds_alternative<algebra::TripleTerm>(term)) return std::unexpected(std::string(kDataTriple));
    if (const auto* lit = std::get_if<algebra::PatternLiteral>(&term)) return literal(*lit);
    auto id = data_position(term, ids);
    if (!id) return std::unexpected(std::move(id.error()));
    return EncodedObject::id(*id);
  }

  Step<std::vector<EncodedQuad>> ground_data(const std::vector<algebra::TriplePattern>& quads) {
    std::vector<EncodedQuad> out;
    out.reserve(quads.size());
    // Data repeats its IRIs (a subject over its properties, a few predicates and graphs over
    // all): each distinct text is hashed and looked up once. The texts are the quads' own.
    DataIds ids;
    ids.reserve(std::min<std::size_t>(quads.size(), kDataIdsReserve));
    for (const auto& quad : quads) {
      auto subject = data_position(quad.subject, ids);
      if (!subject) return std::unexpected(std::move(subject.error()));
      auto predicate = data_position(quad.predicate, ids);
      if (!predicate) return std::unexpected(std::move(predicate.error()));
      auto object = data_object(quad.object, ids);
      if (!object) return std::unexpected(std::move(object.error()));
      auto graph = quad.graph ? data_position(*quad.graph, ids) : default_graph();
      if (!graph) return std::unexpected(std::move(graph.error()));
      auto allowed = check_graph(*graph);
      if (!allowed) return std::unexpected(std::move(allowed.error()));
      out.push_back(EncodedQuad{*subject, *predicate, std::move(*object), *graph});
    }
    return out;
  }

  // One template position under one solution: none when it cannot be filled. A blank node
  // written in the template is a new node for this solution (`fresh_scope`); one bound through
  // a variable is the stored node.
  Step<std::optional<TermId>> template_id(const TermPattern& term, const executor::Solution& row,
                                          const std::string& fresh_scope, bool iri_only) {
    // A written IRI is the same term on every row: its text is resolved and hashed once.
    const bool constant_iri =
        std::holds_alternative<algebra::IriRef>(term) || std::holds_alternative<algebra::RdfType>(term);
    if (constant_iri) {
      auto known = constant_ids_.find(&term);
      if (known != constant_ids_.end()) return known->second;
      return constant_ids_.emplace(&term, template_id_uncached(term, row, fresh_scope, iri_only))
          .first->second;
    }
    return template_id_uncached(term, row, fresh_scope, iri_only);
  }

  Step<std::optional<TermId>> template_id_uncached(const TermPattern& term,
                                                   const executor::Solution& row,
                                                   const std::string& fresh_scope, bool iri_only) {
    const TermPattern* t = &term;
    const executor::SolutionEntry* binding = nullptr;
    for (int step = 0; const auto* variable = std::get_if<algebra::PatternVariable>(t); ++step) {
      if (step == kMaxBindingChain) return std::optional<TermId>();
      binding = row.find_entry(variable->name);
      if (binding == nullptr) return std::optional<TermId>();
      t = &binding->second;
    }
    if (binding == nullptr) return ground_term(*t, nullptr, fresh_scope, iri_only);
    // A variable's value is grounded once per row, whichever templates use it.
    for (const RowTerm& known : row_terms_) {
      if (known.term == t && known.iri_only == iri_only) return known.id;
    }
    auto id = ground_term(*t, binding, fresh_scope, iri_only);
    row_terms_.push_back({t, iri_only, id});
    return id;
  }

  // Forgets the terms grounded for the previous row.
  void begin_row() { row_terms_.clear(); }

  Step<std::optional<EncodedObject>> template_object(const TermPattern& term,
                                                     const executor::Solution& row,
                                                     const std::string& fresh_scope) {
    const TermPattern* t = &term;
    for (int step = 0; const auto* variable = std::get_if<algebra::PatternVariable>(t); ++step) {
      if (step == kMaxBindingChain) return std::optional<EncodedObject>();
      t = row.find(variable->name);
      if (t == nullptr) return std::optional<EncodedObject>();
    }
    if (const auto* lit = std::get_if<algebra::PatternLiteral>(t)) {
      // A written literal is encoded once; one bound through a variable differs by row.
      if (t == &term) {
        auto known = constant_literals_.find(t);
        if (known != constant_literals_.end()) return known->second;
      }
      auto encoded = literal(*lit);
      std::optional<EncodedObject> out;
      if (encoded) out = std::move(*encoded);
      if (t == &term) constant_literals_.emplace(t, out);
      return out;
    }
    // Any other object goes the way of a subject, through its variable when it has one: a
    // bound IRI or stored blank node is the bound term, a written one a constant or new node.
    auto id = template_id(term, row, fresh_scope, false);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!*id) return std::optional<EncodedObject>();
    return std::optional<EncodedObject>(EncodedObject::id(**id));
  }

  Step<std::optional<EncodedQuad>> instantiate(const algebra::TriplePattern& quad,
                                               const executor::Solution& row,
                                               const std::string& fresh_scope) {
    using Out = std::optional<EncodedQuad>;
    auto subject = template_id(quad.subject, row, fresh_scope, false);
    if (!subject) return std::unexpected(std::move(subject.error()));
    if (!*subject) return Out();
    auto predicate = template_id(quad.predicate, row, fresh_scope, true);
    if (!predicate) return std::unexpected(std::move(predicate.error()));
    if (!*predicate) return Out();
    auto object = template_object(quad.object, row, fresh_scope);
    if (!object) return std::unexpected(std::move(object.error()));
    if (!*object) return Out();
    Step<std::optional<TermId>> graph =
        quad.graph ? template_id(*quad.graph, row, fresh_scope, true)
                   : wrap(default_graph());
    if (!graph) return std::unexpected(std::move(graph.error()));
    if (!*graph) return Out();
    auto allowed = check_graph(**graph);
    if (!allowed) return std::unexpected(std::move(allowed.error()));
    return Out(EncodedQuad{**subject, **predicate, std::move(**object), **graph});
  }

 private:
  // The IRI or blank node text the dictionary or the staged terms hold under the id.
  const iri::Iri* known_iri(const TermId& id) const {
    if (const iri::Iri* found = context_.dictionary().get_iri(id)) return found;
    if (staged_of_.empty()) return nullptr;
    auto staged = staged_of_.find(id);
    return staged == staged_of_.end() ? nullptr : &staged_[staged->second].second;
  }

  // The id of a template position's term; `binding` is the row's binding it came through, if
  // any. A bound term read from a stored id keeps that id when its text still hashes to it (as
  // the evaluation may have checked already): the rows come from this context (whose dictionary
  // only grows), so the dictionary then already holds the text under the id, and interning
  // would change nothing.
  Step<std::optional<TermId>> ground_term(const TermPattern& t,
                                          const executor::SolutionEntry* binding,
                                          const std::string& fresh_scope, bool iri_only) {
    auto known = [&](std::string_view text) -> Step<std::optional<TermId>> {
      if (binding != nullptr && binding->has_stored_id) {
        if (binding->stored_id_checked) return std::optional<TermId>(binding->stored_id);
        const TermId id = blockstore::iri_id128(text);
        if (id == binding->stored_id) return std::optional<TermId>(id);
      }
      return wrap(intern(text));
    };
    if (std::holds_alternative<algebra::RdfType>(t)) return wrap(intern(executor::vocab::kRdfType));
    if (const auto* ref = std::get_if<algebra::IriRef>(&t)) {
      if (ref->is_full()) return known(ref->full().text());
      auto text = resolve(*ref);
      if (!text) return std::optional<TermId>();
      return wrap(intern(*text));
    }
    if (const auto* blank = std::get_if<algebra::BlankNodeLabel>(&t); blank != nullptr && !iri_only) {
      std::string text(blockstore::kBlankNodePrefix);
      text += binding != nullptr ? blank->label : fresh_scope + ":" + blank->label;
      return known(text);
    }
    return std::optional<TermId>();
  }

  // A term whose text the dictionary refuses drops the template instead of failing.
  static Step<std::optional<TermId>> wrap(Step<TermId> id) {
    if (!id) return std::optional<TermId>();
    return std::optional<TermId>(*id);
  }

  storage::StorageContext& context_;
  const std::vector<algebra::PrefixMapping>& prefixes_;
  UpdateCaller caller_;
  // Template terms written as constants, grounded on their first row. The templates outlive
  // the grounder, which serves one operation.
  std::unordered_map<const TermPattern*, Step<std::optional<TermId>>> constant_ids_;
  std::unordered_map<const TermPattern*, std::optional<EncodedObject>> constant_literals_;
  std::optional<Step<TermId>> default_graph_;
  // The bound terms grounded for the current row, by their place in the row.
  struct RowTerm {
    const TermPattern* term;
    bool iri_only;
    Step<std::optional<TermId>> id;
  };
  std::vector<RowTerm> row_terms_;
  bool staging_ = false;
  std::vector<std::pair<TermId, iri::Iri>> staged_;
  std::unordered_map<TermId, std::size_t, blockstore::TermIdHash> staged_of_;
};

executor::TermIdSet graph_ids(const std::vector<iri::Iri>& iris) {
  executor::TermIdSet out;
  for (const auto& iri : iris) out.insert(blockstore::iri_id128(iri.text()));
  return out;
}

bool system_graph_kept(UpdateCaller caller, const TermId& graph) {
  return caller == UpdateCaller::User && executor::is_reserved_graph(graph);
}

asio::awaitable<Step<void>> write_result(storage::PageResult<void> done) {
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Step<void>{};
}

asio::awaitable<Step<void>> clear_target(storage::StorageContext& context,
                                         const algebra::GraphTarget& target, UpdateCaller caller) {
  if (const auto* single = std::get_if<algebra::SingleGraph>(&target)) {
    const TermId graph = blockstore::iri_id128(single->iri.text());
    if (system_graph_kept(caller, graph)) {
      co_return std::unexpected("system graph is read-only: <" + std::string(single->iri.text()) +
                                ">");
    }
    co_return co_await write_result(co_await storage::clear_graph(context, graph));
  }
  const TermId default_graph = blockstore::iri_id128(blockstore::kDefaultGraphIri);
  if (std::holds_alternative<algebra::DefaultGraph>(target)) {
    co_return co_await write_result(co_await storage::clear_graph(context, default_graph));
  }
  if (std::holds_alternative<algebra::NamedGraphs>(target)) {
    co_return co_await write_result(co_await storage::clear_graphs_where(
        context, [&](const TermId& graph) {
          return graph == default_graph || system_graph_kept(caller, graph);
        }));
  }
  if (caller == UpdateCaller::User) {
    // The node's own graphs and the dictionary that names them stay.
    co_return co_await write_result(co_await storage::clear_graphs_where(
        context, [&](const TermId& graph) { return system_graph_kept(caller, graph); }));
  }
  storage::StorageContext empty = storage::empty_storage_context_like(context);
  context.page_table = std::move(empty.page_table);
  context.predicate_index = std::move(empty.predicate_index);
  context.object_index = std::move(empty.object_index);
  context.graph_manifest = std::move(empty.graph_manifest);
  context.po_index = std::move(empty.po_index);
  context.set_dictionary(storage::Dictionary{});
  co_return Step<void>{};
}

// Whether a template writes a term that is neither a variable, an IRI nor a literal (a blank
// node, or a term holding one).
bool writes_blank_nodes(const std::vector<algebra::TriplePattern>& templates) {
  auto plain = [](const TermPattern& term) {
    return std::holds_alternative<algebra::PatternVariable>(term) ||
           std::holds_alternative<algebra::IriRef>(term) ||
           std::holds_alternative<algebra::RdfType>(term) ||
           std::holds_alternative<algebra::PatternLiteral>(term);
  };
  return std::any_of(templates.begin(), templates.end(), [&](const algebra::TriplePattern& quad) {
    return !plain(quad.subject) || !plain(quad.predicate) || !plain(quad.object) ||
           (quad.graph && !plain(*quad.graph));
  });
}

asio::awaitable<Step<void>> apply_modify(const algebra::Modify& modify, Grounder& grounder,
                                         storage::StorageContext& context,
                                         const runtime::CancellationToken& cancellation,
                                         UpdateCaller caller, const std::string& scope) {
  executor::QueryDataset dataset;
  if (modify.dataset) {
    dataset.default_graphs = graph_ids(modify.dataset->default_graphs);
    dataset.named_graphs = graph_ids(modify.dataset->named_graphs);
  }
  dataset.hide_system_graphs = caller == UpdateCaller::User;
  dataset.keyring_access = caller == UpdateCaller::System;
  executor::ExecutionContext execution{context, dataset, cancellation};
  // The stored ids of the rows are checked where the rows are matched, on worker threads.
  execution.check_stored_ids = true;
  detail::DistinctQuads deletions;
  detail::DistinctQuads insertions;
  // Only a blank node written in a template needs its row's scope.
  const bool scoped = writes_blank_nodes(modify.delete_quads) || writes_blank_nodes(modify.insert_quads);
  std::string row_scope;
  std::size_t row_number = 0;
  // Each row is grounded as the WHERE evaluation makes it, so the rows are never all held. A
  // template's failure is kept until the evaluation ends: a failed evaluation still answers
  // first, as when every row was made before any was grounded.
  std::optional<std::string> template_error;
  auto ground_row = [&](const executor::Solution& row) -> executor::ExecResult<void> {
    const std::size_t r = row_number++;
    if (template_error) return {};
    if (scoped) row_scope = scope + "." + std::to_string(r);
    grounder.begin_row();
    for (const auto& quad : modify.delete_quads) {
      auto filled = grounder.instantiate(quad, row, row_scope);
      if (!filled) {
        template_error = std::move(filled.error());
        return {};
      }
      if (*filled) deletions.add_soon(std::move(**filled));
    }
    for (const auto& quad : modify.insert_quads) {
      auto filled = grounder.instantiate(quad, row, row_scope);
      if (!filled) {
        template_error = std::move(filled.error());
        return {};
      }
      if (*filled) insertions.add_soon(std::move(**filled));
    }
    return {};
  };
  // The evaluation's guess at the number of rows sizes the quads once: each row fills each
  // template at most once. The room is capped, as repeats may make the bound far larger than
  // what is kept.
  struct Rows {
    decltype(ground_row)& ground;
    detail::DistinctQuads& deletions;
    detail::DistinctQuads& insertions;
    std::size_t deleted_per_row;
    std::size_t inserted_per_row;

    executor::ExecResult<void> operator()(const executor::Solution& row) { return ground(row); }
    void expect(std::size_t rows) {
      constexpr std::size_t kMaxReserve = std::size_t{1} << 20;
      rows = std::min(rows, kMaxReserve);
      deletions.reserve(std::min(deletions.size() + rows * deleted_per_row, kMaxReserve));
      insertions.reserve(std::min(insertions.size() + rows * inserted_per_row, kMaxReserve));
    }
  } rows{ground_row, deletions, insertions, modify.delete_quads.size(), modify.insert_quads.size()};
  grounder.begin_staging();
  auto evaluated = co_await executor::evaluate_algebra_streamed(*modify.input, execution, rows);
  if (!evaluated) co_return std::unexpected("WHERE evaluation: " + evaluated.error().to_string());
  if (template_error) co_return std::unexpected(std::move(*template_error));
  grounder.end_staging();
  deletions.settle();
  insertions.settle();
  // Deletion first: a quad both deleted and inserted is there afterwards.
  if (!deletions.empty() || !insertions.empty()) {
    auto done = co_await storage::modify_quads(context, deletions.quads(), insertions.quads());
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  co_return Step<void>{};
}

asio::awaitable<Step<void>> apply_operation(const algebra::AlgebraOp& op,
                                            const std::vector<algebra::PrefixMapping>& prefixes,
                                            storage::StorageContext& context,
                                            const runtime::CancellationToken& cancellation,
                                            UpdateCaller caller, const std::string& scope) {
  Grounder grounder(context, prefixes, caller);
  Step<void> result;
  if (const auto* insert = std::get_if<algebra::InsertData>(&op)) {
    auto quads = grounder.ground_data(insert->quads);
    if (!quads) co_return std::unexpected(std::move(quads.error()));
    if (!quads->empty()) result = co_await write_result(co_await storage::insert_quads(context, *quads));
  } else if (const auto* remove = std::get_if<algebra::DeleteData>(&op)) {
    auto quads = grounder.ground_data(remove->quads);
    if (!quads) co_return std::unexpected(std::move(quads.error()));
    if (!quads->empty()) result = co_await write_result(co_await storage::delete_quads(context, *quads));
  } else if (const auto* modify = std::get_if<algebra::Modify>(&op)) {
    result = co_await apply_modify(*modify, grounder, context, cancellation, caller, scope);
  } else if (const auto* management = std::get_if<algebra::GraphManagement>(&op)) {
    if (const auto* clear = std::get_if<algebra::ClearGraph>(&management->operation)) {
      result = co_await clear_target(context, clear->target, caller);
    } else if (const auto* drop = std::get_if<algebra::DropGraph>(&management->operation)) {
      result = co_await clear_target(context, drop->target, caller);
    } else {
      co_return std::unexpected(std::string("unsupported graph management operation"));
    }
  } else {
    co_return std::unexpected(std::string("unsupported update operation"));
  }
  // Pages read before this write would answer the next operation with old quads.
  (void)context.clear_caches();
  co_return result;
}

std::string target_text(const algebra::GraphTarget& target) {
  if (const auto* single = std::get_if<algebra::SingleGraph>(&target)) {
    return "GRAPH <" + std::string(single->iri.text()) + ">";
  }
  if (std::holds_alternative<algebra::DefaultGraph>(target)) return "DEFAULT";
  if (std::holds_alternative<algebra::NamedGraphs>(target)) return "NAMED";
  return "ALL";
}

QueryError execution_error(std::string text) { return QueryError::Execution{std::move(text)}; }

// Runs every operation of the statement on `work`; the commit messages in order.
asio::awaitable<std::expected<std::vector<std::string>, QueryError>> run_operations(
    const parse_sparql::model::SparqlStatement& statement, storage::StorageContext& work,
    const runtime::CancellationToken& cancellation, UpdateCaller caller) {
  auto translated = parse_sparql::translate_sparql_statement(statement, {});
  if (!translated) co_return std::unexpected(execution_error(translated.error().to_string()));
  std::vector<const algebra::AlgebraOp*> operations{&translated->root};
  for (const auto& op : translated->following_operations) operations.push_back(&op);
  const std::string scope = "u" + random_scope();
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    // A cancelled statement stops before its next operation; the fork is dropped.
    if (cancellation.is_cancelled()) co_return std::unexpected(QueryError(QueryError::Cancelled{}));
    auto done = co_await apply_operation(*operations[i], translated->prefixes, work, cancellation,
                                         caller, scope + "." + std::to_string(i));
    if (!done) co_return std::unexpected(execution_error(std::move(done.error())));
    messages.push_back(update_commit_message(*operations[i]));
  }
  co_return messages;
}

// The work starts from the context's own uncommitted blocks, which it must keep listing.
storage::StorageContext fork_for_update(const storage::StorageContext& context) {
  storage::StorageContext fork = storage::fork_storage_context(context);
  fork.changed_blocks = context.changed_blocks;
  return fork;
}

}  // namespace

std::string update_commit_message(const algebra::AlgebraOp& operation) {
  if (std::holds_alternative<algebra::InsertData>(operation)) return "SPARQL INSERT DATA";
  if (std::holds_alternative<algebra::DeleteData>(operation)) return "SPARQL DELETE DATA";
  if (std::holds_alternative<algebra::Modify>(operation)) return "SPARQL DELETE/INSERT WHERE";
  if (const auto* management = std::get_if<algebra::GraphManagement>(&operation)) {
    if (const auto* clear = std::get_if<algebra::ClearGraph>(&management->operation)) {
      return "SPARQL CLEAR " + target_text(clear->target);
    }
    if (const auto* drop = std::get_if<algebra::DropGraph>(&management->operation)) {
      return "SPARQL DROP " + target_text(drop->target);
    }
    return "SPARQL graph management";
  }
  return "SPARQL update";
}

asio::awaitable<UpdateRun> apply_update_operations(
    const parse_sparql::model::SparqlStatement& statement, storage::StorageContext& context,
    const runtime::CancellationToken& cancellation, const UpdateOptions& options) {
  storage::StorageContext work = fork_for_update(context);
  auto messages = co_await run_operations(statement, work, cancellation, options.caller);
  if (!messages) co_return std::unexpected(std::move(messages.error()));
  context.adopt_state(std::move(work));
  co_return UpdateRun{};
}

asio::awaitable<UpdateRun> execute_sparql_update(
    const parse_sparql::model::SparqlStatement& statement, storage::StorageContext& context,
    const runtime::CancellationToken& cancellation, const UpdateOptions& options) {
  // The context's own refusals come first: nothing is applied for a commit it would refuse.
  if (context.poisoned()) {
    co_return std::unexpected(
        execution_error("commit: " + std::string(storage::kPoisonedContextText)));
  }
  if (context.commit_events.pending() >= storage::kCommitNoticeHighWater) {
    co_return std::unexpected(execution_error(
        "commit: " + core::SystemError(core::NetworkError(core::NetworkError::ReplicationBackpressure{
                                           context.commit_events.pending(),
                                           storage::kCommitNoticeHighWater}))
                         .to_string()));
  }
  storage::StorageContext work = fork_for_update(context);
  auto messages = co_await run_operations(statement, work, cancellation, options.caller);
  if (!messages) co_return std::unexpected(std::move(messages.error()));
  std::string message;
  for (const std::string& part : *messages) {
    if (!message.empty()) message += "; ";
    message += part;
  }
  // The notice goes to the context's subscribers, not to the fork's channel.
  auto receiver = work.commit_events.subscribe();
  auto committed = co_await storage::context_commit(work, message);
  if (!committed) co_return std::unexpected(execution_error("commit: " + committed.error().to_string()));
  std::vector<storage::CommitNotice> notices;
  while (auto notice = receiver.try_recv()) {
    if (*notice) notices.push_back(std::move(**notice));
  }
  context.adopt_state(std::move(work));
  for (storage::CommitNotice& notice : notices) context.commit_events.send(std::move(notice));

  if (options.rebuild) {
    auto rebuilt = co_await options.rebuild(context);
    if (!rebuilt) {
      ZINQ_WARN(kUpdateTarget, "inferred workspace rebuild failed after an update",
                telemetry::field("error", rebuilt.error().to_string()));
    }
  }
  co_return UpdateRun{};
}

}  // namespace zinq::statement_pipeline
