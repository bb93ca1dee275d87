/*
 * Declares the command line of the `run` and `generate` benchmark subcommands and turns a parsed
 * line into the records that describe the work. Control passes here twice: bench_command_args
 * registers the options before parsing, and bench_command_from_matches reads the chosen subcommand
 * afterwards. The two halves share no variables, only the option names, the default texts and the
 * converters, so a change to one half has to be repeated in the other. Converters are attached at
 * registration and applied again on reading, which lets a default text take the same route as
 * typed text.
 */
#include "bench/bench_command_args.hpp"

#include <cctype>
#include <span>
#include <string_view>

#include "lib/value_conversions.hpp"

namespace zinq::cli {
namespace {

using bench::BenchValue;

// Joins the values as "a, b, c" for both the short help and the conversion error, so the two lists
// cannot differ.
std::string bench_possible_values(std::span<const BenchValue> values) {
  std::string out;
  for (const auto& value : values) {
    // The separator goes before every value but the first, which is recognised by `out` still
    // being empty.
    out += out.empty() ? "" : ", ";
    out += value.value;
  }
  return out;
}

// The option's help with its values: listed after the text in short help, one line each with
// its own help in long help.
std::string bench_help_with_values(std::string_view help, std::span<const BenchValue> values) {
  std::string long_values;
  for (const auto& value : values) {
    long_values += "\n- " + std::string(value.value) + ": " + std::string(value.help);
  }
  return pick_help(std::string(help) + " [possible values: " + bench_possible_values(values) + "]",
                   std::string(help) + "\n\nPossible values:" + long_values);
}

template <class E>
Converted<E> bench_convert_value(std::span<const BenchValue> values, std::string_view text) {
  // The position in the table becomes the enumerator: a match on the third entry gives
  // static_cast<E>(2). Each value table must therefore keep the order of its enum, with
  // enumerators counting up from 0; reordering one alone would silently select the wrong value.
  // The comparison is exact, so case matters and abbreviations fail.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].value == text) return static_cast<E>(i);
  }
  return std::unexpected("possible values: " + bench_possible_values(values));
}

Converted<bench::BenchTarget> bench_convert_target(std::string_view text) {
  return bench_convert_value<bench::BenchTarget>(bench::bench_target_values(), text);
}
Converted<bench::BenchLanguage> bench_convert_language(std::string_view text) {
  return bench_convert_value<bench::BenchLanguage>(bench::bench_language_values(), text);
}
Converted<bench::BenchDataset> bench_convert_dataset(std::string_view text) {
  return bench_convert_value<bench::BenchDataset>(bench::bench_dataset_values(), text);
}

// Keeps the text as typed next to the reference parsed from it; a conversion error is passed on
// unchanged.
Converted<bench::BenchWorkspace> bench_convert_bench_workspace(std::string_view text) {
  auto ref = convert_workspace_ref(text);
  if (!ref) return std::unexpected(std::move(ref).error());
  return bench::BenchWorkspace{std::string(text), *std::move(ref)};
}

// A long option named after its field, with its value name in upper case.
CLI::Option* bench_add_field(CLI::App& sub, const std::string& field, std::string help) {
  // Underscores become hyphens in the option but stay in the value name: a field "max_size" would
  // give `--max-size <MAX_SIZE>`.
  std::string option = "--" + field;
  std::string value_name = field;
  for (auto& c : option) c = c == '_' ? '-' : c;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (auto& c : value_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return sub.add_option(option)->description(std::move(help))->type_name("<" + value_name + ">");
}

// Follows the same naming as bench_add_field, so "skip_ingest" is given as `--skip-ingest`, but
// takes no value.
CLI::Option* bench_add_flag_field(CLI::App& sub, const std::string& field, std::string help) {
  std::string option = "--" + field;
  for (auto& c : option) c = c == '_' ? '-' : c;
  return sub.add_flag(option)->description(std::move(help));
}

// The scale options that both records carry.
void bench_add_scale_fields(CLI::App& sub, bool long_universities_help) {
  constexpr std::string_view kUniversities = "Number of universities to generate (scale factor)";
  std::string universities_help(kUniversities);
  // Only `run` asks for the size examples, and they appear in its long help alone; `generate`
  // shows the plain sentence in both forms.
  if (long_universities_help) {
    universities_help = pick_help(
        kUniversities, std::string(kUniversities) +
                           ".\n\n1 university \xE2\x89\x88 100K triples, 10 \xE2\x89\x88 1M, "
                           "100 \xE2\x89\x88 10M.");
  }
  // The default is text, not a number: bench_field_value later passes "10" through convert_u32, so
  // it must stay convertible.
  converted(bench_add_field(sub, "universities", universities_help)->default_str("10"),
            convert_u32);
  converted(
      bench_add_field(sub, "seed", "Base seed for deterministic generation")->default_str("0"),
      convert_u64);
}

// The parsed value of a field with a default: the typed text, else its default, converted.
template <class T>
T bench_field_value(const CLI::App& sub, const std::string& option, Conversion<T> convert) {
  // The parser has converted the value, and every such field has a default text.
  return converted_value(*sub.get_option(option), convert).value();
}

// A flag has no default text; being present at least once on the line is what makes it true.
bool bench_flag_of(const CLI::App& sub, const std::string& option) {
  return sub.get_option(option)->count() > 0;
}

}  // namespace

void bench_run_args(CLI::App& run) {
  using bench::display_name;
  // The default comes from display_name and is converted again on reading, so it must equal one of
  // the table's values exactly; otherwise the `.value()` in bench_field_value throws. The same
  // holds for language and dataset below.
  converted(
      bench_add_field(run, "target",
                      bench_help_with_values("Server target mode", bench::bench_target_values()))
          ->default_str(std::string(display_name(bench::BenchTarget::Quic))),
      bench_convert_target);
  // Registered without a default, as are ticket, graph and workspace, so leaving one out remains
  // distinguishable from giving it.
  bench_add_field(run, "url", "HTTP server URL (required for target=http)");
  bench_add_field(run, "ticket", "Node ticket of the QUIC peer (for target=quic)");
  bench_add_flag_field(run, "discover",
                       "Find the QUIC peer by discovery (mDNS and DHT look-ups of published node "
                       "addresses)");
  converted(
      bench_add_field(run, "language",
                      bench_help_with_values("Query language", bench::bench_language_values()))
          ->default_str(std::string(display_name(bench::BenchLanguage::Sparql))),
      bench_convert_language);
  converted(bench_add_field(run, "dataset",
                            bench_help_with_values("Dataset variant to benchmark",
                                                   bench::bench_dataset_values()))
                ->default_str(std::string(display_name(bench::BenchDataset::Lubm))),
            bench_convert_dataset);
  bench_add_scale_fields(run, true);
  bench_add_field(run, "graph",
                  "Override the graph IRI (default: auto-generated from dataset + scale)");
  converted(
      bench_add_field(run, "workspace",
                      "Workspace to benchmark (name or URN); defaults to the active workspace"),
      bench_convert_bench_workspace);
  bench_add_flag_field(run, "skip_ingest", "Skip data loading (query pre-loaded data)");
  bench_add_flag_field(run, "debug", "Show the verbose trace output of every component");
  bench_add_flag_field(run, "markdown", "Print a Markdown benchmark report to stdout");
}

void bench_generate_args(CLI::App& generate) {
  bench_add_scale_fields(generate, false);
  bench_add_field(generate, "output", "Output file path for the generated N-Triples")
      ->default_str(std::string(bench::kDefaultGenerateOutput));
}

// Names are looked up in their hyphenated form, and CLI11's get_option throws for one that was
// never registered, so renaming a field in bench_run_args means renaming it here too.
bench::BenchArgs bench_run_args_from_matches(const CLI::App& run) {
  bench::BenchArgs args;
  args.target = bench_field_value(run, "--target", bench_convert_target);
  args.url = option_text(*run.get_option("--url"));
  args.ticket = option_text(*run.get_option("--ticket"));
  args.discover = bench_flag_of(run, "--discover");
  args.language = bench_field_value(run, "--language", bench_convert_language);
  args.dataset = bench_field_value(run, "--dataset", bench_convert_dataset);
  args.universities = bench_field_value(run, "--universities", convert_u32);
  args.seed = bench_field_value(run, "--seed", convert_u64);
  args.graph = option_text(*run.get_option("--graph"));
  // Read without bench_field_value, since that helper demands a value and this option may be
  // absent.
  args.workspace = converted_value(*run.get_option("--workspace"), bench_convert_bench_workspace);
  args.skip_ingest = bench_flag_of(run, "--skip-ingest");
  args.debug = bench_flag_of(run, "--debug");
  args.markdown = bench_flag_of(run, "--markdown");
  return args;
}

bench::GenerateArgs bench_generate_args_from_matches(const CLI::App& generate) {
  bench::GenerateArgs args;
  args.universities = bench_field_value(generate, "--universities", convert_u32);
  args.seed = bench_field_value(generate, "--seed", convert_u64);
  // The `.value()` relies on the default text that bench_generate_args gives this option.
  args.output = option_text(*generate.get_option("--output")).value();
  return args;
}

void bench_command_args(CLI::App& group) {
  bench_run_args(*group.add_subcommand("run", "Run the end-to-end LUBM benchmark"));
  bench_generate_args(*group.add_subcommand("generate", "Generate LUBM data as N-Triples files"));
}

std::expected<BenchCommand, std::string> bench_command_from_matches(const CLI::App& group) {
  // On a parsed group, get_subcommands() yields the subcommands that were used on the line, not
  // all those registered; an empty result means none was typed.
  const auto chosen = group.get_subcommands();
  if (chosen.empty()) return std::unexpected("A subcommand is required");
  const CLI::App& sub = *chosen.front();
  if (sub.get_name() == "run") {
    return BenchCommand{BenchCommand::Run{bench_run_args_from_matches(sub)}};
  }
  if (sub.get_name() == "generate") {
    return BenchCommand{BenchCommand::Generate{bench_generate_args_from_matches(sub)}};
  }
  // Reached when a subcommand is registered in bench_command_args but has no branch above.
  return std::unexpected("unrecognized subcommand '" + sub.get_name() + "'");
}

}  // namespace zinq::cli
