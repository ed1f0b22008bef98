// Tests of the partner endpoint simulator: what it accepts and counts, what it rejects and
// why, its answer settings and its body dumps. Requests are made with cpp-httplib's client
// so that each can be as wrong as a case needs.
#include "tools/partner/partner_endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "tools/partner/gzip.h"

namespace lumetra::partner {
namespace {

using ::testing::HasSubstr;

// Runs the endpoint inside the test process and checks it from both sides: the HTTP status a
// client receives, and the requests, counters and printed lines the endpoint keeps. A test usually
// starts an endpoint, adjusts a valid default Upload, passes it to Send, and then reads Requests,
// Stats or Summary. Those records accumulate over an endpoint's life, so expected totals depend on
// every upload sent before them. Lines gathers printed output under a mutex because it may arrive
// from a server thread.
std::string Gz(const std::string& text) { return *Gzip(text); }

// An upload as the service makes it; cases change what they need.
struct Upload {
  std::string path = "/p1";
  httplib::Headers headers = {{"Content-Type", "application/json"},
                              {"Content-Encoding", "gzip"},
                              {"Authorization", "Bearer tok-8f3a"},
                              {"Msg_type", "events"}};
  std::string body = Gz("[]");

  // Headers is a multimap, so emplace alone would add a second value. Erasing first keeps exactly
  // one; the "two tokens" case calls emplace directly to get two.
  Upload& Set(const std::string& name, const std::string& value) {
    headers.erase(name);
    headers.emplace(name, value);
    return *this;
  }
  Upload& Without(const std::string& name) {
    headers.erase(name);
    return *this;
  }
};

// Sends an upload and returns the status of the answer (-1 when there was none).
int Send(const PartnerEndpoint& endpoint, const Upload& upload) {
  httplib::Client client("127.0.0.1", endpoint.port());
  // The client writes the Content-Type it is given as an argument, and none when that is empty.
  httplib::Headers headers = upload.headers;
  auto content_type = headers.find("Content-Type");
  // The value is copied before the erase below, which invalidates the iterator.
  std::string type = content_type == headers.end() ? "" : content_type->second;
  headers.erase("Content-Type");
  auto result = client.Post(upload.path, headers, upload.body, type);
  // A result without a response converts to false, for instance when the connection is refused, as
  // the restart test expects while the endpoint is stopped.
  return result ? result->status : -1;
}

// Collects the endpoint's printed lines.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned function holds a pointer to this object, so a Lines must outlive the endpoint
  // that prints to it. The tests declare it first, which makes it the last to be destroyed.
  std::function<void(const std::string&)> Printer() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }
};

// Uids are pasted in unescaped, so they must not contain quotes or backslashes. An empty list
// gives "[]".
std::string Batch(std::initializer_list<const char*> uids) {
  std::string json = "[";
  for (const char* uid : uids) {
    // The text is one character long, just the bracket, until the first envelope is added, so the
    // comma goes only between envelopes.
    if (json.size() > 1) json += ",";
    json += std::string(R"({"serv":"meter_elec","type":"evt.meter.report","val_t":"float","val":1.5,"uid":")") + uid +
            R"("})";
  }
  return json + "]";
}

