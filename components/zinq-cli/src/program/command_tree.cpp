/*
 * Turns the words of a command line into a parsed line ready for dispatch, or into finished text
 * with an exit status. A table of commands drives the building of a CLI11 tree, where a plug-in
 * adds its command's grammar and returns the arm that later runs it. The raw words are scanned
 * first, because the command word and `--help` decide what gets built. After the parse, the chosen
 * entry's arm and flags are copied to the line, unless the command was named so barely that its
 * help is the answer.
 */
#include "program/command_tree.hpp"

#include <cstdlib>
#include <sstream>

#include "zinq/constants/build_version.hpp"

namespace zinq::cli {
namespace {

// Thread-local, so trees built at the same time on two threads do not mix their help lengths. It
// is false outside a CommandTree constructor.
thread_local bool long_help_building = false;

// Sets the flag for one constructor run and puts the former value back on leaving, also when a
// plug-in's grammar throws halfway.
struct LongHelpScope {
  explicit LongHelpScope(bool on) : previous(long_help_building) { long_help_building = on; }
  ~LongHelpScope() { long_help_building = previous; }
  bool previous;
};

// The command's about, and the long about `--help` shows where there is one.
struct CommandRow {
  std::string_view name;
  // True where the command does nothing without a subcommand: named alone, it answers with its
  // help and status 2.
  bool group;
  std::string_view about;
  std::string_view long_about;
};

constexpr std::string_view kUploadLongAbout =
    "Upload RDF files from a file or directory into the graph store.\n\n"
    "Talks QUIC directly to the node (no HTTP gateway needed). For a directory, recursively walks "
    "for `.ttl`, `.nt`, `.rdf`, `.nq`, and `.trig` files and uploads each via GSP PUT (replacing "
    "the target graph). Story convention files (`.rq`, `impl/*.ttl`) are merged into their parent "
    "`story.ttl` before upload.\n\n"
    "By default, a staging branch is auto-created for the batch and merged into the target branch "
    "(default: main) after all files are uploaded.";

constexpr std::string_view kInstallLongAbout =
    "Install node and/or gateway services.\n\n"
    "At least one of `--all`, `--node-only`, `--gateway-only`, or `--custodian-only` must be "
    "specified.\n\n"
    "Examples: sudo zinq install --all              # node + gateway + zinq-zivurerav "
    "sudo zinq install --node-only        # node only "
    "sudo zinq install --gateway-only     # gateway only "
    "sudo zinq install --custodian-only   # zinq-zivurerav only "
    "sudo ./build/components/zinq-cli/zinq install --all --binaries ./build/components/zinq-cli";

constexpr std::string_view kLoginLongAbout =
    "Log in via the ZINQ website (Clerk browser auth + wallet selection).\n\n"
    "Opens a browser at the sign-in page of the ZINQ website (the address is taken from "
    "`ZINQ_WEB_URL`), waits for the sign-in and the wallet selection, then prompts for the "
    "wallet's seed phrase to activate it on this machine.";

constexpr std::string_view kLogoffLongAbout =
    "Clear the current session and optionally remove wallet credentials.\n\n"
    "Removes the session token from `.zinq/session/`. With `--purge`, also deletes the seed "
    "phrase from the OS keychain and clears `ZINQ_WALLET` from `.env.local`.";

// The order here is the order in which subcommands are added. parse_command_line accepts a command
// word only if a row has that name, so a new command starts with a row and then needs its line in
// plugin_for.
constexpr CommandRow kCommands[] = {
    {"client", true, "Client commands for querying a node", {}},
    {"version", false, "Print version and protocol information", {}},
    {"completions", false, "Generate shell completions for the given shell", {}},
    {"upgrade", false, "Upgrade (or rollback) the zinq binary", {}},
    {"format", false, "Format a SPARQL statement", {}},
    {"upload", false, "Upload RDF files from a file or directory into the graph store",
     kUploadLongAbout},
    {"install", false, "Install node and/or gateway services", kInstallLongAbout},
    {"node", true, "Manage nodes (generic commands for any node kind)", {}},
    {"host", true, "Manage the local host daemon", {}},
    {"gateway", true, "Manage the gateway service", {}},
    {"custody", true, "Manage the Zivurerav (block custody service)", {}},
    {"wallet", true, "Manage the user wallet", {}},
    {"session", true, "Manage daemon sessions", {}},
    {"task", true, "Manage tasks on the connected node", {}},
    {"journal", true, "View the activity journal on the connected node", {}},
    {"workspace", true, "Manage workspaces", {}},
    {"bench", true, "Run LUBM benchmarks, generate test data, or run merge benchmarks", {}},
    {"login", false, "Log in via the ZINQ website (Clerk browser auth + wallet selection)",
     kLoginLongAbout},
    {"logoff", false, "Clear the current session and optionally remove wallet credentials",
     kLogoffLongAbout},
};

// The top-level help ends with the road a new user takes, from nothing to a first answer.
constexpr std::string_view kFooter =
    "Getting started (one node on this machine):\n"
    "  zinq-host init                          create the node's identity and data\n"
    "  zinq-host serve                         run it (leave it running)\n"
    "  zinq session create                     sign this directory in to the node\n"
    "  zinq workspace create --name demo       make a workspace\n"
    "  zinq workspace use <workspace>          make it this directory's workspace\n"
    "  zinq upload data.ttl                    load RDF into it\n"
    "  zinq client query 'SELECT * WHERE { ?s ?p ?o } LIMIT 10'\n"
    "\n"
    "Run `zinq <command> --help` for a command's options.";

// The parser's help layout, without the exclusion lists: those are kept in a set ordered by
// address, so their order would change from run to run.
class HelpFormatter : public CLI::Formatter {
 public:
  // Builds what stands after an option's names: an INT option with default 5 gives " INT [default:
  // 5]", and a flag, whose type size is 0, gives nothing. An explicit option text replaces all of
  // it. Environment names are not printed from here, which is why the help of `--ticket` spells
  // its variable out.
  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string out;
    if (!opt->get_option_text().empty()) return " " + opt->get_option_text();
    if (opt->get_type_size() == 0) return out;
    if (!opt->get_type_name().empty()) out += " " + get_label(opt->get_type_name());
    if (!opt->get_default_str().empty()) out += " [default: " + opt->get_default_str() + "]";
    // CLI11 uses this maximum for an option without an upper limit, shown as " ...". One that
    // needs exactly two values shows " x 2" instead.
    if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) {
      out += " ...";
    } else if (opt->get_expected_min() > 1) {
      out += " x " + std::to_string(opt->get_expected());
    }
    if (opt->get_required()) out += " " + get_label("REQUIRED");
    return out;
  }
};

