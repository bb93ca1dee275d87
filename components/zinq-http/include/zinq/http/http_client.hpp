// The outgoing HTTP client with its fixed TLS configuration.
//
// `build_tls_http_client()` returns a builder whose TLS settings are already set: protocol
// versions TLS 1.2 and 1.3 only, the TLS library's default cipher suites and groups, server
// certificate and host name verified, no client certificate. Trusted roots come from the
// system's CA bundle (Debian's ca-certificates) unless `ca_bundle()` names another PEM file.
// The caller adds its own settings and calls `build()`, which may fail; the caller then carries
// on without a client.
//
// An HttpClient is immutable after building; every request uses its own connection handle, so
// one client may be shared between threads. Requests block the calling thread: run them on the
// blocking-work pool, not on an event-loop thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zinq::http {

struct HttpError {
  enum class Kind : std::uint8_t {
    Setup,       // the client could not be built (library, bundle file)
    InvalidUrl,  // the URL could not be used
    Connect,     // no connection (refused, unreachable, DNS)
    Tls,         // handshake or certificate verification failed
    Timeout,     // a time limit ran out
    TooLarge,    // the response body exceeded the limit
    Transport,   // any other failure while sending or receiving
  };

  Kind kind = Kind::Transport;
  std::string message;

  // "<what failed>: <detail>"
  [[nodiscard]] std::string to_string() const;
};

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent when non-empty or when the method is POST/PUT/PATCH
  // A body made while it is sent, in place of `body`: called on the transfer's thread for the
  // next run of bytes (an empty run is skipped), none at the end, or the error that cuts the
  // request off (a `Transport` failure "request body failed: <error>"). The body goes out with
  // chunked transfer encoding, its length being unknown; the client's `timeout` bounds the
  // whole exchange, the body's making included.
  using BodySource = std::function<std::expected<std::optional<std::string>, std::string>()>;
  BodySource body_source;
};

struct HttpResponse {
  long status = 0;
  std::vector<Header> headers;  // of the final response, in order, names as received
  std::string body;

  // The first header with this name, compared without regard to ASCII case.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Every setting of a client. The defaults are those of `build_tls_http_client()`.
struct HttpClientOptions {
  // PEM file of trusted root certificates; empty means the system bundle. Cost: read once per
  // connection by the TLS library.
  std::string ca_bundle;
  // Limit on establishing the connection, TLS handshake included. Default 10 s.
  std::chrono::milliseconds connect_timeout{10'000};
  // Limit on a whole request. Default 60 s; 0 means none.
  std::chrono::milliseconds timeout{60'000};
  // Redirects followed (to http or https only). Default 10; 0 follows none.
  int max_redirects = 10;
  // Largest response body accepted; a larger one fails with TooLarge. Default 64 MiB.
  std::size_t max_response_bytes = std::size_t{64} << 20;
  // Sent as User-Agent; empty sends none. Default "zinq/0.1".
  std::string user_agent = "zinq/0.1";
  // Sent with every request, before the request's own headers.
  std::vector<Header> default_headers;
};

class HttpClient;

class HttpClientBuilder {
 public:
  HttpClientBuilder& ca_bundle(std::string pem_path);
  HttpClientBuilder& connect_timeout(std::chrono::milliseconds limit);
  HttpClientBuilder& timeout(std::chrono::milliseconds limit);
  HttpClientBuilder& max_redirects(int count);
  HttpClientBuilder& max_response_bytes(std::size_t bytes);
  HttpClientBuilder& user_agent(std::string agent);
  HttpClientBuilder& default_header(std::string name, std::string value);

  [[nodiscard]] const HttpClientOptions& options() const { return options_; }

  // Checks the settings (a named bundle must be a readable file) and makes the client.
  [[nodiscard]] std::expected<HttpClient, HttpError> build() const;

 private:
  friend HttpClientBuilder build_tls_http_client();
  HttpClientBuilder() = default;
  HttpClientOptions options_;
};

// The builder with the TLS configuration set. Aborts if the HTTP library has no TLS support,
// which only a broken installation can cause.
[[nodiscard]] HttpClientBuilder build_tls_http_client();

class HttpClient {
 public:
  [[nodiscard]] std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;
  [[nodiscard]] std::expected<HttpResponse, HttpError> get(std::string url) const;
  [[nodiscard]] std::expected<HttpResponse, HttpError> post(std::string url, std::string body,
                                                            std::string content_type) const;

  [[nodiscard]] const HttpClientOptions& options() const { return options_; }

 private:
  friend class HttpClientBuilder;
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

  HttpClientOptions options_;  // constant after construction
};

}  // namespace zinq::http
