/*
 * Joins two in-process endpoints through a pair of one-way byte queues, each with its own mutex
 * and condition variable. An end appends to its outgoing queue and takes from its incoming one;
 * the factory hands the queues over crossed, so one end's writes are the other's reads. Reads
 * block until enough bytes, a finish or a failure shows up, which is why a change to a queue must
 * notify its waiters. Both ends share ownership of the queues, so either may outlive the other.
 */
#include "zinq/protocol/memory_stream.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zinq::protocol {

namespace detail {

// One direction: bytes in flight (from `head` on), whether the writer finished, and a
// failure text.
struct MemoryPipe {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint8_t> buffer;
  std::size_t head = 0;
  bool finished = false;
  std::optional<std::string> failure;

  // Like `consume`, this takes no lock itself; the caller must hold `mutex`.
  [[nodiscard]] std::size_t size() const { return buffer.size() - head; }
  void consume(std::size_t n) {
    // Advancing `head` avoids shifting the rest on each read. With 10 bytes buffered, consuming 4
    // leaves `head` at 4 and a size of 6; consuming those 6 clears the buffer.
    head += n;
    if (head == buffer.size()) {
      buffer.clear();
      head = 0;
    }
  }
};

}  // namespace detail

MemoryStreamEnd::MemoryStreamEnd(std::shared_ptr<detail::MemoryPipe> out,
                                 std::shared_ptr<detail::MemoryPipe> in,
                                 MemoryStreamOptions options)
    : out_(std::move(out)), in_(std::move(in)), options_(options) {}

MemoryStreamEnd::~MemoryStreamEnd() {
  // An end dropped without finishing is a lost connection to its peer, not a hang.
  if (!out_) return;
  std::lock_guard lock(out_->mutex);
  if (!out_->finished && !out_->failure) out_->failure = "connection lost";
  out_->changed.notify_all();
}
// A moved-from end holds null pointers, the case in which the destructor returns early.
MemoryStreamEnd::MemoryStreamEnd(MemoryStreamEnd&&) noexcept = default;
MemoryStreamEnd& MemoryStreamEnd::operator=(MemoryStreamEnd&&) noexcept = default;

std::expected<std::size_t, StreamError> MemoryStreamEnd::write_some(
    std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(out_->mutex);
  if (out_->failure) return std::unexpected(StreamError{StreamError::Kind::Failed, *out_->failure});
  if (out_->finished) return std::unexpected(StreamError{StreamError::Kind::Failed, "closed stream"});
  std::size_t n = bytes.size();
  // A cap of 0 means no cap. With a cap of 4, a 10-byte write takes 4 and returns 4, and the
  // caller has to send the rest.
  if (options_.max_write_chunk != 0) n = std::min(n, options_.max_write_chunk);
  out_->buffer.insert(out_->buffer.end(), bytes.begin(), bytes.begin() + static_cast<long>(n));
  out_->changed.notify_all();
  return n;
}

std::expected<void, StreamError> MemoryStreamEnd::finish() {
  std::lock_guard lock(out_->mutex);
  if (out_->failure) return std::unexpected(StreamError{StreamError::Kind::Failed, *out_->failure});
  out_->finished = true;
  out_->changed.notify_all();
  return {};
}

std::expected<void, StreamError> MemoryStreamEnd::read_exact(std::span<std::uint8_t> out) {
  std::unique_lock lock(in_->mutex);
  in_->changed.wait(lock, [&] {
    return in_->failure || in_->finished || in_->size() >= out.size();
  });
  // Bytes that arrived before a failure are still delivered.
  if (in_->size() < out.size() && in_->failure) {
    return std::unexpected(StreamError{StreamError::Kind::Failed, *in_->failure});
  }
  std::size_t n = std::min(out.size(), in_->size());
  std::copy_n(in_->buffer.begin() + static_cast<long>(in_->head), n, out.begin());
  in_->consume(n);
  // If 8 bytes are wanted and the stream finishes after 5, those 5 are copied and consumed before
  // the error is returned.
  if (n < out.size()) {
    return std::unexpected(StreamError{StreamError::Kind::Failed,
                                       "stream finished early (" + std::to_string(n) +
                                           " bytes read)"});
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, StreamError> MemoryStreamEnd::read_to_end(
    std::size_t limit) {
  std::unique_lock lock(in_->mutex);
  in_->changed.wait(lock, [&] {
    // One byte over the limit ends the wait, so an overlong stream is refused without waiting for
    // its end. Exactly `limit` bytes still wait for the finish.
    return in_->failure || in_->finished || in_->size() > limit;
  });
  // Here a failure wins over buffered bytes, unlike in `read_exact`, since the end was never
  // confirmed.
  if (in_->failure) return std::unexpected(StreamError{StreamError::Kind::Failed, *in_->failure});
  if (in_->size() > limit) {
    return std::unexpected(StreamError{StreamError::Kind::TooLong, "stream too long"});
  }
  std::vector<std::uint8_t> data(in_->buffer.begin() + static_cast<long>(in_->head),
                                 in_->buffer.end());
  in_->consume(data.size());
  return data;
}

void MemoryStreamEnd::fail(std::string text) {
  for (auto* pipe : {out_.get(), in_.get()}) {
    // The pipes are locked one after the other, never together, so two ends failing at once cannot
    // deadlock.
    std::lock_guard lock(pipe->mutex);
    pipe->failure = text;
    pipe->changed.notify_all();
  }
}

std::size_t MemoryStreamEnd::pending() const {
  std::lock_guard lock(in_->mutex);
  return in_->size();
}

std::pair<MemoryStreamEnd, MemoryStreamEnd> make_memory_stream(MemoryStreamOptions options) {
  auto a_to_b = std::make_shared<detail::MemoryPipe>();
  auto b_to_a = std::make_shared<detail::MemoryPipe>();
  return {MemoryStreamEnd(a_to_b, b_to_a, options), MemoryStreamEnd(b_to_a, a_to_b, options)};
}

}  // namespace zinq::protocol
