/*
 * Runs the blocking client against servers on the loopback address and checks the requests it
 * writes, the responses it returns and the error kind of each failure. The plain HTTP tests give
 * LoopbackHttpServer a function that turns the request text into a raw answer, then look at
 * last_request to see what was sent. The HTTPS tests start the openssl program as a child process
 * with a certificate made for each test, and are skipped where that program is not installed.
 */
#include <zinq/http/http_client.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_server.hpp"

// POSIX leaves this declaration to the program. start_server passes it on so that the child gets
// the same environment.
extern char** environ;

namespace zinq::http {
namespace {

using testing::LoopbackHttpServer;

// The length is computed from the body, so the two always agree. Each line in extra_headers must
// bring its own CR LF, because the next header follows directly.
std::string ok_response(const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nX-Test: yes\r\n" + extra_headers + "Connection: close\r\n\r\n" + body;
}

HttpClient make_client() {
  auto client = build_tls_http_client().connect_timeout(std::chrono::seconds(5)).build();
  EXPECT_TRUE(client.has_value());
  return *std::move(client);
}

TEST(HttpClient, BuilderCarriesTheFixedDefaults) {
  // No setter is called, so these are the values a caller gets without choosing anything.
  const HttpClientBuilder builder = build_tls_http_client();
  EXPECT_TRUE(builder.options().ca_bundle.empty());  // the system bundle
  EXPECT_EQ(builder.options().max_redirects, 10);
}

TEST(HttpClient, GetsFromLoopbackServer) {
  LoopbackHttpServer server([](const std::string&) { return ok_response("hello"); });
  auto response = make_client().get(server.url("/a?b=1"));
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello");
  // The server sends X-Test; asking in lower case shows that lookups ignore case.
  EXPECT_EQ(response->header("x-test"), std::optional<std::string_view>("yes"));
  // The query must reach the server unchanged, and the path comes without scheme and host.
  EXPECT_TRUE(server.last_request().starts_with("GET /a?b=1 HTTP/1.1\r\n"));
  EXPECT_NE(server.last_request().find("User-Agent: zinq/0.1\r\n"), std::string::npos);
}

TEST(HttpClient, PostsBodyWithHeaders) {
  LoopbackHttpServer server([](const std::string&) {
    return std::string("HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  // The default header comes from the client and Content-Type from post; the request must carry
  // both.
  auto client = build_tls_http_client().default_header("X-Default", "d").build();
  ASSERT_TRUE(client.has_value());
  auto response = client->post(server.url("/p"), "{\"a\":1}", "application/json");
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ(response->status, 201);
  const std::string request = server.last_request();
  EXPECT_TRUE(request.starts_with("POST /p HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(request.find("X-Default: d\r\n"), std::string::npos);
  // The body follows the blank line directly and nothing comes after it.
  EXPECT_TRUE(request.ends_with("\r\n\r\n{\"a\":1}")) << request;
}

// The body of the chunked transfer encoding, decoded.
std::string dechunked(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    // Each chunk is a size in hex, CR LF, the data and CR LF. For "5\r\nhello\r\n0\r\n\r\n"
    // line_end is 1 and size 5: five bytes are taken from offset 3, then 1 + 2 + 5 + 2 = 10 are
    // removed, and the size 0 that follows ends the loop. The input must be well formed.
    const std::size_t line_end = body.find("\r\n");
    const std::size_t size = std::stoul(std::string(body.substr(0, line_end)), nullptr, 16);
    if (size == 0) break;
    out += body.substr(line_end + 2, size);
    body.remove_prefix(line_end + 2 + size + 2);
  }
  return out;
}

TEST(HttpClient, StreamsABodyMadeWhileItIsSent) {
  LoopbackHttpServer server([](const std::string&) {
    return std::string("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  });
  auto client = build_tls_http_client().build();
  ASSERT_TRUE(client.has_value());
  // The empty run must not be taken for the end of the body. The one of 100,000 bytes is larger
  // than libcurl's default upload buffer of 64 KB, so it has to be handed out in pieces.
  std::vector<std::string> runs = {"<a> <b> ", "", std::string(100'000, 'x'), "end\n"};
  std::size_t next = 0;
  HttpRequest request;
  request.method = "PUT";
  request.url = server.url("/graph-store?graph=g");
  request.headers.emplace_back("Content-Type", "application/n-triples");
  request.body_source = [&]() -> std::expected<std::optional<std::string>, std::string> {
    // An empty optional ends the body, while an optional that holds an empty string is just a run
    // without bytes.
    if (next == runs.size()) return std::optional<std::string>();
    return std::optional<std::string>(runs[next++]);
  };
  auto response = client->send(request);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ(response->status, 204);
  const std::string sent = server.last_request();
  const std::size_t head_end = sent.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // Keeps the CR LF of the last header, so the searches below for whole lines also match that one.
  const std::string head = sent.substr(0, head_end + 2);
  EXPECT_TRUE(head.starts_with("PUT /graph-store?graph=g HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
  // The length is not known when the head goes out, so the chunked encoding takes the place of
  // Content-Length.
  EXPECT_EQ(head.find("Content-Length:"), std::string::npos) << head;
  EXPECT_EQ(dechunked(std::string_view(sent).substr(head_end + 4)),
            runs[0] + runs[2] + runs[3]);
}

TEST(HttpClient, ABodyThatFailsCutsTheRequestOff) {
  LoopbackHttpServer server([](const std::string&) {
    return std::string("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  });
  auto client = build_tls_http_client().build();
  ASSERT_TRUE(client.has_value());
  int calls = 0;
  HttpRequest request;
  request.method = "PUT";
  request.url = server.url("/p");
  request.body_source = [&]() -> std::expected<std::optional<std::string>, std::string> {
    // The first run succeeds, so the source fails in the middle of the body and not before it.
    if (calls++ == 0) return std::optional<std::string>("first run");
    return std::unexpected(std::string("generator failed"));
  };
  auto response = client->send(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::Transport);
  // Three parts joined: the text for the kind, the prefix added by send, and the source's own
  // message.
  EXPECT_EQ(response.error().to_string(),
            "HTTP transfer failed: request body failed: generator failed");
}

TEST(HttpClient, FollowsRedirectsAndKeepsLastHeaders) {
  LoopbackHttpServer server([](const std::string& request) {
    // The space after the path makes this match /old alone. The request that follows the redirect
    // asks for /new and gets the final answer.
    if (request.starts_with("GET /old ")) {
      return std::string(
          "HTTP/1.1 301 Moved\r\nLocation: /new\r\nX-Old: 1\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n");
    }
    return ok_response("moved here");
  });
  auto response = make_client().get(server.url("/old"));
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ(response->body, "moved here");
  // X-Old came with the 301 only, and the headers collected so far are cleared when the next
  // status line arrives.
  EXPECT_FALSE(response->header("X-Old").has_value());
}

TEST(HttpClient, RefusesBodiesOverTheLimit) {
  // 5000 bytes against a limit of 1000, so the transfer is stopped while the body comes in and no
  // partial response is returned.
  LoopbackHttpServer server([](const std::string&) { return ok_response(std::string(5000, 'x')); });
  auto client = build_tls_http_client().max_response_bytes(1000).build();
  ASSERT_TRUE(client.has_value());
  auto response = client->get(server.url("/big"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::TooLarge);
  EXPECT_EQ(response.error().to_string(), "response too large: body exceeds 1000 bytes");
}

// A loopback port with nothing listening on it (bound, then released).
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // bind was given port 0 and the kernel picked a free one, which has to be read back before the
  // socket is closed.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpClient, ReportsRefusedConnections) {
  auto response = make_client().get("http://127.0.0.1:" + std::to_string(free_port()) + "/");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::Connect);
}

TEST(HttpClient, RejectsOtherSchemes) {
  // apply_options allows only http and https, so libcurl refuses this as an unsupported protocol,
  // which kind_of reports as an invalid URL. The file is not read.
  auto response = make_client().get("file:///etc/passwd");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::InvalidUrl);
}

TEST(HttpClient, BuildFailsOnUnreadableBundle) {
  // The error already comes from build; no request is needed to find the bad path.
  auto client = build_tls_http_client().ca_bundle("/nonexistent/roots.pem").build();
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind, HttpError::Kind::Setup);
}

// HTTPS against `openssl s_server` on 127.0.0.1 with a certificate made for the test.
class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp leaves out the test body, but TearDown still runs. It therefore has to
    // cope with an empty dir_ and a pid_ of -1.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "the openssl program is not installed";
    }
    // The process id and the test name keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("zinq-http-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
        (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  void TearDown() override {
    // The test matters: kill with -1 would signal every process this user may signal. The wait
    // after it collects the child so that no zombie is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Starts s_server with the extra protocol arguments and waits until it accepts connections.
  void start_server(std::vector<std::string> extra) {
    // Takes a port that was free a moment ago, as the server needs a fixed number on its command
    // line and url() has to know it too.
    port_ = free_port();
    std::vector<std::string> args = {"openssl", "s_server",
                                     "-quiet",  "-www",
                                     "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-cert",   (dir_ / "cert.pem").string(),
                                     "-key",    (dir_ / "key.pem").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // Holds pointers into the strings of args, so it is filled only after the last insert; growing
    // args later would leave them dangling. The list must end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's output and error streams to /dev/null, which keeps them out of the test
    // log.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // A successful spawn does not mean that the server listens yet. Up to 100 tries with a 50 ms
    // pause give it about 5 seconds. Each try uses a new socket, since one whose connect failed
    // cannot be relied on for another.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port_);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "openssl s_server did not start";
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string cert() const { return (dir_ / "cert.pem").string(); }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(HttpsTest, TrustsTheConfiguredBundle) {
  start_server({});
  // The server's own certificate is the bundle, so verification can succeed without touching the
  // system's store.
  auto client = build_tls_http_client().ca_bundle(cert()).build();
  ASSERT_TRUE(client.has_value());
  auto response = client->get(url());
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ(response->status, 200);
}

TEST_F(HttpsTest, RejectsCertificatesOutsideTheSystemBundle) {
  start_server({});
  // make_client names no bundle, so the test's certificate has no known issuer and the handshake
  // must fail.
  auto response = make_client().get(url());
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::Tls) << response.error().to_string();
}

TEST_F(HttpsTest, RefusesTls11) {
  // OpenSSL's higher security levels rule out TLS 1.1, so level 0 makes the server willing to
  // speak it. The refusal then comes from the client's minimum of TLS 1.2.
  start_server({"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  // The certificate is made acceptable here so that the protocol version is what remains to fail
  // on.
  auto client = build_tls_http_client().ca_bundle(cert()).build();
  ASSERT_TRUE(client.has_value());
  auto response = client->get(url());
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::Tls) << response.error().to_string();
}

}  // namespace
}  // namespace zinq::http
