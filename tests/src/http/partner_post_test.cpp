// Tests of the partner export request against the partner endpoint simulator: the exact
// request, how answers are judged, time-outs and a token that would split the request.
#include "src/http/partner_post.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "tools/partner/gzip.h"
#include "tools/partner/partner_endpoint.h"
#include "tests/support/log_capture.h"

namespace lumetra {
namespace {

using partner::PartnerEndpoint;
using partner::PartnerEndpointOptions;
using ::testing::HasSubstr;

HttpClient& Client() {
  static HttpClient client([] {
    HttpClientOptions options;
    options.timeout = std::chrono::seconds(5);
    return options;
  }());
  return client;
}

std::string Gz(const std::string& json) {
  auto gz = partner::Gzip(json);
  EXPECT_TRUE(gz);
  return *gz;
}

TEST(PartnerPostTest, StatusUpTo300IsSuccessAnythingAboveFails) {
  struct Case {
    int status;
    std::string result;  // the debug line on success, else the error text
    bool ok;
  };
  const Case cases[] = {
      {200, "Cloud endpoint response code = 200 OK", true},
      {204, "Cloud endpoint response code = 204 No Content", true},
      // The reason phrase is the server's own: this server says "Multiple Choice".
      {300, "Cloud endpoint response code = 300 Multiple Choice", true},
      {301, "error response from service . code =  301 Moved Permanently", false},
      {404, "error response from service . code =  404 Not Found", false},
      {500, "error response from service . code =  500 Internal Server Error", false},
  };
  PartnerEndpoint endpoint;
  ASSERT_TRUE(endpoint.Start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    endpoint.SetStatus(c.status);
    vesk::log::ScopedCapture capture(vesk::log::Level::kDebug);
    auto answer = SendToPartner(Client(), endpoint.BaseUrl(), "p1", "tok", "events", Gz("[]"));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status_code, c.status);
    EXPECT_EQ(IsPartnerSuccess(answer->status_code), c.ok);
    if (c.ok) {
      EXPECT_TRUE(capture.sink().Contains(c.result)) << capture.sink().All();
    } else {
      EXPECT_EQ(PartnerAnswerError(*answer).message(), c.result);
      EXPECT_FALSE(capture.sink().Contains("Cloud endpoint response code"));
      // A line beside the callers' own names where the request went.
      EXPECT_TRUE(capture.sink().Contains("<http> events upload to " + endpoint.BaseUrl() + "/p1 failed: HTTP " +
                                          std::to_string(c.status)))
          << capture.sink().All();
    }
  }
  // The 301 carried no Location, so nothing was followed: one request per case.
  EXPECT_EQ(endpoint.Stats().requests, std::size(cases));
  EXPECT_EQ(endpoint.Stats().rejected, 0u);
}

TEST(PartnerPostTest, SendsExactlyTheExportRequest) {
  const std::pair<std::string_view, std::string> kinds[] = {
      {kMsgTypeEvents, R"([{"serv":"meter_elec","uid":"u-1"},{"serv":"sensor_temp","uid":"u-2"}])"},
      {kMsgTypeSiteStructure, R"({"structure":{"thing":[{"id":1}],"service":{"fireAlarm":null}},"metadata":{"meter_id":"m-7"}})"},
  };
  PartnerEndpointOptions options;
  options.partner_id = "partner-42";
  options.token = "hub-token-1";
  PartnerEndpoint endpoint(options);
  ASSERT_TRUE(endpoint.Start());

  for (const auto& [kind, json] : kinds) {
    const std::string body = Gz(json);
    auto answer = SendToPartner(Client(), endpoint.BaseUrl(), "partner-42", "hub-token-1", kind, body);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status_code, 200);
  }
  auto requests = endpoint.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& r = requests[i];
    SCOPED_TRACE(kinds[i].first);
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/partner-42");
    EXPECT_EQ(r.msg_type, kinds[i].first);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(r.Header("Authorization"), "Bearer hub-token-1");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.raw_body.size()));
    // Names as written on the wire: ours in canonical form, then only the client's usual ones.
    std::set<std::string> names;
    for (const auto& h : r.headers) names.insert(h.first);
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("Host", "Accept", "User-Agent", "Content-Length",
                                                       "Content-Type", "Content-Encoding", "Authorization", "Msg_type"));
    EXPECT_EQ(r.raw_body, Gz(kinds[i].second));
    EXPECT_EQ(r.body, kinds[i].second);
  }
  EXPECT_EQ(requests[0].envelopes, 2u);
  EXPECT_EQ(requests[0].last_uid, "u-2");
  EXPECT_EQ(requests[1].meter_id, "m-7");
  EXPECT_EQ(requests[1].things, 1u);
}

