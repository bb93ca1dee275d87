// The public stream halves: each operation parks on the endpoint's strand until the stream
// can answer it, except the reads the receive half's held bytes answer.

#include "zinq/endpoint/stream.hpp"

#include <asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "quic_core.hpp"

namespace zinq::endpoint {

using detail::BytesResult;
using detail::PendingPtr;
using detail::StreamCore;
using detail::StreamResult;
using detail::VoidStreamResult;

namespace {

StreamError cancelled() { return StreamError{StreamError::Kind::Failed, "operation cancelled"}; }
StreamError no_stream() { return StreamError{StreamError::Kind::Failed, "closed stream"}; }

StreamError busy() {
  return StreamError{StreamError::Kind::Failed, "another operation is waiting on this stream"};
}

// Completes `p` with the send half's refusal of more bytes, if it has one: its error, or a
// closed stream once its end is queued.
template <class R>
bool refuse_send(StreamCore& s, detail::Pending<R>& p) {
  if (s.send_error) {
    p.complete(std::unexpected(*s.send_error));
    return true;
  }
  if (s.fin_queued || s.send_closed.load(std::memory_order_acquire)) {
    p.complete(std::unexpected(no_stream()));
    return true;
  }
  return false;
}

// Runs `attempt` now and again whenever the stream changes, until it answers.
template <class R>
asio::awaitable<R> fail_now() {
  co_return R(std::unexpected(no_stream()));
}

// Not a coroutine on purpose: the captures below must not be moved out of a coroutine frame.
template <class R, class Attempt>
asio::awaitable<R> park(const std::shared_ptr<StreamCore>& core, bool as_reader, Attempt attempt) {
  if (!core) return fail_now<R>();
  return detail::run_on_strand<R>(
      core->conn->ep->strand,
      [core, as_reader, attempt = std::move(attempt)](PendingPtr<R> pending) mutable {
        auto retry = [core, pending, attempt = std::move(attempt)]() mutable -> bool {
          if (pending->done()) return true;
          return attempt(*core, *pending);
        };
        if (retry()) return;
        auto& slot = as_reader ? core->reader : core->writer;
        if (slot) {
          pending->complete(R(std::unexpected(busy())));
          return;
        }
        slot = std::move(retry);
      },
      [] { return R(std::unexpected(cancelled())); });
}

}  // namespace

SendStream::SendStream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    SendStream old(std::move(*this));
    core_ = std::move(other.core_);
  }
  return *this;
}

SendStream::~SendStream() {
  if (!core_) return;
  auto core = std::move(core_);
  asio::dispatch(core->conn->ep->strand, [core] { core->conn->release_half(core, true); });
}

std::int64_t SendStream::id() const { return core_ ? core_->id : -1; }

namespace {

// The most bytes that gather from small writes before they go to the strand.
constexpr std::size_t kStagedBytes = 64 * 1024;

// Takes `bytes` into the stream's staged bytes when the half is open and has room for them;
// the first bytes staged post the drain that queues them all.
bool stage(const std::shared_ptr<StreamCore>& core, std::span<const std::uint8_t> bytes) {
  if (core->send_closed.load(std::memory_order_acquire)) return false;
  const std::size_t limit = core->conn->ep->options.stream_send_buffer;
  bool post = false;
  {
    std::lock_guard lock(core->staged_mu);
    const std::size_t staged = core->staged.size() + bytes.size();
    if (staged > kStagedBytes ||
        core->send_held.load(std::memory_order_relaxed) + staged > limit) {
      return false;
    }
    core->staged.insert(core->staged.end(), bytes.begin(), bytes.end());
    post = !core->drain_posted;
    core->drain_posted = true;
  }
  if (post) asio::post(core->conn->ep->strand, [core] { core->drain_staged(); });
  return true;
}

}  // namespace

