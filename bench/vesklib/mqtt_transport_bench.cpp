// Receiving rate of the MQTT transport against a bare MQTT client.
//
// A private mosquitto on loopback; a publisher (this program, started again as a child
// process so that it shares no client threads with the receiving side) sends QoS 1
// device events of 300 bytes as fast as the broker takes them. The receiving side is
// either the transport (parse topic and envelope, offer to one unfiltered queue of
// capacity 5 that a consumer thread drains) or a bare client whose callback only counts.
// Reported per run: messages/s of each, and CPU microseconds per message of the receiving
// process (all its threads), with both ratios transport ÷ bare client.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "tests/support/mosquitto_broker.h"
#include "vesklib/log/logger.h"
#include "vesklib/message.h"
#include "vesklib/mqtt_transport.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using lumetra::testsupport::MosquittoBroker;
using lumetra::testsupport::MosquittoOptions;

constexpr const char* kTopic = "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1";
// The trailing # matches the remaining levels of kTopic, so both receivers get the published
// events through this one filter.
constexpr const char* kRoute = "pt:j1/mt:evt/rt:dev/#";
constexpr int kMessages = 50000;
constexpr std::size_t kPayloadSize = 300;

// Serialises once with an empty pad to learn the size, then fills the gap. A first result of 260
// bytes would get 40 letters x, each adding one byte because none needs escaping. A result already
// at 300 or more is left as it is.
std::string Payload() {
  vesk::VeskMessage m = vesk::NewMessage(
      "evt.meter.report", "meter_elec", "float_map",
      std::map<std::string, double>{{"e_import", 12345.678}, {"p_import", 1520.5}, {"u1", 230.1}},
      vesk::Props{{"unit", "kWh"}, {"pad", ""}}, std::nullopt, nullptr);
  std::string json = *m.SerializeToJson();
  if (json.size() < kPayloadSize) (*m.Properties)["pad"] = std::string(kPayloadSize - json.size(), 'x');
  return *m.SerializeToJson();
}

// User plus system time of all threads in this process. RUSAGE_SELF leaves out child processes, so
// the publisher's work does not enter the receiver's figures.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Publisher mode: connect, publish `count` messages with a window of unacknowledged ones.
int Publish(const std::string& uri, int count) {
  mqtt::create_options create(MQTTVERSION_DEFAULT, 100000);
  mqtt::async_client client(uri, "bench-publisher", create, nullptr);
  mqtt::connect_options opts;
  opts.set_clean_session(true);
  // Above the 500 tokens held below, so the window sets the limit and not the client.
  opts.set_max_inflight(1000);
  try {
    client.connect(opts)->wait();
    const std::string payload = Payload();
    std::vector<mqtt::delivery_token_ptr> window;
    for (int i = 0; i < count; ++i) {
      // At 500 outstanding messages the oldest must be acknowledged before the next is sent. The
      // first wait therefore comes at i = 500.
      if (window.size() >= 500) {
        window.front()->wait();
        window.erase(window.begin());
      }
      window.push_back(client.publish(kTopic, payload.data(), payload.size(), 1, false));
    }
    // Up to 500 messages are still unacknowledged here; they must finish before the disconnect.
    for (auto& t : window) t->wait();
    client.disconnect()->wait();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "publisher: %s\n", e.what());
    return 1;
  }
  return 0;
}

