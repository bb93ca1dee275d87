// The namespace registry over a stored workspace: its small functions as tables, round trips of
// set, list, remove, apply and delete, hostile texts stored byte for byte with only their own
// triples changing, a set that fails on the store keeping the old declaration, and the
// workspace operations' answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/runtime/rwlock.hpp>
#include <zinq/statement_pipeline/namespaces.hpp>
#include <zinq/storage/commit_record.hpp>

#include "state_dump.hpp"

namespace zinq::statement_pipeline {
namespace {

using executor::testing::run_sync;
using executor::testing::TestStore;
using testing::dump_difference;
using testing::dump_quads;
using testing::snapshot_state;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The trailing # is part of the text. Lookups compare the whole namespace, so the same IRI without
// it has no well-known prefix.
constexpr std::string_view kRdfs = "http://www.w3.org/2000/01/rdf-schema#";

TEST(NamespaceFunctions, EdgeCases) {
  // Quoting: the five escaped characters and nothing else.
  const std::vector<std::pair<std::string, std::string>> quoted = {
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"l\nr\r", "\"l\\nr\\r\""},
      {"t\t", "\"t\\t\""},
      {"\\u0041", "\"\\\\u0041\""},
      {"é >#}", "\"é >#}\""},
  };
  for (const auto& [text, expected] : quoted) EXPECT_EQ(sparql_quote_string(text), expected) << text;

  const std::vector<std::pair<std::string, std::optional<std::string>>> splits = {
      {"http://x/a#b#c", "http://x/a#"},
      {"http://x/a/b/c", "http://x/a/b/"},
      {"http://x/a/b#c/d", "http://x/a/b#"},
      {"urn:zinq:a:b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [iri, expected] : splits) {
    // The result is rewrapped as an optional string so that "no namespace" and an empty text stay
    // different in the comparison.
    const auto got = split_iri_namespace(iri);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, expected) << iri;
  }

  // Letters, digits, "-", "_", "." and "~" and non-ASCII letters stand; the rest is %XX of each
  // UTF-8 byte, as are bytes that are no UTF-8.
  const std::vector<std::pair<std::string, std::string>> nodes = {
      {"ex-1_a.b", "urn:zinq:namespaces:ex-1_a.b"},
      {"", "urn:zinq:namespaces:"},
      {"a b>#}%", "urn:zinq:namespaces:a%20b%3E%23%7D%25"},
      {"é~", "urn:zinq:namespaces:é~"},
      {"\"\\\n\t", "urn:zinq:namespaces:%22%5C%0A%09"},
      {"\xEF\xBF\xBE", "urn:zinq:namespaces:%EF%BF%BE"},  // U+FFFE is no ucschar
      {"\xFF", "urn:zinq:namespaces:%FF"},
  };
  // The percent sign is itself escaped, as %25. Without that, a prefix holding the text "%20" and
  // one holding a space would end up on the same node.
  for (const auto& [prefix, expected] : nodes) EXPECT_EQ(namespace_declaration_node(prefix), expected);

  EXPECT_EQ(well_known_prefix_for_iri(kRdfs), "rdfs");
  EXPECT_EQ(well_known_prefix_for_iri("http://purl.org/dc/terms/"), "dcterms");
  EXPECT_EQ(well_known_prefix_for_iri("http://www.w3.org/2000/01/rdf-schema"), std::nullopt);

