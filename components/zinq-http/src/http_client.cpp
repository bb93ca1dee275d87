/*
 * Sends HTTP requests through libcurl's easy interface and turns each outcome into a response or a
 * typed error. The builder gathers options and tries them on a throwaway handle before it gives
 * out a client; send opens its own handle, applies the same options through apply_options and then
 * adds what belongs to the one request. While curl_easy_perform runs, libcurl calls on_header,
 * on_body and, for a streamed body, on_read_body, which pass their findings back to send through
 * the Transfer and BodyPull objects on its stack. get and post fill in a request and go through
 * send.
 */
#include <zinq/http/http_client.hpp>

#include <curl/curl.h>

#include "curl_setup.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

namespace zinq::http {
namespace detail {

// Folds ASCII letters only and ignores the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The result points into the caller's buffer, so it has to be copied before that buffer goes away.
// Line ends are cut only at the back, where a header line from libcurl carries its CR LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool curl_ready() {
  static std::once_flag once;
  static bool ok = false;
  // Threads that arrive together wait here until the first one has finished. A failed set-up is
  // remembered in ok and not tried again.
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

}  // namespace detail

namespace {

using detail::apply_options;
using detail::curl_ready;
using detail::EasyHandle;
using detail::HeaderList;
using detail::iequals;
using detail::kind_of;
using detail::trim;

struct Transfer {
  HttpResponse response;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Checked before the append, so the body cannot grow past the limit, while a body of exactly
  // that size passes. With a limit of 1000 and 900 bytes held, a piece of 100 fits and one of 101
  // stops the transfer.
  if (t->response.body.size() + n > t->limit) {
    t->too_large = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, n);
  return n;
}

// libcurl calls this once for each complete header line. Returning anything but n would abort the
// transfer, so lines without a colon, such as the blank one that ends the head, are accepted and
// dropped.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): keep only the last one's headers.
    t->response.headers.clear();
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

// The state of a streamed request body between libcurl's read calls.
struct BodyPull {
  // Not owned: it points into the caller's request, which must stay alive until the transfer is
  // over.
  const HttpRequest::BodySource* source = nullptr;
  std::string run;
  // How much of run has been handed out; at == run.size() means that the next run is due.
  std::size_t at = 0;
  bool ended = false;
  // Keeps the source's own message for send, since libcurl's code only says that a callback
  // aborted.
  std::optional<std::string> error;
};

// Hands out the current run in pieces and asks the source for another only when it is used up. A
// run of 100,000 bytes with room for 65,536 goes out as 65,536 and then 34,464.
std::size_t on_read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* pull = static_cast<BodyPull*>(user);
  const std::size_t room = size * count;
  // A loop and not a single test, because the source may give an empty run: returning 0 for it
  // would tell libcurl that the body is complete.
  while (pull->at == pull->run.size()) {
    if (pull->ended) return 0;
    auto next = (*pull->source)();
    if (!next) {
      pull->error = std::move(next.error());
      return CURL_READFUNC_ABORT;
    }
    if (!*next) {
      pull->ended = true;
      return 0;
    }
    pull->run = std::move(**next);
    pull->at = 0;
  }
  const std::size_t n = std::min(room, pull->run.size() - pull->at);
  std::memcpy(buffer, pull->run.data() + pull->at, n);
  pull->at += n;
  return n;
}

}  // namespace

namespace detail {

// Codes not listed, such as a broken connection or too many redirects, count as Transport. The
// codes caused by our own callbacks would land there too, which is why send looks at its flags
// first.
HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Kind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpError::Kind::Tls;
    default:
      return HttpError::Kind::Transport;
  }
}

