// Broken and hostile partners against the real service: answers that never end, that are
// far too large, that trickle, a partner that reads slowly, a host name whose resolution
// hangs, and every redirect status. For each row the same service process keeps running,
// stays small, gives up on each request within its time-out, and delivers the batch once
// the partner behaves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/e2e/service_fixture.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/wait.h"
#include "tools/partner/gzip.h"
#include "vesklib/json/read.h"

namespace lumetra::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::RawConnection;
using testsupport::RawHttpRequest;
using testsupport::RawHttpServer;
using testsupport::WaitUntil;

constexpr auto kHttpTimeout = 2000ms;
constexpr long kRssLimitKb = 32 * 1024;
constexpr const char* kResolverHost = "partner.resolver-hangs.test";
// A loopback address whose port 53 the test holds and never answers on.
constexpr const char* kSilentResolver = "127.0.0.153";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's shadow memory and quarantine dwarf the service's own; there the bound is
// on the growth over the service's size before the row.
constexpr bool kRssIsGrowth = true;
#else
constexpr bool kRssIsGrowth = false;
#endif

// VmRSS of a process in KiB; 0 when it can't be read.
long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Samples a process's RSS every 20 ms and keeps the largest value.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  long max_kb() const { return max_kb_.load(); }

 private:
  void Run() {
    while (!stop_) {
      const long kb = RssKb(pid_);
      if (kb > max_kb_) max_kb_ = kb;
      std::this_thread::sleep_for(20ms);
    }
  }
  const pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> max_kb_{0};
  std::thread thread_;
};

std::string Event(const std::string& uid) {
  return R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"int","val":1,"uid":")" + uid + R"("})";
}

// The uids of an events body (gzip of a JSON array of envelopes).
std::vector<std::string> UidsOf(const std::string& gz) {
  std::vector<std::string> uids;
  auto json = partner::Gunzip(gz);
  if (!json) return uids;
  auto batch = vesk::json::Parse(*json);
  if (!batch || !batch->is_array()) return uids;
  for (const auto& e : batch->as_array()) uids.push_back(Member(e, "uid"));
  return uids;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Sends `times` blocks of `block`; stops when the peer is gone.
void SendRepeated(RawConnection& c, const std::string& block, size_t times) {
  for (size_t i = 0; i < times && c.Send(block); ++i) {
  }
}

std::string HeaderBlock() {
  std::string block;
  while (block.size() < 64 * 1024) block += "X-Filler: " + std::string(1000, 'h') + "\r\n";
  return block;
}

// A UDP socket on the silent resolver's port 53 that takes queries and never answers; it
// notes when the first query came.
class SilentResolver {
 public:
  bool Start() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = ::inet_addr(kSilentResolver);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    thread_ = std::thread([this] {
      char buf[512];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if (::recv(fd_, buf, sizeof buf, 0) > 0) {
          std::lock_guard lock(mu_);
          if (queries_++ == 0) first_query_ = Clock::now();
        }
      }
    });
    return true;
  }
  ~SilentResolver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  Clock::time_point first_query() const {
    std::lock_guard lock(mu_);
    return first_query_;
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  int queries_ = 0;
  Clock::time_point first_query_;
};

// What a hostile partner does after it read a request (or, for a slow reader, instead of
// reading it). The connection is closed once the service has given up on it.
using Misbehaviour = std::function<void(RawConnection&)>;

struct Row {
  std::string name;
  Misbehaviour misbehave;
  bool reads_itself = false;  // the partner reads the request itself, slowly
  int redirect = 0;           // a redirect status answered to every POST, else 0
  bool resolution_hangs = false;
};

