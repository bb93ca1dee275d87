#pragma once
// The client of an HTTP endpoint that offers the query and branch API (a gateway): its base URL,
// the per-request settings that go out as headers, and the one error of every HTTP operation.
//
// Every optional setting is absent after building; a header is sent only for a present
// setting, with its text as the value. Header values are sent exactly as stored (a value libcurl
// refuses makes the send fail with `Http`).

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zinq/core/branch_id.hpp"
#include "zinq/core/node_ref.hpp"
#include "zinq/http/body_stream.hpp"
#include "zinq/http/http_client.hpp"

namespace zinq::client_http {

inline constexpr std::string_view kApiKeyHeader = "x-zinq-api-key";
inline constexpr std::string_view kBranchIdHeader = "x-zinq-branch-id";
inline constexpr std::string_view kReasoningHeader = "x-zinq-reasoning";
inline constexpr std::string_view kWorkspaceHeader = "x-zinq-workspace";
inline constexpr std::string_view kBranchNameHeader = "x-zinq-branch-name";

// A branch by id (its "urn:zinq:branch:" text goes out) or by name.
using BranchSelector = core::BranchRef;

struct HttpClientError {
  enum class Kind : std::uint8_t { Connect, Http, Server, Parse };

  Kind kind = Kind::Parse;
  // Connect: the address not reached; Http: the transport error's text; Server: the body;
  // Parse: the message.
  std::string text;
  std::uint16_t status = 0;  // Server only

  [[nodiscard]] static HttpClientError connect(std::string address);
  [[nodiscard]] static HttpClientError http(const http::HttpError& error);
  [[nodiscard]] static HttpClientError server(std::uint16_t status, std::string body);
  [[nodiscard]] static HttpClientError parse(std::string message);

  // "Could not connect to {} — is the server running?", "HTTP error: {}", "Server error ({}):
  // {}", "Parse error: {}".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const HttpClientError&, const HttpClientError&) = default;
};

struct HttpClient {
  std::string base_url;  // never ends in "/"
  std::optional<std::string> reasoning;
  std::optional<std::string> workspace;
  std::optional<std::string> api_key;
  std::optional<BranchSelector> branch;
  // The connection settings: the system's TLS configuration, no time limit on a request, no
  // default header or user agent of the client's own.
  http::HttpClient client;
};

// The client of `base_url` with every trailing "/" removed. Building libcurl's settings fails
// only in a broken installation: the program then ends with "failed to build HTTP client".
[[nodiscard]] HttpClient build_http_client(std::string_view base_url);

// Replaces the reasoning mode sent with queries.
void set_reasoning(HttpClient& client, std::string_view mode);

// Adds the selector's one header: x-zinq-branch-name with the name, or x-zinq-branch-id with
// the id's text.
http::HttpRequest& add_branch_header(http::HttpRequest& request, const BranchSelector& branch);

// The client's optional headers in their fixed order: branch, reasoning, workspace, API key.
void add_client_headers(http::HttpRequest& request, const HttpClient& client);

// "http://{host}:{port}" for a target named by host and port (what --host and --port give);
// none for a ticket, a node id or a node name.
[[nodiscard]] std::optional<std::string> http_base_url(const core::NodeRef& target);

// The error of a failed send: `Connect` with `url` for a refused or unreachable host, else
// `Http`.
[[nodiscard]] HttpClientError send_failure(const http::HttpError& error, std::string_view url);

// The `Server` error of an answer outside 200..299: its status and the text of its body, of
// which at most kMaxErrorBodyBytes are kept (a body that cannot be read gives the empty text).
inline constexpr std::size_t kMaxErrorBodyBytes = std::size_t{1} << 20;
[[nodiscard]] asio::awaitable<HttpClientError> server_error(http::BodyStream& body);

// `text` with every byte other than an unreserved one (ASCII letters, digits, "-", ".", "_",
// "~") written as "%XX" (upper-case hex): a safe query value or path segment.
[[nodiscard]] std::string percent_encode(std::string_view text);

}  // namespace zinq::client_http