// Applies the settings shared by every request of a client.
CURLcode apply_options(CURL* h, const HttpClientOptions& o) {
  CURLcode rc = CURLE_OK;
  // Keeps the first failure and skips the settings after it. curl_easy_setopt is variadic and
  // converts nothing, so numbers must already be long; hence the 1L and the casts.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Without a bundle libcurl keeps its default certificate store.
  if (!o.ca_bundle.empty()) set(CURLOPT_CAINFO, o.ca_bundle.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  set(CURLOPT_FOLLOWLOCATION, o.max_redirects > 0 ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
  // An empty agent sends none (libcurl sends no User-Agent of its own).
  if (!o.user_agent.empty()) set(CURLOPT_USERAGENT, o.user_agent.c_str());
  set(CURLOPT_ACCEPT_ENCODING, "");
  return rc;
}

void add_header_line(HeaderList& headers, const Header& header) {
  const std::string line = header.first + ": " + header.second;
  // Copies the text, so line may go out of scope. On failure it returns null and leaves the
  // existing list as it was.
  curl_slist* next = curl_slist_append(headers.get(), line.c_str());
  if (next != nullptr) {
    (void)headers.release();
    // The new head is usually the same pointer as the old one. Without the release above, reset
    // would free the list it has just been given.
    headers.reset(next);
  }
}

}  // namespace detail

std::string HttpError::to_string() const {
  std::string_view what;
  // There is no default case, so a compiler with switch warnings can point out a kind that has no
  // text.
  switch (kind) {
    case Kind::Setup:
      what = "HTTP client setup failed";
      break;
    case Kind::InvalidUrl:
      what = "invalid URL";
      break;
    case Kind::Connect:
      what = "connection failed";
      break;
    case Kind::Tls:
      what = "TLS failure";
      break;
    case Kind::Timeout:
      what = "request timed out";
      break;
    case Kind::TooLarge:
      what = "response too large";
      break;
    case Kind::Transport:
      what = "HTTP transfer failed";
      break;
  }
  return std::string(what) + ": " + message;
}

// Gives the first match, ignoring case; further headers of that name are reached through headers.
// The view refers to this response and is valid only while its header list stays unchanged.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

HttpClientBuilder& HttpClientBuilder::ca_bundle(std::string pem_path) {
  options_.ca_bundle = std::move(pem_path);
  return *this;
}
HttpClientBuilder& HttpClientBuilder::connect_timeout(std::chrono::milliseconds limit) {
  options_.connect_timeout = limit;
  return *this;
}
// Limits the whole transfer, body included. Zero means no limit to libcurl, which suits long
// streams.
HttpClientBuilder& HttpClientBuilder::timeout(std::chrono::milliseconds limit) {
  options_.timeout = limit;
  return *this;
}
HttpClientBuilder& HttpClientBuilder::max_redirects(int count) {
  // A negative count becomes 0, which turns redirects off in apply_options; libcurl itself would
  // read -1 as unlimited.
  options_.max_redirects = count < 0 ? 0 : count;
  return *this;
}
HttpClientBuilder& HttpClientBuilder::max_response_bytes(std::size_t bytes) {
  options_.max_response_bytes = bytes;
  return *this;
}
HttpClientBuilder& HttpClientBuilder::user_agent(std::string agent) {
  options_.user_agent = std::move(agent);
  return *this;
}
HttpClientBuilder& HttpClientBuilder::default_header(std::string name, std::string value) {
  options_.default_headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::expected<HttpClient, HttpError> HttpClientBuilder::build() const {
  if (!curl_ready()) {
    return std::unexpected(HttpError{HttpError::Kind::Setup, "libcurl initialisation failed"});
  }
  // Opening the file here reports a bad path at build time instead of at the first HTTPS request.
  if (!options_.ca_bundle.empty() && !std::ifstream(options_.ca_bundle).good()) {
    return std::unexpected(
        HttpError{HttpError::Kind::Setup, "cannot read CA bundle " + options_.ca_bundle});
  }
  // Used only to learn whether this libcurl accepts the options; no request is made with it.
  EasyHandle probe(curl_easy_init());
  if (!probe) return std::unexpected(HttpError{HttpError::Kind::Setup, "no libcurl handle"});
  if (CURLcode rc = apply_options(probe.get(), options_); rc != CURLE_OK) {
    return std::unexpected(HttpError{HttpError::Kind::Setup, curl_easy_strerror(rc)});
  }
  return HttpClient(options_);
}

// Missing TLS is a property of the linked library that no caller can repair at run time, so this
// ends the process instead of returning an error.
HttpClientBuilder build_tls_http_client() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    std::fprintf(stderr, "libcurl was built without TLS support\n");
    std::abort();
  }
  return HttpClientBuilder();
}

