// Tests of the HTTP client against real loopback servers: what goes on the wire, redirects
// (and where the bearer token may go), connection reuse, concurrency, failures and TLS.
#include "src/http/http_client.h"

#include "tests/support/raw_http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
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
  // httplib decodes this and cuts off the query, so "/with%20space" shows up here with a plain
  // space. Tests of the exact URL compare target instead.
  std::string path;
  // A multimap that ignores case in names, so Has() and Get() find a header however the client
  // spelled it.
  httplib::Headers headers;
  std::string body;
  // The client's end of the TCP connection. Two requests with the same port came over the same
  // connection, which is how the reuse tests tell.
  int remote_port = -1;
  std::string target;  // path and query as sent

  bool Has(const std::string& name) const { return headers.count(name) > 0; }
  // A missing header and an empty one both give "", so a test for absence has to use Has().
  std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  // Header names exactly as the client spelled them.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& [name, value] : headers) {
      // httplib adds these four to the request itself, from the socket's addresses; the client
      // never sent them.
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
    // httplib closes a kept connection after a set number of requests. The limit is far above the
    // 50 that the concurrent test sends, so a changed port there means that the client opened a
    // new connection, not that the server ended the old one.
    server_.set_keep_alive_max_count(1000);
    // Without this, small answers could be held back until the client acknowledges earlier data,
    // which would slow the tests.
    server_.set_tcp_nodelay(true);
    // Runs on httplib's worker threads, possibly several at once. The route is copied under the
    // lock but called after the lock is released: a slow route would otherwise make other requests
    // wait, and the overlap that the concurrent test needs would be gone.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen{req.method, req.path, req.headers, req.body, req.remote_port, req.target};
      Route route;
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer is made, so a request is already in seen() when the client's
        // Post() returns with that answer.
        seen_.push_back(seen);
        // The lookup is by path without the query, so "/a/b/old?first=1" and "/a/b/old?q=2" share
        // a route.
        auto it = routes_.find(req.path);
        if (it != routes_.end()) route = it->second;
      }
      if (route) {
        route(req, res);
      } else {
        res.set_content("ok", "text/plain");
      }
    };
    server_.Post(".*", handler);
    server_.Get(".*", handler);  // where a redirect turns the POST into a GET
  }
  ~LoopbackServer() {
    // listen_after_bind() returns only after stop(), so joining first would hang. The thread isn't
    // joinable if Start() was never called, and join() would then throw.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // A second call for the same path replaces its route. The lock allows this on a running server
  // too, as the test of relative locations does between its cases.
  void On(const std::string& path, Route route) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(route);
  }
  void RedirectTo(const std::string& path, int status, const std::string& location) {
    // Status and location are captured by value, since the route outlives this call.
    On(path, [status, location](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", location);
    });
  }
  int Start() {
    // Binding happens before the thread starts, so the port is known to Url() as soon as Start()
    // returns.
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
  // Returns a copy made under the lock, because a worker thread may be adding to the list.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards routes_ and seen_, which the test's thread and the server's workers share.
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<Seen> seen_;
};

HttpClientOptions TestOptions() {
  HttpClientOptions options;
  // Long enough for loopback on a loaded machine, yet a request that hangs still ends the test
  // with an error.
  options.timeout = std::chrono::seconds(5);
  return options;
}

