/*
 * Builds the process-wide logging stack from environment variables and caller settings. The public
 * init functions all end in one routine, which stacks console, file, ring-buffer, task and trace
 * layers, installs them globally as its last step, and returns a guard that shares ownership of
 * the file writer, ring and exporter. An interactive flavour reports file-log trouble to the
 * caller, while a service flavour tolerates most of it. A task layer must be registered before
 * init to be included. A separate terminate hook logs the cause of a crash before the process
 * aborts.
 */
#include "zinq/telemetry/setup.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

#include "utf8.hpp"
#include "zinq/telemetry/line_format.hpp"
#include "zinq/telemetry/trace_export.hpp"

namespace zinq::telemetry {
namespace {

constexpr std::size_t kLiveCapacity = 65'536;
constexpr std::size_t kRingCapacity = 100'000;

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !detail::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Returns a view into the caller's buffer, so the owning string must outlive it. The casts matter
// because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Decimal digits with an optional leading plus sign, within 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  // Only one sign is dropped: "+7" gives 7, but "++7", "+" and "" give nullopt.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, a next digit of 5 gives
    // exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

class ConsoleLayer final : public Layer {
 public:
  ConsoleLayer(Filter filter, bool colour) : Layer(std::move(filter)), colour_(colour) {}
  void on_event(const Event& event) override {
    std::string line = format_console_line(event, colour_);
    // Formatting is done before the lock is taken, so threads wait on each other only for the
    // write itself.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  bool colour_;
  std::mutex mu_;
};

std::mutex g_task_layer_mu;
std::shared_ptr<Layer> g_task_layer;  // guarded by g_task_layer_mu

// Decides colour, the Fly notice, and whether directory and pruning failures are returned or
// tolerated.
enum class Flavour { Interactive, Service };

std::expected<TelemetryGuard, TelemetryError> set_up(Flavour flavour, std::string_view default_filter,
                                                     std::optional<FileLogConfig> files,
                                                     const std::optional<std::string>& service_name) {
  const bool interactive = flavour == Flavour::Interactive;
  std::string console_text = filter_string_from_env(default_filter);
  bool colour = false;
  if (interactive) {
    auto no_color = env_text("NO_COLOR");
    // An empty NO_COLOR counts as unset, so colour stays on; any non-empty valid UTF-8 value, even
    // "0", turns it off.
    colour = !(no_color && !no_color->empty());
  }
  std::vector<std::shared_ptr<Layer>> layers;
  layers.push_back(std::make_shared<ConsoleLayer>(Filter::parse(console_text), colour));

  TelemetryGuard guard;
  if (files && is_fly_runtime()) {
    if (interactive) {
      std::fputs("ZINQ telemetry: detected Fly runtime; disabling file logs and writing only to stderr\n",
                 stderr);
    }
    files.reset();
  }
  if (files) {
    std::error_code ec;
    std::filesystem::create_directories(files->log_dir, ec);
    // An error is ignored if the directory exists anyway. Otherwise an interactive start fails,
    // while a service drops file logging and carries on with the other layers.
    if (ec && !std::filesystem::is_directory(files->log_dir)) {
      if (interactive) {
        return std::unexpected(TelemetryError{
            fmt::format("failed to create log directory {}: {}", files->log_dir.string(), ec.message())});
      }
      files.reset();
    }
  }
  if (files) {
    RollingFileAppender appender(files->rotation, files->log_dir, files->file_prefix);
    // Must be set before the appender is moved into the writer below.
    appender.keep_newest(files->max_files);  // pruned again at every switch of period
    // Unlike a directory failure, this ends setup for both flavours.
    if (!appender.open()) return std::unexpected(TelemetryError{"failed to initialize rolling file appender"});
    SizeCappedFileWriter writer(std::move(appender), files->max_file_size_bytes, files->rotation);
    guard.file_guard = std::make_shared<FileWriterGuard>(std::move(writer));
    // Pruning here covers files left by earlier runs. A service ignores a failure and keeps its
    // file layer.
    if (auto pruned = prune_rotated_logs(files->log_dir, files->file_prefix, files->max_files);
        !pruned && interactive) {
      return std::unexpected(TelemetryError{fmt::format("failed to prune rotated logs in {}: {}",
                                                        files->log_dir.string(), pruned.error())});
    }
    layers.push_back(std::make_shared<FileLayer>(guard.file_guard, Filter::parse(console_text)));
    // Set only once file logging is really active, so it stays unset when files were dropped
    // above.
    guard.log_dir = files->log_dir;
  }
  guard.log_ring = std::make_shared<LogRingBuffer>(kLiveCapacity, kRingCapacity);
  layers.push_back(std::make_shared<LogBroadcastLayer>(guard.log_ring, Filter::parse(RING_FILTER)));
  {
    // The layer is copied out under the lock. One registered after this point does not join the
    // stack being built.
    std::lock_guard lock(g_task_layer_mu);
    if (g_task_layer) layers.push_back(g_task_layer);
  }
  if (otel_enabled_from_env()) {
    auto exporter = build_otlp_tracer(service_name);
    if (!exporter) return std::unexpected(exporter.error());
    layers.push_back(make_trace_export_layer(*exporter, Filter::parse(console_text)));
    guard.trace_export = std::make_shared<TraceExportGuard>(*exporter);
  }
  // Installing comes last, so an earlier error returns without having replaced the global layers.
  if (auto installed = install_global(std::move(layers)); !installed) {
    return std::unexpected(installed.error());
  }
  return guard;
}

std::optional<FileLogConfig> config_from_env(const std::filesystem::path& data_dir,
                                             std::string_view prefix) {
  // Reading the log directory can create folders on disk, so this call has side effects even
  // before setup starts.
  return FileLogConfig{log_dir_from_env(data_dir), std::string(prefix), log_max_files_from_env(),
                       log_max_file_size_mb_from_env(), log_rotation_from_env()};
}

}  // namespace

std::filesystem::path log_dir_from_env(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  // An explicit directory is returned as given, without being created here; a blank value falls
  // through to the defaults.
  if (auto v = env_text("ZINQ_LOG_DIR")) {
    std::string_view t = trim(*v);
    if (!t.empty()) return fs::path(std::string(t));
  }
  std::error_code ec;
  fs::path a = data_dir / "logs";
  fs::create_directories(a, ec);
  if (!ec) return a;
  std::string last = data_dir.filename().string();
  // A trailing slash leaves filename() empty, so the parent is used: "/srv/app/" gives "app", and
  // the fallback becomes /var/log/zinq/app/logs.
  if (last.empty()) last = data_dir.parent_path().filename().string();
  if (!detail::valid_utf8(last) || last.empty()) last = "unknown";
  fs::path b = fs::path("/var/log") / "zinq" / last / "logs";
  ec.clear();
  fs::create_directories(b, ec);
  if (!ec) return b;
  // When neither location can be created, the first is returned and setup meets the failure again,
  // where the flavour decides the outcome.
  return a;
}

LogRotation log_rotation_from_env() {
  auto v = env_text("ZINQ_LOG_ROTATION");
  if (!v) return LogRotation::Hourly;
  std::string lower;
  for (char c : *v) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "minutely") return LogRotation::Minutely;
  if (lower == "hourly") return LogRotation::Hourly;
  if (lower == "never") return LogRotation::Never;
  // Unset means hourly, but any unrecognised text means daily. Case is ignored and spaces are not,
  // so " hourly" also lands here.
  return LogRotation::Daily;
}

std::uint64_t log_max_files_from_env() {
  auto v = env_text("ZINQ_LOG_MAX_FILES");
  auto n = v ? parse_count(*v) : std::nullopt;
  // Zero, like unset or malformed text, falls back to 7.
  return n && *n != 0 ? *n : 7;
}

std::uint64_t log_max_file_size_mb_from_env() {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  auto v = env_text("ZINQ_LOG_MAX_FILE_SIZE_MB");
  auto n = v ? parse_count(*v) : std::nullopt;
  // The result is in bytes although the variable counts MiB: 5 gives 5242880. Values whose product
  // would overflow get the 100 MiB default.
  if (!n || *n > UINT64_MAX / kMiB) return 100 * kMiB;
  return *n * kMiB;
}

bool otel_enabled_from_env() {
  auto v = env_text("ZINQ_OTEL_ENABLED");
  if (!v) return false;
  std::string_view t = trim(*v);
  // The match is case-sensitive, so "TRUE" leaves export off.
  return t == "true" || t == "yes" || t == "1";
}

// Presence is what counts: an empty value is enough.
bool is_fly_runtime() { return env_text("FLY_ALLOC_ID") || env_text("FLY_MACHINE_ID"); }

std::string filter_string_from_env(std::string_view default_text) {
  // A variable set to an empty string still overrides the default text.
  if (auto v = env_text(std::string(kFilterVariable).c_str())) return *v;
  return std::string(default_text);
}

void register_task_layer(std::shared_ptr<Layer> layer) {
  std::lock_guard lock(g_task_layer_mu);
  // Replaces any earlier registration; passing null clears it.
  g_task_layer = std::move(layer);
}

std::expected<TelemetryGuard, TelemetryError> init_telemetry_with_filter(
    std::string_view default_filter, std::optional<FileLogConfig> files,
    std::optional<std::string> service_name) {
  return set_up(Flavour::Interactive, default_filter, std::move(files), service_name);
}

std::expected<TelemetryGuard, TelemetryError> init_telemetry(std::optional<FileLogConfig> files) {
  return set_up(Flavour::Service, DEFAULT_INFO_FILTER, std::move(files), std::nullopt);
}

std::expected<TelemetryGuard, TelemetryError> init_telemetry_with_file_logs_and_filter(
    std::string_view default_filter, const std::filesystem::path& data_dir, std::string_view prefix) {
  return init_telemetry_with_filter(default_filter, config_from_env(data_dir, prefix));
}

std::expected<TelemetryGuard, TelemetryError> init_telemetry_with_file_logs(
    const std::filesystem::path& data_dir, std::string_view prefix) {
  return init_telemetry(config_from_env(data_dir, prefix));
}

std::expected<TelemetryGuard, TelemetryError> init_telemetry_default_filter() {
  return init_telemetry_with_filter(DEFAULT_INFO_FILTER, std::nullopt);
}

std::expected<TelemetryGuard, TelemetryError> init_telemetry_console() {
  return init_telemetry(std::nullopt);
}

std::expected<void, TelemetryError> init_host_telemetry(std::string_view default_filter) {
  auto guard = init_telemetry_with_filter(default_filter, std::nullopt);
  if (!guard) return std::unexpected(guard.error());
  return {};
}

// Reports twice, through the layers and straight to stderr, so the message still appears if no
// layer accepts the event. It returns to its caller; ending the process is left to the terminate
// handler.
void telemetry_panic_hook(std::string_view message, std::string_view location) {
  ZINQ_ERROR("zinq_telemetry", "PANIC \xE2\x80\x94 process aborting", field("panic.message", message),
             field("panic.location", location));
  std::string line = fmt::format("PANIC at {}: {}\n", location, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace {
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  std::string message = "unknown panic payload";
  // Null when terminate was called with no exception in flight. Rethrowing is how the type is
  // found; other types keep the default message.
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (const std::string& s) {
      message = s;
    } catch (const char* s) {
      message = s;
    } catch (...) {
    }
  }
  // C++ gives a terminate handler no source location of its cause.
  telemetry_panic_hook(message, "unknown:0:0");
  // Gives the earlier handler its turn; abort covers the case where there is none or it returns.
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}
}  // namespace

void install_telemetry_panic_hook() {
  std::terminate_handler previous = std::set_terminate(on_terminate);
  // On a second install the previous handler is this one. Storing it would make on_terminate call
  // itself without end.
  if (previous != on_terminate) g_previous_terminate = previous;
}

}  // namespace zinq::telemetry