asio::awaitable<std::expected<std::size_t, StreamError>> SendStream::write_some(
    std::span<const std::uint8_t> bytes) {
  if (core_ && !bytes.empty() && bytes.size() < kStagedBytes && stage(core_, bytes)) {
    co_return bytes.size();
  }
  auto waiting = park<StreamResult>(
      core_, false, [bytes](StreamCore& s, detail::Pending<StreamResult>& p) {
        // Staged bytes go first, so that bytes leave in the order they were written.
        s.drain_staged();
        if (refuse_send(s, p)) return true;
        if (bytes.empty()) {
          p.complete(std::size_t{0});
          return true;
        }
        const std::size_t limit = s.conn->ep->options.stream_send_buffer;
        const std::size_t buffered = s.send_buffered();
        if (buffered >= limit) return false;
        const std::size_t n = std::min(limit - buffered, bytes.size());
        s.send_chunks.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        s.queued_offset += n;
        s.note_send_held();
        s.conn->want_send(s.shared_from_this());
        p.complete(n);
        return true;
      });
  co_return co_await std::move(waiting);
}

asio::awaitable<std::expected<void, StreamError>> SendStream::write_all(
    std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await write_some(bytes);
    if (!n) co_return std::unexpected(n.error());
    bytes = bytes.subspan(*n);
  }
  co_return std::expected<void, StreamError>{};
}

asio::awaitable<std::expected<void, StreamError>> SendStream::finish() {
  return park<VoidStreamResult>(
      core_, false, [](StreamCore& s, detail::Pending<VoidStreamResult>& p) {
        bool staged_after_stop = false;
        if (s.send_error) {
          std::lock_guard lock(s.staged_mu);
          staged_after_stop = !s.staged.empty();
        }
        s.drain_staged();
        if (s.send_error && s.stopped_after_all_acked && !staged_after_stop && !s.fin_queued) {
          // Everything written reached the peer, which wants no more: the end is moot.
          s.fin_queued = true;
          p.complete({});
        } else if (s.send_error) {
          p.complete(std::unexpected(*s.send_error));
        } else if (s.fin_queued) {
          p.complete(std::unexpected(no_stream()));
        } else {
          s.fin_queued = true;
          s.send_closed.store(true, std::memory_order_release);
          s.conn->want_send(s.shared_from_this());
          p.complete({});
        }
        return true;
      });
}

asio::awaitable<std::expected<void, StreamError>> SendStream::write_and_finish(
    std::vector<std::uint8_t> bytes) {
  return park<VoidStreamResult>(
      core_, false,
      [rest = std::move(bytes), from = std::size_t{0}](
          StreamCore& s, detail::Pending<VoidStreamResult>& p) mutable {
        s.drain_staged();
        if (refuse_send(s, p)) return true;
        const std::size_t limit = s.conn->ep->options.stream_send_buffer;
        const std::size_t buffered = s.send_buffered();
        const std::size_t left = rest.size() - from;
        if (left > 0) {
          if (buffered >= limit) return false;
          const std::size_t n = std::min(limit - buffered, left);
          if (from == 0 && n == rest.size()) {
            s.send_chunks.push_back(std::move(rest));
          } else {
            const auto begin = rest.begin() + static_cast<std::ptrdiff_t>(from);
            s.send_chunks.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(n));
          }
          from += n;
          s.queued_offset += n;
          s.note_send_held();
          if (n < left) {
            s.conn->want_send(s.shared_from_this());
            return false;
          }
        }
        s.fin_queued = true;
        s.send_closed.store(true, std::memory_order_release);
        s.conn->want_send(s.shared_from_this());
        p.complete({});
        return true;
      });
}

void SendStream::reset(std::uint64_t code) {
  if (!core_) return;
  // At once, not when the strand gets to it: a write right after (or beside, from another
  // thread) must not be staged and sent ahead of the reset.
  core_->send_closed.store(true, std::memory_order_release);
  asio::dispatch(core_->conn->ep->strand, [core = core_, code] {
    auto& c = *core->conn;
    if (!core->closed_by_transport && !core->send_error &&
        (c.state == detail::ConnState::Handshaking || c.state == detail::ConnState::Established)) {
      if (c.send_before_reset(core)) {
        ngtcp2_conn_shutdown_stream_write(c.conn, core->id, code);
        c.post_flush();
      }
    }
    core->fail_send(no_stream());
    core->wake_writer();
  });
}