std::vector<Row> Rows() {
  const std::string headers = HeaderBlock();
  std::vector<Row> rows = {
      {"StatusLine60KB", [](RawConnection& c) { c.Send("HTTP/1.1 200 " + std::string(60'000, 'a') + "\r\n\r\n"); }},
      {"StatusLine1MB",
       [](RawConnection& c) {
         if (c.Send("HTTP/1.1 200 ")) SendRepeated(c, std::string(64 * 1024, 'a'), 16);
       }},
      {"Headers4MB",
       [headers](RawConnection& c) {
         if (c.Send("HTTP/1.1 200 OK\r\n")) SendRepeated(c, headers, 64);
       }},
      {"Headers100MB",
       [headers](RawConnection& c) {
         if (c.Send("HTTP/1.1 200 OK\r\n")) SendRepeated(c, headers, 1600);
       }},
      {"OneHeaderByteASecond", [](RawConnection& c) { c.Trickle("HTTP/1.1 200 OK\r\nX-Slow: yes\r\n\r\n", 1s); }},
      {"EndlessHeaders",
       [headers](RawConnection& c) {
         if (!c.Send("HTTP/1.1 200 OK\r\n")) return;
         while (c.Send(headers)) {
         }
       }},
      {"ChunkSizeLine40MB",
       [](RawConnection& c) {
         if (c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) {
           SendRepeated(c, std::string(64 * 1024, 'f'), 640);
         }
       }},
      {"EndlessChunkedBody",
       [](RawConnection& c) {
         if (!c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
         const std::string chunk = "4000\r\n" + std::string(0x4000, 'b') + "\r\n";
         while (c.Send(chunk)) {
         }
       }},
      {"ReadsOneByteASecond",
       [](RawConnection& c) {
         while (!c.Receive(1).empty() && c.WaitWhileOpen(1s)) {
         }
       },
       true},
      {"ResolutionHangs", nullptr, false, 0, true},
  };
  for (int status : {301, 302, 303, 307, 308}) rows.push_back({"Redirect" + std::to_string(status), nullptr, false, status});
  return rows;
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class HostilePartnerTest : public ServiceFixture, public ::testing::WithParamInterface<Row> {
 protected:
  struct Exchange {
    RawHttpRequest request;
    Clock::duration took;
  };

  static ServiceSettings Settings() {
    ServiceSettings s;
    s.batch_size = 100;
    s.batch_interval = 1;
    s.env = {"LUMETRA_RETRY_INITIAL_MS=200", "LUMETRA_RETRY_MAX_MS=1000",
             "LUMETRA_HTTP_TIMEOUT_MS=" + std::to_string(kHttpTimeout.count())};
    return s;
  }

  // Serves the row's misbehaviour, noting how long each exchange lasted until the service
  // gave up on it.
  void Misbehave(const Row& row) {
    server_.SetHandler(
        [this, misbehave = row.misbehave](const RawHttpRequest& request, RawConnection& c) {
          const auto start = Clock::now();
          misbehave(c);
          c.WaitWhileOpen(60s);
          std::lock_guard lock(mu_);
          exchanges_.push_back({request, Clock::now() - start});
          return false;
        },
        row.reads_itself);
  }

  // A sound partner: 200 for every request, noting the uids of the event batches.
  void Behave() {
    server_.SetHandler([this](const RawHttpRequest& request, RawConnection& c) {
      if (request.Header("msg_type") == "events") {
        std::lock_guard lock(mu_);
        for (auto& uid : UidsOf(request.body)) taken_.push_back(uid);
      }
      return RawHttpServer::AnswerOk(request, c);
    });
  }

  // The partner path answers `status` with a Location on the same server; the target
  // takes whatever comes.
  void Redirect(int status) {
    server_.SetHandler([this, status](const RawHttpRequest& request, RawConnection& c) {
      if (request.target != "/moved") {
        return c.Send("HTTP/1.1 " + std::to_string(status) +
                      " Elsewhere\r\nLocation: /moved\r\nContent-Length: 0\r\n\r\n");
      }
      if (request.Header("msg_type") == "events") {
        std::lock_guard lock(mu_);
        landed_.push_back(request);
      }
      return RawHttpServer::AnswerOk(request, c);
    });
  }

  bool Taken(const std::string& uid) {
    std::lock_guard lock(mu_);
    return Contains(taken_, uid);
  }
  size_t ExchangeCount() {
    std::lock_guard lock(mu_);
    return exchanges_.size();
  }
  bool Running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  std::mutex mu_;
  std::vector<Exchange> exchanges_;     // guarded by mu_
  std::vector<std::string> taken_;      // guarded by mu_
  std::vector<RawHttpRequest> landed_;  // guarded by mu_
  // Last, so that it stops (and its handlers end) before the members they use go away.
  RawHttpServer server_;
};

TEST_P(HostilePartnerTest, ServiceSurvivesGivesUpInTimeAndDeliversOnceThePartnerBehaves) {
  const Row& row = GetParam();
  ASSERT_NE(server_.Start(), 0);
  ServiceSettings settings = Settings();
  settings.data_ex_url = server_.BaseUrl();

  // A private resolver configuration for the service alone: its own mount namespace sees
  // a resolv.conf naming a server that never answers, and a hosts file the test edits.
  SilentResolver resolver;
  const std::string resolv_conf = work_dir_ + "/resolv.conf";
  const std::string hosts = work_dir_ + "/hosts";
  if (row.resolution_hangs) {
    std::ofstream(resolv_conf) << "nameserver " << kSilentResolver << "\noptions timeout:30 attempts:1\n";
    std::ofstream(hosts) << "127.0.0.1 localhost\n";
    const std::string probe =
        "unshare -m -- /bin/sh -c 'mount --bind \"$0\" /etc/resolv.conf' '" + resolv_conf + "' >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) {
      GTEST_SKIP() << "no private mount namespace here (unshare -m with a bind mount needs CAP_SYS_ADMIN)";
    }
    if (!resolver.Start()) GTEST_SKIP() << "port 53 of " << kSilentResolver << " can't be bound (needs root)";
    settings.data_ex_url = "http://" + std::string(kResolverHost) + ":" + std::to_string(server_.port());
    settings.launcher = {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c",
                         "mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/hosts && shift 2 && "
                         "exec \"$@\"",
                         "lumetra-resolver-hangs", resolv_conf, hosts};
  }
  if (row.redirect != 0) {
    Redirect(row.redirect);
  } else if (row.misbehave) {
    Misbehave(row);
  }

  Launch(settings);
  const pid_t pid = pid_;
  ASSERT_GT(pid, 0);
  const long baseline_kb = RssKb(pid);
  RssSampler rss(pid);
  PublishRaw(kMeterTopic, Event("hostile-1"));

  if (row.redirect != 0) {
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::lock_guard lock(mu_);
          return std::any_of(landed_.begin(), landed_.end(), [&](const RawHttpRequest& r) {
            return row.redirect == 303 || Contains(UidsOf(r.body), "hostile-1");
          });
        },
        30s))
        << Log();
    // The redirecting server was sent the batch first.
    bool posted = false;
    for (const auto& r : server_.Requests()) {
      if (r.target != "/moved" && r.method == "POST" && Contains(UidsOf(r.body), "hostile-1")) posted = true;
    }
    EXPECT_TRUE(posted);
    std::lock_guard lock(mu_);
    const RawHttpRequest& target = landed_.front();
    if (row.redirect == 303) {
      // The partner took the POST; its Location is only looked at.
      EXPECT_EQ(target.method, "GET");
      EXPECT_EQ(target.body, "");
      EXPECT_EQ(target.Header("content-length"), "");
    } else {
      EXPECT_EQ(target.method, "POST");
      EXPECT_EQ(target.Header("content-encoding"), "gzip");
      EXPECT_EQ(target.Header("content-type"), "application/json");
      EXPECT_EQ(target.Header("content-length"), std::to_string(target.body.size()));
    }
    EXPECT_EQ(target.Header("authorization"), std::string("Bearer ") + kDevToken);
  } else if (row.resolution_hangs) {
    // Two requests abandoned at the hanging resolution, each within its time-out.
    ASSERT_TRUE(WaitUntil([&] { return resolver.queries() > 0; }, 30s)) << Log();
    ASSERT_TRUE(WaitUntil([&] { return CountInLog("Resolving timed out after") >= 1; }, 30s)) << Log();
    EXPECT_LE(Clock::now() - resolver.first_query(), kHttpTimeout + 2s + 500ms);
    ASSERT_TRUE(WaitUntil([&] { return CountInLog("Resolving timed out after") >= 3; }, 30s)) << Log();
    EXPECT_TRUE(Running());
    // The name now resolves (from the hosts file) and the partner answers.
    Behave();
    std::ofstream(hosts, std::ios::trunc) << "127.0.0.1 localhost " << kResolverHost << "\n";
    EXPECT_TRUE(WaitUntil([&] { return Taken("hostile-1"); }, 40s)) << Log();
  } else {
    // At least three hostile exchanges after the event was published, each given up within
    // the time-out plus 2 s.
    // The batches go out in order, so the one with the event may wait behind an earlier
    // one (the site document, a tick's empty batch) that the partner keeps failing.
    ASSERT_TRUE(WaitUntil([&] { return ExchangeCount() >= 3; }, 60s)) << Log();
    EXPECT_TRUE(Running());
    {
      std::lock_guard lock(mu_);
      for (const auto& e : exchanges_) {
        EXPECT_LE(e.took, kHttpTimeout + 2s)
            << "an exchange lasted " << std::chrono::duration_cast<std::chrono::milliseconds>(e.took).count()
            << " ms";
      }
    }
    Behave();
    EXPECT_TRUE(WaitUntil([&] { return Taken("hostile-1"); }, 40s)) << Log();
  }

  EXPECT_TRUE(Running()) << "the service died";
  EXPECT_EQ(pid_, pid);
  RecordProperty("rss_peak_kb", std::to_string(rss.max_kb()));
  RecordProperty("rss_before_kb", std::to_string(baseline_kb));
  const long limit_kb = kRssIsGrowth ? baseline_kb + kRssLimitKb : kRssLimitKb;
  EXPECT_LT(rss.max_kb(), limit_kb) << "RSS peaked at " << rss.max_kb() << " KiB (before the row: " << baseline_kb
                                    << " KiB)";
  server_.Stop();
}

INSTANTIATE_TEST_SUITE_P(Rows, HostilePartnerTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace lumetra::e2e