  // One binding for each kind of term. The three readers below differ only in which kinds they
  // accept: binding_text takes IRIs and literals, binding_string_value takes the IRI but not the
  // literal, and binding_literal_text the reverse.
  const executor::Solution row = {
      {"iri", algebra::iri_term("http://x/a")},
      {"lit", algebra::PatternLiteral{"v", {}, {}, {}}},
      {"pname", algebra::IriRef{algebra::PrefixedName{"ex", "a"}}},
      {"blank", algebra::BlankNodeLabel{"b"}},
  };
  // Absence becomes a visible word, so a failed comparison prints clearly and a missing value
  // cannot pass for an empty one.
  const auto text = [](std::optional<std::string_view> v) {
    return v ? std::string(*v) : std::string("(none)");
  };
  EXPECT_EQ(text(binding_text(row, "iri")), "http://x/a");
  EXPECT_EQ(text(binding_text(row, "lit")), "v");
  EXPECT_EQ(text(binding_string_value(row, "iri")), "http://x/a");
  EXPECT_EQ(text(binding_string_value(row, "lit")), "(none)");
  EXPECT_EQ(text(binding_literal_text(row, "lit")), "v");
  EXPECT_EQ(text(binding_literal_text(row, "iri")), "(none)");
  // A prefixed name that was never resolved and a blank node give no text, just like a variable
  // the row does not hold.
  for (const char* name : {"pname", "blank", "unbound"}) {
    EXPECT_EQ(text(binding_text(row, name)), "(none)") << name;
  }
}

class NamespaceRegistryTest : public ::testing::Test {
 protected:
  // One triple that has nothing to do with namespaces. The dumps compared in the tests would show
  // it if a registry update touched other data.
  void SetUp() override { store_.add_turtle("<http://x/a> <http://x/p> <http://x/b> ."); }

  storage::StorageContext& context() { return store_.writer(); }

