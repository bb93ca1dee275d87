/*
 * Derives the RDFS, OWL-RL and custom-rule results of a storage context and records each as a
 * stored summary block plus a cached view. The rdfs and owl-rl stages gather asserted quads as
 * term ids, compute a closure on the blocking pool, write the inferred quads into a forked
 * context, commit it and store a summary naming the new head. The stages form a chain: owl-rl runs
 * rdfs first and builds on its workspace, and custom runs owl-rl first. They meet in the source's
 * inferred view cache, so a stage has to register its view before the next one looks it up.
 */
#include <zinq/reasoner/rebuild.hpp>

#include <unordered_map>
#include <utility>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/quad_block.hpp>
#include <zinq/executor/execute.hpp>
#include <zinq/runtime/blocking.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/graph_writes.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/telemetry/log.hpp>

namespace zinq::reasoner {

namespace {

// Wraps plain text as the execution kind, the one kind of error that the stages here build
// themselves.
core::QueryErrorKind failure(std::string message) {
  return core::QueryErrorKind::Execution{std::move(message)};
}

// A missing id stays missing instead of becoming an empty string, so a summary can tell a source
// without a head from one that has a head.
std::optional<std::string> cid_text(const std::optional<blockstore::Cid>& cid) {
  if (!cid) return std::nullopt;
  return blockstore::cid_hex(*cid);
}

// Returns a copy of the profile's view. A lookup that fails and a profile without a record both
// come back as nullopt, so a caller can report the view as missing but not say why.
std::optional<InferredView> cached_view(const storage::StorageContext& context,
                                        std::string_view name) {
  auto record = context.inferred_view_cache_get(std::string(name));
  if (!record || !*record) return std::nullopt;
  return **record;
}

// Runs a computation on the blocking pool; the pool's own failure becomes an execution error.
template <class F>
asio::awaitable<std::expected<typename std::invoke_result_t<F&>::value_type, core::QueryErrorKind>>
compute(F job, std::string_view what) {
  // Two results are nested here: the outer one says whether the pool ran the job, the inner one is
  // what the job returned. The jobs passed in capture their caller's locals by reference, which
  // relies on the caller staying suspended in its co_await, frame alive, while the job runs.
  auto done = co_await runtime::spawn_blocking(std::move(job));
  if (!done) co_return std::unexpected(failure(std::string(what) + ": " + done.error().to_string()));
  if (!*done) {
    const core::SystemError& error = done->error();
    // A query error kind carried inside the system error is passed on unchanged, so the caller
    // still sees that kind; other errors are flattened to their text.
    if (const auto* query = error.get_if<core::QueryErrorKind>()) co_return std::unexpected(*query);
    co_return std::unexpected(failure(error.to_string()));
  }
  co_return std::move(**done);
}

// The records that fit the summary's bounds, and how many were left out.
std::vector<InferenceProvenance> bounded_provenance(std::vector<InferenceRecord> records,
                                                    std::size_t inferred,
                                                    const RebuildSettings& settings) {
  std::vector<InferenceProvenance> kept;
  kept.reserve(records.size());
  // Running estimate of the encoded size. The loop stops at the first record that would pass
  // either bound, so the result is a prefix of the records, and a smaller record further on is not
  // tried.
  std::size_t bytes = 0;
  for (auto& record : records) {
    if (kept.size() >= settings.max_provenance_records) break;
    // Member names, punctuation and the count take about a hundred bytes; escapes may double
    // a text.
    const std::size_t size = 100 + 2 * (record.triple.subject.size() + record.triple.predicate.size() +
                                        record.triple.object.size());
    // With texts of 30, 40 and 30 bytes a record counts as 100 + 2 * 100 = 300 bytes, so a bound
    // of 1000 keeps three such records: a fourth would make 1200. The size has to be taken before
    // the strings are moved out below.
    if (bytes + size > settings.max_provenance_bytes) break;
    bytes += size;
    kept.push_back({std::move(record.rule), std::move(record.triple.subject),
                    std::move(record.triple.predicate), std::move(record.triple.object),
                    record.premises.size()});
  }
  // Compared with the number of inferred triples, not of records, because the closure gets the
  // same record limit and may hand over fewer records than triples. With 10 inferred triples, 4
  // records and 3 kept, 7 are logged as left out. The test also keeps the unsigned subtraction
  // from wrapping.
  if (kept.size() < inferred) {
    ZINQ_INFO(kRebuildTarget, "rdfs summary provenance bounded",
              telemetry::field("kept", static_cast<std::uint64_t>(kept.size())),
              telemetry::field("left_out", static_cast<std::uint64_t>(inferred - kept.size())));
  }
  return kept;
}

}  // namespace

// Turns ids back into text and gives nullopt as soon as one of them has no IRI in the dictionary
// or the object is not a plain term id, as with a literal. The quad's graph is dropped.
std::optional<IriTriple> triple_from_quad(const storage::Dictionary& dictionary,
                                          const blockstore::EncodedQuad& quad) {
  const iri::Iri* subject = dictionary.get_iri(quad.subject);
  if (subject == nullptr) return std::nullopt;
  const iri::Iri* predicate = dictionary.get_iri(quad.predicate);
  if (predicate == nullptr) return std::nullopt;
  const blockstore::TermId* object_id = quad.object.as_id();
  if (object_id == nullptr) return std::nullopt;
  const iri::Iri* object = dictionary.get_iri(*object_id);
  if (object == nullptr) return std::nullopt;
  return IriTriple{std::string(subject->text()), std::string(predicate->text()),
                   std::string(object->text())};
}

// The textual form of collect_asserted_ids, without literals and without graphs. A triple asserted
// in two graphs therefore appears twice.
asio::awaitable<std::expected<std::vector<IriTriple>, std::string>> collect_asserted_triples(
    const storage::StorageContext& context) {
  auto ids = co_await collect_asserted_ids(context);
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  const storage::Dictionary& dictionary = context.dictionary();
  std::vector<IriTriple> triples;
  triples.reserve(ids->size());
  for (const auto& q : ids->quads) {
    // A literal's id is computed from its value and was not checked against the dictionary, so a
    // lookup could give null. For the other quads collect_asserted_ids has kept only ids that
    // resolve to an IRI, which is why the lookups below are dereferenced without a test.
    if (q.literal) continue;
    triples.push_back({std::string(dictionary.get_iri(q.subject)->text()),
                       std::string(dictionary.get_iri(q.predicate)->text()),
                       std::string(dictionary.get_iri(q.object)->text())});
  }
  co_return triples;
}

// Walks the page table and returns the quads that inference can use, as ids with their graph, plus
// the encoded literals they refer to. One missing or undecodable block fails the whole gathering,
// because the caller would otherwise record a closure over part of the data as if it covered
// everything.
asio::awaitable<std::expected<GatheredQuads, std::string>> collect_asserted_ids(
    const storage::StorageContext& context) {
  auto entries = co_await context.page_table.entries();
  if (!entries) co_return std::unexpected("hamt collect: " + entries.error().to_string());
  // Each block once, with the subjects whose entry names it, in the order first named.
  std::vector<std::pair<blockstore::Cid, std::vector<blockstore::TermId>>> blocks;
  {
    std::unordered_map<blockstore::Cid, std::size_t, blockstore::CidHash> place;
    for (const auto& [subject, block] : *entries) {
      // The index offered is blocks.size() because a new block is appended right afterwards, at
      // exactly that place; for a known block try_emplace changes nothing and yields the earlier
      // index. Entries (s1, A), (s2, B), (s3, A) give A with s1 and s3, then B with s2, so A is
      // fetched and parsed once.
      const auto [it, added] = place.try_emplace(block, blocks.size());
      if (added) blocks.push_back({block, {}});
      blocks[it->second].second.push_back(subject);
    }
  }
  const storage::Dictionary& dictionary = context.dictionary();
  GatheredQuads gathered;
  for (const auto& [cid, subjects] : blocks) {
    auto fetched = co_await context.custody_client().get(cid);
    if (!fetched) co_return std::unexpected("read page block: " + fetched.error().to_string());
    // A fetch can succeed and still hold no block. Since a page table entry names this one, that
    // is an error and not an empty page.
    if (!*fetched) co_return std::unexpected("missing page block: " + blockstore::cid_hex(cid));
    auto parsed = blockstore::parse_block(std::move(**fetched));
    if (!parsed) co_return std::unexpected("decode page block: " + parsed.error().to_string());
    for (const auto& subject : subjects) {
      // Several subjects may share the parsed block, so each one's entries are picked out in turn.
      // No view and an undecodable view are treated alike, as an error.
      auto view = blockstore::subject_block_entries(*parsed, subject);
      auto quads = view ? blockstore::decode_block_quads_checked(*view) : std::nullopt;
      if (!quads) {
        co_return std::unexpected("decode page block: block " + blockstore::cid_hex(cid) +
                                  " holds no readable quads of a subject its entry names");
      }
      for (const auto& quad : *quads) {
        // The node's own graphs would otherwise surface as inferences in the default graph.
        if (executor::is_reserved_graph(quad.graph)) continue;
        // Quads whose subject, predicate or graph does not resolve to an IRI are left out without
        // an error. collect_asserted_triples counts on this when it dereferences its lookups.
        if (dictionary.get_iri(quad.subject) == nullptr ||
            dictionary.get_iri(quad.predicate) == nullptr || dictionary.get_iri(quad.graph) == nullptr) {
          continue;
        }
        if (const blockstore::TermId* object = quad.object.as_id()) {
          if (dictionary.get_iri(*object) != nullptr) {
            gathered.quads.push_back({quad.subject, quad.predicate, *object, quad.graph});
          }
        } else if (blockstore::is_literal_object(quad.object)) {
          // A literal object carries no term id, so one is computed from its encoding. The encoded
          // object is kept once under that id, however many quads use it, and the flag on the quad
          // tells readers that the id belongs to `literals` and not to the dictionary.
          const blockstore::TermId id = blockstore::term_id128(quad.object);
          gathered.literals.try_emplace(id, quad.object);
          gathered.quads.push_back({quad.subject, quad.predicate, id, quad.graph, true});
        }
      }
    }
  }
  co_return gathered;
}

// Encodes triples as quads, interning their text in `dictionary`. In `places`, `graphs` lists the
// target graphs, `graph_of[i]` is the position in that list of triple i's graph, and `literals`
// pairs a triple's index with its encoded literal object. The first term that cannot be interned
// ends the work with its error; nothing here undoes the terms interned before it.
std::expected<std::vector<blockstore::EncodedQuad>, std::string> inferred_triples_to_quads(
    storage::Dictionary& dictionary, std::span<const IriTriple> triples,
    const InferredPlaces& places) {
  const auto intern = [&](std::string_view text) -> std::expected<blockstore::TermId, std::string> {
    auto id = dictionary.intern_term_id(text);
    if (!id) return std::unexpected(id.error().to_string());
    return *id;
  };
  std::vector<blockstore::TermId> graphs;
  // Without any listed graph the default graph becomes the only one, so graphs.front() below
  // exists in either case.
  if (places.graphs.empty()) {
    auto graph = intern(blockstore::kDefaultGraphIri);
    if (!graph) return std::unexpected(graph.error());
    graphs.push_back(*graph);
  }
  for (const auto& text : places.graphs) {
    auto graph = intern(text);
    if (!graph) return std::unexpected(graph.error());
    graphs.push_back(*graph);
  }
  std::vector<blockstore::EncodedQuad> quads;
  quads.reserve(triples.size());
  // A cursor into the literals, moved on only when its index is reached. They must therefore be in
  // ascending order of triple index: with indexes 1 and 4 the cursor waits at 1, then at 4. An
  // index out of order would hold it back, and later literal objects would be interned as if they
  // were IRIs.
  auto literal = places.literals.begin();
  for (std::size_t i = 0; i < triples.size(); ++i) {
    const auto& t = triples[i];
    auto s = intern(t.subject);
    if (!s) return std::unexpected(s.error());
    auto p = intern(t.predicate);
    if (!p) return std::unexpected(p.error());
    // An empty `graph_of` puts all triples in the first graph; otherwise it needs an entry for
    // each triple. With graphs [a, b] and graph_of [1, 0], the first triple goes to b and the
    // second to a.
    const blockstore::TermId& g = places.graph_of.empty() ? graphs.front() : graphs[places.graph_of[i]];
    if (literal != places.literals.end() && literal->first == i) {
      quads.push_back({*s, *p, literal->second, g});
      ++literal;
      continue;
    }
    auto o = intern(t.object);
    if (!o) return std::unexpected(o.error());
    quads.push_back({*s, *p, blockstore::EncodedObject::id(*o), g});
  }
  return quads;
}

// Commits the triples on top of `base` and returns the new head. Interning, inserting and
// committing all go through a context derived from `base`, which is itself taken as const.
asio::awaitable<std::expected<blockstore::Cid, std::string>> write_inferred_workspace(
    const storage::StorageContext& base, std::span<const IriTriple> triples,
    std::string_view message, const InferredPlaces& places) {
  storage::DerivedContext derived = storage::new_derived_context(base);
  storage::StorageContext& fork = derived.context;
  auto quads = inferred_triples_to_quads(fork.mutable_dictionary(), triples, places);
  if (!quads) co_return std::unexpected("write inferred workspace pages: " + quads.error());
  // With nothing inferred the insert is skipped but the commit still happens, so the caller gets a
  // head to record even for an empty result.
  if (!quads->empty()) {
    auto written = co_await storage::insert_quads(fork, *quads);
    if (!written) co_return std::unexpected("write inferred workspace pages: " + written.error());
  }
  auto commit = co_await storage::context_commit(fork, message);
  if (!commit) co_return std::unexpected("commit inferred workspace: " + commit.error().to_string());
  co_return *commit;
}

// Stores the encoded summary as a block and registers the view under it. The view's revision is
// the id of that block, so callers leave the field empty and get the completed view back.
asio::awaitable<std::expected<InferredView, std::string>> store_inferred_artifact(
    const storage::StorageContext& source, std::string_view summary, InferredView view) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(summary.data()),
                                            summary.size());
  // The block is written before the view is registered; the other way round, a failed write would
  // leave a cached view whose revision names a block that was not stored.
  auto stored = co_await source.custody_client().put(bytes);
  if (!stored) co_return std::unexpected("persist inferred artifact: " + stored.error().to_string());
  view.revision = *stored;
  auto inserted = source.inferred_view_cache_insert(view);
  if (!inserted) co_return std::unexpected("register inferred view: " + inserted.error().to_string());
  co_return view;
}

