/*
 * Runs one libcurl transfer on a blocking-pool thread and passes what it yields, as events in a
 * bounded channel, to the coroutine that reads the stream. The events keep a fixed order: one
 * head, then the body chunks, then either an end marker or an error; a failure before the head
 * arrives is the first event instead. open_body_stream starts the transfer and consumes that first
 * event, so next_chunk afterwards meets only chunks and the closing event. The two sides share
 * nothing but the channel, and closing its receiving end is how the reader cancels.
 */
#include "zinq/http/body_stream.hpp"

#include <curl/curl.h>

#include <asio/post.hpp>
#include <utility>
#include <variant>

#include "curl_setup.hpp"
#include "zinq/runtime/blocking.hpp"
#include "zinq/runtime/channel.hpp"

namespace zinq::http {

namespace detail {

struct StreamHead {
  long status = 0;
  std::vector<Header> headers;
};
// Marks a body that ended normally, so that a channel yielding nothing at all can be told apart
// and reported as an abandoned transfer.
struct StreamEnd {};
using StreamEvent = std::variant<StreamHead, std::string, HttpError, StreamEnd>;

}  // namespace detail

namespace {

using detail::StreamEnd;
using detail::StreamEvent;
using detail::StreamHead;

// The transfer's side: what the libcurl callbacks need while the transfer runs on a pool thread.
struct StreamTransfer {
  runtime::Sender<StreamEvent> events;
  CURL* handle = nullptr;
  // Headers of the response now arriving; send_head moves them out once that response proves to be
  // the final one.
  std::vector<Header> headers;
  bool head_sent = false;
  // Once set it stays set, and it lets run_stream_transfer tell a stop caused by the reader from a
  // real transfer failure.
  bool receiver_gone = false;

  bool send(StreamEvent event) {
    if (receiver_gone) return false;
    // Blocks this pool thread while the queue is full, which is what slows the server down to the
    // reader's pace.
    if (!events.blocking_send(std::move(event))) receiver_gone = true;
    return !receiver_gone;
  }

  // Called before each body chunk and again after the transfer; head_sent makes every call but the
  // first a no-op, so the head is queued once and ahead of any chunk.
  bool send_head() {
    if (head_sent) return true;
    head_sent = true;
    StreamHead head;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
    head.headers = std::move(headers);
    return send(std::move(head));
  }
};

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<StreamTransfer*>(user);
  const std::size_t n = size * count;
  if (!t->send_head()) return 0;
  // Zero equals the size offered, so libcurl takes it as success, and no empty chunk enters the
  // queue.
  if (n == 0) return 0;
  // A refused send (the reader is gone) makes libcurl stop with CURLE_WRITE_ERROR.
  return t->send(std::string(data, n)) ? n : 0;
}

// Called by libcurl about once a second even while the server sends nothing: a reader that has
// dropped the stream ends the transfer then, not only at the next chunk.
int on_stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<StreamTransfer*>(user);
  if (t->events.is_closed()) t->receiver_gone = true;
  // A non-zero result makes libcurl abort the transfer.
  return t->receiver_gone ? 1 : 0;
}

std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<StreamTransfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): keep only the last one's headers.
    t->headers.clear();
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon only: "X-Time: 10:30" gives the name "X-Time" and keeps "10:30"
    // whole.
    t->headers.emplace_back(std::string(detail::trim(line.substr(0, colon))),
                            std::string(detail::trim(line.substr(colon + 1))));
  }
  // Any other count would make libcurl fail the transfer, so lines without a colon, such as the
  // blank one ending the headers, are accepted too.
  return n;
}

// Runs the whole transfer on the calling (pool) thread; every outcome ends up in the queue.
void run_stream_transfer(const HttpClientOptions& options, const HttpRequest& request,
                         runtime::Sender<StreamEvent> events) {
  StreamTransfer transfer{std::move(events)};
  if (!detail::curl_ready()) {
    (void)transfer.send(HttpError{HttpError::Kind::Setup, "libcurl initialisation failed"});
    return;
  }
  detail::EasyHandle h(curl_easy_init());
  if (!h) {
    (void)transfer.send(HttpError{HttpError::Kind::Setup, "no libcurl handle"});
    return;
  }
  CURL* c = h.get();
  transfer.handle = c;
  char error_buffer[CURL_ERROR_SIZE] = {};

  detail::HeaderList headers;
  for (const Header& header : options.default_headers) detail::add_header_line(headers, header);
  for (const Header& header : request.headers) detail::add_header_line(headers, header);

  CURLcode rc = detail::apply_options(c, options);
  // The first option that fails keeps its code in rc; later options and the transfer itself are
  // then skipped, and the error is reported below.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the method word; without NOBODY libcurl would wait for a
  // body that a HEAD answer never carries.
  if (request.method == "HEAD") set(CURLOPT_NOBODY, 1L);
  const bool has_body = !request.body.empty() || request.method == "POST" ||
                        request.method == "PUT" || request.method == "PATCH";
  // libcurl does not copy POSTFIELDS, so the request must outlive the transfer. The explicit size
  // lets a body contain zero bytes and sends an empty POST with length 0.
  if (has_body) {
    set(CURLOPT_POSTFIELDS, request.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_BUFFERSIZE, 64L * 1024L);
  set(CURLOPT_WRITEFUNCTION, &on_stream_body);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_HEADERFUNCTION, &on_stream_header);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_XFERINFOFUNCTION, &on_stream_progress);
  set(CURLOPT_XFERINFODATA, &transfer);
  set(CURLOPT_NOPROGRESS, 0L);
  if (rc == CURLE_OK) rc = curl_easy_perform(c);

  // The error code here would only reflect the callbacks' own abort, and nobody is left to read
  // it.
  if (transfer.receiver_gone) return;
  if (rc != CURLE_OK) {
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    (void)transfer.send(HttpError{detail::kind_of(rc), std::move(detail)});
    return;
  }
  // A response without a body, such as 204 or the answer to HEAD, never reaches on_stream_body, so
  // its head goes out here.
  if (!transfer.send_head()) return;
  (void)transfer.send(StreamEnd{});
}

}  // namespace

