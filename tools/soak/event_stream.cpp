/*
 * Publishes generated device events at a steady pace from one thread and notes each in the
 * EventLedger with its outcome. Run paces itself by a due time, connects or reconnects when
 * needed, sends one event and waits for its acknowledgement before the next. Without a connection
 * the event is still generated and noted as not acknowledged.
 */
#include "tools/soak/event_stream.h"

#include <utility>

#include "tools/hubsim/connect.h"
#include "tools/hubsim/device_events.h"
#include "tools/hubsim/publish_client.h"

namespace lumetra::soak {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

EventStream::EventStream(EventStreamOptions options, EventLedger& ledger, std::function<double()> now)
    : options_(std::move(options)), ledger_(ledger), now_(std::move(now)) {}

EventStream::~EventStream() { Stop(); }

void EventStream::Start() {
  thread_ = std::thread([this] { Run(); });
}

void EventStream::Stop() {
  // Run tests the flag once per event, so the join may have to wait out an acknowledgement or a
  // connection attempt.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void EventStream::Run() {
  hubsim::DeviceEventFactory factory(options_.seed);
  std::unique_ptr<hubsim::PublishClient> client;
  // Set one pause back so that the first pass may connect at once.
  auto last_attempt = Clock::now() - options_.reconnect_pause;
  // A rate of 25 gives 40 ms; the rate must be above zero.
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options_.rate));
  auto due = Clock::now();
  while (!stop_.load()) {
    std::this_thread::sleep_until(due);
    due += period;
    // A stream that fell far behind (a long wait for an acknowledgement) starts afresh
    // rather than bursting to catch up.
    if (Clock::now() - due > std::chrono::seconds(1)) due = Clock::now();

    if ((!client || !client->connected()) && Clock::now() - last_attempt >= options_.reconnect_pause) {
      last_attempt = Clock::now();
      auto fresh = std::make_unique<hubsim::PublishClient>();
      if (fresh->Connect(options_.broker_uri, hubsim::UniqueClientId("soak-events"), std::chrono::seconds(2)).ok()) {
        // The first connection isn't a reconnect, so it isn't counted.
        if (client) ++reconnects_;
        client = std::move(fresh);
      }
    }
    const hubsim::DeviceEvent ev = factory.Next();
    const double at = now_();
    bool acked = false;
    if (client && client->connected()) {
      const uint64_t before = client->acknowledged();
      client->Add(ev.topic, ev.payload, 1);
      if (client->Flush().ok()) {
        // The wait also ends when the connection drops, so the count is tested again to tell an
        // acknowledgement from a disconnect.
        acked = client->WaitFor(options_.ack_wait, [&] {
          return !client->connected() || client->acknowledged() > before;
        }) && client->acknowledged() > before;
      }
      // A publish whose acknowledgement did not come leaves the counts unreliable: start
      // a fresh connection.
      if (!acked) client->Disconnect();
    }
    ledger_.Offered(ev.uid, at, acked);
  }
  if (client) client->Disconnect();
}

}  // namespace lumetra::soak