std::string RandomBytes(size_t n) {
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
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
  // Makes 256 + 204,800 = 205,056 bytes in all.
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
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print both bodies of 200 KB.
  EXPECT_TRUE(seen[0].body == body) << "body changed on the way";
  EXPECT_EQ(seen[0].Get("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(seen[0].Get("Authorization"), "Bearer t0k");
  EXPECT_EQ(seen[0].Get("Msg_type"), "events");
  // Only the client's usual headers besides ours: no Expect, no invented Content-Type.
  EXPECT_THAT(seen[0].Names(), ::testing::UnorderedElementsAre("Host", "Accept", "User-Agent", "Content-Length",
                                                               "Authorization", "Msg_type"));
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

  // Two status lines arrive here, first the 308 and then the 404. The reported status has to be
  // the last one alone, neither the first nor the two joined.
  auto redirected = client.Post(server.Url("127.0.0.1", "/moved"), {}, "x");
  ASSERT_TRUE(redirected) << redirected.error().message();
  EXPECT_EQ(redirected->status_code, 404);
  EXPECT_EQ(redirected->status, "404 Not Found");
}

TEST(HttpClientTest, RedirectOnTheSameHostKeepsTheHeadersAndFollowsTheMethodRule) {
  // 301, 302, 307 and 308 repeat the request as it was, body included; 303 goes on as a GET
  // without the body. The same host either way: the caller's headers all go along.
  struct Case {
    int status;
    // What the second request must look like.
    std::string method, body;
  } cases[] = {
      {301, "POST", "payload"}, {302, "POST", "payload"}, {307, "POST", "payload"},
      {308, "POST", "payload"}, {303, "GET", ""},
  };
  // Many clients turn a POST into a GET on 301 and 302. The batch would then be dropped while the
  // final 200 made it look delivered, so both codes are checked for the method and the body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackServer server;
    server.RedirectTo("/old", c.status, "/new");
    server.Start();
    HttpClient client(TestOptions());

    auto response =
        client.Post(server.Url("127.0.0.1", "/old"), {{"Authorization", "Bearer t"}, {"Msg_type", "events"}}, "payload");
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, "200 OK");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, "/new");
    EXPECT_EQ(seen[1].method, c.method);
    EXPECT_EQ(seen[1].body, c.body);
    if (c.body.empty()) {
      // A length left over from the POST would make the server wait for a body that never comes.
      EXPECT_FALSE(seen[1].Has("Content-Length"));
    }
    EXPECT_EQ(seen[1].Get("Authorization"), "Bearer t");
    EXPECT_EQ(seen[1].Get("Msg_type"), "events");
  }
}

TEST(HttpClientTest, ResolvesRelativeLocationsAgainstTheUrlThatAnswered) {
  LoopbackServer server;
  server.Start();
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string location;
    std::string target;  // what the second request asks for
  };
  // The base is "/a/b/old". A plain name replaces the last segment, giving "/a/b/new"; ".." also
  // drops "b", giving "/a/c"; and a bare query keeps the whole path. The fragment is never sent,
  // and the blanks around the last location are trimmed while the inner one becomes "%20".
  const Case cases[] = {
      {"new", "/a/b/new"},
      {"../c?x=1", "/a/c?x=1"},
      {"/x/./y/../z", "/x/z"},
      {"?q=2", "/a/b/old?q=2"},
      {"//127.0.0.1:" + port + "/scheme-relative", "/scheme-relative"},
      {"http://127.0.0.1:" + port + "/absolute#fragment", "/absolute"},
      {" /with space ", "/with%20space"},
  };
  HttpClient client(TestOptions());
  // Requests seen in earlier cases. The server is shared, so each case looks only at the two
  // entries behind this index.
  size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // Only the first request is sent on; "?q=2" comes back to the same path.
    server.On("/a/b/old", [location = c.location](const httplib::Request& req, httplib::Response& res) {
      // A handler that sets nothing answers 200, which ends the chain. Without this line the
      // "?q=2" case would be sent back to itself until the redirect limit.
      if (!req.has_param("first")) return;
      res.status = 307;
      res.set_header("Location", location);
    });
    auto response = client.Post(server.Url("127.0.0.1", "/a/b/old?first=1"), {}, "x");
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status_code, 200);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), requests + 2);
    EXPECT_EQ(seen[requests].target, "/a/b/old?first=1");
    EXPECT_EQ(seen[requests + 1].target, c.target);
    requests = seen.size();
  }
}

