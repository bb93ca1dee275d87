/*
 * Drives one benchmark run from its arguments to an exit code. run_bench settles the graph name
 * and the query list, then hands over to the HTTP or the QUIC path, which settles the workspace,
 * loads the data unless that is skipped, runs the queries and calls report. Progress, errors and
 * tables go to env.err, and only the Markdown goes to env.out. A failure in setup or ingest
 * returns 1, while a failed query is just an entry in the results and leaves the code at 0.
 */
#include <zinq/bench/runner.hpp>

#include <utility>
#include <vector>

#include <zinq/bench/ingest.hpp>
#include <zinq/bench/query_phase.hpp>
#include <zinq/bench/query_sets.hpp>
#include <zinq/bench/report.hpp>
#include <zinq/client_http/client.hpp>
#include <zinq/client_quic/client.hpp>
#include <zinq/client_quic/ticket.hpp>
#include <zinq/client_quic/error.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/runtime/time.hpp>

namespace zinq::bench {

namespace {

void emit(std::FILE* err, std::string_view text) {
  // The length is passed explicitly because a string_view need not end in a null character. The
  // flush makes each message visible before the next long phase starts.
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
}

std::string banner(const BenchArgs& args, const std::string& graph) {
  std::string text = "\nLUBM End-to-End Benchmark\n";
  // The three bytes are the UTF-8 form of the double horizontal line U+2550, so the rule is 50
  // columns wide but 150 bytes long.
  for (int i = 0; i < 50; ++i) text += "\xE2\x95\x90";
  text += "\n\n  Configuration\n";
  text += "    Target:        " + std::string(bench_target_name(args.target)) + "\n";
  text += "    Language:      " + std::string(bench_language_name(args.language)) + "\n";
  text += "    Dataset:       " + std::string(bench_dataset_name(args.dataset)) + "\n";
  text += "    Universities:  " + std::to_string(args.universities) + "\n";
  text += "    Seed:          " + std::to_string(args.seed) + "\n";
  text += "    Graph IRI:     " + graph + "\n";
  if (args.skip_ingest) text += "    Ingest:        SKIPPED\n";
  text += "\n";
  return text;
}

std::vector<BenchQuery> query_list(const BenchArgs& args) {
  // The language is not looked at for this dataset; run_bench refuses Cypher with it before
  // calling here.
  if (args.dataset == BenchDataset::LubmStar) return lubm_star_queries();
  return args.language == BenchLanguage::Cypher ? lubm_cypher_queries() : lubm_sparql_queries();
}

// A workspace over HTTP is named by its URN: there is no node to ask what a name means.
std::expected<std::string, std::string> http_workspace(const BenchArgs& args,
                                                       const BenchRunEnv& env) {
  // A workspace given in the arguments wins over the active one, and the callback is asked only
  // when none was given. Either text must parse as a workspace ID, and the result is its URN.
  std::optional<std::string> text;
  if (args.workspace) {
    text = args.workspace->text;
  } else if (env.active_workspace) {
    text = env.active_workspace();
  }
  if (!text) return std::unexpected(std::string(kNoBenchWorkspace));
  auto id = core::parse_workspace_id(*text);
  if (!id) {
    return std::unexpected("over HTTP the workspace must be given as its URN: " + *text + ": " +
                           id.error().to_string());
  }
  return id->urn();
}

// Needs a connected client, since a given workspace may be a name that env.resolve_workspace looks
// up through it. Without a resolver the given text is returned as it stands, unparsed. The active
// workspace is never resolved as a name: it must parse as an ID.
asio::awaitable<std::expected<std::string, std::string>> quic_workspace(
    client_quic::QuicClient& client, const BenchArgs& args, const BenchRunEnv& env) {
  if (args.workspace) {
    if (!env.resolve_workspace) co_return args.workspace->text;
    auto resolving = env.resolve_workspace(client, args.workspace->text);
    co_return co_await std::move(resolving);
  }
  std::optional<std::string> active = env.active_workspace ? env.active_workspace() : std::nullopt;
  if (!active) co_return std::unexpected(std::string(kNoBenchWorkspace));
  auto id = core::parse_workspace_id(*active);
  if (!id) {
    co_return std::unexpected("the active workspace is not a valid workspace ID: " + *active +
                              ": " + id.error().to_string());
  }
  co_return id->urn();
}

void report(const BenchArgs& args, const BenchRunEnv& env, const std::string& graph,
            std::vector<QueryRunResult> results, const std::optional<IngestStats>& ingest) {
  const std::string_view target = bench_target_name(args.target);
  const std::string_view language = bench_language_name(args.language);
  emit(env.err, format_bench_parameters(target, language, args.universities, ingest));
  // Has to come before the results are moved into the Markdown report below.
  emit(env.err, format_query_summary(results));
  if (!args.markdown) return;
  BenchReport markdown;
  markdown.target = std::string(target);
  markdown.language = std::string(language);
  markdown.dataset = std::string(bench_dataset_name(args.dataset));
  markdown.graph = graph;
  markdown.results = std::move(results);
  // Without an ingest the elapsed time stays unset, which makes format_markdown_report leave out
  // its Ingestion section.
  if (ingest) {
    markdown.triples = ingest->triples;
    markdown.bytes = ingest->bytes;
    markdown.elapsed = ingest->elapsed;
  }
  markdown.seed = args.seed;
  markdown.universities = args.universities;
  // A caller that supplies env.now fixes the date printed in the report; otherwise the system
  // clock is used.
  const auto now = env.now ? env.now() : std::chrono::system_clock::now();
  emit(env.out, format_markdown_report(markdown, utc_date_text(now)));
}

asio::awaitable<int> run_over_http(const BenchArgs& args, const BenchRunEnv& env,
                                   const std::string& graph,
                                   const std::vector<BenchQuery>& queries) {
  // validate_bench_args already ends the process for this combination, so this is a backstop that
  // keeps the dereferences of args.url below valid.
  if (!args.url) {
    emit(env.err, "internal error: the HTTP target has no URL\n");
    co_return 1;
  }
  auto workspace = http_workspace(args, env);
  if (!workspace) {
    emit(env.err, workspace.error() + "\n");
    co_return 1;
  }
  client_http::HttpClient client = client_http::build_http_client(*args.url);
  // Applies to the client that runs the queries; the ingest gets its own target, built from the
  // URL and the workspace.
  client_http::set_reasoning(client, "rdfs");
  client.workspace = *workspace;

  std::optional<IngestStats> ingest;
  if (!args.skip_ingest) {
    const HttpIngestTarget target{*args.url, *workspace};
    auto loading = ingest_over_http(target, graph, args.dataset, args.seed, args.universities,
                                    env.err);
    ingest = co_await std::move(loading);
    // An empty result means the load failed. Stopping here keeps timings from being reported over
    // a graph that was not loaded.
    if (!ingest) co_return 1;
  }
  std::vector<QueryRunResult> results;
  if (args.language == BenchLanguage::Cypher) {
    auto running = run_http_cypher_queries(queries, client, env.err);
    results = co_await std::move(running);
  } else {
    auto running = run_http_sparql_queries(queries, client, env.err);
    results = co_await std::move(running);
  }
  report(args, env, graph, std::move(results), ingest);
  co_return 0;
}

asio::awaitable<int> run_over_quic(const BenchArgs& args, const BenchRunEnv& env,
                                   const std::string& graph,
                                   const std::vector<BenchQuery>& queries) {
  if (args.ticket) {
    // The parsed ticket is dropped: the parse only rejects a malformed one before any connection
    // is tried, and env.connect receives the text itself.
    if (auto parsed = client_quic::parse_endpoint_ticket(*args.ticket); !parsed) {
      emit(env.err, "Invalid ticket: " + parsed.error().to_string() + "\n");
      co_return 1;
    }
    emit(env.err, "  Connecting to ZINQ peer by ticket...\n");
  } else {
    emit(env.err, "  Looking for the ZINQ node on this machine...\n");
  }
  if (!env.connect) {
    emit(env.err, "internal error: no way to reach a QUIC peer\n");
    co_return 1;
  }
  // The empty error is a starting value only; both branches below assign over it before it is
  // read.
  std::expected<client_quic::QuicClient, std::string> connected =
      std::unexpected(std::string());
  if (args.ticket) {
    auto connecting = env.connect(args.ticket);
    connected = co_await std::move(connecting);
  } else {
    // The node on this machine answers at once or not at all: a run without a ticket waits
    // for it no longer than kLocalNodeWait.
    auto connecting = runtime::timeout(kLocalNodeWait, env.connect(std::nullopt));
    auto found = co_await std::move(connecting);
    // Two failures are kept apart here: an empty value means the wait ran out, while a value may
    // still carry the connection's own error, which is passed on unchanged.
    if (found) {
      connected = std::move(*found);
    } else {
      connected = std::unexpected(
          client_quic::QuicClientError::discovery(
              "no ZINQ server found on local network (timed out)")
              .to_string());
    }
  }
  if (!connected) {
    emit(env.err, (args.ticket ? "Connection failed: " : "Discovery failed: ") + connected.error() +
                     "\n");
    co_return 1;
  }
  // Held in an optional so that the client can be destroyed before the function ends.
  std::optional<client_quic::QuicClient> client(std::move(*connected));
  auto settling = quic_workspace(*client, args, env);
  auto workspace = co_await std::move(settling);
  if (!workspace) {
    emit(env.err, workspace.error() + "\n");
    co_return 1;
  }
  // Must be set before the ingest and the queries, which are handed the client and no separate
  // workspace.
  client->workspace_id = *workspace;

  std::optional<IngestStats> ingest;
  if (!args.skip_ingest) {
    auto loading = ingest_over_quic(*client, graph, args.dataset, args.seed, args.universities,
                                    env.err);
    ingest = co_await std::move(loading);
    if (!ingest) co_return 1;
  }
  std::vector<QueryRunResult> results;
  if (args.language == BenchLanguage::Cypher) {
    auto running = run_quic_cypher_queries(queries, *client, env.err);
    results = co_await std::move(running);
  } else {
    auto running = run_quic_sparql_queries(queries, *client, env.err);
    results = co_await std::move(running);
  }
  // Ends the client before the report is written; the results and ingest figures are held in
  // locals, so nothing below needs it.
  client.reset();
  report(args, env, graph, std::move(results), ingest);
  co_return 0;
}

}  // namespace

// Takes args and env by value so that they live in this coroutine's frame. The nested coroutines
// hold references to them, to graph and to queries, and stay valid because they are awaited here
// to the end.
asio::awaitable<int> run_bench(BenchArgs args, BenchRunEnv env) {
  // Comes first because it can end the process, in which case not even the banner is printed. It
  // may also change args, for example by turning discovery on.
  validate_bench_args(args);
  // Without a given graph the name is derived from dataset and scale: Lubm with 10 universities
  // gives urn:zinq:bench:lubm-1m.
  const std::string graph =
      args.graph ? *args.graph : default_bench_graph_iri(args.dataset, args.universities);
  emit(env.err, banner(args, graph));
  // Without this check query_list would return the lubm-star queries and the Cypher runner would
  // be given them.
  if (args.dataset == BenchDataset::LubmStar && args.language == BenchLanguage::Cypher) {
    emit(env.err, "internal error: Cypher with the lubm-star dataset\n");
    co_return 1;
  }
  const std::vector<BenchQuery> queries = query_list(args);
  if (args.target == BenchTarget::Http) {
    auto running = run_over_http(args, env, graph, queries);
    co_return co_await std::move(running);
  }
  auto running = run_over_quic(args, env, graph, queries);
  co_return co_await std::move(running);
}

}  // namespace zinq::bench
