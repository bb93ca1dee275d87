/*
 * Passes batches and formatted chunks from a coroutine through a bounded channel to one thread
 * that calls the sink. Both kinds travel as the same item, so they keep their order. Written views
 * return through a mutex-guarded list for reuse, while the first error or exception is stored for
 * finish(), which reads it only after joining the thread.
 */
#include "statement_writer.hpp"

#include <string>
#include <utility>

namespace zinq::client_quic::detail {

std::expected<void, QuicClientError> write_row_views(const StatementSink& sink,
                                                     std::vector<std::string>& variables,
                                                     RowBatchView& view) {
  // With lists {}, {a}, {b} in successive batches, the sink is given {}, {a}, {a}.
  if (variables.empty()) variables = std::move(view.variables);
  return sink.row_views(variables, view);
}

StatementWriter::StatementWriter(const StatementSink& sink, endpoint::RecvStream& reading,
                                 std::size_t capacity, std::vector<std::string> variables)
    : sink_(sink), reading_(reading) {
  auto [tx, rx] = runtime::make_channel<Item>(capacity);
  items_.emplace(std::move(tx));
  thread_ = std::thread([this, items = std::move(rx), variables = std::move(variables)]() mutable {
    run(std::move(items), std::move(variables));
  });
}

StatementWriter::~StatementWriter() {
  // Set before the queue ends, so the thread drops the next item it receives instead of writing
  // out the backlog. Ending the queue is still needed to wake a thread blocked on an empty one.
  stop_.store(true, std::memory_order_relaxed);
  items_.reset();
  // After finish() has joined the thread, this does nothing.
  if (thread_.joinable()) thread_.join();
}

RowBatchView StatementWriter::spare_view() {
  std::lock_guard lock(spare_mu_);
  if (spare_.empty()) return {};
  RowBatchView view = std::move(spare_.back());
  spare_.pop_back();
  return view;
}

asio::awaitable<bool> StatementWriter::put_batch(std::vector<std::uint8_t> frame,
                                                 RowBatchView view) {
  auto putting = put(Item{std::move(frame), std::move(view), std::nullopt});
  co_return co_await std::move(putting);
}

asio::awaitable<bool> StatementWriter::put_chunk(protocol::FormattedResultChunk chunk) {
  auto putting = put(Item{{}, {}, std::move(chunk)});
  co_return co_await std::move(putting);
}

asio::awaitable<bool> StatementWriter::put(Item item) {
  if (!items_) co_return false;
  auto sent = items_->try_send(std::move(item));
  if (sent) {
    ++handed_over_;
    co_return true;
  }
  if (sent.error() == runtime::TrySendError::Closed) co_return false;
  // The count excludes the item about to wait: if five were accepted and the sixth finds the queue
  // full, the sink is told 5.
  if (sink_.on_writer_full) sink_.on_writer_full(handed_over_);
  auto sending = items_->send(std::move(item));
  auto waited = co_await std::move(sending);
  if (!waited) co_return false;
  ++handed_over_;
  co_return true;
}

asio::awaitable<std::expected<void, QuicClientError>> StatementWriter::finish() {
  items_.reset();
  auto ending = done_.notified();
  // Waiting here suspends the coroutine rather than blocking its thread; the join then has only
  // the end of run() to wait for.
  co_await std::move(ending);
  thread_.join();
  if (exc_) std::rethrow_exception(exc_);
  if (error_) co_return std::unexpected(std::move(*error_));
  co_return std::expected<void, QuicClientError>{};
}

void StatementWriter::run(runtime::Receiver<Item> items, std::vector<std::string> variables) {
  // `variables` stays the first non-empty list, as the sink is given it.
  while (auto item = items.blocking_recv()) {
    if (stop_.load(std::memory_order_relaxed)) break;
    std::expected<void, QuicClientError> taken;
    try {
      taken = item->chunk ? sink_.chunk(std::move(*item->chunk))
                          : write_row_views(sink_, variables, item->view);
    } catch (...) {
      // Out of this thread it would end the program; the call throws it instead.
      exc_ = std::current_exception();
    }
    // A throw leaves `taken` at its default, which is success, so `exc_` must be tested too.
    if (exc_ || !taken) {
      if (!exc_) error_ = std::move(taken.error());
      // Parked and later puts fail from now on; what is queued goes with `items`. The node is
      // told to stop sending, as a dropped stream tells it.
      items.close();
      reading_.stop(0);
      break;
    }
    if (!item->chunk) {
      std::lock_guard lock(spare_mu_);
      spare_.push_back(std::move(item->view));
    }
  }
  // Each way out of the loop leads here; otherwise finish() would wait forever.
  done_.notify_one();
}

}  // namespace zinq::client_quic::detail