TEST(HttpClientTest, FollowsAtMostMaxRedirects) {
  LoopbackServer server;
  server.RedirectTo("/r1", 307, "/r2");
  server.RedirectTo("/r2", 308, "/end");
  server.Start();
  struct Case {
    long max_redirects;
    std::string error;  // empty: the two redirects are followed
  };
  // The chain has exactly two redirects, so 2 is the smallest limit that lets it through. With 1
  // the second redirect fails and with 0 the first one does. Passing the limit is an error; the
  // caller doesn't get the 3xx answer.
  const Case cases[] = {{2, ""}, {10, ""}, {1, "Maximum (1) redirects followed"}, {0, "Maximum (0) redirects followed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_redirects);
    HttpClientOptions options = TestOptions();
    options.max_redirects = c.max_redirects;
    HttpClient client(options);
    auto response = client.Post(server.Url("127.0.0.1", "/r1"), {}, "x");
    if (c.error.empty()) {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->status, "200 OK");
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().message(), c.error);
    }
  }
}

TEST(HttpClientTest, RedirectToAnotherHostOrPortNeverCarriesTheToken) {
  // The second server is reached by another host name, or by the same name on another port.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    // Started first, because the redirect below needs its port.
    LoopbackServer other;
    other.Start();
    LoopbackServer first;
    first.RedirectTo("/export", 307, other.Url(host, "/landing"));
    first.Start();
    HttpClient client(TestOptions());

    auto response = client.Post(first.Url("127.0.0.1", "/export"),
                                {{"Authorization", "Bearer secret-token"}, {"Cookie", "session=secret-cookie"},
                                 {"Msg_type", "events"}},
                                "batch");
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status_code, 200);

    auto landed = other.seen();
    ASSERT_EQ(landed.size(), 1u) << "the redirect was not followed";
    EXPECT_EQ(landed[0].path, "/landing");
    EXPECT_EQ(landed[0].body, "batch");
    // Other headers still go along, so the credentials are picked out and not simply all headers
    // dropped.
    EXPECT_EQ(landed[0].Get("Msg_type"), "events");
    EXPECT_FALSE(landed[0].Has("Authorization")) << "token sent to " << host;
    EXPECT_FALSE(landed[0].Has("Cookie")) << "cookie sent to " << host;
    // Looks at all values, so a secret that was moved into some other header would be found too.
    for (const auto& [name, value] : landed[0].headers) {
      EXPECT_THAT(value, ::testing::Not(HasSubstr("secret-token")));
      EXPECT_THAT(value, ::testing::Not(HasSubstr("secret-cookie")));
    }
  }
}

TEST(HttpClientTest, SpeaksOnlyHttpAndHttpsAlsoAfterRedirects) {
  LoopbackServer target;
  target.Start();
  // The first URL leads to a live server, so it can't fail merely because nobody listens there.
  // The second needs no network at all: a client that accepted it would read a local file.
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
    // The message has to be about the protocol. A failure to connect would mean that the client
    // had tried.
    EXPECT_THAT(direct.error().message(), HasSubstr("not supported"));

    // The start is plain HTTP here, so the same restriction has to be applied again to the
    // Location.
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
  // One after the other: each request is finished, and its connection free, before the next
  // begins.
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
  // One list for each thread, so neither needs a lock. They are read only after both joins.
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
    // "thread " and a one-digit id make 8 characters. The id went out in a header and in the body,
    // so a mismatch means that the two requests shared state.
    EXPECT_EQ(s.body.substr(0, 8), "thread " + s.Get("X-Thread")) << "a request mixed two threads' data";
  }
  // The bodies all differ by thread and number. 50 requests with 50 different bodies mean that
  // none was lost or sent twice.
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
  // A line break in a value would start a header of its own on the wire, and a colon or a space in
  // a name would shift where the name ends. The NUL case gives its length of 10, since the string
  // would otherwise stop at "Bearer a" and be valid. The messages name the field but not its
  // value, which keeps the token out of them.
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
  // All were refused before anything was sent.
  EXPECT_TRUE(server.seen().empty());
}

