// bare_paho_sub: the benchmark's reference subscriber on the Paho MQTT C++ client, the
// client the transport is built on. It connects to the broker, subscribes the given
// topic filters at QoS 1 and counts the messages it receives, nothing more. It
// reconnects by itself (the client's automatic reconnection, 1 s doubling up to 10 min,
// as the transport sets it) and subscribes again on every new connection.
//
// Usage: bare_paho_sub <tcp://host:port> <client id> <counter page> <topic filter>...
// The counts go to the counter page (see counter_page.h); SIGTERM ends it.
//
// Threads: the client's own (its receiving thread runs the callbacks); main waits for
// the end signal.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

#include "bench/e2e/counter_page.h"

namespace {

using lumetra::bench::CounterPage;

constexpr std::chrono::seconds kKeepAlive{30};
constexpr std::chrono::seconds kMinReconnect{1};
constexpr std::chrono::minutes kMaxReconnect{10};

// Counts the subscriptions the broker acknowledged, so the benchmark knows when to publish.
class SubscribedListener : public virtual mqtt::iaction_listener {
 public:
  explicit SubscribedListener(CounterPage* page) : page_(page) {}
  void on_success(const mqtt::token&) override {
    page_->slot[lumetra::bench::kSlotSubscribed].fetch_add(1, std::memory_order_relaxed);
  }
  void on_failure(const mqtt::token& tok) override {
    std::fprintf(stderr, "bare_paho_sub: subscribe refused (%d)\n", tok.get_reason_code());
  }

 private:
  CounterPage* page_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bare_paho_sub <tcp://host:port> <client id> <counter page> <topic filter>...\n");
    return 2;
  }
  CounterPage* page = lumetra::bench::MapCounterPage(argv[3], false);
  if (page == nullptr) {
    std::fprintf(stderr, "bare_paho_sub: can't map the counter page %s\n", argv[3]);
    return 1;
  }
  std::vector<std::string> filters(argv + 4, argv + argc);

  // SIGTERM is taken by sigwait below, so it must be blocked before the client's
  // threads start (they inherit the mask).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Outlives the client, whose threads call it.
  SubscribedListener subscribed(page);
  try {
    mqtt::async_client client(argv[1], argv[2], mqtt::create_options(MQTTVERSION_DEFAULT));
    client.set_message_callback([page](mqtt::const_message_ptr) {
      page->slot[lumetra::bench::kSlotMessages].fetch_add(1, std::memory_order_relaxed);
    });
    client.set_connected_handler([&](const std::string&) {
      // Clean session: every new connection subscribes again.
      auto topics = mqtt::string_collection::create(filters);
      mqtt::iasync_client::qos_collection qos(filters.size(), 1);
      try {
        client.subscribe(topics, qos, nullptr, subscribed);
      } catch (const mqtt::exception& e) {
        std::fprintf(stderr, "bare_paho_sub: subscribe: %s\n", e.what());
      }
    });
    mqtt::connect_options options;
    options.set_clean_session(true);
    options.set_keep_alive_interval(kKeepAlive);
    options.set_automatic_reconnect(kMinReconnect, kMaxReconnect);
    client.connect(options)->wait();
    int signal = 0;
    sigwait(&stop, &signal);
    client.disconnect()->wait_for(std::chrono::seconds(1));
  } catch (const mqtt::exception& e) {
    std::fprintf(stderr, "bare_paho_sub: %s\n", e.what());
    return 1;
  }
  return 0;
}
