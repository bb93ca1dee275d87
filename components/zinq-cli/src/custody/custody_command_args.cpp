// The `custody` group's grammar and its parsed value.

#include "custody/custody_command_args.hpp"

#include "program/group_args.hpp"
#include "zinq/cli/program_context.hpp"

namespace zinq::cli {
namespace ga = group_args;

namespace custody_grammar {

// Each subcommand has a short and a long help text, and `pick_help` chooses one while the tree is
// being built.
constexpr std::string_view kStatusHelp = "Show storage usage and block counts";
constexpr std::string_view kStatusLongHelp =
    "Show storage usage and block counts.\n\n"
    "Queries the Zivurerav for an aggregate usage report. When `--wallet` is given, shows usage "
    "for that wallet only; otherwise shows totals across all wallets.";
constexpr std::string_view kGcHelp = "Bulk-delete all blocks for a workspace";
constexpr std::string_view kGcLongHelp =
    "Bulk-delete all blocks for a workspace.\n\n"
    "Sends a `DropWorkspace` request to the Zivurerav, which removes every block tagged with the "
    "given workspace ID.";
constexpr std::string_view kOfferHelp = "Show the Zivurerav's pricing and capacity";
constexpr std::string_view kOfferLongHelp =
    "Show the Zivurerav's pricing and capacity.\n\n"
    "Queries the Zivurerav for its current storage offer, including available capacity, price "
    "per GiB/month, and maximum pin duration.";

// These names must match the ones declared in `custody_command_args`. The reader tests for the
// first two and takes whatever is left as `offer`, so a name added here needs an arm of its own
// there.
constexpr std::string_view kNames[] = {"status", "gc", "offer"};

}  // namespace custody_grammar

void custody_command_args(CLI::App& group) {
  using namespace custody_grammar;
  auto* status = group.add_subcommand("status", pick_help(kStatusHelp, kStatusLongHelp));
  // The wallet is kept as plain text here. It is parsed as a DID only when the status command
  // runs.
  ga::add_text(*status, "--wallet", "WALLET",
               "Wallet DID to query (`did:key:z6Mk...`). Omit for aggregate totals");
  auto* gc = group.add_subcommand("gc", pick_help(kGcHelp, kGcLongHelp));
  // Required because the reader takes the workspace ID without a fallback: a `gc` line that names
  // no workspace must fail in the parser.
  ga::add_workspace_id(*gc, "--workspace", "WORKSPACE",
                       "Workspace ID whose blocks should be removed (`urn:zinq:workspace:<uuid>`)")
      ->required();
  group.add_subcommand("offer", pick_help(kOfferHelp, kOfferLongHelp));
}

std::expected<CustodyCommand, std::string> custody_command_from_matches(const CLI::App& group) {
  using namespace custody_grammar;
  const auto matched = ga::matched_subcommand(group, kNames);
  if (!matched) return std::unexpected(matched.error());
  // The first star unwraps the expected, the second follows the pointer to the matched subcommand.
  const CLI::App& sub = **matched;
  const std::string& name = sub.get_name();
  using C = CustodyCommand;
  // Omitting `--wallet` gives an empty string, which `custody_status` takes as no wallet named and
  // sends on without parsing.
  if (name == "status") return C{C::Status{ga::text(sub, "--wallet").value_or("")}};
  if (name == "gc") return C{C::Gc{ga::workspace_id(sub, "--workspace")}};
  // No name test is needed: `offer` is the one entry of `kNames` not handled above.
  return C{C::Offer{}};
}

}  // namespace zinq::cli