TEST(HttpClientTest, ReportsSendingFailuresWithAClearMessage) {
  // A port that was free a moment ago: nothing listens there.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed address, so the kernel picks a free one, and getsockname()
  // then tells which.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int closed_port = ntohs(addr.sin_port);
  // The socket never listened, so closing it leaves nothing behind on the port and a connect is
  // refused at once.
  close(fd);

  HttpClient client(TestOptions());
  auto refused = client.Post("http://127.0.0.1:" + std::to_string(closed_port) + "/p", {}, "x");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("Failed to connect to 127.0.0.1"));

  // The bracket of the IPv6 address isn't closed, so the URL can't be parsed. The wording is left
  // open; there only has to be some message.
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
  EXPECT_EQ(looping.error().message(), "Maximum (3) redirects followed");
  // The first request and the three allowed redirects; the fourth answer asks for one too many.
  EXPECT_EQ(server.seen().size(), 4u);
}

TEST(HttpClientTest, TimesOutASlowServer) {
  LoopbackServer server;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  server.On("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    // The handler waits until the test lets it go, with 10 s as a limit in case it never does.
    // That is far beyond the client's 300 ms.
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
    // Releases the handler before any assertion can leave the test. Otherwise the server's
    // destructor would wait out the rest of the 10 s for the worker. Setting the flag under the
    // mutex makes sure the waiting handler can't miss it.
    released = true;
  }
  cv.notify_all();
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message(), HasSubstr("timed out"));
}

// Every single wait of these exchanges is shorter than the time-out; only the whole is longer.
TEST(HttpClientTest, TheTimeOutCoversEveryRedirectHopAndTheWholeBody) {
  LoopbackServer server;
  server.On("/hop1", [](const httplib::Request&, httplib::Response& res) {
    // 200 ms here and 200 ms at the next hop make 400 ms, past the limit of 300, though neither
    // wait exceeds it. A time-out restarted at each hop would let this through.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    res.status = 307;
    res.set_header("Location", "/hop2");
  });
  server.On("/hop2", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    res.set_content("late", "text/plain");
  });
  // A body of 25 bytes: the first at once (so some bytes have arrived when the time-out
  // strikes, however loaded the machine), then one every 40 ms.
  server.On("/trickle", [](const httplib::Request&, httplib::Response& res) {
    // httplib calls this again and again, with offset as the number of bytes written so far. The
    // 24 waits of 40 ms come to 960 ms, about three times the time-out, while no gap comes near
    // it.
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));
      // A failed write means that the client has gone; returning false ends the answer.
      if (!sink.write("x", 1)) return false;
      if (offset + 1 >= 25) sink.done();
      return true;
    });
  });
  server.Start();
  HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(300);
  HttpClient client(options);

  auto hops = client.Post(server.Url("127.0.0.1", "/hop1"), {}, "x");
  ASSERT_FALSE(hops);
  EXPECT_THAT(hops.error().message(), HasSubstr("Operation timed out after"));

  auto trickle = client.Post(server.Url("127.0.0.1", "/trickle"), {}, "x");
  ASSERT_FALSE(trickle);
  EXPECT_THAT(trickle.error().message(), HasSubstr("Operation timed out after"));
  // Shows that the time-out struck in the middle of the body and not while the client was still
  // waiting for its first byte.
  EXPECT_THAT(trickle.error().message(), ::testing::Not(HasSubstr("with 0 bytes received")));
}