TEST(PartnerEndpointTest, CountsEnvelopesAndFindsLostAndDuplicatedOnes) {
  Lines out;
  PartnerEndpointOptions options;
  options.print = out.Printer();
  PartnerEndpoint endpoint(options);
  ASSERT_TRUE(endpoint.Start());

  // The bodies hold 3, 1, 2, 0, 0 and 1 envelopes, 7 in all. They split into 5 distinct uids (u1
  // to u5), 1 repeat of u3 and 1 envelope without a uid.
  const std::string bodies[] = {
      Batch({"u1", "u2", "u3"}),
      Batch({"u4"}),
      Batch({"u3", "u5"}),               // u3 again: a duplicate
      "null",                            // the empty batch of a stream that never held a message
      "[]",                              // an empty batch
      R"([{"serv":"sensor_temp"}])",     // an envelope without a uid
  };
  for (const auto& body : bodies) {
    Upload upload;
    upload.body = Gz(body);
    EXPECT_EQ(Send(endpoint, upload), 200) << body;
  }

  const PartnerStats s = endpoint.Stats();
  EXPECT_EQ(s.requests, 6u);
  EXPECT_EQ(s.event_batches, 6u);
  EXPECT_EQ(s.rejected, 0u);
  EXPECT_EQ(s.envelopes, 7u);
  EXPECT_EQ(s.unique_uids, 5u);
  EXPECT_EQ(s.duplicate_uids, 1u);
  EXPECT_EQ(s.missing_uids, 1u);
  // Lost is the expected number less the distinct uids: 6 - 5 = 1. With 3 expected the difference
  // would be negative, and it is reported as 0. Repeats do not make up for lost envelopes.
  EXPECT_EQ(endpoint.Summary(6), "expected 6 envelopes: received 5, lost 1, duplicates 1");
  EXPECT_EQ(endpoint.Summary(3), "expected 3 envelopes: received 5, lost 0, duplicates 1");

  auto requests = endpoint.Requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].envelopes, 3u);
  EXPECT_EQ(requests[0].first_uid, "u1");
  EXPECT_EQ(requests[0].last_uid, "u3");
  EXPECT_EQ(requests[0].body, bodies[0]);
  // Index 3 is the "null" body, which is accepted as a batch with no envelopes and not rejected as
  // a non-array.
  EXPECT_EQ(requests[3].envelopes, 0u);
  EXPECT_THAT(out.All(), HasSubstr("POST /p1 events: 3 envelopes, first uid u1, last uid u3 -> 200\n"));
  EXPECT_THAT(out.All(), HasSubstr("POST /p1 events: 0 envelopes -> 200\n"));
}

// Duplicates are counted by the uid of each envelope itself: escapes decoded, a "uid"
// nested in another member not taken for the envelope's, a uid that is not text counted
// as missing.
TEST(PartnerEndpointTest, ReadsEachEnvelopesOwnUid) {
  PartnerEndpoint endpoint(PartnerEndpointOptions{});
  ASSERT_TRUE(endpoint.Start());
  const struct {
    const char* body;
    const char* uid;  // "" when the envelope has no text uid
  } cases[] = {
      {R"([{"uid":"u-1"}])", "u-1"},
      {R"([{"uid":"u\u002d2\n"}])", "u-2\n"},
      {"  [ {\"uid\" : \"u-3\" }\n]\n", "u-3"},
      {R"([{"x":{"uid":"nested"},"uid":"u-4"}])", "u-4"},
      {R"([{"u\u0069d":"u-5"}])", "u-5"},  // a name written with an escape
      {R"([{"x":{"uid":"nested"}}])", ""},
      {R"([{"uid":7}])", ""},
      {R"([{"uid":null,"x":["a",{"b":"}]"}]}])", ""},
  };
  for (const auto& c : cases) {
    Upload upload;
    upload.body = Gz(c.body);
    EXPECT_EQ(Send(endpoint, upload), 200) << c.body;
  }
  const auto requests = endpoint.Requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(requests[i].envelopes, 1u) << cases[i].body;
    // Every body holds a single envelope, so first_uid is that envelope's own uid, and it stays
    // empty when the uid is absent or not text.
    EXPECT_EQ(requests[i].first_uid, cases[i].uid) << cases[i].body;
  }
  const PartnerStats s = endpoint.Stats();
  // The first five cases carry different uids and the last three have none that counts: 5 + 3 = 8
  // uploads, with none rejected for a missing uid.
  EXPECT_EQ(s.unique_uids, 5u);
  EXPECT_EQ(s.missing_uids, 3u);
  EXPECT_EQ(s.rejected, 0u);
}

TEST(PartnerEndpointTest, SummarisesSiteDocuments) {
  Lines out;
  PartnerEndpointOptions options;
  options.print = out.Printer();
  PartnerEndpoint endpoint(options);
  ASSERT_TRUE(endpoint.Start());

  Upload upload;
  upload.Set("Msg_type", "site-structure");
  // The counts expected below are the array lengths: thing 2, device 3, room 1, area 0. The null
  // inside service must not disturb them.
  upload.body = Gz(R"({"structure":{"id":1,"device":[{"id":1},{"id":2},{"id":3}],"thing":[{"id":1},{"id":2}],)"
                   R"("room":[{"id":1}],"area":[],"service":{"fireAlarm":null}},"metadata":{"meter_id":"m-9"}})");
  EXPECT_EQ(Send(endpoint, upload), 200);
  // A site that could not be had is written as null.
  upload.body = Gz(R"({"structure":null,"metadata":{"meter_id":""}})");
  EXPECT_EQ(Send(endpoint, upload), 200);

  auto requests = endpoint.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].things, 2u);
  EXPECT_EQ(requests[0].devices, 3u);
  EXPECT_EQ(requests[0].rooms, 1u);
  EXPECT_EQ(requests[0].areas, 0u);
  EXPECT_EQ(requests[0].meter_id, "m-9");
  // The document with a null structure counts too, and neither document adds to the envelopes.
  EXPECT_EQ(endpoint.Stats().site_documents, 2u);
  EXPECT_EQ(endpoint.Stats().envelopes, 0u);
  EXPECT_THAT(out.All(),
              HasSubstr("POST /p1 site-structure: 2 things, 3 devices, 1 rooms, 0 areas, meter id \"m-9\" -> 200"));
}