RecvStream::RecvStream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    RecvStream old(std::move(*this));
    core_ = std::move(other.core_);
  }
  return *this;
}

RecvStream::~RecvStream() {
  if (!core_) return;
  auto core = std::move(core_);
  asio::dispatch(core->conn->ep->strand, [core] { core->conn->release_half(core, false); });
}

std::int64_t RecvStream::id() const { return core_ ? core_->id : -1; }

namespace detail {

// A read_some's answer and what it took beyond it.
struct SomeRead {
  std::size_t n = 0;
  std::vector<std::uint8_t> ahead;
};

}  // namespace detail

using detail::SomeRead;
using SomeResult = std::expected<SomeRead, StreamError>;
// What a completed read_exact took beyond its request.
using AheadResult = BytesResult;

namespace {

// After a read of `asked` bytes was answered: what else the stream holds, up to the bound, so
// the reads that follow need no trip here. Its credit goes back as the bytes leave the hold. A
// reader that asks for the bound or more at a time reads in bulk: an extra copy of its next
// bytes would cost more than the trips it saves.
std::vector<std::uint8_t> take_ahead(StreamCore& s, std::size_t asked) {
  std::vector<std::uint8_t> ahead;
  const std::size_t n = asked < kReadAhead ? std::min(s.recv_buffered, kReadAhead) : 0;
  if (n == 0) return ahead;
  ahead.resize(n);
  (void)s.take(ahead, true);
  return ahead;
}

// Gives back the credit of `n` bytes that left the hold, behind any operation already posted.
void credit_held(const std::shared_ptr<StreamCore>& core, std::size_t n) {
  asio::post(core->conn->ep->strand, [core, n] { core->give_back_held(n); });
}

void drop_held(StreamCore& s) {
  s.held = {};
  s.held_used = 0;
}

// Copies held bytes into `out` (as many as fit); how many it copied. A stopped half's held
// bytes are dropped: the stop gave their credit back.
std::size_t serve(const std::shared_ptr<StreamCore>& core, std::span<std::uint8_t> out) {
  auto& s = *core;
  if (s.held.empty()) return 0;
  if (s.recv_stopped.load(std::memory_order_acquire)) {
    drop_held(s);
    return 0;
  }
  const std::size_t n = std::min(out.size(), s.held.size() - s.held_used);
  std::copy_n(s.held.data() + s.held_used, n, out.data());
  s.held_used += n;
  // An idle half keeps no buffer; the whole hold's credit goes back in one trip.
  if (s.held_used == s.held.size()) {
    credit_held(core, s.held.size());
    drop_held(s);
  }
  return n;
}

// Keeps `ahead` as the bytes to serve next (the hold is empty when a read waits).
void hold(StreamCore& s, std::vector<std::uint8_t> ahead) {
  if (ahead.empty() || s.recv_stopped.load(std::memory_order_acquire)) return;
  s.held = std::move(ahead);
  s.held_used = 0;
}

StreamError finished_early(std::size_t filled) {
  return StreamError{StreamError::Kind::Failed,
                     fmt::format("stream finished early ({} bytes read)", filled)};
}

StreamError too_long() { return StreamError{StreamError::Kind::TooLong, "stream too long"}; }

}  // namespace

