/*
 * Lists, creates and deletes branches through a server's `/branch` endpoint and turns the outcome
 * into text for a terminal. `run_branch_command_http` picks the action, builds a client for the
 * target and calls one of three request functions. Those share `exchange`, which sends the request
 * and sorts the outcome into a failure or a body; for a list or a creation the record readers then
 * turn that body into typed values. Failures stay `HttpClientError` until the command function
 * makes them text.
 */
#include "zinq/client_http/branch_commands.hpp"

#include <utility>

#include "zinq/http/body_stream.hpp"

namespace zinq::client_http {

namespace {

// Bound handed to `read_all` for a branch answer: 16 << 20 = 16,777,216 bytes.
constexpr std::size_t kMaxBranchAnswer = std::size_t{16} << 20;

// The dot is not in this set; `percent_encode` admits it on its own.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '~';
}

// `text` padded with spaces on the right to `width` characters (code points); never cut.
std::string padded(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  // UTF-8 continuation bytes (10xxxxxx) are not counted, so "é" (C3 A9) is one character and gets
  // 19 spaces at width 20. Counting bytes would push the later columns out of line.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80 ? 1 : 0;
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// Of the client's settings only the API key is sent; the branch, reasoning and workspace headers
// are not added to these requests.
http::HttpRequest branch_request(const HttpClient& client, std::string method, std::string url) {
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  if (client.api_key) request.headers.emplace_back(std::string(kApiKeyHeader), *client.api_key);
  return request;
}

// Sends the request and gives the answer's body (read only when `read_body`), or the error:
// `Connect` with the URL, `Http`, `Server` {status, body}.
asio::awaitable<std::expected<std::expected<std::string, http::HttpError>, HttpClientError>>
exchange(const HttpClient& client, http::HttpRequest request, bool read_body) {
  // Copied before the request is moved away, because a connect failure is reported with this URL.
  const std::string url = request.url;
  auto opening = http::open_body_stream(client.client, std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(send_failure(opened.error(), url));
  const long status = opened->status();
  if (status < 200 || status > 299) {
    auto failing = server_error(*opened);
    HttpClientError error = co_await std::move(failing);
    co_return std::unexpected(std::move(error));
  }
  if (!read_body) co_return std::expected<std::string, http::HttpError>(std::string());
  // A 2xx answer whose body cannot be read goes into the inner `expected`. Callers can thus tell
  // it from a failed request, and they word it as a parse failure.
  auto reading = opened->read_all(kMaxBranchAnswer);
  auto body = co_await std::move(reading);
  co_return std::move(body);
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: a negative `char` shifted right would index outside `kHex`. As an
  // example, "/" is 0x2F and becomes "%2F", and "é" becomes "%C3%A9".
  for (const unsigned char c : text) {
    if (unreserved(c) || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// A segment that is just "." or ".." has a meaning of its own in a URL path, so its dots are
// written as escapes. Dots inside a longer name such as "v1.2" stay plain.
std::string percent_encode_segment(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return percent_encode(text);
}

asio::awaitable<std::expected<std::vector<BranchListEntry>, HttpClientError>> list_branches_http(
    const HttpClient& client) {
  auto sending = exchange(client, branch_request(client, "GET", client.base_url + "/branch"), true);
  auto answer = co_await std::move(sending);
  // The outer error is already an `HttpClientError` and passes through; the inner one, a failed
  // body read, is reworded below.
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!*answer) {
    co_return std::unexpected(
        HttpClientError::parse("failed to parse branch list: " + answer->error().to_string()));
  }
  auto entries = read_branch_list(**answer);
  if (!entries) {
    co_return std::unexpected(
        HttpClientError::parse("failed to parse branch list: " + entries.error()));
  }
  co_return std::move(*entries);
}

asio::awaitable<std::expected<CreateBranchResponse, HttpClientError>> create_branch_http(
    const HttpClient& client, std::string name, std::optional<std::string> parent) {
  http::HttpRequest request = branch_request(client, "POST", client.base_url + "/branch");
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = write_create_branch_request({std::move(name), std::move(parent)});
  auto sending = exchange(client, std::move(request), true);
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!*answer) {
    co_return std::unexpected(
        HttpClientError::parse("failed to parse branch response: " + answer->error().to_string()));
  }
  auto created = read_create_branch_response(**answer);
  if (!created) {
    co_return std::unexpected(
        HttpClientError::parse("failed to parse branch response: " + created.error()));
  }
  co_return std::move(*created);
}

asio::awaitable<std::expected<void, HttpClientError>> delete_branch_http(const HttpClient& client,
                                                                         std::string_view name) {
  // A name with a slash stays one path segment: "a/b" gives "/branch/a%2Fb".
  const std::string url = client.base_url + "/branch/" + percent_encode_segment(name);
  auto sending = exchange(client, branch_request(client, "DELETE", url), false);
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, HttpClientError>();
}

std::string branch_list_table(const std::vector<BranchListEntry>& entries) {
  std::string out =
      "  " + padded("Name", 20) + " " + padded("ID", 36) + " " + padded("State", 8) + " Head\n";
  for (int i = 0; i < 80; ++i) out += "\xE2\x94\x80";
  for (const BranchListEntry& entry : entries) {
    // Each row starts with its line feed, so the table ends without one. A name over 20 characters
    // shifts the rest of its own row.
    out += "\n  " + padded(entry.name, 20) + " " + padded(entry.id, 36) + " " +
           padded(entry.state, 8) + " " + entry.head.value_or("-");
  }
  return out;
}

// The parameters are taken by value and live in the coroutine's frame, so the references into
// `action` and `client` stay valid across the awaits.
asio::awaitable<std::expected<std::string, std::string>> run_branch_command_http(
    BranchAction action, core::NodeRef target, std::optional<std::string> api_key) {
  auto base = http_base_url(target);
  if (!base) co_return std::unexpected(std::string(kBranchNeedsDirectConnection));
  HttpClient client = build_http_client(*base);
  client.api_key = std::move(api_key);
  if (std::holds_alternative<BranchAction::List>(action.value)) {
    auto listing = list_branches_http(client);
    auto entries = co_await std::move(listing);
    if (!entries) co_return std::unexpected(entries.error().to_string());
    if (entries->empty()) co_return std::string("No branches found.");
    co_return branch_list_table(*entries);
  }
  if (auto* create = std::get_if<BranchAction::Create>(&action.value)) {
    auto creating = create_branch_http(client, create->name.str(), std::move(create->from));
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(created.error().to_string());
    // Name and id come from the server's answer, not from the request.
    co_return "Created branch '" + created->name + "' (id: " + created->id + ")";
  }
  // List and Create have returned above. `std::get` throws if the variant ever holds something
  // other than Delete here, so a new action needs its own branch before this line.
  const auto& remove = std::get<BranchAction::Delete>(action.value);
  auto deleting = delete_branch_http(client, remove.name.as_str());
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected(deleted.error().to_string());
  co_return "Deleted branch '" + remove.name.str() + "'";
}

}  // namespace zinq::client_http