TEST(PartnerEndpointTest, RejectsUploadsThePartnerWouldNotAccept) {
  // Builds a valid zlib stream, which compresses the same way as gzip but has a different header,
  // to show that the endpoint insists on gzip framing.
  std::string zlib_stream(256, '\0');
  // compress reads this as the buffer's capacity and overwrites it with the length produced, which
  // the resize then uses to cut off the unused zeros.
  uLongf zlib_size = zlib_stream.size();
  compress(reinterpret_cast<Bytef*>(zlib_stream.data()), &zlib_size, reinterpret_cast<const Bytef*>("[]"), 2);
  zlib_stream.resize(zlib_size);
  const std::string gz_batch = Gz(Batch({"a"}));

  // One deviation from a good upload: change edits it, status is the expected answer, and problem
  // need only be part of the recorded text, so several cases give just its beginning.
  struct Case {
    std::string name;
    std::function<void(Upload&)> change;
    int status;
    std::string problem;
  };
  const Case cases[] = {
      {"other path", [](Upload& u) { u.path = "/other"; }, 404, "path is not /p1"},
      {"form content type", [](Upload& u) { u.Set("Content-Type", "application/x-www-form-urlencoded"); }, 415,
       "Content-Type is not application/json"},
      {"no content encoding", [](Upload& u) { u.Without("Content-Encoding"); }, 400,
       "expected exactly one Content-Encoding header, got 0"},
      {"deflate encoding", [](Upload& u) { u.Set("Content-Encoding", "deflate"); }, 415,
       "Content-Encoding is not gzip"},
      {"two tokens", [](Upload& u) { u.headers.emplace("Authorization", "Bearer tok-8f3a"); }, 400,
       "expected exactly one Authorization header, got 2"},
      {"basic auth", [](Upload& u) { u.Set("Authorization", "Basic dG9rOnRvaw=="); }, 401,
       "Authorization is not a bearer token"},
      {"wrong token", [](Upload& u) { u.Set("Authorization", "Bearer wrong-77c1"); }, 401,
       "Authorization carries the wrong bearer token"},
      {"lower-case kind", [](Upload& u) { u.Set("Msg_type", "Events"); }, 400,
       "Msg_type is not events or site-structure"},
      {"plain body", [](Upload& u) { u.body = "[]"; }, 400, "body is not a gzip stream"},
      {"zlib body", [&](Upload& u) { u.body = zlib_stream; }, 400, "body is not a gzip stream"},
      {"truncated gzip", [&](Upload& u) { u.body = gz_batch.substr(0, gz_batch.size() - 6); }, 400,
       "body is not a gzip stream (gunzip: unexpected end of stream)"},
      {"gzip then garbage", [&](Upload& u) { u.body = gz_batch + "xx"; }, 400, "body is not a gzip stream"},
      {"invalid JSON", [](Upload& u) { u.body = Gz("[{\"uid\":\"a\""); }, 400, "body is not valid JSON"},
      {"events object", [](Upload& u) { u.body = Gz(R"({"uid":"a"})"); }, 400,
       "events body is a JSON object, not an array"},
      {"events of texts", [](Upload& u) { u.body = Gz(R"(["a"])"); }, 400,
       "events element 0 is a JSON string, not an envelope"},
      {"envelope, then a number", [](Upload& u) { u.body = Gz(R"([{"uid":"a"},1])"); }, 400,
       "events element 1 is a JSON number, not an envelope"},
      {"site with extra key",
       [](Upload& u) {
         // The default kind is events, so the header has to change along with the body; otherwise
         // the object would be refused for not being an array.
         u.Set("Msg_type", "site-structure");
         u.body = Gz(R"({"structure":{},"metadata":{"meter_id":"m"},"token":"x"})");
       },
       400, "site-structure body does not have exactly the keys structure and metadata"},
      {"site without meter id",
       [](Upload& u) {
         u.Set("Msg_type", "site-structure");
         u.body = Gz(R"({"structure":{},"metadata":{}})");
       },
       400, "site-structure metadata has no text meter_id"},
  };

  Lines out;
  PartnerEndpointOptions options;
  options.partner_id = "p1";
  // Matches the token in Upload's default Authorization header, so only the cases that alter that
  // header fail on it.
  options.token = "tok-8f3a";
  options.print = out.Printer();
  PartnerEndpoint endpoint(options);
  ASSERT_TRUE(endpoint.Start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upload upload;
    // Each case starts from a fresh Upload with a valid batch, so no change carries over into the
    // next.
    upload.body = gz_batch;
    c.change(upload);
    EXPECT_EQ(Send(endpoint, upload), c.status);
    auto requests = endpoint.Requests();
    ASSERT_FALSE(requests.empty());
    // Requests grows by one for each upload, rejected ones included, so the last entry belongs to
    // this case.
    EXPECT_THAT(requests.back().problem, HasSubstr(c.problem));
  }
  const PartnerStats s = endpoint.Stats();
  EXPECT_EQ(s.requests, std::size(cases));
  EXPECT_EQ(s.rejected, std::size(cases));
  // One sum covers four counters: it is zero only when a rejected upload has added to none of
  // them, not even uid a, which many of these bodies contain.
  EXPECT_EQ(s.envelopes + s.unique_uids + s.event_batches + s.site_documents, 0u);
  // The expected upload itself passes: the cases fail for their one change only.
  Upload good;
  good.body = gz_batch;
  EXPECT_EQ(Send(endpoint, good), 200);
  // A token is never printed, right or wrong.
  EXPECT_THAT(out.All(), ::testing::Not(HasSubstr("tok-8f3a")));
  EXPECT_THAT(out.All(), ::testing::Not(HasSubstr("wrong-77c1")));
}

