// The body of `journal show`: the node's journal once, or followed by its sequence numbers.

#include <chrono>
#include <cstdio>

#include "zinq/cli/journal_command.hpp"
#include "zinq/client_quic/service_calls.hpp"
#include "zinq/runtime/time.hpp"

namespace zinq::cli {
namespace {

constexpr auto kJournalPoll = std::chrono::seconds(1);

// Writes the batch's lines in the order received; gives the last entry's sequence number.
std::optional<std::uint64_t> print_entries(const std::vector<protocol::ActivityRecord>& entries,
                                           std::FILE* out) {
  if (entries.empty()) return std::nullopt;
  std::string text;
  for (const auto& entry : entries) {
    text += render_journal_entry(entry);
    text += '\n';
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  return entries.back().seq;
}

}  // namespace

asio::awaitable<Outcome> run_journal(JournalCommand command, client_quic::NodeTarget target,
                                     const ProgramContext& context) {
  const auto& show = std::get<JournalCommand::Show>(command.value);
  auto options = context.connect;
  options.port_given = target.port_given;
  auto dialled = client_quic::connect_to_node(target.target, std::move(options));
  auto client = co_await std::move(dialled);
  if (!client) co_return std::unexpected(client.error());
  discover_session_token(context, *client);

  // Each request is made in a statement of its own before it is awaited.
  auto request = [&client, &show](std::optional<std::uint64_t> since_seq) {
    return client_quic::journal_request(*client, since_seq, show.workspace, show.limit);
  };
  auto asked = request(std::nullopt);
  auto first = co_await std::move(asked);
  if (!first) co_return std::unexpected("failed to fetch journal: " + first.error().to_string());
  std::optional<std::uint64_t> cursor = print_entries(*first, context.out);
  if (!show.follow) co_return std::string();

  for (;;) {
    co_await runtime::sleep_for(kJournalPoll);
    auto polled = request(cursor);
    auto next = co_await std::move(polled);
    if (!next) co_return std::unexpected("journal poll error: " + next.error().to_string());
    if (auto last = print_entries(*next, context.out)) cursor = last;
  }
}

}  // namespace zinq::cli