// Answers the first request of each connection, then reads the next one and closes the
// connection without answering, as a server does whose idle time-out ends just as a
// kept-alive connection is used again.
class DroppingServer {
 public:
  DroppingServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 8);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DroppingServer() {
    shutdown(listener_, SHUT_RDWR);  // ends the accept()
    // The order matters: the shutdown wakes the thread, the join waits for it, and only then is
    // the descriptor closed. Closed earlier, its number could be given to another socket while the
    // thread still used it.
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  int answered() const { return answered_; }
  int dropped() const { return dropped_; }

 private:
  // Reads one request (headers and a Content-Length body); false when the peer closed.
  static bool ReadRequest(int fd) {
    std::string data;
    char buf[4096];
    size_t end = std::string::npos;
    // Searches all the data each time, because the blank line may be split between two reads.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    size_t length = 0;
    // Header names may come in any case, so the search runs on a lower-cased copy.
    std::string lower = data.substr(0, end);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (size_t at = lower.find("content-length:"); at != std::string::npos) {
      // 15 is the length of "content-length:", and strtoul() skips the blank after it. Without the
      // header the length stays 0 and the request ends at the blank line.
      length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
    }
    // The 4 stands for the blank line's "\r\n\r\n". Part of the body may already have come with
    // the headers, so only the rest is waited for.
    while (data.size() < end + 4 + length) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Handles one connection at a time: the next is accepted only when the current one is closed. A
  // new connection from the client therefore gets its answer only after the old one was dropped.
  void Serve() {
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      if (ReadRequest(fd)) {
        static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        ++answered_;  // counted first: the client may be done as soon as the answer is out
        // MSG_NOSIGNAL turns a vanished client into an error return; the default SIGPIPE would
        // kill the whole test program.
        send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
        // The second request is read to its end before the close, so the client has sent it in
        // full and then gets not one byte of an answer. If the client closes first, ReadRequest()
        // gives false and nothing is counted.
        if (ReadRequest(fd)) ++dropped_;
      }
      close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  // Atomic because the serving thread counts while the test's thread reads.
  std::atomic<int> answered_{0};
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

TEST(HttpClientTest, SendsAgainOnANewConnectionWhenAKeptOneWasClosed) {
  DroppingServer server;
  // Declared after the server so that it is destroyed first. Its last connection is still open,
  // and the server's thread sits reading from it; closing it lets that thread end and the join
  // return.
  HttpClient client(TestOptions());
  for (int i = 0; i < 3; ++i) {
    auto response = client.Post("http://127.0.0.1:" + std::to_string(server.port()) + "/p", {}, "x");
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status_code, 200);
  }
  // The first post opens a connection and is answered. The second goes out on the kept connection,
  // is dropped, and is answered on a new one; the third does the same. That makes 3 answers and 2
  // drops, while the caller sees no failure.
  EXPECT_EQ(server.answered(), 3);
  EXPECT_EQ(server.dropped(), 2);
}

using testsupport::RawConnection;
using testsupport::RawHttpRequest;
using testsupport::RawHttpServer;
using Clock = std::chrono::steady_clock;

// Answers that a broken or hostile peer may send. Each ends the request with an error
// within the time-out, keeps nothing of what the peer sent, and leaves the client usable:
// the next request to a sound server on the same client succeeds.
TEST(HttpClientTest, BoundsWhatAnAnswerMaySend) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    RawHttpServer::Handler handler;
    // A part of the expected message. HasSubstr accepts any message when this is empty, so such a
    // case only requires that the request fails.
    std::string error;
  };
  // The length is tied to the chunked case below, whose size line "3e8" is hexadecimal for 1000.
  // Changing one without the other would break the framing.
  const std::string filler(1000, 'x');
  auto repeat = [](const std::string& piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  // Several limits overlap, and each case is sized to meet one of them. 60,000 bytes fit the limit
  // for a single line but not the 4096 for a status line; 1,000,000 exceed the line limit itself.
  // Filler headers take 1012 bytes each, so the 65th passes 65,536. The chunks of 1000 bytes pass
  // the body limit of 1,048,576 with the 1049th.
  const Case cases[] = {
      {"60 KB status line",
       [&](const RawHttpRequest&, RawConnection& c) {
         c.Send("HTTP/1.1 200 " + std::string(60'000, 'a') + "\r\nContent-Length: 0\r\n\r\n");
         return false;
       },
       "answer status line longer than 4096 bytes"},
      {"1 MB status line",
       [&](const RawHttpRequest&, RawConnection& c) {
         c.Send("HTTP/1.1 200 " + std::string(1'000'000, 'a') + "\r\n\r\n");
         return false;
       },
       "header line longer than 102400 bytes"},
      {"4 MB of header lines",
       [&](const RawHttpRequest&, RawConnection& c) {
         c.Send("HTTP/1.1 200 OK\r\n" + repeat("X-Filler: " + filler + "\r\n", 4000) + "Content-Length: 0\r\n\r\n");
         return false;
       },
       "answer headers longer than 65536 bytes"},
      {"endless header lines",
       [&](const RawHttpRequest&, RawConnection& c) {
         if (!c.Send("HTTP/1.1 200 OK\r\n")) return false;
         // Stops only when a send fails, so a client that just went on reading and discarding
         // would keep this loop alive.
         while (c.Send("X-Filler: " + filler + "\r\n")) {
         }
         return false;
       },
       "answer headers longer than 65536 bytes"},
      {"2 MB body",
       [&](const RawHttpRequest&, RawConnection& c) {
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n" + std::string(2'000'000, 'b'));
         return false;
       },
       "answer body longer than 1048576 bytes"},
      {"endless chunked body",
       [&](const RawHttpRequest&, RawConnection& c) {
         if (!c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return false;
         while (c.Send("3e8\r\n" + filler + "\r\n")) {
         }
         return false;
       },
       "answer body longer than 1048576 bytes"},
      {"40 MB chunk-size line",
       [&](const RawHttpRequest&, RawConnection& c) {
         if (!c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return false;
         // The letter f is a hexadecimal digit, so the size line stays well formed and just never
         // ends. 640 blocks of 64 KB make the 40 MB, none of it body, so the body limit can't be
         // what stops it.
         const std::string block(64 * 1024, 'f');
         for (int i = 0; i < 640 && c.Send(block); ++i) {
         }
         return false;
       },
       "Too long hexadecimal number"},
      {"40 MB chunk extension",
       [&](const RawHttpRequest&, RawConnection& c) {
         if (!c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;")) return false;
         // The size "1" is already complete and this text belongs to the extension behind the
         // semicolon. No line end follows, so the chunk's data never begins.
         const std::string block(64 * 1024, 'e');
         for (int i = 0; i < 640 && c.Send(block); ++i) {
         }
         return false;
       },
       ""},
      {"one header byte a second",
       [&](const RawHttpRequest&, RawConnection& c) {
         // One second between bytes is less than the 1.5 s time-out, so a limit on silence alone
         // would never strike. Only a limit on the whole request ends this.
         c.Trickle("HTTP/1.1 200 OK\r\nX-Slow: " + filler + "\r\n\r\n", 1s);
         return false;
       },
       "Operation timed out after"},
      {"no answer at all",
       [&](const RawHttpRequest&, RawConnection& c) {
         c.Pause(30s);
         return false;
       },
       "Operation timed out after"},
      {"not HTTP",
       [&](const RawHttpRequest&, RawConnection& c) {
         c.Send("SSH-2.0-OpenSSH_9.2\r\n");
         // Keeps the connection open after the greeting, so the client has to decide by what it
         // read or by its own clock, not by a close.
         c.Pause(30s);
         return false;
       },
       ""},
  };
  // Shared by all cases and never stopped between them, so a failure of the follow-up request
  // points to the client.
  RawHttpServer sound;
  ASSERT_NE(sound.Start(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server;
    server.SetHandler(c.handler);
    ASSERT_NE(server.Start(), 0);
    HttpClientOptions options;
    options.timeout = std::chrono::milliseconds(1500);
    HttpClient client(options);

    const auto start = Clock::now();
    auto response = client.Post(server.BaseUrl() + "/partner", {{"Authorization", "Bearer t"}}, "batch");
    const auto took = Clock::now() - start;
    // Only the first 80 characters are printed, since a status wrongly accepted here could be
    // 60,000 bytes long.
    ASSERT_FALSE(response) << "taken as answer " << response->status.substr(0, 80);
    EXPECT_THAT(response.error().message(), HasSubstr(c.error));
    EXPECT_LT(response.error().message().size(), 512u) << "the error carries the peer's bytes";
    // Generous: the point is that the request does not wait for the peer to give up.
    EXPECT_LT(took, options.timeout + std::chrono::seconds(5));
    server.Stop();

    auto after = client.Post(sound.BaseUrl() + "/partner", {}, "batch");
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->status_code, 200);
  }
}

TEST(HttpClientTest, KeepsTheRetryAfterOfTheFinalAnswer) {
  RawHttpServer server;
  server.SetHandler([](const RawHttpRequest& request, RawConnection& c) {
    if (request.target == "/first") {
      // This 99 belongs to an answer that is passed over. It must not remain as the result when
      // the next answer has its own value.
      return c.Send("HTTP/1.1 307 Temporary Redirect\r\nRetry-After: 99\r\nLocation: /second\r\nContent-Length: 0\r\n\r\n");
    }
    return c.Send("HTTP/1.1 503 Busy\r\nRetry-After:  7 \r\nContent-Length: 4\r\n\r\nbusy");
  });
  ASSERT_NE(server.Start(), 0);
  HttpClient client(TestOptions());
  auto response = client.Post(server.BaseUrl() + "/first", {}, "x");
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status_code, 503);
  // "Busy" isn't the usual phrase for 503, so it can only come from the wire and not from a table
  // of codes.
  EXPECT_EQ(response->status, "503 Busy");
  // The blanks around the value are trimmed.
  EXPECT_EQ(response->retry_after, "7");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "x");
}

TEST(HttpClientTest, AbortEndsRequestsInFlightAndRefusesLaterOnes) {
  RawHttpServer server;
  std::atomic<int> waiting{0};
  server.SetHandler([&](const RawHttpRequest&, RawConnection& c) {
    // Counted when the server has the whole request, so the test aborts only once both posts are
    // waiting for an answer.
    ++waiting;
    c.Pause(std::chrono::seconds(60));
    return false;
  });
  ASSERT_NE(server.Start(), 0);
  HttpClientOptions options;
  options.timeout = std::chrono::seconds(60);
  HttpClient client(options);

  // Sized in advance, so each thread writes its own element and nothing is moved under it. The
  // elements start as successes: one that was never assigned would fail the check below.
  std::vector<vesk::Result<HttpResponse>> results(2, vesk::Result<HttpResponse>(HttpResponse{}));
  std::vector<std::thread> posters;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value, because the loop changes it while the threads run.
    posters.emplace_back([&, i] { results[i] = client.Post(server.BaseUrl() + "/p", {}, "x"); });
  }
  while (waiting.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = Clock::now();
  client.Abort();
  for (auto& t : posters) t.join();
  // Far below the 60-s time-out and the server's 60-s pause; ~100 ms on an idle machine.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "request aborted");
  }
  // An abort is final for this client: a new post fails at once with the same message, and the
  // count of two below shows that it never reached the server.
  auto later = client.Post(server.BaseUrl() + "/p", {}, "x");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "request aborted");
  EXPECT_EQ(server.Requests().size(), 2u);
}

// Sets an environment variable for the life of the object and restores it afterwards.
class ScopedEnv {
 public:
  // Keeps the pointer to the name, not a copy, so the name has to outlive the object, as the
  // literals used here do. The old value is copied, since setenv() may invalidate what getenv()
  // returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset is removed again, while one that was set but empty gets its empty
    // value back.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClientTest, TakesTheProxyFromTheEnvironment) {
  RawHttpServer proxy;
  ASSERT_NE(proxy.Start(), 0);
  LoopbackServer direct;
  direct.Start();
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv http_proxy("http_proxy", proxy_url);
  // Replaces a setting of the machine itself, which might exempt hosts used here from the proxy.
  ScopedEnv no_proxy("no_proxy", "");
  {
    HttpClient client(TestOptions());
    // A name that resolves nowhere: only the proxy can answer for it.
    auto response = client.Post("http://partner.example.invalid/ingest/p1", {{"Msg_type", "events"}}, "batch");
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status_code, 200);
    auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // A proxy is given the complete URL in the request line, where a server gets only the path.
    // This shows that the client knew it was talking to a proxy.
    EXPECT_EQ(requests[0].target, "http://partner.example.invalid/ingest/p1");
    EXPECT_EQ(requests[0].body, "batch");
  }
  {
    // Hides the outer value for this block and puts it back at the end. Nested objects are
    // destroyed in reverse order, so each restores what it found.
    ScopedEnv except("no_proxy", "127.0.0.1");
    HttpClient client(TestOptions());
    auto response = client.Post(direct.Url("127.0.0.1", "/p"), {}, "x");
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(direct.seen().size(), 1u) << "a host in no_proxy went through the proxy";
    // Still the one request from the block above.
    EXPECT_EQ(proxy.Requests().size(), 1u);
  }
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// A certificate made for this test, for the name "localhost" only and trusted by no system:
// the client must refuse the server unless that certificate is among its roots (given as
// its file, or found in OpenSSL's certificate directory) and the name matches.
TEST(HttpClientTest, VerifiesTheServersCertificateAndName) {
  // The process id keeps test programs that run at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("lumetra-tls-" + std::to_string(getpid()));
  // A directory of its own, so that it holds the certificate but not the key.
  const auto roots = dir / "roots";
  std::filesystem::create_directories(roots);
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost -keyout '" + key + "' -out '" + cert + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "openssl could not make a test certificate";
  std::filesystem::copy_file(cert, roots / "test-root.pem");
  // OpenSSL finds a certificate in a directory by a file name made from a hash of its subject.
  // Without the links made here it would not see test-root.pem.
  ASSERT_EQ(std::system(("openssl rehash '" + roots.string() + "' 2>/dev/null").c_str()), 0);

  httplib::SSLServer server(cert.c_str(), key.c_str());
  server.Post("/tls", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.has_header("Authorization") ? "with token" : "without", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  struct Case {
    std::string name;
    std::string host;
    std::string ca_file;
    std::string cert_dir;  // SSL_CERT_DIR while the request is made
    std::string error;     // empty: accepted
  };
  const Case cases[] = {
      {"system roots", "localhost", "", "", "SSL certificate problem: "},
      {"given root", "localhost", cert, "", ""},
      {"given root, another name", "127.0.0.1", cert, "",
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"root in the certificate directory", "localhost", "", roots.string(), ""},
      {"root named by the environment", "localhost", "", "", ""},
  };
  const char* original = std::getenv("SSL_CERT_DIR");
  // Copied right away, because the setenv() calls below may invalidate the pointer. The optional
  // keeps "unset" apart from "empty".
  const std::optional<std::string> original_cert_dir =
      original != nullptr ? std::optional<std::string>(original) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.cert_dir.empty()) setenv("SSL_CERT_DIR", c.cert_dir.c_str(), 1);
    // This case is picked by its name, so the text here and in the table must be changed together.
    if (c.name == "root named by the environment") setenv(kPartnerCaFileEnv, cert.c_str(), 1);
    {
      HttpClientOptions options = TestOptions();
      options.ca_file = c.ca_file;
      HttpClient client(options);
      auto response =
          client.Post("https://" + c.host + ":" + std::to_string(port) + "/tls", {{"Authorization", "Bearer t"}}, "x");
      if (c.error.empty()) {
        EXPECT_TRUE(response) << response.error().message();
        // EXPECT_TRUE lets the test go on after a failure, and a result that holds an error has no
        // status to read.
        if (response) {
          EXPECT_EQ(response->status, "200 OK");
        }
      } else {
        ASSERT_FALSE(response);
        EXPECT_THAT(response.error().message(), HasSubstr(c.error));
      }
    }  // the client closes its connection before the server stops
    // Cleared after each case so that one case's root can't make the next pass. Removing a
    // variable that isn't set does nothing.
    unsetenv(kPartnerCaFileEnv);
    if (original_cert_dir) {
      setenv("SSL_CERT_DIR", original_cert_dir->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_DIR");
    }
  }

  // Has to come before the join, because the serving thread returns only once the server is
  // stopped.
  server.stop();
  thread.join();
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace lumetra