namespace {

// Encoding never fails on our records (invalid UTF-8 is replaced), but a throw would end the
// rebuild with the encoder's text.
template <class Summary>
std::expected<std::string, std::string> serialize(const Summary& summary) {
  try {
    return encode_summary(summary);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("serialize inferred artifact: ") + e.what());
  }
}

// What the rdfs rebuild hands to the owl-rl rebuild that runs next in the same chain (the source
// cannot change in between): the number of triples gathered and the RDFS closure's part the
// property rules continue from, so that neither the gathering nor the closure runs twice.
struct HandedOn {
  std::size_t asserted_triples = 0;
  OwlRlBase base;
};

// The rdfs rebuild; with `handed` it keeps what the owl-rl rebuild continues from.
asio::awaitable<RebuildResult> rebuild_rdfs(const storage::StorageContext& source,
                                            const RebuildSettings& settings,
                                            std::optional<HandedOn>* handed) {
  // When current, the function returns before filling `handed`, so the owl-rl rebuild has to cope
  // with an empty one and gather for itself.
  if (rdfs_current(inferred_artifact_keys(source))) co_return RebuildResult{};
  // The head is copied before the first suspension, and this copy goes into both the summary and
  // the view, so the two agree on what the closure was computed from.
  const std::optional<blockstore::Cid> base_head = source.head;
  auto triples = co_await collect_asserted_ids(source);
  if (!triples) co_return std::unexpected(failure(std::move(triples.error())));
  const MaterialiseOptions options{.max_triples = settings.max_triples,
                                   .list_closure = false,
                                   .max_provenance = settings.max_provenance_records};
  // The base for owl-rl is only computed when a caller wants it. A plain rdfs rebuild wraps its
  // closure with an empty base, so both cases have one result type.
  auto job = [&]() -> std::expected<RdfsClosureForOwlRl, core::SystemError> {
    if (handed != nullptr) return materialise_rdfs_for_owl_rl(*triples, source.dictionary(), options);
    auto rdfs = materialise_rdfs(*triples, source.dictionary(), options);
    if (!rdfs) return std::unexpected(std::move(rdfs.error()));
    return RdfsClosureForOwlRl{std::move(*rdfs), {}};
  };
  auto both = co_await compute(std::move(job), "rdfs closure");
  if (!both) co_return std::unexpected(std::move(both.error()));
  MaterialisedClosure& closure = both->rdfs;

  RdfsArtifactSummary summary;
  summary.source_head = cid_text(base_head);
  summary.asserted_triples = triples->size();
  summary.total_triples = closure.closure_size;
  summary.inferred_triples = closure.inferred.size();
  summary.iterations = closure.iterations;
  // The records are moved out of the closure here, while its inferred triples stay in place for
  // the workspace write below.
  summary.provenance =
      bounded_provenance(std::move(closure.provenance), closure.inferred.size(), settings);
  // The count has to be read before the gathered quads are replaced by an empty set on the next
  // line, which releases them ahead of the workspace write.
  if (handed != nullptr) *handed = HandedOn{triples->size(), std::move(both->owl_rl_base)};
  *triples = GatheredQuads{};

  auto head = co_await write_inferred_workspace(source, closure.inferred, "inferred workspace: rdfs",
                                                closure.places);
  if (!head) co_return std::unexpected(failure(std::move(head.error())));
  summary.workspace_head = blockstore::cid_hex(*head);
  auto bytes = serialize(summary);
  if (!bytes) co_return std::unexpected(failure(std::move(bytes.error())));
  // The empty second field is the revision, filled in by store_inferred_artifact. The fifth field
  // names what the result was derived from: here the source head, in the owl-rl view the rdfs
  // revision and in the custom view the owl-rl revision.
  InferredView fields{std::string(kRdfsProfile), {}, summary.total_triples,
                      summary.inferred_triples, base_head, *head};
  auto stored = co_await store_inferred_artifact(source, *bytes, std::move(fields));
  if (!stored) co_return std::unexpected(failure(std::move(stored.error())));
  co_return RebuildResult{};
}

}  // namespace

