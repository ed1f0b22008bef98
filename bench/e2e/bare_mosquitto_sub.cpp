// bare_mosquitto_sub: the benchmark's reference subscriber on libmosquitto. It connects
// to the broker, subscribes the given topic filters at QoS 1 and counts the messages it
// receives, nothing more: the cost of receiving alone. It reconnects by itself with a
// growing back-off, as a real client would.
//
// Usage: bare_mosquitto_sub <tcp://host:port> <client id> <counter page> <topic filter>...
// The counts go to the counter page (see counter_page.h); SIGTERM ends it.
// BARE_SUB_QOS=0 in the environment subscribes at QoS 0 instead (no acknowledgement per
// message), to compare with a reference measured that way.
//
// One thread: libmosquitto's network loop runs in main and wakes only for traffic and
// for the keep-alive.
#include <mosquitto.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/e2e/counter_page.h"

namespace {

using lumetra::bench::CounterPage;

// The transport's connection settings: 30 s keep-alive, reconnection after 1 s doubling
// up to 10 min.
constexpr int kKeepAliveSeconds = 30;
constexpr unsigned kMinReconnectSeconds = 1;
constexpr unsigned kMaxReconnectSeconds = 600;

struct Subscriber {
  CounterPage* page = nullptr;
  std::vector<char*> filters;
  int qos = 1;
};

void OnConnect(mosquitto* mosq, void* user, int rc) {
  if (rc != 0) return;
  auto* s = static_cast<Subscriber*>(user);
  // Clean session: every new connection subscribes again.
  mosquitto_subscribe_multiple(mosq, nullptr, static_cast<int>(s->filters.size()), s->filters.data(), s->qos, 0,
                              nullptr);
}

void OnSubscribe(mosquitto*, void* user, int, int, const int*) {
  static_cast<Subscriber*>(user)->page->slot[lumetra::bench::kSlotSubscribed].fetch_add(1, std::memory_order_relaxed);
}

void OnMessage(mosquitto*, void* user, const mosquitto_message*) {
  static_cast<Subscriber*>(user)->page->slot[lumetra::bench::kSlotMessages].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bare_mosquitto_sub <tcp://host:port> <client id> <counter page> <topic filter>...\n");
    return 2;
  }
  const std::string uri = argv[1];
  const std::string prefix = "tcp://";
  const auto colon = uri.rfind(':');
  if (uri.rfind(prefix, 0) != 0 || colon == std::string::npos || colon < prefix.size()) {
    std::fprintf(stderr, "bare_mosquitto_sub: broker URI must be tcp://host:port, not %s\n", uri.c_str());
    return 2;
  }
  const std::string host = uri.substr(prefix.size(), colon - prefix.size());
  const int port = std::atoi(uri.c_str() + colon + 1);

  Subscriber s;
  s.page = lumetra::bench::MapCounterPage(argv[3], false);
  if (s.page == nullptr) {
    std::fprintf(stderr, "bare_mosquitto_sub: can't map the counter page %s\n", argv[3]);
    return 1;
  }
  for (int i = 4; i < argc; ++i) s.filters.push_back(argv[i]);
  if (const char* qos = std::getenv("BARE_SUB_QOS"); qos != nullptr && std::string(qos) == "0") s.qos = 0;

  mosquitto_lib_init();
  mosquitto* mosq = mosquitto_new(argv[2], true, &s);
  if (mosq == nullptr) {
    std::fprintf(stderr, "bare_mosquitto_sub: can't create the client\n");
    return 1;
  }
  mosquitto_connect_callback_set(mosq, OnConnect);
  mosquitto_subscribe_callback_set(mosq, OnSubscribe);
  mosquitto_message_callback_set(mosq, OnMessage);
  mosquitto_reconnect_delay_set(mosq, kMinReconnectSeconds, kMaxReconnectSeconds, true);
  // A refused first connection is retried by the loop like a lost one.
  if (const int rc = mosquitto_connect(mosq, host.c_str(), port, kKeepAliveSeconds); rc != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "bare_mosquitto_sub: connect: %s (retrying)\n", mosquitto_strerror(rc));
  }
  // The loop's wait is bounded by the keep-alive, not by its 1 s default, so an idle
  // client sleeps until a ping is due.
  const int rc = mosquitto_loop_forever(mosq, kKeepAliveSeconds * 1000, 1);
  std::fprintf(stderr, "bare_mosquitto_sub: loop ended: %s\n", mosquitto_strerror(rc));
  mosquitto_destroy(mosq);
  mosquitto_lib_cleanup();
  return rc == MOSQ_ERR_SUCCESS ? 0 : 1;
}
