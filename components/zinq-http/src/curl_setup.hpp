// What the plain and the streaming request share: libcurl's one-time set-up, the settings every
// request of a client gets, and the failure kinds of libcurl's codes.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "zinq/http/http_client.hpp"

namespace zinq::http::detail {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

[[nodiscard]] bool iequals(std::string_view a, std::string_view b);
[[nodiscard]] std::string_view trim(std::string_view s);
[[nodiscard]] bool curl_ready();
[[nodiscard]] HttpError::Kind kind_of(CURLcode code);
// Applies the settings shared by every request of a client.
[[nodiscard]] CURLcode apply_options(CURL* h, const HttpClientOptions& o);
void add_header_line(HeaderList& headers, const Header& header);

}  // namespace zinq::http::detail
