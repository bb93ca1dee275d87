// The namespace operations of the workspace executor: the declared prefixes, a scan of the
// stored IRIs proposing a prefix per namespace, per-namespace statistics, and the three writes
// through the namespace registry.

#include <algorithm>
#include <array>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include <asio/this_coro.hpp>

#include <zinq/blockstore/quad_block.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/executor/execute.hpp>

#include <zinq/host/workspace_executor.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/statement_pipeline/namespaces.hpp>
#include <zinq/statement_pipeline/transaction_statement.hpp>
#include <zinq/storage/flat_key_set.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/workspaces/system_update.hpp>

#include "executor/workspace_access.hpp"

namespace zinq::host {
namespace {

using network::workspace_error_response;
using network::workspace_ok_response;
using protocol::NamespaceKind;
using protocol::WorkspacePayload;
using statement_pipeline::split_iri_namespace;
using statement_pipeline::well_known_prefix_for_iri;

// The registry's view of an open workspace: a system update through a write branch of its own.
class HandleNamespaceWorkspace final : public statement_pipeline::NamespaceWorkspace {
 public:
  explicit HandleNamespaceWorkspace(WorkspaceHandlePtr handle) : handle_(std::move(handle)) {}
  asio::awaitable<std::expected<void, std::string>> system_update(std::string update_text,
                                                                  std::string commit_message) override {
    co_return co_await workspaces::branch_per_write_execute(*handle_, std::move(update_text), commit_message);
  }

 private:
  WorkspaceHandlePtr handle_;
};

class StateNamespaceOpener final : public statement_pipeline::NamespaceWorkspaceOpener {
 public:
  explicit StateNamespaceOpener(SharedNodeState state) : state_(std::move(state)) {}
  asio::awaitable<std::expected<std::shared_ptr<statement_pipeline::NamespaceWorkspace>, std::string>>
  registry_get_or_open(const core::WorkspaceId& workspace) override {
    auto handle = co_await state_->registry_get_or_open(workspace);
    if (!handle) co_return std::unexpected(handle.error().to_string());
    co_return std::make_shared<HandleNamespaceWorkspace>(std::move(*handle));
  }

 private:
  SharedNodeState state_;
};

using blockstore::TermId;
using storage::detail::FlatKeySet;

// The statistics see what a plain reader sees: the graphs a default dataset hides (the keyring,
// which holds workspace keys in the clear) do not count.
bool hidden_from_readers(const TermId& graph) {
  static const executor::QueryDataset kReader{};
  return executor::graph_hidden(kReader, graph);
}

// The classes whose instances tell a namespace's kind, by set.
enum class KindSet : std::uint8_t { Ontology, Shape, Datatype };
struct KindClass {
  std::string_view iri;
  KindSet set;
};
constexpr std::array<KindClass, 8> kKindClasses = {{
    {"http://www.w3.org/2002/07/owl#Class", KindSet::Ontology},
    {"http://www.w3.org/2000/01/rdf-schema#Class", KindSet::Ontology},
    {"http://www.w3.org/2002/07/owl#ObjectProperty", KindSet::Ontology},
    {"http://www.w3.org/2002/07/owl#DatatypeProperty", KindSet::Ontology},
    {"http://www.w3.org/2002/07/owl#Ontology", KindSet::Ontology},
    {"http://www.w3.org/ns/shacl#NodeShape", KindSet::Shape},
    {"http://www.w3.org/ns/shacl#PropertyShape", KindSet::Shape},
    {"http://www.w3.org/2000/01/rdf-schema#Datatype", KindSet::Datatype},
}};

const std::array<TermId, kKindClasses.size()>& kind_class_ids() {
  static const auto ids = [] {
    std::array<TermId, kKindClasses.size()> out{};
    for (std::size_t i = 0; i < kKindClasses.size(); ++i) out[i] = blockstore::iri_id128(kKindClasses[i].iri);
    return out;
  }();
  return ids;
}

// What one visible quad contributes: its subject and predicate, and its object when that is an
// id. Literals and quoted triples carry no IRI of their own in the object position.
struct QuadIds {
  TermId subject;
  TermId predicate;
  TermId object;
  bool object_is_id = false;
};

// The distinct ids met in each position over the visible quads, and the subjects typed (by any
// predicate) with one of the kind classes.
struct QuadTally {
  FlatKeySet subjects;
  FlatKeySet predicates;
  FlatKeySet objects;
  std::array<FlatKeySet, 3> kind_subjects;

