#pragma once
// The writing half of a statement answer, on a thread of its own: the transport reads each
// frame, reads a batch's cells in place and hands the batch (with the frame its cells view)
// or a formatted chunk over, then goes on reading while the sink writes. At most `capacity`
// wait in between: a slow sink holds the reading (and the node, through the stream's flow
// control) instead of piling the answer up in memory.
//
// The sink sees what it would see on the transport's side, in the same order; it runs on the
// writer thread alone until finish() has given its outcome. Its first failure stops the
// writing (what was still queued is dropped) and the reading of the stream (a read waiting
// for the node's next frame fails at once), and is the call's error: nothing read after the
// batch it failed on can have come before it. An exception a sink throws takes the same way
// and is thrown again by finish(). One transport coroutine uses a writer at a time.
//
// A call cancelled or destroyed while the writer has batches queued drops them unwritten
// (up to `capacity` batches already read), where writing in place had written each before
// reading the next.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zinq/client_quic/error.hpp"
#include "zinq/client_quic/row_batch.hpp"
#include "zinq/client_quic/service_calls.hpp"
#include "zinq/endpoint/stream.hpp"
#include "zinq/protocol/records/results.hpp"
#include "zinq/runtime/channel.hpp"
#include "zinq/runtime/notify.hpp"

namespace zinq::client_quic::detail {

// Gives `view` to the sink's row_views with the answer's variables: `variables` takes the
// batch's own list while it is still empty (the first non-empty list is the answer's).
[[nodiscard]] std::expected<void, QuicClientError> write_row_views(
    const StatementSink& sink, std::vector<std::string>& variables, RowBatchView& view);

class StatementWriter {
 public:
  // `sink` and `reading` must outlive the writer; the sink's row_views and chunk are called on
  // the writer thread, and a failure of theirs stops `reading` from there.
  // `variables`: the answer's variables as far as the batches before the writer's first gave
  // them.
  StatementWriter(const StatementSink& sink, endpoint::RecvStream& reading, std::size_t capacity,
                  std::vector<std::string> variables);
  StatementWriter(const StatementWriter&) = delete;
  StatementWriter& operator=(const StatementWriter&) = delete;
  // Drops what is still queued and waits for the batch being written, if any.
  ~StatementWriter();

  // A view to read the next batch into: one the sink is done with when there is one, so that
  // its lists keep their room from batch to batch.
  [[nodiscard]] RowBatchView spare_view();

  // Hands a batch over, waiting while the queue is full. False once the sink has failed (its
  // error comes from finish()).
  [[nodiscard]] asio::awaitable<bool> put_batch(std::vector<std::uint8_t> frame, RowBatchView view);
  [[nodiscard]] asio::awaitable<bool> put_chunk(protocol::FormattedResultChunk chunk);

  // Ends the queue, waits until the sink wrote (or failed on) everything handed over, and gives
  // its first error, or throws what the sink threw. Called once.
  [[nodiscard]] asio::awaitable<std::expected<void, QuicClientError>> finish();

 private:
  struct Item {
    std::vector<std::uint8_t> frame;  // what the view's cells point into
    RowBatchView view;
    std::optional<protocol::FormattedResultChunk> chunk;
  };

  asio::awaitable<bool> put(Item item);
  void run(runtime::Receiver<Item> items, std::vector<std::string> variables);

  // Constant after construction.
  const StatementSink& sink_;
  endpoint::RecvStream& reading_;
  // Written by the writer thread before it notifies `done_`; read after.
  std::optional<QuicClientError> error_;
  std::exception_ptr exc_;
  runtime::Notify done_;
  std::atomic<bool> stop_{false};
  // The transport's end of the queue; none once finish() ended it.
  std::optional<runtime::Sender<Item>> items_;
  std::size_t handed_over_ = 0;  // the transport's alone
  std::mutex spare_mu_;
  std::vector<RowBatchView> spare_;  // guarded by spare_mu_
  std::thread thread_;
};

}  // namespace zinq::client_quic::detail
