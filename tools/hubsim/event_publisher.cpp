#include "tools/hubsim/event_publisher.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "tools/hubsim/connect.h"

namespace lumetra::hubsim {

namespace {

using Clock = std::chrono::steady_clock;

// Events due this close together are written in one burst.
constexpr auto kPacingTick = std::chrono::milliseconds(1);
// Longest sleep or wait between checks of Stop.
constexpr auto kMaxIdleSleep = std::chrono::milliseconds(50);

}  // namespace

EventPublisher::EventPublisher(EventPublisherOptions options)
    : options_(std::move(options)), factory_(options_.seed) {}

vesk::Status EventPublisher::Connect() {
  return client_.Connect(options_.broker_uri, UniqueClientId(options_.client_id_prefix));
}

void EventPublisher::Stop() {
  stop_ = true;
  client_.Notify();
}

PublishStats EventPublisher::Run() {
  PublishStats stats;
  if (!client_.connected()) return stats;
  const auto start = Clock::now();
  const bool timed = options_.duration.count() > 0;
  const auto end = start + options_.duration;
  const double rate = options_.rate > 0 ? options_.rate : 1;
  const auto max_in_flight = static_cast<uint64_t>(std::max(options_.max_in_flight, 1));
  auto due_of = [&](uint64_t i) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
  };
  auto done = [&](uint64_t i) {
    return stop_.load() || !client_.connected() || (options_.max_events > 0 && i >= options_.max_events) ||
           (timed && (due_of(i) >= end || Clock::now() >= end));
  };

  uint64_t next = 0;
  while (!done(next)) {
    // One wake-up per tick at most: sleep until the tick before the next event is due
    // (in short steps, so Stop is seen at a slow rate).
    for (auto now = Clock::now(); now + kPacingTick < due_of(next) && !stop_.load(); now = Clock::now()) {
      std::this_thread::sleep_for(std::min<Clock::duration>(due_of(next) - now - kPacingTick, kMaxIdleSleep));
    }
    // A full window waits for acknowledgements.
    while (!stop_.load() && client_.connected() && client_.written() - client_.acknowledged() >= max_in_flight) {
      client_.WaitFor(kMaxIdleSleep, [&] {
        return stop_.load() || !client_.connected() || client_.written() - client_.acknowledged() < max_in_flight;
      });
    }
    if (stop_.load() || !client_.connected()) break;
    // Everything due by the end of this tick, as far as the window allows.
    const auto tick_end = Clock::now() + kPacingTick;
    const uint64_t room = max_in_flight - (client_.written() - client_.acknowledged());
    uint64_t added = 0, bytes = 0;
    while (added < room && !done(next) && due_of(next) <= tick_end) {
      const DeviceEvent ev = factory_.Next();
      client_.Add(ev.topic, ev.payload, options_.qos);
      bytes += ev.payload.size();
      ++added;
      ++next;
    }
    if (auto st = client_.Flush(); !st.ok()) {
      stats.failed += added;
      break;
    }
    stats.bytes += bytes;
    // The next tick starts when this one ends, unless the generator is behind.
    if (due_of(next) > tick_end) std::this_thread::sleep_until(tick_end);
  }
  const auto loop_end = Clock::now();

  // The last acknowledgements are still on their way.
  client_.WaitFor(options_.drain_timeout, [&] {
    return !client_.connected() || client_.acknowledged() >= client_.written();
  });
  stats.published = client_.written();
  stats.acknowledged = client_.acknowledged();
  stats.seconds = std::chrono::duration<double>(loop_end - start).count();
  client_.Disconnect();
  return stats;
}

}  // namespace lumetra::hubsim