// Blocks until the transfer ends. A status such as 404 is returned as a response; errors stand for
// transfers that did not complete.
std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  if (!curl_ready()) {
    return std::unexpected(HttpError{HttpError::Kind::Setup, "libcurl initialisation failed"});
  }
  EasyHandle h(curl_easy_init());
  if (!h) return std::unexpected(HttpError{HttpError::Kind::Setup, "no libcurl handle"});
  CURL* c = h.get();

  // Zeroed so that an empty first byte later shows that libcurl left no detail.
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.limit = options_.max_response_bytes;

  HeaderList headers;
  for (const Header& header : options_.default_headers) detail::add_header_line(headers, header);
  for (const Header& header : request.headers) detail::add_header_line(headers, header);
  BodyPull pull;
  const bool streamed = static_cast<bool>(request.body_source);
  // A streamed body goes out at once: no "Expect: 100-continue" pause before it.
  if (streamed) {
    // A name with nothing after the colon tells libcurl to leave out its own header of that name.
    if (curl_slist* next = curl_slist_append(headers.get(), "Expect:"); next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  }

  CURLcode rc = apply_options(c, options_);
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the method word. Without this libcurl would wait for the
  // body that a HEAD answer's Content-Length announces.
  if (request.method == "HEAD") set(CURLOPT_NOBODY, 1L);
  // These methods send a body even when it is empty, so the server sees a length of 0.
  const bool has_body = !request.body.empty() || request.method == "POST" ||
                        request.method == "PUT" || request.method == "PATCH";
  // A body source wins over request.body. Its length is not given to libcurl, so HTTP/1.1 sends it
  // chunked. A plain body is not copied by CURLOPT_POSTFIELDS and must stay unchanged until the
  // transfer ends.
  if (streamed) {
    pull.source = &request.body_source;
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_READFUNCTION, &on_read_body);
    set(CURLOPT_READDATA, &pull);
  } else if (has_body) {
    set(CURLOPT_POSTFIELDS, request.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  if (rc == CURLE_OK) rc = curl_easy_perform(c);

  // This and the next check come before rc: when a callback stops the transfer, rc is just a
  // general code that kind_of would turn into Transport without the real cause.
  if (transfer.too_large) {
    return std::unexpected(
        HttpError{HttpError::Kind::TooLarge,
                  "body exceeds " + std::to_string(options_.max_response_bytes) + " bytes"});
  }
  if (pull.error) {
    return std::unexpected(
        HttpError{HttpError::Kind::Transport, "request body failed: " + *pull.error});
  }
  if (rc != CURLE_OK) {
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    return std::unexpected(HttpError{kind_of(rc), std::move(detail)});
  }
  // libcurl writes through a pointer to long here, so the type of status has to match. After
  // redirects it is the last response's code.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  // A member of a local is not moved implicitly; without std::move the whole body would be copied.
  return std::move(transfer.response);
}

std::expected<HttpResponse, HttpError> HttpClient::get(std::string url) const {
  HttpRequest request;
  request.url = std::move(url);
  return send(request);
}

std::expected<HttpResponse, HttpError> HttpClient::post(std::string url, std::string body,
                                                        std::string content_type) const {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers.emplace_back("Content-Type", std::move(content_type));
  return send(request);
}

}  // namespace zinq::http