  void add(const QuadIds& quad) {
    subjects.insert(quad.subject);
    predicates.insert(quad.predicate);
    if (!quad.object_is_id) return;
    objects.insert(quad.object);
    const auto& classes = kind_class_ids();
    for (std::size_t i = 0; i < classes.size(); ++i) {
      if (classes[i] == quad.object) {
        kind_subjects[static_cast<std::size_t>(kKindClasses[i].set)].insert(quad.subject);
      }
    }
  }
};

// A page block and the subjects whose page it is.
struct PageGroup {
  blockstore::Cid block;
  std::vector<TermId> subjects;
};

// The groups are shared with the workers: a worker still running after its caller left (a
// cancelled join leaves its task running) reads live memory.
using SharedGroups = std::shared_ptr<const std::vector<PageGroup>>;
using Digest = std::expected<std::vector<QuadIds>, std::string>;

// Appends the visible quads of the group's subjects, or says why they cannot be read. Only the
// entries of subjects whose page this block is count: a shared block may still hold older quads
// of a subject rewritten elsewhere since.
std::expected<void, std::string> digest_group(blockstore::BlockResult<std::optional<blockstore::SharedBytes>> fetched,
                                              const PageGroup& group, std::vector<QuadIds>& out) {
  if (!fetched) return std::unexpected(fetched.error().to_string());
  if (!fetched->has_value()) return std::unexpected("block not found: " + blockstore::cid_hex(group.block));
  auto parsed = blockstore::parse_block(std::move(**fetched));
  if (!parsed) return std::unexpected("block decode error: " + parsed.error().to_string());
  for (const TermId& subject : group.subjects) {
    auto view = blockstore::subject_block_entries(*parsed, subject);
    if (!view) continue;
    auto quads = blockstore::decode_block_quads_checked(*view);
    if (!quads) {
      return std::unexpected("block decode error: malformed records of subject " + blockstore::term_id_hex(subject) +
                             " in block " + blockstore::cid_hex(group.block));
    }
    for (const auto& quad : *quads) {
      if (hidden_from_readers(quad.graph)) continue;
      const TermId* object = quad.object.as_id();
      out.push_back(QuadIds{quad.subject, quad.predicate, object ? *object : TermId{}, object != nullptr});
    }
  }
  return {};
}

// One worker's share of the groups, [from, to), read one block after the other.
asio::awaitable<Digest> digest_groups(blockstore::BlockStore store, SharedGroups groups, std::size_t from,
                                      std::size_t to) {
  std::vector<QuadIds> out;
  for (std::size_t i = from; i < to; ++i) {
    const PageGroup& group = (*groups)[i];
    auto fetched = co_await store.get(group.block);
    if (auto done = digest_group(std::move(fetched), group, out); !done) co_return std::unexpected(std::move(done.error()));
  }
  co_return out;
}

// Blocks are read by a few workers beside each other (a page is often one subject's small
// block, so a read is mostly the custody client's own work), a run of groups at a time: memory
// holds one run's records, never the whole state's quads.
constexpr std::size_t kGroupsPerRun = 8192;
constexpr std::size_t kWorkers = 8;

// Joins every worker of a run before it answers, so no worker is left behind unawaited: the first
// failure is kept and the workers not yet joined are asked to stop, then joined all the same.
// When the caller itself is cancelled the join cannot wait any longer: the workers still running
// are asked to stop and run on over the shared groups.
asio::awaitable<std::expected<void, std::string>> join_run(std::vector<runtime::JoinHandle<Digest>>& tasks,
                                                           QuadTally& tally) {
  std::optional<std::string> failure;
  const auto abort_rest = [&](std::size_t from) {
    for (std::size_t i = from; i < tasks.size(); ++i) {
      if (tasks[i].valid()) tasks[i].abort();
    }
  };
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    std::expected<Digest, runtime::RuntimeError> joined;
    try {
      joined = co_await tasks[i].join();
    } catch (...) {
      abort_rest(i);
      throw;
    }
    if (failure) continue;
    if (!joined) {
      failure = "page read task: " + joined.error().to_string();
    } else if (!*joined) {
      failure = std::move(joined->error());
    } else {
      for (const QuadIds& quad : **joined) tally.add(quad);
      continue;
    }
    abort_rest(i + 1);
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, std::string>();
}

// Walks every quad of the state once, through its whole page table (what is not in memory is
// read from the store), into a tally; or the first failure to read a page.
asio::awaitable<std::expected<QuadTally, std::string>> tally_quads(const storage::StorageContext& context) {
  auto entries = co_await context.page_table.entries();
  if (!entries) co_return std::unexpected(entries.error().to_string());
  auto owned = std::make_shared<std::vector<PageGroup>>();
  std::vector<PageGroup>& groups = *owned;
  {
    std::unordered_map<blockstore::Cid, std::size_t, blockstore::CidHash> group_of;
    group_of.reserve(entries->size());
    for (const auto& [key, cid] : *entries) {
      auto [at, fresh] = group_of.try_emplace(cid, groups.size());
      if (fresh) groups.push_back(PageGroup{cid, {}});
      groups[at->second].subjects.push_back(key);
    }
  }
  entries->clear();
  entries->shrink_to_fit();

  const SharedGroups shared = std::move(owned);
  QuadTally tally;
  const blockstore::BlockStore& store = context.custody_client();
  const auto executor = co_await asio::this_coro::executor;
  for (std::size_t first = 0; first < shared->size(); first += kGroupsPerRun) {
    const std::size_t size = std::min(kGroupsPerRun, shared->size() - first);
    const std::size_t workers = std::clamp<std::size_t>(size / 64, 1, kWorkers);
    std::vector<runtime::JoinHandle<Digest>> tasks;
    tasks.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      const std::size_t from = first + size * w / workers;
      const std::size_t to = first + size * (w + 1) / workers;
      tasks.push_back(runtime::spawn(executor, digest_groups(store, shared, from, to)));
    }
    if (auto joined = co_await join_run(tasks, tally); !joined) co_return std::unexpected(std::move(joined.error()));
  }
  co_return tally;
}

// The namespace of the IRI the dictionary holds under the id; none for a blank node, an id it
// does not name (a quoted triple among them) and an IRI without a namespace.
std::optional<std::string_view> id_namespace(const storage::Dictionary& dictionary, const TermId& id) {
  const iri::Iri* found = dictionary.get_iri(id);
  if (found == nullptr) return std::nullopt;
  const std::string_view text = found->text();
  if (text.starts_with(blockstore::kBlankNodePrefix)) return std::nullopt;
  return split_iri_namespace(text);
}

}  // namespace