TEST(PartnerPostTest, UrlIsTheBaseASlashAndThePartnerId) {
  struct Case {
    std::string base_path;
    std::string partner_id;
    std::string path;
  };
  const Case cases[] = {
      {"", "p1", "/p1"},
      {"/api/v2", "p1", "/api/v2/p1"},
      {"/", "p1", "//p1"},  // a base ending in "/" keeps its doubled slash
      {"", "", "/"},        // an empty id leaves the URL ending in "/"
  };
  PartnerEndpoint endpoint;
  ASSERT_TRUE(endpoint.Start());
  for (const auto& c : cases) {
    const std::string base = endpoint.BaseUrl() + c.base_path;
    EXPECT_EQ(PartnerUrl(base, c.partner_id), endpoint.BaseUrl() + c.path);
    auto answer = SendToPartner(Client(), base, c.partner_id, "t", "events", Gz("null"));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status_code, 200);
  }
  auto requests = endpoint.Requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].path, cases[i].path);
}

TEST(PartnerPostTest, EndpointSlowerThanTheTimeOutFailsWithTheClientsError) {
  PartnerEndpointOptions options;
  options.delay = std::chrono::seconds(30);
  PartnerEndpoint endpoint(options);
  ASSERT_TRUE(endpoint.Start());
  HttpClientOptions client_options;
  client_options.timeout = std::chrono::milliseconds(500);
  HttpClient client(client_options);

  auto answer = SendToPartner(client, endpoint.BaseUrl(), "p1", "t", "events", Gz("[]"));
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().message(), HasSubstr("Operation timed out after"));
  EXPECT_EQ(endpoint.Stats().requests, 1u);  // it arrived; only the answer was too late
}

// A password written into the partner URL is masked in the line that names the target.
TEST(PartnerPostTest, FailureLineNamesTheUrlWithoutItsPassword) {
  vesk::log::ScopedCapture capture(vesk::log::Level::kTrace);
  auto answer = SendToPartner(Client(), "http://feed:pw-secret@127.0.0.1:1/in", "p1", "t", "events", Gz("[]"));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(capture.sink().Contains("<http> events upload to http://feed:***@127.0.0.1:1/in/p1 failed: "))
      << capture.sink().All();
  EXPECT_FALSE(capture.sink().Contains("pw-secret"));
}

TEST(PartnerPostTest, TokenThatWouldAddHeadersIsNeverSent) {
  vesk::log::ScopedCapture capture(vesk::log::Level::kTrace);
  PartnerEndpoint endpoint;
  ASSERT_TRUE(endpoint.Start());
  auto answer =
      SendToPartner(Client(), endpoint.BaseUrl(), "p1", "abc\r\nX-Forwarded-For: 1.2.3.4", "events", Gz("[]"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "invalid header field value for \"Authorization\"");
  EXPECT_FALSE(endpoint.WaitForRequests(1, std::chrono::milliseconds(200)));
  EXPECT_FALSE(capture.sink().Contains("abc"));
}

TEST(PartnerPostTest, UnreachableEndpointFailsWithTheSendingError) {
  PartnerEndpoint endpoint;
  ASSERT_TRUE(endpoint.Start());
  const std::string base = endpoint.BaseUrl();
  endpoint.Stop();
  auto answer = SendToPartner(Client(), base, "p1", "t", "events", Gz("[]"));
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().message(), HasSubstr("Failed to connect"));

  EXPECT_FALSE(SendToPartner(Client(), "not a url", "p1", "t", "events", Gz("[]")));
}

}  // namespace
}  // namespace lumetra

namespace lumetra {
namespace {

TEST(SendToPartnerTest, GivesTheAnswerWithItsRetryAfter) {
  partner::PartnerEndpoint endpoint;
  ASSERT_TRUE(endpoint.Start());
  struct Case {
    int status;
    std::string retry_after;  // what the endpoint sends (only above 300)
    std::string expected;
  };
  const Case cases[] = {
      {503, "2", "2"},
      {429, "Wed, 21 Oct 2037 07:28:00 GMT", "Wed, 21 Oct 2037 07:28:00 GMT"},
      {500, "", ""},
      {200, "5", ""},  // a success carries none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    endpoint.SetStatus(c.status);
    endpoint.SetRetryAfter(c.retry_after);
    auto answer = SendToPartner(Client(), endpoint.BaseUrl(), "p1", "tok", "events", Gz("[]"));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status_code, c.status);
    EXPECT_EQ(answer->retry_after, c.expected);
  }
  // No answer at all is an error, not a status.
  endpoint.Stop();
  EXPECT_FALSE(SendToPartner(Client(), endpoint.BaseUrl(), "p1", "tok", "events", Gz("[]")));
}

}  // namespace
}  // namespace lumetra