TEST(PartnerEndpointTest, AnswersWithTheChosenStatusAndDelay) {
  PartnerEndpoint endpoint;
  ASSERT_TRUE(endpoint.Start());
  // The default upload carries an empty batch to /p1, and an endpoint with default options accepts
  // it with 200 although no token was configured.
  EXPECT_EQ(Send(endpoint, Upload()), 200);
  // Status and delay can be changed while the endpoint runs and apply to the uploads that follow.
  endpoint.SetStatus(500);
  EXPECT_EQ(Send(endpoint, Upload()), 500);
  endpoint.SetStatus(204);
  endpoint.SetDelay(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(endpoint, Upload()), 204);
  // Only a lower bound is checked, so a slow machine cannot fail the test. The clock starts before
  // the upload is sent.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(endpoint.Requests().back().status, 204);

  // A stop ends an answer that is still waiting out a long delay.
  endpoint.SetDelay(std::chrono::minutes(10));
  // Send blocks until it is answered or cut off, so it needs its own thread for the test to be
  // able to call Stop meanwhile. Its result is ignored because the stop decides how the exchange
  // ends.
  std::thread waiting([&] { Send(endpoint, Upload()); });
  // Three uploads were answered above, so the fourth is the one now waiting. Without this wait,
  // Stop could run before that upload had arrived, and the early end of a delay would not be
  // tested.
  ASSERT_TRUE(endpoint.WaitForRequests(4, std::chrono::seconds(5)));
  endpoint.Stop();
  waiting.join();
  // The interrupted upload still counts as a request, and the counters remain readable after Stop.
  EXPECT_EQ(endpoint.Stats().requests, 4u);
}