  // The result is sorted, so expectations must be written in order of prefix and then namespace. A
  // failed listing is recorded without ending the test, since a function that returns a value
  // cannot use ASSERT; the second check keeps the error from being dereferenced.
  Pairs listed() {
    auto list = run_sync(list_namespaces(context()));
    EXPECT_TRUE(list) << list.error().to_string();
    Pairs out;
    if (list) {
      for (const auto& entry : *list) out.emplace_back(entry.prefix, entry.namespace_iri);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Reads the commit that the head points at back from the store. The head is dereferenced
  // unchecked, so call this only once a commit exists.
  std::string head_message() {
    auto bytes = run_sync(store_.store().get(*context().head)).value();
    return storage::read_commit_json(**bytes).value().message;
  }
  // Runs a raw update text, for states that the registry's own functions would not write. The
  // temporaries passed by reference live until the full expression ends, so run_sync has to stay
  // in the same expression as the call.
  UpdateRun system_update(std::string_view text) {
    UpdateOptions options;
    options.caller = UpdateCaller::System;
    return run_sync(execute_sparql_update(parse_sparql::parse_sparql(text).value(), context(),
                                          runtime::CancellationToken{}, options));
  }

  TestStore store_;
};

// One operation and the state after it. The steps run on the same store one after another, so
// `expected` is the whole registry at that point and not just what the step changed.
struct Step {
  enum Kind { Set, Remove, Apply } kind;
  std::vector<protocol::NamespaceEntry> entries;  // Set and Remove use the first
  Pairs expected;
  std::string message;  // of the commit made; empty when none is made
};

// The namespace may be left out for Remove steps, which read only the prefix.
protocol::NamespaceEntry entry(std::string prefix, std::string namespace_text = {}) {
  return {std::move(prefix), std::move(namespace_text), std::nullopt};
}

TEST_F(NamespaceRegistryTest, RoundTripsOfSetRemoveAndApply) {
  // A set is two update operations in one commit, which is why its message names both. No commit
  // in between shows the prefix without a namespace.
  constexpr std::string_view kSet = "SPARQL DELETE/INSERT WHERE; SPARQL INSERT DATA";
  constexpr std::string_view kRemove = "SPARQL DELETE/INSERT WHERE";
  constexpr std::string_view kApply = "SPARQL INSERT DATA";
  // Order matters here: inserting or moving a step changes what the later ones must expect.
  // Removing the absent prefix "none" still makes a commit, while applying an empty batch makes
  // none.
  const std::vector<Step> steps = {
      {Step::Set, {entry("ex", "http://x/")}, {{"ex", "http://x/"}}, std::string(kSet)},
      {Step::Set, {entry("ex", "http://y/")}, {{"ex", "http://y/"}}, std::string(kSet)},
      // The same value again still commits.
      {Step::Set, {entry("ex", "http://y/")}, {{"ex", "http://y/"}}, std::string(kSet)},
      {Step::Remove, {entry("none")}, {{"ex", "http://y/"}}, std::string(kRemove)},
      // Applying adds beside what is there, also twice within one batch.
      {Step::Apply,
       {entry("ex", "http://z/"), entry("two", "http://1/"), entry("two", "http://2/")},
       {{"ex", "http://y/"}, {"ex", "http://z/"}, {"two", "http://1/"}, {"two", "http://2/"}},
       std::string(kApply)},
      {Step::Apply, {}, {{"ex", "http://y/"}, {"ex", "http://z/"}, {"two", "http://1/"}, {"two", "http://2/"}}, ""},
      // A set replaces every value of the prefix.
      {Step::Set, {entry("two", "http://3/")}, {{"ex", "http://y/"}, {"ex", "http://z/"}, {"two", "http://3/"}}, std::string(kSet)},
      {Step::Remove, {entry("ex")}, {{"two", "http://3/"}}, std::string(kRemove)},
      {Step::Remove, {entry("two")}, {}, std::string(kRemove)},
  };
  EXPECT_EQ(listed(), Pairs{});
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    // A copy of the head, taken before the operation so that a new commit can be told from none.
    const auto head = context().head;
    UpdateRun done;
    switch (step.kind) {
      case Step::Set:
        done = run_sync(set_namespace(context(), step.entries[0].prefix, step.entries[0].namespace_iri));
        break;
      case Step::Remove:
        done = run_sync(remove_namespace_declaration(context(), step.entries[0].prefix));
        break;
      case Step::Apply:
        done = run_sync(apply_namespace_entries(context(), step.entries));
        break;
    }
    // Stops at the first failed operation, because the later steps build on its result.
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(listed(), step.expected);
    // One declaration node per prefix, however many namespaces it holds.
    std::set<std::string> prefixes;
    for (const auto& pair : step.expected) prefixes.insert(pair.first);
    const auto dumped = dump_quads(context());
    // Counts the links from the registry to its declaration nodes. After the first apply there are
    // four namespaces under two prefixes, so exactly two such lines must be found.
    EXPECT_EQ(std::count_if(dumped.begin(), dumped.end(),
                            [](const std::string& line) { return line.find("shacl#declare") != std::string::npos; }),
              static_cast<std::ptrdiff_t>(prefixes.size()));
    if (step.message.empty()) {
      EXPECT_EQ(context().head, head);
    } else {
      EXPECT_NE(context().head, head);
      EXPECT_EQ(head_message(), step.message);
    }
  }
  // Removing everything leaves the data as it was before the first set.
  EXPECT_EQ(dump_quads(context()), (testing::Dump{"<http://x/a> <http://x/p> <http://x/b> -"}));
}

TEST_F(NamespaceRegistryTest, ListingMarksWellKnownPrefixesAndSkipsIncompleteDeclarations) {
  ASSERT_TRUE(run_sync(set_namespace(context(), "rdfs", kRdfs)));
  // The same namespace under another prefix. The well-known mark depends on the pair, so a known
  // namespace alone does not earn it.
  ASSERT_TRUE(run_sync(set_namespace(context(), "schema", kRdfs)));
  // A declaration node without sh:namespace.
  ASSERT_TRUE(system_update(
      "INSERT DATA { GRAPH <urn:zinq:namespaces> { <urn:zinq:namespaces> "
      "<http://www.w3.org/ns/shacl#declare> <urn:zinq:namespaces:half> . "
      "<urn:zinq:namespaces:half> <http://www.w3.org/ns/shacl#prefix> \"half\" } }"));
  auto list = run_sync(list_namespaces(context())).value();
  std::map<std::string, bool> well_known;
  // The map is compared as a whole below, so "half" showing up with either mark would fail the
  // test.
  for (const auto& declaration : list) well_known[declaration.prefix] = declaration.well_known;
  EXPECT_EQ(well_known, (std::map<std::string, bool>{{"rdfs", true}, {"schema", false}}));
}

// Texts that must survive the trip through an update text unchanged.
const std::vector<std::string> kHostile = {
    "q\"uote", "back\\slash", "line\nfeed", "carriage\rreturn", "tab\there", "gt>",
    "brace}",  "hash#",       "sp ace",     "per%cent",         "Ünï©ødé",   "\\u0041",
    "",
};

TEST_F(NamespaceRegistryTest, HostileTextsAreStoredExactlyAndChangeOnlyTheirTriples) {
  for (const std::string& text : kHostile) {
    SCOPED_TRACE("text " + sparql_quote_string(text));
    const auto before = dump_quads(context());
    // The text serves as both prefix and namespace, so it passes through the string quoting and
    // through the escaping of the declaration node. Set accepts all of these texts as prefixes,
    // including those that apply refuses.
    ASSERT_TRUE(run_sync(set_namespace(context(), text, text)));
    EXPECT_EQ(listed(), (Pairs{{text, text}}));
    const auto [added, removed] = dump_difference(before, dump_quads(context()));
    // The three triples are the link to the declaration node, its prefix and its namespace.
    EXPECT_EQ(added.size(), 3u);
    EXPECT_TRUE(removed.empty());
    ASSERT_TRUE(run_sync(remove_namespace_declaration(context(), text)));
    EXPECT_EQ(dump_quads(context()), before);

    // Apply takes the same texts as namespaces, and as prefixes unless they could not stand in
    // an IRI reference.
    const bool refused = refused_prefix_reason(text).has_value();
    auto applied = run_sync(apply_namespace_entries(context(), {entry(text, text)}));
    EXPECT_EQ(applied.has_value(), !refused);
    if (applied) {
      EXPECT_EQ(listed(), (Pairs{{text, text}}));
      ASSERT_TRUE(run_sync(remove_namespace_declaration(context(), text)));
    } else {
      EXPECT_EQ(dump_quads(context()), before);
    }
    // The character rule covers prefixes only: under the harmless prefix "ok" each of the texts is
    // accepted as a namespace.
    ASSERT_TRUE(run_sync(apply_namespace_entries(context(), {entry("ok", text)})));
    EXPECT_EQ(listed(), (Pairs{{"ok", text}}));
    ASSERT_TRUE(run_sync(remove_namespace_declaration(context(), "ok")));
  }
  // Which of them apply refuses as prefixes.
  std::vector<std::string> refused;
  // The loop above takes its expectation from refused_prefix_reason itself and would agree with
  // whatever rule that function had. This list pins the rule down: "#", "%", accented letters and
  // the empty text are allowed.
  for (const std::string& text : kHostile) {
    if (refused_prefix_reason(text)) refused.push_back(text);
  }
  EXPECT_EQ(refused, (std::vector<std::string>{"q\"uote", "back\\slash", "line\nfeed",
                                               "carriage\rreturn", "tab\there", "gt>", "brace}",
                                               "sp ace", "\\u0041"}));
}

TEST_F(NamespaceRegistryTest, ASetFailingOnTheStoreKeepsTheOldDeclaration) {
  ASSERT_TRUE(run_sync(set_namespace(context(), "ex", "http://old/")));
  // Each round lets one more put succeed before the store fails, so the failure visits each write
  // of the set in turn. If a set needed three puts, rounds 0, 1 and 2 would fail and round 3 would
  // succeed and end the loop.
  for (std::size_t k = 0;; ++k) {
    SCOPED_TRACE("puts before failure " + std::to_string(k));
    const auto before = snapshot_state(context());
    store_.client().fail_puts_after(k);
    auto done = run_sync(set_namespace(context(), "ex", "http://new/"));
    // Faults are cleared before anything is checked, so that they hit the set alone and not the
    // reads that judge it.
    store_.client().clear_faults();
    if (done) {
      EXPECT_EQ(listed(), (Pairs{{"ex", "http://new/"}}));
      break;
    }
    EXPECT_EQ(snapshot_state(context()), before);
    EXPECT_EQ(listed(), (Pairs{{"ex", "http://old/"}}));
  }
  // The same for reads. The declaration to be kept is now the new one, left by the last round of
  // the loop.
  store_.client().fail_gets();
  EXPECT_FALSE(run_sync(set_namespace(context(), "ex", "http://other/")));
  store_.client().clear_faults();
  EXPECT_EQ(listed(), (Pairs{{"ex", "http://new/"}}));
}

// One open workspace over the test store: its system updates run on the test's state under a
// write lock, followed by a counted rebuild.
class FakeWorkspace final : public NamespaceWorkspace {
 public:
  // Only a reference is kept, so the context must outlive the workspace.
  explicit FakeWorkspace(storage::StorageContext& context) : context_(context) {}
  asio::awaitable<std::expected<void, std::string>> system_update(
      std::string update_text, std::string commit_message) override {
    // The guard lives in the coroutine's frame and holds the lock across the awaited update until
    // this function returns, on the error paths too.
    auto guard = co_await lock_.write();
    ++writes;
    // Counter and message are recorded before the text is parsed or run, so an update that fails
    // is counted as well.
    messages.push_back(std::move(commit_message));
    auto parsed = parse_sparql::parse_sparql(update_text);
    if (!parsed) co_return std::unexpected(parsed.error());
    const runtime::CancellationToken cancellation;
    UpdateOptions options;
    options.caller = UpdateCaller::System;
    // Stands in for the real rebuild and only counts. The lambda is a coroutine that reaches
    // `this` through its closure, so the closure must outlive the call; `options` keeps it alive
    // in this frame until the update has finished.
    options.rebuild = [this](storage::StorageContext&) -> asio::awaitable<UpdateRun> {
      ++rebuilds;
      co_return UpdateRun{};
    };
    auto done = co_await execute_sparql_update(*parsed, context_, cancellation, options);
    if (!done) co_return std::unexpected(done.error().to_string());
    co_return std::expected<void, std::string>{};
  }
  // Public so that a test can probe whether the lock was released.
  runtime::AsyncRwLock lock_;
  int writes = 0;
  int rebuilds = 0;
  std::vector<std::string> messages;

