// Tests of the HTTP client against real loopback servers: what goes on the wire, redirects
// (and where the bearer token may go), connection reuse, concurrency, failures and TLS.
#include "src/http/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lumetra {
namespace {

using ::testing::HasSubstr;

// What a loopback server saw of one request.
struct Seen {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  int remote_port = -1;

  bool Has(const std::string& name) const { return headers.count(name) > 0; }
  std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  // Header names exactly as the client spelled them.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& [name, value] : headers) {
      if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
        names.insert(name);
      }
    }
    return names;
  }
};

// An HTTP server on 127.0.0.1 that records every request. Routes are added before Start();
// paths without a route answer 200 "ok".
class LoopbackServer {
 public:
  using Route = std::function<void(const httplib::Request&, httplib::Response&)>;

  LoopbackServer() {
    server_.set_keep_alive_max_count(1000);
    server_.set_tcp_nodelay(true);
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen{req.method, req.path, req.headers, req.body, req.remote_port};
      Route route;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
        auto it = routes_.find(req.path);
        if (it != routes_.end()) route = it->second;
      }
      if (route) {
        route(req, res);
      } else {
        res.set_content("ok", "text/plain");
      }
    });
  }
  ~LoopbackServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void On(const std::string& path, Route route) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(route);
  }
  void RedirectTo(const std::string& path, int status, const std::string& location) {
    On(path, [status, location](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", location);
    });
  }
  int Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() before the accept loop runs would be ignored and the loop never end.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
  }
  std::string Url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<Seen> seen_;
};

HttpClientOptions TestOptions() {
  HttpClientOptions options;
  options.timeout = std::chrono::seconds(5);
  return options;
}

std::string RandomBytes(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(HttpClientTest, PostsBodyUnchangedWithOnlyTheGivenHeaders) {
  LoopbackServer server;
  server.Start();
  HttpClient client(TestOptions());

  // Every byte value, NULs included, and large enough that a client would ask for
  // "100 Continue" unless told not to.
  std::string body;
  for (int i = 0; i < 256; ++i) body.push_back(static_cast<char>(i));
  body += RandomBytes(200 * 1024);

  auto response = client.Post(server.Url("127.0.0.1", "/upload"),
                              {{"Authorization", "Bearer t0k"}, {"Msg_type", "events"}}, body);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status_code, 200);
  EXPECT_EQ(response->status, "200 OK");

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/upload");
  EXPECT_TRUE(seen[0].body == body) << "body changed on the way";
  EXPECT_EQ(seen[0].Get("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(seen[0].Get("Authorization"), "Bearer t0k");
  EXPECT_EQ(seen[0].Get("Msg_type"), "events");
  // Only the client's usual headers besides ours: no Expect, no invented Content-Type.
  EXPECT_THAT(seen[0].Names(), ::testing::UnorderedElementsAre("Host", "Accept", "Content-Length", "Authorization",
                                                               "Msg_type"));
}

TEST(HttpClientTest, ReportsTheReasonPhraseOfTheFinalAnswer) {
  LoopbackServer server;
  server.On("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.RedirectTo("/moved", 308, "/missing");
  server.Start();
  HttpClient client(TestOptions());

  auto direct = client.Post(server.Url("127.0.0.1", "/missing"), {}, "x");
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->status_code, 404);
  EXPECT_EQ(direct->status, "404 Not Found");

  auto redirected = client.Post(server.Url("127.0.0.1", "/moved"), {}, "x");
  ASSERT_TRUE(redirected) << redirected.error().message();
  EXPECT_EQ(redirected->status_code, 404);
  EXPECT_EQ(redirected->status, "404 Not Found");
}

TEST(HttpClientTest, FollowsRedirectOnTheSameHostWithBodyAndToken) {
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    LoopbackServer server;
    server.RedirectTo("/old", status, "/new");
    server.Start();
    HttpClient client(TestOptions());

    auto response = client.Post(server.Url("127.0.0.1", "/old"), {{"Authorization", "Bearer same-host"}}, "payload");
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, "200 OK");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, "/new");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, "payload");
    EXPECT_EQ(seen[1].Get("Authorization"), "Bearer same-host");
  }
}

