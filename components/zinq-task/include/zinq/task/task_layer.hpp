// The task context layer: code working for a task reports its phase and progress by logging
// ordinary events with the reserved fields "task.id", "task.phase" (text),
// "task.progress.processed" and "task.progress.total" (integers). The layer finds the task
// (the event's own "task.id", else the innermost enclosing span created with one, else the
// running task's `current_task_id` scope) and updates the installed registry in a detached job,
// so the logging call never waits for a registry lock. Text fields given as formatted values
// are not read: code that reports for a task logs its id with `field("task.id", id.text())`,
// never with `debug(...)`. Before a registry is installed the layer changes nothing and
// keeps nothing.
//
// `install_task_registry` is set-once for the process: the first registry and the executor its
// update jobs run on stay. Hooks run on any logging thread; the installed pair is read without
// a lock.
#pragma once

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "zinq/task/registry.hpp"
#include "zinq/telemetry/layer.hpp"

namespace zinq::task {

// One set-once place for a registry and the executor its update jobs run on. The process has
// one (`process_task_registry`); tests may make their own.
class InstalledRegistry {
 public:
  InstalledRegistry() = default;
  ~InstalledRegistry();
  InstalledRegistry(const InstalledRegistry&) = delete;
  InstalledRegistry& operator=(const InstalledRegistry&) = delete;

  // False (and nothing changes) when a registry is installed already.
  bool install(std::shared_ptr<TaskRegistry> registry, asio::any_io_executor executor);
  [[nodiscard]] bool installed() const noexcept {
    return slot_.load(std::memory_order_acquire) != nullptr;
  }
  [[nodiscard]] std::shared_ptr<TaskRegistry> registry() const;

  // Update jobs started and completed so far (for tests and diagnostics).
  [[nodiscard]] std::uint64_t jobs_started() const noexcept { return started_.load(); }
  [[nodiscard]] std::uint64_t jobs_finished() const noexcept { return finished_->load(); }

 private:
  friend class TaskLayer;
  struct Slot {
    std::shared_ptr<TaskRegistry> registry;
    asio::any_io_executor executor;
  };
  std::atomic<const Slot*> slot_{nullptr};
  std::atomic<std::uint64_t> started_{0};
  // Shared with the jobs, which may outlive a test's own registry place.
  std::shared_ptr<std::atomic<std::uint64_t>> finished_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

[[nodiscard]] InstalledRegistry& process_task_registry();
// Installs the process-wide registry once; a later call keeps the first.
bool install_task_registry(std::shared_ptr<TaskRegistry> registry, asio::any_io_executor executor);

class TaskLayer final : public telemetry::Layer {
 public:
  explicit TaskLayer(InstalledRegistry& target = process_task_registry())
      : telemetry::Layer(std::nullopt), target_(target) {}

  void on_new_span(const telemetry::SpanData& span) override;
  void on_event(const telemetry::Event& event) override;

 private:
  InstalledRegistry& target_;
};

// Registers a TaskLayer over the process-wide registry for the telemetry set-up to place
// after the log ring (call before the set-up).
void register_task_context_layer();

}  // namespace zinq::task