 private:
  storage::StorageContext& context_;
};

class FakeOpener final : public NamespaceWorkspaceOpener {
 public:
  FakeOpener(core::WorkspaceId known, std::shared_ptr<FakeWorkspace> workspace)
      : known_(std::move(known)), workspace_(std::move(workspace)) {}
  asio::awaitable<std::expected<std::shared_ptr<NamespaceWorkspace>, std::string>> registry_get_or_open(
      const core::WorkspaceId& id) override {
    // This wording must not reach the caller: the operations answer with their own NOT_FOUND text,
    // which names the workspace.
    if (id != known_) co_return std::unexpected(std::string("no such workspace"));
    co_return workspace_;
  }

 private:
  core::WorkspaceId known_;
  std::shared_ptr<FakeWorkspace> workspace_;
};

// Flattens a response into one line, such as "v7 Ack" or "v3 NOT_FOUND ...". A successful payload
// of another kind becomes "?", so it cannot be mistaken for an acknowledgement.
std::string answer(const protocol::WorkspaceResponse& response) {
  std::string out = "v" + std::to_string(response.version) + " ";
  if (const auto* error = std::get_if<protocol::WorkspaceResult::Error>(&response.result.value)) {
    return out + error->value.code + " " + error->value.message;
  }
  const auto& ok = std::get<protocol::WorkspaceResult::Ok>(response.result.value);
  return out + (std::holds_alternative<protocol::WorkspacePayload::Ack>(ok.value.value) ? "Ack" : "?");
}

TEST_F(NamespaceRegistryTest, WorkspaceOperationsAnswerWithTheirCodesAndVersion) {
  const auto known = core::parse_workspace_id("urn:zinq:workspace:0190b7a4-1c2d-7e3f-8a9b-0c1d2e3f4a5b").value();
  // Differs from the known id in its last digit only. It is well formed, so it gets as far as the
  // opener and is refused there.
  const auto unknown = core::parse_workspace_id("urn:zinq:workspace:0190b7a4-1c2d-7e3f-8a9b-0c1d2e3f4a5c").value();
  auto workspace = std::make_shared<FakeWorkspace>(context());
  FakeOpener opener(known, workspace);

  // Each call passes a different version, so an answer that did not carry its own request's number
  // would show.
  EXPECT_EQ(answer(run_sync(set_namespace_service(opener, known, "ex", "http://x/", 7))), "v7 Ack");
  EXPECT_EQ(answer(run_sync(apply_namespaces(opener, known, {entry("ex", "http://y/")}, 8))), "v8 Ack");
  EXPECT_EQ(listed(), (Pairs{{"ex", "http://x/"}, {"ex", "http://y/"}}));
  EXPECT_EQ(answer(run_sync(apply_namespaces(opener, known, {}, 9))), "v9 Ack");
  EXPECT_EQ(answer(run_sync(delete_namespace(opener, known, "ex", 10))), "v10 Ack");
  EXPECT_EQ(listed(), Pairs{});
  // Set, apply and delete were each one system update, and rebuilt; the empty apply wrote
  // nothing.
  EXPECT_EQ(workspace->rebuilds, 3);
  EXPECT_EQ(workspace->messages,
            (std::vector<std::string>{"set namespace ex", "apply namespaces", "delete namespace ex"}));

  const std::string missing = "NOT_FOUND workspace not found: " + unknown.urn();
  EXPECT_EQ(answer(run_sync(set_namespace_service(opener, unknown, "ex", "http://x/", 3))), "v3 " + missing);
  EXPECT_EQ(answer(run_sync(apply_namespaces(opener, unknown, {entry("ex", "http://x/")}, 4))), "v4 " + missing);
  EXPECT_EQ(answer(run_sync(delete_namespace(opener, unknown, "ex", 5))), "v5 " + missing);

  // A refused prefix: nothing written, no lock taken.
  const int writes = workspace->writes;
  const auto before = dump_quads(context());
  // The acceptable entry comes first on purpose: the whole batch is checked before anything is
  // written, so "ok" must not be stored either.
  EXPECT_EQ(answer(run_sync(apply_namespaces(opener, known, {entry("ok", "http://x/"), entry("a b", "http://x/")}, 6))),
            "v6 INTERNAL failed to apply namespaces: prefix \"a b\" holds a character that may "
            "not stand in an IRI reference");
  EXPECT_EQ(workspace->writes, writes);
  EXPECT_EQ(dump_quads(context()), before);

  // A failing store is the update's error behind the operation's words.
  store_.client().fail_puts_after(0);
  // With zero puts allowed the first write fails. Only the start of the answer is compared,
  // because the rest is the store's own wording.
  const std::string set_failure = answer(run_sync(set_namespace_service(opener, known, "ex", "http://x/", 2)));
  store_.client().clear_faults();
  EXPECT_TRUE(set_failure.starts_with("v2 INTERNAL failed to set namespace: execution error: ")) << set_failure;
  // The lock is free again after every answer.
  EXPECT_TRUE(workspace->lock_.try_write().has_value());
}

}  // namespace
}  // namespace zinq::statement_pipeline