asio::awaitable<std::expected<std::size_t, StreamError>> RecvStream::read_some(
    std::span<std::uint8_t> out) {
  if (!core_) co_return std::unexpected(no_stream());
  // Our own reference: the handle may be moved or dropped while the read waits.
  const std::shared_ptr<StreamCore> core = core_;
  if (const std::size_t served = serve(core, out); served > 0) co_return served;
  auto waiting = park<SomeResult>(
      core, true, [out](StreamCore& s, detail::Pending<SomeResult>& p) {
        if (out.empty()) {
          p.complete(SomeRead{});
        } else if (s.recv_buffered > 0) {
          const std::size_t n = s.take(out);
          p.complete(SomeRead{n, take_ahead(s, out.size())});
        } else if (s.recv_error) {
          p.complete(std::unexpected(*s.recv_error));
        } else if (s.fin_received) {
          p.complete(SomeRead{});
        } else {
          return false;
        }
        return true;
      });
  auto got = co_await std::move(waiting);
  if (!got) co_return std::unexpected(std::move(got.error()));
  hold(*core, std::move(got->ahead));
  co_return got->n;
}

asio::awaitable<std::expected<void, StreamError>> RecvStream::read_exact(
    std::span<std::uint8_t> out) {
  if (!core_) co_return std::unexpected(no_stream());
  const std::shared_ptr<StreamCore> core = core_;
  const std::size_t served = serve(core, out);
  if (served == out.size()) co_return std::expected<void, StreamError>{};
  auto waiting = park<AheadResult>(
      core, true, [out, filled = served](StreamCore& s, detail::Pending<AheadResult>& p) mutable {
        filled += s.take(out.subspan(filled));
        if (filled == out.size()) {
          p.complete(take_ahead(s, out.size()));
        } else if (s.recv_error) {
          p.complete(std::unexpected(*s.recv_error));
        } else if (s.fin_received) {
          p.complete(std::unexpected(finished_early(filled)));
        } else {
          return false;
        }
        return true;
      });
  auto got = co_await std::move(waiting);
  if (!got) co_return std::unexpected(std::move(got.error()));
  hold(*core, std::move(*got));
  co_return std::expected<void, StreamError>{};
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, StreamError>> RecvStream::read_to_end(
    std::size_t limit) {
  if (!core_) co_return std::unexpected(no_stream());
  const std::shared_ptr<StreamCore> core = core_;
  std::vector<std::uint8_t> start;
  if (!core->held.empty() && !core->recv_stopped.load(std::memory_order_acquire)) {
    if (core->held.size() - core->held_used > limit) co_return std::unexpected(too_long());
    credit_held(core, core->held.size());
    start = std::exchange(core->held, {});
    start.erase(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(core->held_used));
  }
  drop_held(*core);
  auto waiting = park<BytesResult>(
      core, true, [limit, data = std::move(start)](
                       StreamCore& s, detail::Pending<BytesResult>& p) mutable {
        if (s.recv_buffered > 0) {
          if (data.size() + s.recv_buffered > limit) {
            p.complete(std::unexpected(too_long()));
            return true;
          }
          const std::size_t old = data.size();
          data.resize(old + s.recv_buffered);
          (void)s.take(std::span<std::uint8_t>(data).subspan(old));
        }
        if (s.recv_error) {
          p.complete(std::unexpected(*s.recv_error));
        } else if (s.fin_received) {
          p.complete(std::move(data));
        } else {
          return false;
        }
        return true;
      });
  co_return co_await std::move(waiting);
}

void RecvStream::stop(std::uint64_t code) {
  if (!core_) return;
  asio::dispatch(core_->conn->ep->strand, [core = core_, code] {
    auto& c = *core->conn;
    if (!core->closed_by_transport && !core->recv_error && !core->fin_received &&
        (c.state == detail::ConnState::Handshaking || c.state == detail::ConnState::Established)) {
      ngtcp2_conn_shutdown_stream_read(c.conn, core->id, code);
      c.post_flush();
    }
    if (!core->recv_error) core->recv_error = no_stream();
    core->discard_received();
    core->wake_reader();
  });
  // After the stop is on its way, so a read that sees the flag reaches the stream behind it.
  core_->recv_stopped.store(true, std::memory_order_release);
}

}  // namespace zinq::endpoint
