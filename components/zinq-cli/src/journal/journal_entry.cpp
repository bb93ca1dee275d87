// One journal entry as one line.

#include <charconv>

#include "lib/char_slices.hpp"
#include "lib/terminal_text.hpp"
#include "zinq/cli/journal_command.hpp"

namespace zinq::cli {
namespace {

constexpr std::string_view kJournalEllipsis = "\xE2\x80\xA6";  // …
constexpr std::string_view kJournalArrow = "\xE2\x86\x92 ";    // → and a blank

// Pads with zeros but never cuts: 7 with 3 digits gives "007", 1234 with 2 digits gives "1234".
// The buffer holds the 20 digits of the largest 64-bit value, so the conversion cannot fail.
void append_padded_number(std::string& out, std::uint64_t value, std::size_t digits) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  const auto len = static_cast<std::size_t>(end - buf);
  if (len < digits) out.append(digits - len, '0');
  out.append(buf, len);
}

void append_decimal(std::string& out, std::uint64_t value) { append_padded_number(out, value, 0); }

// `text`, then blanks up to `width` characters.
void append_left_aligned(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  const std::size_t n = chars::count(text);
  if (n < width) out.append(width - n, ' ');
}

// The enum value is the index into the wire names, so the enumerators must stay in the order of
// that table.
std::string_view state_name(protocol::TaskState state) {
  return protocol::wire_variants(state).wire[static_cast<std::size_t>(state)];
}

void append_detail(std::string& out, const protocol::ActivityEvent& event) {
  std::visit(
      [&out](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, protocol::ActivityEvent::Created>) {
          out += protocol::wire_variants(e.kind).wire[static_cast<std::size_t>(e.kind)];
          out += " created";
          if (e.client) {
            out += " by ";
            // Up to 20 characters are shown whole; a longer caller shrinks to its first 8, an
            // ellipsis and its last 4, 13 characters in all before escaping.
            if (chars::count(*e.client) <= 20) {
              append_terminal_safe(out, *e.client);
            } else {
              append_terminal_safe(out, chars::first(*e.client, 8));
              out += kJournalEllipsis;
              append_terminal_safe(out, chars::last(*e.client, 4));
            }
          }
          if (e.workspace_id) {
            out += " in ";
            if (chars::count(*e.workspace_id) <= 30) {
              append_terminal_safe(out, *e.workspace_id);
            } else {
              append_terminal_safe(out, chars::first(*e.workspace_id, 30));
              out += kJournalEllipsis;
            }
          }
        } else if constexpr (std::is_same_v<E, protocol::ActivityEvent::PhaseChange>) {
          out += kJournalArrow;
          append_terminal_safe(out, e.phase);
        } else if constexpr (std::is_same_v<E, protocol::ActivityEvent::Progress>) {
          append_decimal(out, e.processed);
          if (e.total) {
            out += '/';
            append_decimal(out, *e.total);
          }
          out += ' ';
          append_terminal_safe(out, e.unit);
        } else {
          // Takes every alternative not named above, so a new event type lands here and must have
          // `new_status` and `error` to compile.
          out += state_name(e.new_status);
          if (e.error) {
            out += ": ";
            append_terminal_safe(out, *e.error);
          }
        }
      },
      event.value);
}

// The labels follow the order of the variant's alternatives; adding or moving one there needs the
// same change here, or the index picks a wrong label or runs past the array.
std::string_view label_of(const protocol::ActivityEvent& event) {
  constexpr std::string_view kLabels[] = {"created", "phase", "progress", "state"};
  return kLabels[event.value.index()];
}

}  // namespace

std::string render_journal_entry(const protocol::ActivityRecord& record) {
  std::string out;
  out.reserve(96);
  const std::uint64_t ms = record.timestamp;
  // The time of day is cut out of a millisecond count with the days dropped and no time zone
  // applied: 90'061'001 gives 25 % 24 = 1 hour, 1501 % 60 = 1 minute, 90'061 % 60 = 1 second and 1
  // ms, so "01:01:01.001".
  append_padded_number(out, ms / 3'600'000 % 24, 2);
  out += ':';
  append_padded_number(out, ms / 60'000 % 60, 2);
  out += ':';
  append_padded_number(out, ms / 1'000 % 60, 2);
  out += '.';
  append_padded_number(out, ms % 1'000, 3);
  out += ' ';
  const std::string_view task = record.task_id;
  // Shortening comes before escaping, so an escape is never cut in half. An id of 13 to 20
  // characters stays whole and pushes the later columns to the right.
  append_left_aligned(out, terminal_safe(chars::count(task) <= 20 ? task : chars::last(task, 12)),
                      12);
  out += ' ';
  append_left_aligned(out, label_of(record.event), 8);
  out += ' ';
  append_detail(out, record.event);
  return out;
}

}  // namespace zinq::cli
