// Which sign-in addresses may reach a browser, and the sign-in session id's form.

#include <gtest/gtest.h>

#include <set>

#include "zinq/cli/login.hpp"

namespace zinq::cli {
namespace {

TEST(LoginBrowser, OnlyHttpsOrLoopbackHttpAddressesAreOpened) {
  struct Row {
    const char* url;
    bool allowed;
  };
  const Row rows[] = {
      {"https://zinq.dev/cli/auth?session_id=ab&did=did:key:z6Mk", true},
      {"HTTPS://zinq.dev/cli/auth", true},
      {"http://127.0.0.1:8080/cli/auth?session_id=1&did=x", true},
      {"http://127.9.9.9/cli/auth", true},
      {"http://localhost:9/cli/auth", true},
      {"http://[::1]:9/cli/auth", true},
      {"http://example.com/cli/auth", false},
      {"http://127.0.0.1.example.com/cli/auth", false},
      {"http://127.0.0.1@example.com/cli/auth", false},
      {"http://localhost@example.com/", false},
      {"http://1270.0.0.1/", false},
      {"http://127.0.0.256/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"--help", false},
      {"https://", false},
      {"https:///path", false},
      {"https://zinq.dev/a b", false},
      {"https://zinq.dev/a\nb", false},
      {"", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(browser_url_allowed(row.url), row.allowed) << row.url;
  }
}

TEST(LoginBrowser, SessionIdsAreFreshVersionFourUuidsWithoutHyphens) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_login_session_id();
    // The size must hold before the loop goes on, because characters 12 and 16 are indexed below.
    // Without hyphens these hold the UUID's version and variant digits.
    ASSERT_EQ(id.size(), 32u) << id;
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so one repeated id would leave fewer than 50.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace zinq::cli