std::optional<CommandPlugin> plugin_for(std::string_view name) {
  if (name == "client") return client_command_plugin();
  if (name == "version") return version_command_plugin();
  if (name == "completions") return completions_command_plugin();
  if (name == "upgrade") return upgrade_command_plugin();
  if (name == "format") return format_command_plugin();
  if (name == "upload") return upload_command_plugin();
  if (name == "install") return install_command_plugin();
  if (name == "wallet") return wallet_command_plugin();
  if (name == "session") return session_command_plugin();
  if (name == "workspace") return workspace_command_plugin();
  if (name == "logoff") return logoff_command_plugin();
  if (name == "login") return login_command_plugin();
  if (name == "bench") return bench_command_plugin();
  if (name == "gateway") return gateway_command_plugin();
  if (name == "custody") return custody_command_plugin();
  if (name == "host") return host_command_plugin();
  if (name == "node") return node_command_plugin();
  if (name == "task") return task_command_plugin();
  if (name == "journal") return journal_command_plugin();
  // The constructor then lets the command take any words, and the arm left unset makes the
  // dispatcher answer with not_built_text.
  return std::nullopt;
}

// A row without a long about shows the short one under `--help` too.
std::string about_of(const CommandRow& row) {
  if (long_help_building && !row.long_about.empty()) return std::string(row.long_about);
  return std::string(row.about);
}

}  // namespace

bool building_long_help() { return long_help_building; }

// The text is settled at the moment of the call, so a grammar has to call this while the tree is
// being constructed; afterwards the short text comes back whatever the user asked for.
std::string pick_help(std::string_view short_help, std::string_view long_help) {
  if (long_help_building && !long_help.empty()) return std::string(long_help);
  return std::string(short_help);
}

