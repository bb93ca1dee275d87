/*
 * Holds what the HTTP commands share: the error type and its wording, the construction of a
 * client, the headers taken from its settings, and the sorting of failures. `send_failure` handles
 * requests that got no answer and `server_error` handles answers with a failing status. Both give
 * an `HttpClientError`, whose `to_string` makes the text shown to a user.
 */
#include "zinq/client_http/client.hpp"

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <variant>

namespace zinq::client_http {

// `text` means something different for each kind: here the address, elsewhere a message or the
// server's body. The status is 0 except for `Server`.
HttpClientError HttpClientError::connect(std::string address) {
  return {Kind::Connect, std::move(address), 0};
}
HttpClientError HttpClientError::http(const http::HttpError& error) {
  return {Kind::Http, error.to_string(), 0};
}
HttpClientError HttpClientError::server(std::uint16_t status, std::string body) {
  return {Kind::Server, std::move(body), status};
}
HttpClientError HttpClientError::parse(std::string message) {
  return {Kind::Parse, std::move(message), 0};
}

std::string HttpClientError::to_string() const {
  switch (kind) {
    case Kind::Connect:
      return "Could not connect to " + text + " \xE2\x80\x94 is the server running?";
    case Kind::Http:
      return "HTTP error: " + text;
    case Kind::Server:
      return "Server error (" + std::to_string(status) + "): " + text;
    case Kind::Parse:
      break;
  }
  return "Parse error: " + text;
}

HttpClient build_http_client(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  auto built =
      http::build_tls_http_client().timeout(std::chrono::milliseconds(0)).user_agent("").build();
  if (!built) {
    std::fprintf(stderr, "failed to build HTTP client\n");
    std::exit(1);
  }
  // Initialised by position: the four members between the URL and the transport start empty. A
  // member added to the struct must be matched here.
  return HttpClient{std::string(base_url), {}, {}, {}, {}, *std::move(built)};
}

void set_reasoning(HttpClient& client, std::string_view mode) {
  client.reasoning = std::string(mode);
}

// Appends without looking for an earlier branch header, so it should run once per request. The
// same request is returned for chaining.
http::HttpRequest& add_branch_header(http::HttpRequest& request, const BranchSelector& branch) {
  if (const auto* name = std::get_if<core::BranchName>(&branch)) {
    request.headers.emplace_back(std::string(kBranchNameHeader), name->str());
  } else {
    request.headers.emplace_back(std::string(kBranchIdHeader),
                                 std::get<core::BranchId>(branch).urn());
  }
  return request;
}

void add_client_headers(http::HttpRequest& request, const HttpClient& client) {
  if (client.branch) add_branch_header(request, *client.branch);
  if (client.reasoning)
    request.headers.emplace_back(std::string(kReasoningHeader), *client.reasoning);
  if (client.workspace)
    request.headers.emplace_back(std::string(kWorkspaceHeader), *client.workspace);
  if (client.api_key) request.headers.emplace_back(std::string(kApiKeyHeader), *client.api_key);
}

std::optional<std::string> http_base_url(const core::NodeRef& target) {
  const auto* address = target.get_if<core::NodeRef::HostPort>();
  if (address == nullptr) return std::nullopt;
  return "http://" + address->host + ":" + std::to_string(address->port);
}

HttpClientError send_failure(const http::HttpError& error, std::string_view url) {
  if (error.kind == http::HttpError::Kind::Connect)
    return HttpClientError::connect(std::string(url));
  return HttpClientError::http(error);
}

asio::awaitable<HttpClientError> server_error(http::BodyStream& body) {
  std::string text;
  for (;;) {
    auto reading = body.next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) {
      // A read that fails midway drops the partial text, but the status is still reported.
      text.clear();
      break;
    }
    if (!*chunk) break;
    // `text` never grows past the limit, so the subtraction cannot wrap; the last chunk is cut to
    // fit.
    text.append(**chunk, 0, kMaxErrorBodyBytes - text.size());
    // The rest is not waited for: what is kept is complete.
    if (text.size() == kMaxErrorBodyBytes) break;
  }
  co_return HttpClientError::server(static_cast<std::uint16_t>(body.status()), std::move(text));
}

}  // namespace zinq::client_http
