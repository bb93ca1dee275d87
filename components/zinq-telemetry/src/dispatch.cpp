// The process-wide layer stack, call-site interest and event/span delivery.
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "zinq/runtime/task_context.hpp"
#include "zinq/telemetry/layer.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::telemetry {
namespace {

// One immutable snapshot of the layers in the order they are called. Nothing changes it once it is
// published, which is what lets delivery walk it without a lock.
struct Stack {
  std::vector<std::shared_ptr<Layer>> layers;
};

// Changes go through mu, while delivery and interest checks read only `current`, so logging does
// not wait for a set-up change.
struct Registry {
  std::mutex mu;
  bool installed = false;                             // guarded by mu
  std::vector<std::shared_ptr<Layer>> global;         // guarded by mu
  std::vector<std::shared_ptr<Layer>> scoped;         // guarded by mu
  // Stacks are never freed: a thread may still walk an old one while a new one is published.
  // They change only at set-up and when tests add capture layers.
  std::vector<std::unique_ptr<Stack>> published;      // guarded by mu
  // Null until the first publish. Readers take null to mean no layers: call sites are disabled,
  // events are dropped and opened spans come back empty.
  std::atomic<const Stack*> current{nullptr};

  // The caller must hold mu. Global layers come first, so they see each event before the scoped
  // ones.
  void publish_locked() {
    auto stack = std::make_unique<Stack>();
    stack->layers = global;
    stack->layers.insert(stack->layers.end(), scoped.begin(), scoped.end());
    // Release pairs with the readers' acquire loads: whoever sees the pointer also sees the filled
    // vector behind it.
    current.store(stack.get(), std::memory_order_release);
    published.push_back(std::move(stack));
    // Bumped after the pointer is stored, so a refresh that reads the new epoch also finds the new
    // stack.
    detail::g_interest_epoch.fetch_add(1, std::memory_order_release);
  }
};

Registry& registry() {
  static auto* r = new Registry();  // outlives static destructors that may still log
  return *r;
}

// Set while this thread is calling layers, so that an event logged from inside a layer is dropped
// instead of recursing.
thread_local bool tl_dispatching = false;

class DispatchScope {
 public:
  // Only the outermost scope on a thread counts as entered. An inner one leaves the flag set when
  // it ends, since the outer delivery is still running.
  DispatchScope() : entered_(!tl_dispatching) { tl_dispatching = true; }
  ~DispatchScope() {
    if (entered_) tl_dispatching = false;
  }
  [[nodiscard]] bool entered() const noexcept { return entered_; }

 private:
  bool entered_;
};

// The cast checks nothing, so the context's span slot must hold a SpanData or null; Span::enter
// stores the former.
std::shared_ptr<const SpanData> current_span() {
  return std::static_pointer_cast<const SpanData>(runtime::current_context().span);
}

// Copies the fields into owned values, because a span outlives the argument list it was opened
// with.
std::vector<RecordedField> record_all(std::initializer_list<Field> fields) {
  std::vector<RecordedField> out;
  out.reserve(fields.size());
  for (const Field& f : fields) out.push_back(to_recorded(f));
  return out;
}

}  // namespace

std::int64_t now_us() noexcept {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return us < 0 ? 0 : us;
}

// Works out whether a layer that has a filter wants this call site and caches the answer. Layers
// without a filter do not count, as they follow the others' decision.
bool Callsite::refresh() const noexcept {
  Registry& r = registry();
  // Read before the stack: a publish in between then leaves a newer answer under the old epoch,
  // not a stale answer under the new one.
  std::uint32_t epoch = detail::g_interest_epoch.load(std::memory_order_acquire);
  const Stack* stack = r.current.load(std::memory_order_acquire);
  bool enabled = false;
  if (stack != nullptr) {
    for (const auto& layer : stack->layers) {
      if (layer->filter() && layer->enabled(meta_)) {
        enabled = true;
        break;
      }
    }
  }
  // Bit 0 is the answer and the bits above it the epoch: epoch 3 and enabled is stored as 7.
  state_.store((epoch << 1) | (enabled ? 1U : 0U), std::memory_order_relaxed);
  return enabled;
}

// Succeeds once per process; a later call gets the error and changes nothing. Scoped layers added
// earlier stay in the stack, behind the global ones.
std::expected<void, TelemetryError> install_global(std::vector<std::shared_ptr<Layer>> layers) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.installed) return std::unexpected(TelemetryError{"failed to set global default subscriber"});
  r.installed = true;
  r.global = std::move(layers);
  r.publish_locked();
  return {};
}

ScopedLayer::ScopedLayer(std::shared_ptr<Layer> layer) : layer_(std::move(layer)) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.scoped.push_back(layer_);
  r.publish_locked();
}

// A thread already walking an older stack may still call the layer after this returns. That stack
// holds its own reference, so the layer stays alive.
ScopedLayer::~ScopedLayer() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::erase(r.scoped, layer_);
  r.publish_locked();
}