TEST(PartnerEndpointTest, DumpsEveryDecompressedBody) {
  // The process id keeps test binaries running at the same time out of each other's directory,
  // which matters because the files in it are counted.
  const auto dir = std::filesystem::temp_directory_path() / ("lumetra-dump-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  PartnerEndpointOptions options;
  options.dump_dir = dir.string();
  PartnerEndpoint endpoint(options);
  ASSERT_TRUE(endpoint.Start());

  Upload events;
  events.body = Gz(Batch({"x1", "x2"}));
  Upload site;
  site.Set("Msg_type", "site-structure");
  site.body = Gz(R"({"structure":{},"metadata":{"meter_id":"m"}})");
  Upload unknown;  // rejected before its body is read: nothing written, inside or outside
  unknown.Set("Msg_type", "../escape");
  unknown.body = Gz("[1]");
  // The sending order fixes the file names: the number is the request's position, followed by its
  // kind.
  ASSERT_EQ(Send(endpoint, events), 200);
  ASSERT_EQ(Send(endpoint, site), 200);
  ASSERT_EQ(Send(endpoint, unknown), 400);

  // A file that cannot be opened reads as an empty string, so a missing dump fails the comparison
  // below.
  auto read = [&](const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  EXPECT_EQ(read("000001-events.json"), Batch({"x1", "x2"}));
  EXPECT_EQ(read("000002-site-structure.json"), R"({"structure":{},"metadata":{"meter_id":"m"}})");
  // Counts the directory's entries: two accepted uploads gave two files, so the rejected third
  // left none here.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
  EXPECT_FALSE(std::filesystem::exists(dir.parent_path() / "escape.json"));
  std::filesystem::remove_all(dir);
}

TEST(PartnerEndpointTest, RefusesAPortInUse) {
  PartnerEndpoint first;
  // Start returns the port it actually bound, which the second endpoint is then told to use while
  // the first still holds it.
  auto port = first.Start();
  ASSERT_TRUE(port);
  PartnerEndpointOptions options;
  options.port = *port;
  PartnerEndpoint second(options);
  auto again = second.Start();
  // The failure must come back from Start as an error that names the address.
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("can't listen on 127.0.0.1:" + std::to_string(*port)));
}

}  // namespace
}  // namespace lumetra::partner

namespace lumetra::partner {
namespace {

TEST(PartnerEndpointOutageTest, RefusedAnswersAreNotTakenAndCarryRetryAfter) {
  PartnerEndpoint endpoint;
  ASSERT_TRUE(endpoint.Start());
  endpoint.SetStatus(503);
  endpoint.SetRetryAfter("2");
  Upload upload;
  upload.body = Gz(Batch({"r1", "r2"}));
  // A client is used directly here because Send returns only the status, and this test also needs
  // the Retry-After header.
  httplib::Client client("127.0.0.1", endpoint.port());
  auto refused = client.Post(upload.path, httplib::Headers{{"Content-Encoding", "gzip"},
                                                           {"Authorization", "Bearer t"},
                                                           {"Msg_type", "events"}},
                             upload.body, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "2");

  endpoint.SetStatus(200);
  EXPECT_EQ(Send(endpoint, upload), 200);
  const auto s = endpoint.Stats();
  EXPECT_EQ(s.requests, 2u);
  // Both uploads count as requests, but the one answered 503 goes to refused and not to
  // event_batches. Its uids r1 and r2 are not remembered either, so the second delivery yields 2
  // distinct uids and 0 duplicates. A sender that retries after a refusal therefore does not
  // appear to duplicate.
  EXPECT_EQ(s.refused, 1u);
  EXPECT_EQ(s.event_batches, 1u);
  EXPECT_EQ(s.unique_uids, 2u);
  EXPECT_EQ(s.duplicate_uids, 0u);  // the refused copy was never the partner's
}

TEST(PartnerEndpointOutageTest, RestartsOnTheSamePortKeepingItsCounts) {
  PartnerEndpoint endpoint;
  auto port = endpoint.Start();
  ASSERT_TRUE(port);
  Upload upload;
  upload.body = Gz(Batch({"k1"}));
  ASSERT_EQ(Send(endpoint, upload), 200);
  endpoint.Stop();
  // The port no longer answers after Stop, so the client gets no response at all, and this upload
  // leaves no trace in the counts below.
  EXPECT_EQ(Send(endpoint, upload), -1);  // refused while down
  // A sender keeps using the address it already has, so the restart must come back on the port of
  // the first Start.
  ASSERT_EQ(endpoint.Restart(), *port);
  EXPECT_FALSE(endpoint.Restart());  // already running
  ASSERT_EQ(Send(endpoint, upload), 200);
  const auto s = endpoint.Stats();
  // One batch came before the stop and one after it. Uid k1 is remembered across the restart, so
  // its second arrival is a duplicate.
  EXPECT_EQ(s.event_batches, 2u);
  EXPECT_EQ(s.duplicate_uids, 1u);
}

}  // namespace
}  // namespace lumetra::partner