std::string not_built_text(std::string_view command) {
  return "`zinq " + std::string(command) + "` is not built yet";
}

CommandTree::CommandTree(bool long_help, std::optional<std::string_view> only)
    : app("Peer-to-peer knowledge-graph database: query, load and manage workspaces on ZINQ "
          "nodes",
          std::string(kProgramName)) {
  // Has to come before the first pick_help call. It lasts to the end of the constructor, so the
  // plug-ins' grammars see the same help length.
  LongHelpScope scope(long_help);
  app.set_help_flag("-h,--help", long_help ? "Print help" : "Print help (see more with '--help')");
  app.set_version_flag("-V,--version",
                       std::string(kProgramName) + " " + std::string(constants::kBinaryVersion),
                       "Print version");
  // Lets global options stand after the command as well: in `zinq upload --json` the flag is
  // handed up to the top-level app. Subcommands inherit this setting, the formatter and the help
  // flag when they are created, so all three must be set before the loop over kCommands.
  app.fallthrough();
  app.formatter(std::make_shared<HelpFormatter>());

  auto& g = globals;
  auto* change_dir = app.add_option(
      "-C", g.change_dir,
      pick_help("Run as if started in `<path>` instead of the current working directory",
                "Run as if started in `<path>` instead of the current working directory.\n\n"
                "Equivalent to `git -C`.  Applied before the subcommand executes."));
  // Given twice, as in `-C a -C b`, the option keeps b instead of failing the parse.
  change_dir->type_name("<path>")->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  auto* node = app.add_option(
      "--node", g.node,
      pick_help("Select a node by ID or unique prefix",
                "Select a node by ID or unique prefix.\n\nFor daemon commands, resolves against "
                "the local `nodes/` directory. For client commands, discovers the node on the P2P "
                "network (mDNS/DHT)."));
  node->type_name("<NODE>");
  auto* port = app.add_option(
      "--port", g.port,
      pick_help("Select a node by its assigned port number (on localhost)",
                "Select a node by its assigned port number (on localhost).\n\nConnects to "
                "`localhost:<port>` via HTTP bootstrap, then QUIC. For daemon commands, resolves "
                "the local node that owns this port."));
  port->type_name("<PORT>");
  auto* host = app.add_option(
      "--host", g.host,
      pick_help("Connect to a remote node by host (or host:port)",
                "Connect to a remote node by host (or host:port).\n\nWhen the port is omitted, "
                "defaults to 4242. Connects via HTTP bootstrap, then QUIC."));
  host->type_name("<HOST>");
  auto* ticket = app.add_option(
      "--ticket", g.ticket,
      pick_help("Endpoint ticket for direct QUIC connection [env: ZINQ_TICKET]",
                "Endpoint ticket for direct QUIC connection.\n\nBypasses HTTP bootstrap and "
                "discovery entirely.\n\n[env: ZINQ_TICKET]"));
  ticket->type_name("<TICKET>");
  auto* verbose = app.add_flag("-v,--verbose", g.verbose,
                               "Show INFO-level logs (local tracing and remote log streams)");
  auto* debug = app.add_flag("-d,--debug", g.debug,
                             "Show DEBUG-level logs (local tracing and remote log streams)");
  auto* trace = app.add_flag("-t,--trace", g.trace,
                             "Show TRACE-level logs (local tracing and remote log streams)");
  app.add_flag("--long", g.long_ids,
               "Show full-length identifiers (DIDs, URNs) instead of abbreviated short forms");
  app.add_flag("--json", g.json,
               "Emit machine-readable JSON/NDJSON instead of human-friendly output");
  // CLI11 records an exclusion on both options, so naming each pair once is enough: these three
  // lines cover the six pairs of the four target options.
  node->excludes(port)->excludes(host)->excludes(ticket);
  port->excludes(host)->excludes(ticket);
  host->excludes(ticket);
  // At most one of the three level switches passes the parse, so their order of precedence in
  // local_log_level does not matter for a parsed line.
  verbose->excludes(debug)->excludes(trace);
  debug->excludes(trace);

  for (const auto& row : kCommands) {
    Entry entry;
    entry.name = std::string(row.name);
    entry.group = row.group;
    // The app owns the subcommand; entry.node is a plain pointer that is valid as long as the tree
    // lives.
    entry.node = app.add_subcommand(std::string(row.name), about_of(row));
    // A skipped entry keeps its place in `commands` but has no arm. parse_command_line passes the
    // typed command as `only`, so the entry it later finds parsed is one whose grammar was built.
    if (only && *only != row.name) {
      commands.push_back(std::move(entry));
      continue;
    }
    if (auto plugin = plugin_for(row.name)) {
      // The plug-in adds its options to the node and returns the arm; the two flags then tell the
      // dispatcher and the caller how to treat the command.
      entry.arm = plugin->grammar(*entry.node);
      entry.takes_target = plugin->takes_target;
      entry.runs_locally = plugin->runs_locally;
    } else {
      // Whatever follows belongs to the body this build does not have yet.
      entry.node->allow_extras();
      // The empty group hides this positional from the help.
      entry.node->add_option("args", unbuilt_args)->group("");
    }
    commands.push_back(std::move(entry));
  }
  // Exactly one command. A line of options alone, such as `zinq --json`, therefore ends as a parse
  // error, while `zinq` without any words is answered with help before the parse.
  app.require_subcommand(1);
  // Set last: subcommands copy their parent's footer when they are made.
  app.footer(std::string(kFooter));
}

