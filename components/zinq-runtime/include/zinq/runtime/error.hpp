// The runtime's error: why a wait, a spawned task or a blocking job ended without its value.
// A plain value type; copy it freely between threads.
#pragma once

#include <string>

namespace zinq::runtime {

class RuntimeError {
 public:
  enum class Kind {
    TaskFailed,      // a spawned task ended with an exception; detail holds its text
    TaskCancelled,   // a spawned task was aborted before it finished
    BlockingFailed,  // a blocking-pool job threw or the pool shut down before running it
    ChannelClosed,   // the other side of a channel is gone or the channel was closed
    OneshotDropped,  // a one-shot sender was dropped without sending a value
    SemaphoreClosed, // the semaphore was closed while or before waiting
    Poisoned,        // a blocking mutex was poisoned by a holder that failed
    Timeout,         // a deadline passed before the awaited operation finished
  };

  RuntimeError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The failure's own text (an exception's what(), a lock's name); may be empty.
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  // Display text, e.g. "task failed: out of range" or "background task failed".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace zinq::runtime
