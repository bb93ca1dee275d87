/*
 * Turns telemetry events that carry a phase or a processed count into updates of the installed
 * task registry. on_new_span parses the task id once and keeps it on the span; on_event takes the
 * id from the event itself, then from the nearest enclosing span that has one, then from the
 * runtime's current task. The update is handed as a detached coroutine to the executor installed
 * beside the registry. Events that arrive before an installation, or for which no id is found, are
 * dropped.
 */
#include "zinq/task/task_layer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <optional>
#include <string>

#include "zinq/runtime/task_context.hpp"
#include "zinq/telemetry/setup.hpp"

namespace zinq::task {

namespace {

// The address names the layer's span extension.
constexpr char kSpanTaskIdKey = 0;

constexpr std::string_view kFieldId = "task.id";
constexpr std::string_view kFieldPhase = "task.phase";
constexpr std::string_view kFieldProcessed = "task.progress.processed";
constexpr std::string_view kFieldTotal = "task.progress.total";

// The views point into the event's own fields, so they must not be kept beyond the handling of
// that event.
struct Collected {
  std::optional<std::string_view> task_id;  // parsed only when the event asks for an update
  std::optional<std::string_view> phase;
  std::optional<std::uint64_t> processed;
  std::optional<std::uint64_t> total;
};

// A value of another kind gives nullopt, which reads later as if the field were absent.
std::optional<std::uint64_t> integer_of(const telemetry::FieldValue& v) {
  using Kind = telemetry::FieldValue::Kind;
  if (v.kind == Kind::U64) return v.u64;
  if (v.kind == Kind::I64) return static_cast<std::uint64_t>(v.i64);
  return std::nullopt;
}

Collected collect(std::span<const telemetry::Field> fields) {
  using Kind = telemetry::FieldValue::Kind;
  Collected c;
  for (const telemetry::Field& f : fields) {
    if (f.name == kFieldId) {
      // The last field of a name wins, and one of the wrong kind clears an earlier good value.
      c.task_id = f.value.kind == Kind::Str ? std::optional(f.value.text) : std::nullopt;
    } else if (f.name == kFieldPhase) {
      c.phase = f.value.kind == Kind::Str ? std::optional(f.value.text) : std::nullopt;
    } else if (f.name == kFieldProcessed) {
      c.processed = integer_of(f.value);
    } else if (f.name == kFieldTotal) {
      c.total = integer_of(f.value);
    }
  }
  return c;
}

// Takes its arguments by value, since it may still run after on_event has returned. The shared
// counter likewise stays alive for as long as the update does.
asio::awaitable<void> run_update(std::shared_ptr<TaskRegistry> registry, TaskId id,
                                 std::optional<std::string> phase,
                                 std::optional<std::uint64_t> processed,
                                 std::optional<std::uint64_t> total,
                                 std::shared_ptr<std::atomic<std::uint64_t>> finished) {
  if (phase) (void)co_await registry->set_task_phase(id, std::move(*phase));
  if (processed) (void)co_await registry->update_task_progress(id, *processed, total);
  // Counted once both attempts are over, whatever they answered.
  finished->fetch_add(1);
}

}  // namespace

InstalledRegistry::~InstalledRegistry() { delete slot_.load(); }

bool InstalledRegistry::install(std::shared_ptr<TaskRegistry> registry,
                                asio::any_io_executor executor) {
  auto* fresh = new Slot{std::move(registry), std::move(executor)};
  const Slot* expected = nullptr;
  // The first installation wins and is not replaced, which lets readers use the raw pointer
  // without counting references. The release half of the exchange makes the finished Slot visible
  // to their acquire loads.
  if (slot_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

std::shared_ptr<TaskRegistry> InstalledRegistry::registry() const {
  const Slot* slot = slot_.load(std::memory_order_acquire);
  return slot ? slot->registry : nullptr;
}

InstalledRegistry& process_task_registry() {
  // Never destroyed: logging threads may still read it while the process exits.
  static auto* slot = new InstalledRegistry();
  return *slot;
}

bool install_task_registry(std::shared_ptr<TaskRegistry> registry, asio::any_io_executor executor) {
  return process_task_registry().install(std::move(registry), std::move(executor));
}

void TaskLayer::on_new_span(const telemetry::SpanData& span) {
  std::optional<TaskId> id;
  for (const telemetry::RecordedField& f : span.fields()) {
    if (f.name != kFieldId) continue;
    const auto* text = std::get_if<std::string>(&f.value);
    // A later task.id field replaces an earlier one even when it does not parse.
    id.reset();
    if (text) {
      if (auto parsed = parse_task_urn(*text)) id = *parsed;
    }
  }
  if (id) span.set_extension(&kSpanTaskIdKey, std::make_shared<const TaskId>(*id));
}

void TaskLayer::on_event(const telemetry::Event& event) {
  Collected c = collect(event.fields);
  // A total without a processed count is no update by itself.
  if (!c.phase && !c.processed) return;
  std::optional<TaskId> id;
  if (c.task_id) {
    if (auto parsed = parse_task_urn(*c.task_id)) id = *parsed;
  }
  for (const telemetry::SpanData* span = event.span; !id && span != nullptr;
       span = span->parent().get()) {
    if (auto ext = span->extension(&kSpanTaskIdKey)) id = *static_cast<const TaskId*>(ext.get());
  }
  if (!id) {
    const std::string& scoped = runtime::current_task_id();
    if (!scoped.empty()) {
      if (auto parsed = parse_task_urn(scoped)) id = *parsed;
    }
  }
  if (!id) return;
  const InstalledRegistry::Slot* slot = target_.slot_.load(std::memory_order_acquire);
  if (slot == nullptr) return;
  // Counted before the spawn, so that finished cannot run ahead of started.
  target_.started_.fetch_add(1);
  std::optional<std::string> phase;
  // Copies the text, because the view dies with the event.
  if (c.phase) phase.emplace(*c.phase);
  asio::co_spawn(slot->executor,
                 run_update(slot->registry, *id, std::move(phase), c.processed, c.total,
                            target_.finished_),
                 asio::detached);
}

void register_task_context_layer() {
  telemetry::register_task_layer(std::make_shared<TaskLayer>());
}

}  // namespace zinq::task