asio::awaitable<RebuildResult> rebuild_rdfs_inferred_workspace(const storage::StorageContext& source,
                                                               RebuildSettings settings) {
  co_return co_await rebuild_rdfs(source, settings, nullptr);
}

asio::awaitable<RebuildResult> rebuild_owl_rl_inferred_workspace(
    const storage::StorageContext& source, RebuildSettings settings) {
  // Filled only if the rdfs rebuild really ran; it stays empty when that artifact was already
  // current.
  std::optional<HandedOn> handed;
  auto rdfs = co_await rebuild_rdfs(source, settings, &handed);
  if (!rdfs) co_return rdfs;
  // Checked after the rdfs rebuild, since that step may just have registered a new rdfs view.
  if (owl_rl_current(inferred_artifact_keys(source))) co_return RebuildResult{};
  const std::optional<blockstore::Cid> base_head = source.head;
  std::size_t asserted_triples = 0;
  // Starts out holding a default closure, which one of the two branches below always replaces.
  std::expected<OwlRlClosure, core::QueryErrorKind> closures;
  if (handed) {
    asserted_triples = handed->asserted_triples;
    // The base is moved into the computation, so it can be used once; the count was copied out
    // before. The reset afterwards drops what is left of it before the workspace is written.
    auto job = [&] { return materialise_owl_rl_from(std::move(handed->base), settings.max_triples); };
    closures = co_await compute(std::move(job), "owl-rl closure");
    handed.reset();
  } else {
    auto triples = co_await collect_asserted_ids(source);
    if (!triples) co_return std::unexpected(failure(std::move(triples.error())));
    asserted_triples = triples->size();
    auto job = [&] { return materialise_owl_rl(*triples, source.dictionary(), settings.max_triples); };
    closures = co_await compute(std::move(job), "owl-rl closure");
  }
  if (!closures) co_return std::unexpected(std::move(closures.error()));

  // Read back from the cache instead of being returned by the rdfs step, because that step may
  // have found its artifact current and built nothing. Both the revision and the workspace head
  // are needed below.
  const auto rdfs_view = cached_view(source, kRdfsProfile);
  if (!rdfs_view || !rdfs_view->workspace_head) {
    co_return std::unexpected(failure("missing rdfs inferred artifact for owl-rl rebuild"));
  }
  OwlRlArtifactSummary summary;
  summary.source_head = cid_text(base_head);
  summary.rdfs_revision = blockstore::cid_hex(rdfs_view->revision);
  summary.asserted_triples = asserted_triples;
  summary.rdfs_base_triples = closures->rdfs_base_triples;
  summary.total_triples = closures->total_triples;
  summary.inferred_triples = closures->inferred.size();
  summary.iterations = closures->iterations;

  // The owl-rl quads are written on top of the rdfs workspace, not the bare source, so the new
  // head builds on the rdfs inferences and only the owl-rl additions need inserting.
  auto rdfs_state = co_await storage::load_view_state(source, *rdfs_view->workspace_head);
  if (!rdfs_state) {
    co_return std::unexpected(failure("load rdfs inferred workspace for owl-rl rebuild: " +
                                      rdfs_state.error().to_string()));
  }
  auto head = co_await write_inferred_workspace(*rdfs_state, closures->inferred,
                                                "inferred workspace: owl-rl", closures->places);
  if (!head) co_return std::unexpected(failure(std::move(head.error())));
  summary.workspace_head = blockstore::cid_hex(*head);
  auto bytes = serialize(summary);
  if (!bytes) co_return std::unexpected(failure(std::move(bytes.error())));
  InferredView fields{std::string(kOwlRlProfile), {}, summary.total_triples,
                      summary.inferred_triples, rdfs_view->revision, *head};
  auto stored = co_await store_inferred_artifact(source, *bytes, std::move(fields));
  if (!stored) co_return std::unexpected(failure(std::move(stored.error())));
  co_return RebuildResult{};
}