TEST(HttpClientTest, RedirectToAnotherHostOrPortNeverCarriesTheToken) {
  // The second server is reached by another host name, or by the same name on another port.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    LoopbackServer other;
    other.Start();
    LoopbackServer first;
    first.RedirectTo("/export", 307, other.Url(host, "/landing"));
    first.Start();
    HttpClient client(TestOptions());

    auto response =
        client.Post(first.Url("127.0.0.1", "/export"), {{"Authorization", "Bearer secret-token"}}, "batch");
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status_code, 200);

    auto landed = other.seen();
    ASSERT_EQ(landed.size(), 1u) << "the redirect was not followed";
    EXPECT_EQ(landed[0].path, "/landing");
    EXPECT_EQ(landed[0].body, "batch");
    EXPECT_FALSE(landed[0].Has("Authorization")) << "token sent to " << host;
    for (const auto& [name, value] : landed[0].headers) EXPECT_THAT(value, ::testing::Not(HasSubstr("secret-token")));
  }
}

TEST(HttpClientTest, SpeaksOnlyHttpAndHttpsAlsoAfterRedirects) {
  LoopbackServer target;
  target.Start();
  const std::string other_protocol_urls[] = {
      "ftp://127.0.0.1:" + std::to_string(target.port()) + "/x",
      "file:///etc/hostname",
      "dict://127.0.0.1:1/",
  };
  for (const auto& url : other_protocol_urls) {
    SCOPED_TRACE(url);
    LoopbackServer redirecting;
    redirecting.RedirectTo("/go", 307, url);
    redirecting.Start();
    // Made after the server so that it closes its connection first at the end of the case.
    HttpClient client(TestOptions());
    auto direct = client.Post(url, {{"Authorization", "Bearer t"}}, "x");
    ASSERT_FALSE(direct);
    EXPECT_THAT(direct.error().message(), HasSubstr("not supported"));

    auto redirected = client.Post(redirecting.Url("127.0.0.1", "/go"), {{"Authorization", "Bearer t"}}, "x");
    ASSERT_FALSE(redirected);
    EXPECT_THAT(redirected.error().message(), HasSubstr("not supported"));
  }
  EXPECT_TRUE(target.seen().empty());
}

TEST(HttpClientTest, ReusesTheConnectionBetweenRequests) {
  LoopbackServer server;
  server.Start();
  HttpClient client(TestOptions());
  for (int i = 0; i < 3; ++i) {
    auto response = client.Post(server.Url("127.0.0.1", "/p"), {}, "x");
    ASSERT_TRUE(response) << response.error().message();
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
}

TEST(HttpClientTest, TwoThreadsPostConcurrentlyOnReusedConnections) {
  LoopbackServer server;
  // A short wait in the server makes the two threads' requests overlap.
  server.On("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    res.set_content("ok", "text/plain");
  });
  server.Start();
  HttpClient client(TestOptions());

  constexpr int kPerThread = 25;
  std::vector<std::string> failures[2];
  auto poster = [&](int id) {
    for (int i = 0; i < kPerThread; ++i) {
      auto response = client.Post(server.Url("127.0.0.1", "/slow"), {{"X-Thread", std::to_string(id)}},
                                  "thread " + std::to_string(id) + " post " + std::to_string(i));
      if (!response) failures[id].push_back(response.error().message());
      else if (response->status_code != 200) failures[id].push_back(response->status);
    }
  };
  std::thread a(poster, 0), b(poster, 1);
  a.join();
  b.join();
  EXPECT_THAT(failures[0], ::testing::IsEmpty());
  EXPECT_THAT(failures[1], ::testing::IsEmpty());

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u * kPerThread);
  std::set<std::string> bodies;
  std::set<int> ports;
  for (const auto& s : seen) {
    bodies.insert(s.body);
    ports.insert(s.remote_port);
    EXPECT_EQ(s.body.substr(0, 8), "thread " + s.Get("X-Thread")) << "a request mixed two threads' data";
  }
  EXPECT_EQ(bodies.size(), 2u * kPerThread);
  // At most one handle per thread was ever made, each keeping its connection.
  EXPECT_LE(ports.size(), 2u);
}