std::vector<protocol::NamespaceScanSuggestion> scan_namespaces(const storage::StorageContext& context) {
  std::unordered_map<std::string_view, std::uint64_t> counts;
  context.dictionary().for_each_iri([&](const auto&, const auto& iri) {
    if (auto ns = split_iri_namespace(iri.str())) ++counts[*ns];
  });
  std::vector<std::pair<std::string_view, std::uint64_t>> ordered(counts.begin(), counts.end());
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<protocol::NamespaceScanSuggestion> out;
  out.reserve(ordered.size());
  std::uint64_t k = 1;
  for (const auto& [ns, count] : ordered) {
    protocol::NamespaceScanSuggestion s;
    s.namespace_iri = std::string(ns);
    s.iri_count = count;
    if (auto prefix = well_known_prefix_for_iri(ns)) {
      s.suggested_prefix = std::string(*prefix);
      s.well_known = true;
    } else {
      s.suggested_prefix = "ns" + std::to_string(k++);
    }
    out.push_back(std::move(s));
  }
  return out;
}

void classify_namespace_stats(std::vector<protocol::NamespaceStatsEntry>& entries,
                              const std::set<std::string>& ontology, const std::set<std::string>& shape,
                              const std::set<std::string>& datatype) {
  for (auto& e : entries) {
    const std::string& ns = e.namespace_iri;
    if (ns == "http://www.w3.org/2001/XMLSchema#" || datatype.contains(ns)) {
      e.kind = NamespaceKind::Datatype;
      e.loaded = true;
    } else if (ns == statement_pipeline::kShaclNamespace || shape.contains(ns)) {
      e.kind = NamespaceKind::Shape;
      e.loaded = shape.contains(ns);
    } else if (e.predicate_count > 0) {
      e.kind = NamespaceKind::Ontology;
      e.loaded = ontology.contains(ns);
    } else {
      e.kind = NamespaceKind::Resource;
      e.loaded.reset();
    }
  }
}

asio::awaitable<std::expected<std::vector<protocol::NamespaceStatsEntry>, std::string>> namespace_stats(
    const storage::StorageContext& context) {
  // One walk over the whole committed state, so what counts never depends on what happens to be
  // loaded into memory; each distinct id is then named once. The pages, not the index keys: an
  // object key is also the hash of a plain literal's text, so it cannot tell "http://x/a" from
  // <http://x/a>, and no key says whether its quads lie only in the hidden keyring graph.
  auto walking = tally_quads(context);
  auto tally = co_await std::move(walking);
  if (!tally) co_return std::unexpected(std::move(tally.error()));
  const std::shared_ptr<const storage::Dictionary> dictionary = context.shared_dictionary();

  struct Counts {
    std::uint64_t predicates = 0, subjects = 0, objects = 0;
  };
  std::unordered_map<std::string_view, Counts> by_namespace;
  const std::pair<const FlatKeySet*, std::uint64_t Counts::*> columns[] = {
      {&tally->predicates, &Counts::predicates},
      {&tally->subjects, &Counts::subjects},
      {&tally->objects, &Counts::objects}};
  for (const auto& [ids, field] : columns) {
    for (const TermId& id : *ids) {
      if (auto ns = id_namespace(*dictionary, id)) ++(by_namespace[*ns].*field);
    }
  }
  std::array<std::set<std::string>, 3> kinds;
  for (std::size_t set = 0; set < kinds.size(); ++set) {
    for (const TermId& id : tally->kind_subjects[set]) {
      if (auto ns = id_namespace(*dictionary, id)) kinds[set].insert(std::string(*ns));
    }
  }

  std::vector<protocol::NamespaceStatsEntry> out;
  out.reserve(by_namespace.size());
  for (const auto& [ns, c] : by_namespace) {
    protocol::NamespaceStatsEntry e;
    e.namespace_iri = std::string(ns);
    e.predicate_count = c.predicates;
    e.subject_count = c.subjects;
    e.object_count = c.objects;
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.namespace_iri < b.namespace_iri; });
  classify_namespace_stats(out, kinds[static_cast<std::size_t>(KindSet::Ontology)],
                           kinds[static_cast<std::size_t>(KindSet::Shape)],
                           kinds[static_cast<std::size_t>(KindSet::Datatype)]);
  co_return out;
}