// Brings the owl-rl stage up to date, then records the rule set in an artifact of its own. No
// closure is computed in this function: the rules are validated, counted and fingerprinted, and
// the view points at the owl-rl workspace.
asio::awaitable<RebuildResult> rebuild_custom_inferred_workspace(
    const storage::StorageContext& source, std::optional<CustomRuleSet> rule_set,
    RebuildSettings settings) {
  // Without a rule set this returns before the owl-rl rebuild, so it refreshes nothing at all.
  if (!rule_set) co_return RebuildResult{};
  auto owl = co_await rebuild_owl_rl_inferred_workspace(source, settings);
  if (!owl) co_return owl;
  // A chain that is not stale says nothing about which rules were used, so the stored summary is
  // read back and compared with the given set. A block that is missing or cannot be decoded is an
  // error here and does not lead to a rebuild.
  if (!custom_artifact_chain_stale(source)) {
    if (const auto view = cached_view(source, kCustomProfile)) {
      auto fetched = co_await source.custody_client().get(view->revision);
      if (!fetched) {
        co_return std::unexpected(
            failure("read custom artifact block: " + fetched.error().to_string()));
      }
      if (!*fetched) {
        co_return std::unexpected(
            failure("missing custom artifact block: " + blockstore::cid_hex(view->revision)));
      }
      const auto& bytes = ***fetched;
      auto stored = decode_custom_summary(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      if (!stored) co_return std::unexpected(failure("decode custom artifact block: " + stored.error()));
      // Both have to match: the same id with edited rules, or the same rules under another id,
      // leads to a new artifact.
      if (stored->rule_set_id == rule_set->id &&
          stored->program_fingerprint == custom_program_fingerprint(rule_set->rules)) {
        co_return RebuildResult{};
      }
    }
  }
  // Validation comes before anything is stored, so a rejected rule set leaves the existing custom
  // view as it was.
  auto rules = validate_custom_rules(rule_set->rules);
  if (!rules) co_return std::unexpected(failure("custom rule validation: " + rules.error().to_string()));
  const auto owl_view = cached_view(source, kOwlRlProfile);
  if (!owl_view) co_return std::unexpected(failure("missing owl-rl inferred artifact for custom rebuild"));
  CustomArtifactSummary summary;
  summary.rule_set_id = rule_set->id;
  summary.program_fingerprint = custom_program_fingerprint(*rules);
  summary.source_head = cid_text(source.head);
  summary.workspace_head = cid_text(owl_view->workspace_head);
  summary.owl_revision = blockstore::cid_hex(owl_view->revision);
  summary.rule_count = rules->size();
  auto bytes = serialize(summary);
  if (!bytes) co_return std::unexpected(failure(std::move(bytes.error())));
  // Both triple counts are zero and the workspace head is the owl-rl one, since this stage writes
  // no quads.
  InferredView fields{std::string(kCustomProfile), {}, 0, 0, owl_view->revision,
                      owl_view->workspace_head};
  auto stored = co_await store_inferred_artifact(source, *bytes, std::move(fields));
  if (!stored) co_return std::unexpected(failure(std::move(stored.error())));
  co_return RebuildResult{};
}

// Calls the owl-rl rebuild itself although the custom one does so too, because the custom rebuild
// returns early when there is no rule set. The first error ends the chain, and views registered by
// earlier stages remain.
asio::awaitable<RebuildResult> rebuild_inferred_workspaces(const storage::StorageContext& source,
                                                           std::optional<CustomRuleSet> rule_set,
                                                           RebuildSettings settings) {
  // The owl-rl rebuild runs the rdfs one first (sharing what it gathers and its closure) and the
  // custom one runs the owl-rl one first; each returns at once when current.
  auto owl = co_await rebuild_owl_rl_inferred_workspace(source, settings);
  if (!owl) co_return owl;
  co_return co_await rebuild_custom_inferred_workspace(source, std::move(rule_set), settings);
}

}  // namespace zinq::reasoner
