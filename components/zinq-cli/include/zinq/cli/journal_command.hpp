#pragma once
// The `journal` group: its parsed value, its grammar, and the one-line text of a journal entry.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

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

}  // namespace zinq::cli