TEST(HttpClientTest, RefusesHeadersThatWouldSplitTheRequest) {
  LoopbackServer server;
  server.Start();
  HttpClient client(TestOptions());
  struct Case {
    HttpHeader header;
    std::string error;
  };
  const Case cases[] = {
      {{"Authorization", "Bearer abc\r\nX-Injected: 1"}, "invalid header field value for \"Authorization\""},
      {{"Authorization", "Bearer abc\nX-Injected: 1"}, "invalid header field value for \"Authorization\""},
      {{"Authorization", std::string("Bearer a\0b", 10)}, "invalid header field value for \"Authorization\""},
      {{"Msg type", "events"}, "invalid header field name \"Msg type\""},
      {{"X-A:B", "c"}, "invalid header field name \"X-A:B\""},
      {{"", "c"}, "invalid header field name \"\""},
  };
  for (const auto& c : cases) {
    auto response = client.Post(server.Url("127.0.0.1", "/p"), {c.header}, "x");
    ASSERT_FALSE(response) << c.error;
    EXPECT_EQ(response.error().message(), c.error);
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST(HttpClientTest, ReportsSendingFailuresWithCurlsMessage) {
  // A port that was free a moment ago: nothing listens there.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int closed_port = ntohs(addr.sin_port);
  close(fd);

  HttpClient client(TestOptions());
  auto refused = client.Post("http://127.0.0.1:" + std::to_string(closed_port) + "/p", {}, "x");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("Failed to connect to 127.0.0.1"));

  auto malformed = client.Post("http://[::1/p", {}, "x");
  ASSERT_FALSE(malformed);
  EXPECT_FALSE(malformed.error().message().empty());

  LoopbackServer server;
  server.On("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/loop");
  });
  server.Start();
  HttpClientOptions options = TestOptions();
  options.max_redirects = 3;
  HttpClient limited(options);
  auto looping = limited.Post(server.Url("127.0.0.1", "/loop"), {}, "x");
  ASSERT_FALSE(looping);
  EXPECT_THAT(looping.error().message(), HasSubstr("redirects"));
}

TEST(HttpClientTest, TimesOutASlowServer) {
  LoopbackServer server;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  server.On("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    res.set_content("late", "text/plain");
  });
  server.Start();
  HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(300);
  HttpClient client(options);
  auto response = client.Post(server.Url("127.0.0.1", "/slow"), {}, "x");
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message(), HasSubstr("timed out"));
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// A certificate made for this test and trusted by no system: the client must refuse the
// server unless it is given that certificate as its root.
TEST(HttpClientTest, VerifiesTheServersCertificate) {
  const auto dir = std::filesystem::temp_directory_path() / ("lumetra-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "openssl could not make a test certificate";

  httplib::SSLServer server(cert.c_str(), key.c_str());
  server.Post("/tls", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.has_header("Authorization") ? "with token" : "without", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "https://localhost:" + std::to_string(port) + "/tls";

  {
    HttpClient system_roots(TestOptions());
    auto refused = system_roots.Post(url, {{"Authorization", "Bearer t"}}, "x");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("certificate"));

    HttpClientOptions trusting = TestOptions();
    trusting.ca_file = cert;
    HttpClient with_root(trusting);
    auto accepted = with_root.Post(url, {{"Authorization", "Bearer t"}}, "x");
    EXPECT_TRUE(accepted) << accepted.error().message();
    if (accepted) {
      EXPECT_EQ(accepted->status, "200 OK");
    }
  }  // the clients close their connections before the server stops

  server.stop();
  thread.join();
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace lumetra
