#pragma once
// The `journal` group: its parsed value, its grammar, and the one-line text of a journal entry.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "zinq/cli/program_context.hpp"
#include "zinq/client_quic/connect.hpp"
#include "zinq/protocol/records/task.hpp"

namespace CLI {
class App;
}

namespace zinq::cli {

inline constexpr std::uint64_t kDefaultJournalLimit = 50;

struct JournalCommand {
  struct Show {
    std::uint64_t limit = kDefaultJournalLimit;
    bool follow = false;
    std::optional<std::string> workspace;  // as typed
  };
  std::variant<Show> value;
};

// Adds `show` under the group's node.
void journal_command_args(CLI::App& journal);
[[nodiscard]] JournalCommand journal_command_from_matches(const CLI::App& journal);

// "22:13:20.123 0000000000ab state    done": the UTC time of day, the task (its last 12
// characters when longer than 20), the label padded to 8 and the event's detail. No line end.
[[nodiscard]] std::string render_journal_entry(const protocol::ActivityRecord& record);

// The body of `journal show` against the node `target` names: the journal's entries (with the
// workspace filter exactly as typed and the limit), one line each on the context's output in
// the order received, then an empty text. With `--follow` it asks again every second for the
// entries after the last one printed, and ends only when a request fails.
[[nodiscard]] asio::awaitable<Outcome> run_journal(JournalCommand command,
                                                   client_quic::NodeTarget target,
                                                   const ProgramContext& context);

}  // namespace zinq::cli
