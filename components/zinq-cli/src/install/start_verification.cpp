// The start check after an install: each program's recent journal, read once per poll, judged
// line by line for each of its services.

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <map>

#include "trim_blank.hpp"
#include "zinq/cli/start_verification.hpp"

namespace zinq::cli {
namespace {

using detail::trim_blank;

template <class Markers>
bool has_marker(std::string_view line, const Markers& markers) {
  for (std::string_view marker : markers) {
    if (line.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// The returned views point into `text`, so it must outlive them. A newline ends a line rather than
// starting another: "a\r\n\nb\n" gives "a", "" and "b", with no empty line after the last one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

}  // namespace

// Two passes over the same lines: any fatal line decides the verdict before start lines are looked
// at, so a service that logged a start and then a fatal error, or the reverse, is Fatal. With
// neither kind of line it is still Starting.
ServiceHealth classify_service_log(std::string_view text, std::string_view filter) {
  const auto lines = lines_of(text);
  // The log covers every unit of a program, so lines are tied to one service by containing
  // `filter`; an empty filter accepts every line.
  auto counts = [&](std::string_view line) {
    return filter.empty() || line.find(filter) != std::string_view::npos;
  };
  for (std::string_view line : lines) {
    if (!counts(line) || !has_marker(line, kFatalMarkers)) continue;
    std::string_view message = line;
    // Keeps only the text between the first "error=" and the next one: "x error=disk full
    // error=io" gives "disk full" after trimming. A line without "error=" is reported whole.
    if (const auto at = line.find("error="); at != std::string_view::npos) {
      message = line.substr(at + 6);
      if (const auto next = message.find("error="); next != std::string_view::npos) {
        message = message.substr(0, next);
      }
    }
    return {ServiceHealth::Kind::Fatal, trim_blank(message)};
  }
  for (std::string_view line : lines) {
    if (counts(line) && has_marker(line, kStartMarkers)) return {ServiceHealth::Kind::Healthy, {}};
  }
  return {ServiceHealth::Kind::Starting, {}};
}

std::string strip_did_key_prefix(std::string_view text) {
  if (text.starts_with("did:key:")) text.remove_prefix(8);
  return std::string(text);
}

std::string installed_unit(const InstalledService& service) {
  return service.program + "-" + strip_did_key_prefix(service.node_id) + ".service";
}

// The glob "-u program-*" takes in all units of the program at once, and "-o cat" leaves the bare
// messages. A run that could not be made and a non-zero exit both give nullopt, which the caller
// treats as no news in this round.
std::optional<std::string> fetch_recent_service_log(daemon::ProcessRunner& runner,
                                                    std::string_view program, bool user_mode,
                                                    std::uint64_t seconds) {
  std::vector<std::string> args;
  if (user_mode) args.emplace_back("--user");
  args.insert(args.end(), {"-u", std::string(program) + "-*", "--since=-" + std::to_string(seconds)
      + "s",
                           "-o", "cat", "--no-pager"});
  auto ran = runner.run("journalctl", args);
  if (!ran || !ran->success()) return std::nullopt;
  return std::move(ran->stdout_text);
}

asio::awaitable<void> verify_services_started(std::vector<InstalledService> services,
                                              StartVerification how) {
  using Clock = std::chrono::steady_clock;
  daemon::ProcessRunner& runner = how.runner != nullptr ? *how.runner
      : daemon::default_process_runner();
  auto now = how.now ? how.now : [] { return Clock::now(); };
  auto print = [&](std::string_view text) {
    if (how.print) how.print(text);
  };
  print("Verifying services started...\n");
  const auto start = now();
  std::vector<std::optional<ServiceHealth>> states(services.size());
  auto pending = [&] {
    for (const auto& state : states) {
      if (!state) return true;
    }
    return false;
  };
  auto executor = co_await asio::this_coro::executor;
  // With no services nothing is pending, so the loop is skipped. The limit is tested before the
  // pause, so a last round may finish somewhat after it.
  while (now() - start < how.limit && pending()) {
    if (how.pause) {
      auto pausing = how.pause(how.interval);
      co_await std::move(pausing);
    } else {
      asio::steady_timer timer(executor, how.interval);
      auto waiting = timer.async_wait(asio::use_awaitable);
      co_await std::move(waiting);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now() - start).count();
    // The window grows with the wait so that it still reaches back before `start`, whose lines may
    // hold the only marker: after 0.4 s it is 1 + 5 = 6 s, after 12.9 s it is 12 + 5 = 17 s.
    const std::uint64_t look_back = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 1))
        + 5;
    std::map<std::string, std::string, std::less<>> logs;
    for (const auto& service : services) {
      // Services of one program share a single journalctl call per round. A failed call stores
      // nothing, so the next service of that program tries again.
      if (logs.contains(service.program)) continue;
      if (auto text = fetch_recent_service_log(runner, service.program, service.user_mode,
          look_back)) {
        logs.emplace(service.program, std::move(*text));
      }
    }
    for (std::size_t i = 0; i < services.size(); ++i) {
      // A verdict is final once stored; later rounds do not judge that service again.
      if (states[i]) continue;
      const auto log = logs.find(services[i].program);
      if (log == logs.end()) continue;
      ServiceHealth health = classify_service_log(log->second, services[i].node_id);
      // Starting is not stored, which keeps the service pending and, once the limit is reached,
      // has it reported as NOT RUNNING.
      if (health.kind != ServiceHealth::Kind::Starting) states[i] = std::move(health);
    }
  }
  for (std::size_t i = 0; i < services.size(); ++i) {
    const auto& service = services[i];
    const std::string check = std::string("    Check logs: journalctl ") +
                              (service.user_mode ? "--user " : "") + "-u " + installed_unit(
                                  service) +
                              "\n";
    const std::string head = "  " + service.name + " (" + service.program + "): ";
    if (states[i] && states[i]->kind == ServiceHealth::Kind::Healthy) {
      print(head + "healthy\n");
    } else if (states[i] && states[i]->kind == ServiceHealth::Kind::Fatal) {
      print(head + "FATAL \xE2\x80\x94 " + states[i]->message + "\n");
      print("    The service will keep restarting but cannot recover without intervention.\n");
      print(check);
    } else {
      print(head + "NOT RUNNING\n");
      print(check);
    }
  }
}

}  // namespace zinq::cli