// Runs this same executable with three arguments, the form main recognises as publisher mode.
// Returns -1 if the spawn fails. On success the caller owns the child and must wait for it, which
// WaitDone does.
pid_t StartPublisher(const std::string& uri, int count) {
  std::string self = "/proc/self/exe", mode = "--publish", n = std::to_string(count);
  std::vector<char*> argv = {self.data(), mode.data(), const_cast<char*>(uri.c_str()), n.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Counts arrivals, noting the time and CPU of the first and the last.
struct Meter {
  std::atomic<int> count{0};
  // Plain fields, written by the receiving thread alone. Another thread may read them only after
  // it has seen done as true.
  Clock::time_point first_at, last_at;
  double first_cpu = 0, last_cpu = 0;
  std::atomic<bool> done{false};

  void Arrived(int total) {
    // Using the incremented value means exactly one arrival sees 1 and one sees the total, so each
    // end of the measurement is taken once.
    int n = ++count;
    if (n == 1) {
      first_at = Clock::now();
      first_cpu = CpuSeconds();
    }
    if (n == total) {
      last_at = Clock::now();
      last_cpu = CpuSeconds();
      // Must come last: this atomic store makes the times and CPU readings above visible to the
      // waiting thread.
      done = true;
    }
  }
  double Rate() const {
    // The clock starts at the first arrival, so n messages span n - 1 intervals. 50000 messages
    // over 2 s give 49999 / 2, about 25000 per second.
    return (count - 1) / std::chrono::duration<double>(last_at - first_at).count();
  }
  // The first message's cost falls before first_cpu, hence the same n - 1. 0.5 s of CPU over 49999
  // messages is about 10 microseconds each.
  double CpuMicrosPerMessage() const { return (last_cpu - first_cpu) * 1e6 / (count - 1); }
};

// Polls for at most 120 seconds, then reaps the child whether or not everything arrived. The
// result depends on the arrivals, not on the child's exit status.
bool WaitDone(const Meter& m, pid_t publisher) {
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!m.done && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int status = 0;
  waitpid(publisher, &status, 0);
  return m.done;
}

struct Figures {
  double rate = 0, cpu_us = 0;
  bool ok = false;
};

Figures RunTransport(const MosquittoBroker& broker) {
  Figures f;
  auto made = vesk::NewMqttTransport(broker.Uri(), "bench-transport", "", "", true, 1, 1);
  if (!made || !(*made)->Start().ok() || !(*made)->Subscribe(kRoute).ok()) return f;
  auto& t = *made;
  vesk::MessageCh ch = vesk::NewMessageCh(5);
  // The queue and its consumer are in place before the publisher starts, so the first events have
  // somewhere to go.
  t->RegisterChannel("ch1", ch);
  Meter meter;
  std::thread consumer([&] {
    while (auto m = ch->Receive()) {
      benchmark::DoNotOptimize(m->Payload->Type.size());
      meter.Arrived(kMessages);
    }
  });
  pid_t pub = StartPublisher(broker.Uri(), kMessages);
  f.ok = pub > 0 && WaitDone(meter, pub);
  // Order matters: take the queue away from the transport, close it so the consumer's loop ends,
  // then join before meter and ch go out of scope.
  t->UnregisterChannel("ch1");
  ch->Close();
  consumer.join();
  if (f.ok) {
    f.rate = meter.Rate();
    f.cpu_us = meter.CpuMicrosPerMessage();
  }
  return f;
}

Figures RunBarePaho(const MosquittoBroker& broker) {
  Figures f;
  // Declared before the client, so it is destroyed after it and the callback's reference stays
  // valid.
  Meter meter;
  mqtt::async_client client(broker.Uri(), "bench-bare", nullptr);
  // Set before connecting, so no message can arrive without a callback.
  client.set_message_callback([&](mqtt::const_message_ptr) { meter.Arrived(kMessages); });
  try {
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    client.connect(opts)->wait();
    client.subscribe(kRoute, 1)->wait();
  } catch (const std::exception&) {
    return f;
  }
  pid_t pub = StartPublisher(broker.Uri(), kMessages);
  f.ok = pub > 0 && WaitDone(meter, pub);
  try {
    client.disconnect()->wait();
  } catch (const std::exception&) {
  }
  if (f.ok) {
    f.rate = meter.Rate();
    f.cpu_us = meter.CpuMicrosPerMessage();
  }
  return f;
}

void BM_ReceiveQos1_300B(benchmark::State& state) {
  vesk::log::SetLevel(vesk::log::Level::kError);
  MosquittoOptions options;
  // Zero lifts mosquitto's limit on queued messages. Otherwise a receiver slower than the
  // publisher could lose events, and the count would never reach kMessages.
  options.config_lines = {"max_queued_messages 0", "max_inflight_messages 1000"};
  auto broker = MosquittoBroker::Start(options);
  if (!broker) {
    state.SkipWithError(broker.error().message().c_str());
    return;
  }
  Figures transport, bare;
  for (auto _ : state) {
    transport = RunTransport(**broker);
    bare = RunBarePaho(**broker);
    // Checked before any division, since a failed run leaves its rate at 0.
    if (!transport.ok || !bare.ok) {
      state.SkipWithError("not every message arrived");
      return;
    }
    // Only the transport's receiving time is reported as the iteration: at 25000 messages per
    // second, 50000 messages count as 2 s. Broker start, connecting and the bare run stay out.
    state.SetIterationTime(kMessages / transport.rate);
  }
  state.counters["transport_msg_per_s"] = transport.rate;
  state.counters["transport_cpu_us_per_msg"] = transport.cpu_us;
  state.counters["bare_client_msg_per_s"] = bare.rate;
  state.counters["bare_client_cpu_us_per_msg"] = bare.cpu_us;
  // Above 1 the transport receives faster than the bare client; in the CPU ratio below, above 1
  // means it costs more per message.
  state.counters["rate_ratio"] = transport.rate / bare.rate;
  state.counters["cpu_ratio"] = transport.cpu_us / bare.cpu_us;
}
BENCHMARK(BM_ReceiveQos1_300B)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Tested before the benchmark library sees the arguments, because it would report --publish as
  // unrecognised and the child would exit without sending.
  if (argc == 4 && std::strcmp(argv[1], "--publish") == 0) return Publish(argv[2], std::atoi(argv[3]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