namespace detail {

void dispatch_event(const Callsite& site, const Span* parent, std::string_view message,
                    std::initializer_list<Field> fields) {
  DispatchScope scope;
  if (!scope.entered()) return;
  const Stack* stack = registry().current.load(std::memory_order_acquire);
  if (stack == nullptr) return;
  // An explicit parent takes the place of the current span even when it is empty. This local
  // pointer keeps the span alive while the event refers to it by raw pointer.
  std::shared_ptr<const SpanData> span = parent != nullptr ? parent->data() : current_span();
  const Metadata& meta = site.metadata();
  Event event{meta,       message, std::span<const Field>(fields.begin(), fields.size()),
              span.get(), parent != nullptr, now_us()};
  // Interest is settled before the first delivery, because an unfiltered layer early in the stack
  // depends on what a filtered layer after it decides.
  bool any = false;
  for (const auto& layer : stack->layers) any = any || (layer->filter() && layer->enabled(meta));
  if (!any) return;
  for (const auto& layer : stack->layers) {
    if (!layer->filter() || layer->enabled(meta)) layer->on_event(event);
  }
}

}  // namespace detail

// --- spans ---

SpanData::SpanData(const Metadata& meta, std::string name, std::vector<RecordedField> fields,
                   std::shared_ptr<const SpanData> parent)
    : id_([] {
        // Ids start at 1. Relaxed order is enough, since they need only be distinct.
        static std::atomic<std::uint64_t> next{1};
        return next.fetch_add(1, std::memory_order_relaxed);
      }()),
      meta_(&meta),
      name_(std::move(name)),
      parent_(std::move(parent)),
      fields_(std::move(fields)) {}

std::vector<RecordedField> SpanData::fields() const {
  std::lock_guard lock(mu_);
  return fields_;
}

// Replaces the value of a field with the same name in place, keeping its position; a new name goes
// to the end.
void SpanData::record(RecordedField field) const {
  std::lock_guard lock(mu_);
  for (auto& f : fields_) {
    if (f.name == field.name) {
      f.value = std::move(field.value);
      return;
    }
  }
  fields_.push_back(std::move(field));
}

SpanData::~SpanData() {
  // Swapped out so that the extensions are destroyed with mu_ released: their destructors may run
  // foreign code that must not find it locked.
  std::vector<std::pair<const void*, std::shared_ptr<const void>>> ext;
  {
    std::lock_guard lock(mu_);
    ext.swap(ext_);
  }
  ext.clear();
}

// Keys are compared by address, so setter and reader must use the same object as the key.
void SpanData::set_extension(const void* key, std::shared_ptr<const void> value) const {
  std::lock_guard lock(mu_);
  for (auto& [k, v] : ext_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  ext_.emplace_back(key, std::move(value));
}

std::shared_ptr<const void> SpanData::extension(const void* key) const {
  std::lock_guard lock(mu_);
  for (const auto& [k, v] : ext_) {
    if (k == key) return v;
  }
  return nullptr;
}

Span Span::current() { return Span(current_span()); }

Span Span::open(const Callsite& site, std::initializer_list<Field> fields, std::string_view name) {
  return open_child_of(current(), site, fields, name);
}

Span Span::open_child_of(const Span& parent, const Callsite& site,
                         std::initializer_list<Field> fields, std::string_view name) {
  const Stack* stack = registry().current.load(std::memory_order_acquire);
  if (stack == nullptr) return {};
  const Metadata& meta = site.metadata();
  // Built before the dispatch scope is checked, so a span opened inside a layer still exists,
  // though no layer is told of it.
  auto data = std::make_shared<const SpanData>(
      meta, std::string(name.empty() ? meta.name : name), record_all(fields), parent.data());
  DispatchScope scope;
  if (scope.entered()) {
    bool any = false;
    for (const auto& layer : stack->layers) any = any || (layer->filter() && layer->enabled(meta));
    for (const auto& layer : stack->layers) {
      // A filtered layer answers for itself, while an unfiltered one hears of the span only if
      // some filtered layer wants it.
      if (layer->filter() ? layer->enabled(meta) : any) layer->on_new_span(*data);
    }
  }
  return Span(std::move(data));
}

// Makes this the context's current span until the returned guard ends. An empty span gives an
// inactive guard and leaves the context as it was.
Span::Entered Span::enter() const {
  if (!data_) return Entered(nullptr, nullptr, false);
  runtime::TaskContext& ctx = runtime::current_context();
  auto previous = std::exchange(ctx.span, data_);
  return Entered(&ctx, std::move(previous), true);
}

Span::Entered::Entered(void* ctx, std::shared_ptr<const void> previous, bool active) noexcept
    : ctx_(ctx), previous_(std::move(previous)), active_(active) {}

// Clears the source's active flag, so only one of the two guards restores the previous span.
Span::Entered::Entered(Entered&& other) noexcept
    : ctx_(other.ctx_), previous_(std::move(other.previous_)), active_(std::exchange(other.active_, false)) {}

// Restores into the context that was entered, not the one current now. That context must still
// exist, and nested guards must end in reverse order.
Span::Entered::~Entered() {
  if (active_) static_cast<runtime::TaskContext*>(ctx_)->span = std::move(previous_);
}

void Span::record(const Field& field) const {
  if (data_) data_->record(to_recorded(field));
}

}  // namespace zinq::telemetry