namespace {

// Whether the next word is the value of a global option: "-C", a cluster of short switches that
// ends in it ("-vC"), or a target option without "=".
bool global_value_follows(std::string_view arg) {
  // A new global option that takes a value must be added here. Otherwise, in `--node abc upload`,
  // the word "abc" would be taken for the command and rejected. `--node=abc` is a single word and
  // needs no skipping.
  if (arg == "--node" || arg == "--port" || arg == "--host" || arg == "--ticket") return true;
  return arg.size() >= 2 && arg[0] == '-' && arg[1] != '-' && arg.back() == 'C';
}

// Whether `--help` (the long help) stands before any "--".
bool asks_long_help(std::span<const std::string> args) {
  // Needed before the tree exists, because help texts are chosen while it is built. The first of
  // the two flags decides: `-h --help` gives the short help. CLI11 still handles the flag itself
  // during the parse.
  for (const auto& arg : args) {
    if (arg == "--") return false;
    if (arg == "--help") return true;
    if (arg == "-h") return false;
  }
  return false;
}

// The hidden aliases become their commands' names: the first word that is neither an option nor
// the value of a global option is the command.
std::vector<std::string> with_aliases_resolved(std::span<const std::string> args) {
  // Works on a copy and changes at most one word: `-C dir nodes list` becomes `-C dir node list`.
  // The skipping rules must stay the same as in command_word, or the two would disagree about
  // which word is the command.
  std::vector<std::string> out(args.begin(), args.end());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string& arg = out[i];
    if (arg == "--") break;
    if (global_value_follows(arg)) {
      ++i;
      continue;
    }
    if (!arg.empty() && arg[0] == '-') continue;
    for (const auto& alias : kHiddenAliases) {
      // `arg` refers to out[i], so later rounds compare the new name. No command name is itself an
      // alias, which keeps the replacement to a single step.
      if (arg == alias.alias) out[i] = std::string(alias.name);
    }
    // Words after the command are its own arguments and stay as typed, even if one equals an
    // alias.
    break;
  }
  return out;
}

// Walks up from the node to put its ancestors' names in front: for `client branch` the prefix is
// first "client", then "zinq client". Help that was asked for (status 0) goes to the output text,
// help given as a complaint goes to the error text.
ParseExit help_exit(CLI::App& node, int status) {
  std::string prefix;
  for (auto* parent = node.get_parent(); parent != nullptr; parent = parent->get_parent()) {
    prefix = prefix.empty() ? parent->get_name() : parent->get_name() + " " + prefix;
  }
  ParseExit exit;
  exit.status = status;
  (status == 0 ? exit.out : exit.err) = node.help(prefix);
  return exit;
}