asio::awaitable<WorkspaceResponse> list_workspace_namespaces(SharedNodeState state, core::WorkspaceId workspace_id,
                                                             std::uint32_t version) {
  auto handle = co_await state->registry_get_or_open(workspace_id);
  if (!handle) co_return workspace_error_response(version, "NOT_FOUND", detail::workspace_not_found(workspace_id));
  std::expected<std::vector<statement_pipeline::NamespaceDeclaration>, core::QueryErrorKind> listed;
  {
    auto read = co_await (*handle)->handle_read_context();
    listed = co_await statement_pipeline::list_namespaces(*read);
  }
  if (!listed) {
    co_return workspace_error_response(version, "INTERNAL", "failed to list namespaces: " + listed.error().to_string());
  }
  std::vector<protocol::NamespaceEntry> entries;
  entries.reserve(listed->size());
  for (auto& d : *listed) {
    protocol::NamespaceEntry e{std::move(d.prefix), std::move(d.namespace_iri), std::nullopt};
    if (d.well_known) e.source = protocol::NamespaceSource::WellKnown;
    entries.push_back(std::move(e));
  }
  co_return workspace_ok_response(WorkspacePayload{WorkspacePayload::Namespaces{std::move(entries)}}, version);
}

asio::awaitable<WorkspaceResponse> scan_workspace_namespaces(SharedNodeState state, core::WorkspaceId workspace_id,
                                                             std::uint32_t version) {
  auto handle = co_await state->registry_get_or_open(workspace_id);
  if (!handle) co_return workspace_error_response(version, "NOT_FOUND", detail::workspace_not_found(workspace_id));
  std::vector<protocol::NamespaceScanSuggestion> suggestions;
  {
    auto read = co_await (*handle)->handle_read_context();
    suggestions = scan_namespaces(*read);
  }
  co_return workspace_ok_response(WorkspacePayload{WorkspacePayload::NamespaceSuggestions{std::move(suggestions)}},
                                  version);
}

asio::awaitable<WorkspaceResponse> workspace_namespace_stats(SharedNodeState state, core::WorkspaceId workspace_id,
                                                             std::uint32_t version) {
  auto handle = co_await state->registry_get_or_open(workspace_id);
  if (!handle) co_return workspace_error_response(version, "NOT_FOUND", detail::workspace_not_found(workspace_id));
  std::expected<std::vector<protocol::NamespaceStatsEntry>, std::string> stats;
  {
    auto read = co_await (*handle)->handle_read_context();
    auto counting = namespace_stats(*read);
    stats = co_await std::move(counting);
  }
  if (!stats) {
    co_return workspace_error_response(version, "INTERNAL", "failed to compute namespace statistics: " + stats.error());
  }
  co_return workspace_ok_response(WorkspacePayload{WorkspacePayload::NamespaceStatsResult{std::move(*stats)}}, version);
}

asio::awaitable<WorkspaceResponse> write_workspace_namespaces(SharedNodeState state, protocol::WorkspaceOperation operation,
                                                              std::uint32_t version) {
  StateNamespaceOpener opener(std::move(state));
  using Op = protocol::WorkspaceOperation;
  if (auto* set = std::get_if<Op::SetNamespace>(&operation.value)) {
    co_return co_await statement_pipeline::set_namespace_service(opener, set->workspace_id, set->entry.prefix,
                                                                 set->entry.namespace_iri, version);
  }
  if (auto* apply = std::get_if<Op::ApplyNamespaces>(&operation.value)) {
    co_return co_await statement_pipeline::apply_namespaces(opener, apply->workspace_id, apply->entries, version);
  }
  auto& del = std::get<Op::DeleteNamespace>(operation.value);
  co_return co_await statement_pipeline::delete_namespace(opener, del.workspace_id, del.prefix, version);
}

}  // namespace zinq::host