struct BodyStream::State {
  explicit State(runtime::Receiver<detail::StreamEvent> receiver) : events(std::move(receiver)) {}
  runtime::Receiver<detail::StreamEvent> events;
  detail::StreamHead head;
  bool done = false;
};

BodyStream::BodyStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
// Defined where State is complete, as unique_ptr needs for deletion; destroying State drops the
// receiver.
BodyStream::~BodyStream() = default;

long BodyStream::status() const { return state_->head.status; }
const std::vector<Header>& BodyStream::headers() const { return state_->head.headers; }

// The view points into the State on the heap: it survives a move of the BodyStream but not its
// destruction.
std::optional<std::string_view> BodyStream::header(std::string_view name) const {
  for (const auto& [key, value] : state_->head.headers) {
    if (detail::iequals(key, name)) return value;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<std::optional<std::string>, HttpError>> BodyStream::next_chunk() {
  using Result = std::expected<std::optional<std::string>, HttpError>;
  if (state_->done) co_return Result(std::nullopt);
  auto received = state_->events.recv();
  std::optional<StreamEvent> event = co_await std::move(received);
  if (!event) {
    // The transfer ended without a word: only a pool that skipped the job does that.
    state_->done = true;
    co_return std::unexpected(HttpError{HttpError::Kind::Transport, "transfer abandoned"});
  }
  if (auto* chunk = std::get_if<std::string>(&*event)) co_return Result(std::move(*chunk));
  // Both the end marker and an error finish the stream, so later calls return at once instead of
  // waiting on the channel.
  state_->done = true;
  if (auto* failure = std::get_if<HttpError>(&*event))
    co_return std::unexpected(std::move(*failure));
  co_return Result(std::nullopt);
}

asio::awaitable<std::expected<std::string, HttpError>> BodyStream::read_all(std::size_t limit) {
  std::string body;
  for (;;) {
    auto next = next_chunk();
    auto chunk = co_await std::move(next);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return body;
    // Checked before appending, so the text never outgrows the limit: with limit 10 and 6 bytes
    // held, a chunk of 4 fits and one of 5 fails.
    if (body.size() + (*chunk)->size() > limit) {
      co_return std::unexpected(
          HttpError{HttpError::Kind::TooLarge, "body exceeds " + std::to_string(limit) + " bytes"});
    }
    body += **chunk;
  }
}

asio::awaitable<std::expected<BodyStream, HttpError>> open_body_stream(const HttpClient& client,
                                                                       HttpRequest request,
                                                                       std::size_t queue_chunks) {
  auto [tx, rx] = runtime::make_channel<StreamEvent>(queue_chunks);
  // The job owns copies of the options and the request itself, so it stays valid if the client or
  // this coroutine goes away first.
  asio::post(
      runtime::default_blocking_pool().executor(),
      [options = client.options(), request = std::move(request), events = std::move(tx)]() mutable {
        run_stream_transfer(options, request, std::move(events));
      });
  auto state = std::make_unique<BodyStream::State>(std::move(rx));
  auto received = state->events.recv();
  std::optional<StreamEvent> first = co_await std::move(received);
  if (!first) {
    co_return std::unexpected(HttpError{HttpError::Kind::Transport, "transfer abandoned"});
  }
  if (auto* failure = std::get_if<HttpError>(&*first))
    co_return std::unexpected(std::move(*failure));
  if (auto* head = std::get_if<StreamHead>(&*first)) {
    state->head = std::move(*head);
    co_return BodyStream(std::move(state));
  }
  co_return std::unexpected(HttpError{HttpError::Kind::Transport, "response without a head"});
}

}  // namespace zinq::http
