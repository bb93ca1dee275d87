#pragma once
// The next deadlines of an endpoint's connections behind one timer wait. Every flush moves a
// connection's deadline, and a wait set again costs the process's shared timer a system call
// under the reactor's lock, besides the cancelled wait's handler; with a wait per connection a
// node that asks many peers at once paid that for each of them. Here a deadline is a place in
// an ordered set (no system call), and the wait is set again only when the earliest deadline
// of all moves before the one it waits for. A wait that fires early (the deadline it was set
// for moved later or went) sets the next one. Strand only.

#include <asio/steady_timer.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "async_op.hpp"

namespace zinq::endpoint::detail {

class ConnDeadlines;

// What a deadline belongs to.
class Timed {
 public:
  virtual ~Timed() = default;
  // The deadline came; it was taken out of the set first.
  virtual void on_deadline() = 0;

 private:
  friend class ConnDeadlines;
  std::optional<std::multimap<std::uint64_t, std::weak_ptr<Timed>>::iterator> deadline_;
};

class ConnDeadlines : public std::enable_shared_from_this<ConnDeadlines> {
 public:
  // Times are nanoseconds on the steady clock, as ngtcp2 counts them.
  explicit ConnDeadlines(const Strand& strand);
  ConnDeadlines(const ConnDeadlines&) = delete;
  ConnDeadlines& operator=(const ConnDeadlines&) = delete;

  // `owner`'s deadline is `at` (UINT64_MAX: none), in place of any it had.
  void set(const std::shared_ptr<Timed>& owner, std::uint64_t at);
  void clear(Timed& owner);
  void cancel();  // the endpoint closes: no wait stays

  // For tests: the waits set so far, and what the current one waits for (UINT64_MAX: none).
  [[nodiscard]] std::uint64_t waits_set() const { return waits_set_; }
  [[nodiscard]] std::uint64_t armed_at() const { return armed_at_; }

 private:
  void arm();
  void fire(std::uint64_t generation);

  asio::steady_timer timer_;
  std::multimap<std::uint64_t, std::weak_ptr<Timed>> due_;
  std::uint64_t armed_at_ = UINT64_MAX;
  std::uint64_t waits_set_ = 0;
  // Bumped with every wait set: a wait that was replaced finds its number stale.
  std::uint64_t generation_ = 0;
};

}  // namespace zinq::endpoint::detail