// The command word of the line (after the global options and their values), if any.
std::optional<std::string> command_word(std::span<const std::string> args) {
  // An empty word is returned like any other and then fails as an unrecognized command. Nothing is
  // returned when the line has only options or reaches "--" first.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return std::nullopt;
    if (global_value_follows(arg)) {
      ++i;
      continue;
    }
    if (!arg.empty() && arg[0] == '-') continue;
    return arg;
  }
  return std::nullopt;
}

// A node that has subcommands but was named without one (a group, or `client branch`).
CLI::App* bare_group(CLI::App& node) {
  // The empty filter lists every subcommand, while the call without arguments lists those the
  // parse chose. For `zinq client branch` the first step finds branch chosen, the second finds
  // nothing chosen below it, and branch is returned. A leaf command gives null.
  if (node.get_subcommands({}).empty()) return nullptr;
  auto chosen = node.get_subcommands();
  if (chosen.empty()) return &node;
  return bare_group(*chosen.front());
}

// Whether the line gave `node` nothing at all (no option, no positional).
bool nothing_given(CLI::App& node) {
  for (const auto* option : node.get_options()) {
    // An empty name is what CLI11 reports for an option hidden by an empty group, so such options
    // do not count as given.
    if (option->count() > 0 && option->get_name() != "--help" && !option->get_name().empty()) {
      // Options of the parent reached through fallthrough are counted on the parent.
      return false;
    }
  }
  return node.remaining().empty();
}

}  // namespace

std::variant<ParsedCommandLine, ParseExit> parse_command_line(std::span<const std::string> args) {
  const auto resolved = with_aliases_resolved(args);
  const auto word = command_word(resolved);
  std::string_view only;
  if (word) {
    bool known = false;
    for (const auto& row : kCommands) known = known || row.name == *word;
    // Checked before the tree is built, so `zinq nosuch --help` reports the unknown command and
    // shows no help.
    if (!known) {
      return ParseExit{2, "", "error: unrecognized command '" + *word +
                                  "'\n\nRun `zinq --help` for the list of commands.\n"};
    }
    only = *word;
  }
  // Without a command word `only` is an empty name, not an absent one: no grammar is built, since
  // the top-level help needs just names and abouts.
  auto tree = std::make_shared<CommandTree>(asks_long_help(args), only);
  if (args.empty()) return help_exit(tree->app, 2);
  // CLI11's parse of a vector takes the words from the back, so the first word has to be last.
  std::vector<std::string> reversed(resolved.rbegin(), resolved.rend());
  try {
    tree->app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    // Help and version requests also arrive as exceptions, with code 0 and their text in `out`.
    // CLI11's various error codes are folded into 2.
    const int code = tree->app.exit(e, out, err);
    return ParseExit{code == 0 ? 0 : 2, out.str(), err.str()};
  }

  ParsedCommandLine line;
  line.globals = tree->globals;
  // The option wins over the variable, and an empty variable counts as unset. The variable is read
  // after the parse, so the exclusions among the target options do not apply to it.
  if (!line.globals.ticket) {
    if (const char* from_env = std::getenv("ZINQ_TICKET"); from_env != nullptr && *from_env != 0) {
      line.globals.ticket = std::string(from_env);
    }
  }
  for (auto& entry : tree->commands) {
    if (!entry.node->parsed()) continue;
    line.command = entry.name;
    if (entry.group) {
      // A group named alone shows its help; one without its grammar yet has no subcommands.
      if (auto* bare = bare_group(*entry.node)) return help_exit(*bare, 2);
      // Words collected for a group without an arm skip this help and go on to the dispatcher,
      // which reports the command as not built.
      if (!entry.arm && tree->unbuilt_args.empty() && entry.node->remaining().empty()) {
        return help_exit(*entry.node, 2);
      }
    } else if (entry.name == "install" && nothing_given(*entry.node)) {
      // `zinq install` alone asks for nothing that could be installed. A global switch does not
      // change that: `zinq -v install` still gets the help.
      return help_exit(*entry.node, 2);
    }
    line.arm = entry.arm;
    line.takes_target = entry.takes_target;
    line.runs_locally = entry.runs_locally;
    break;
  }
  // Options are bound to storage inside the tree, so the line takes the tree along to keep it
  // alive while the arm runs. Moved last, because the loop above still reads its entries.
  line.tree = std::move(tree);
  return line;
}

}  // namespace zinq::cli
