#include "tools/hubsim/event_publisher.h"

#include <thread>
#include <utility>

#include <mqtt/async_client.h>

#include "tools/hubsim/connect.h"
#include "vesklib/utils/strcat.h"

namespace lumetra::hubsim {

namespace {

using Clock = std::chrono::steady_clock;

// Longest sleep between checks of Stop while nothing is due.
constexpr auto kMaxIdleSleep = std::chrono::milliseconds(50);

}  // namespace

class EventPublisher::Callback : public virtual mqtt::callback {
 public:
  explicit Callback(EventPublisher& owner) : owner_(owner) {}
  void delivery_complete(mqtt::delivery_token_ptr tok) override {
    // QoS 0 publishes are counted when handed over (Run).
    if (!tok || !tok->get_message() || tok->get_message()->get_qos() > 0) owner_.OnDelivered();
  }

 private:
  EventPublisher& owner_;
};

EventPublisher::EventPublisher(EventPublisherOptions options)
    : options_(std::move(options)), factory_(options_.seed) {}

EventPublisher::~EventPublisher() {
  if (client_) {
    try {
      if (client_->is_connected()) client_->disconnect(0)->wait_for(std::chrono::seconds(2));
    } catch (const std::exception&) {
      // Shutting down: nothing left to tell anyone.
    }
  }
}

vesk::Status EventPublisher::Connect() {
  try {
    // The client also counts the publishes it has not yet written as "buffered" and
    // refuses more than its limit (100 by default); the window above bounds them anyway.
    client_ = std::make_unique<mqtt::async_client>(options_.broker_uri, UniqueClientId(options_.client_id_prefix),
                                                   mqtt::create_options(MQTTVERSION_3_1_1, options_.max_in_flight + 100));
    callback_ = std::make_unique<Callback>(*this);
    client_->set_callback(*callback_);
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    opts.set_keep_alive_interval(30);
    opts.set_max_inflight(options_.max_in_flight + 10);
    opts.set_automatic_reconnect(1, 8);
    client_->connect(opts)->wait();
  } catch (const std::exception& e) {
    return vesk::Error(vesk::StrCat("can't connect to ", options_.broker_uri, ": ", e.what()));
  }
  return {};
}

void EventPublisher::OnDelivered() {
  {
    std::lock_guard lock(mu_);
    acknowledged_.fetch_add(1);
  }
  acked_cv_.notify_all();
}

void EventPublisher::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  acked_cv_.notify_all();
}

PublishStats EventPublisher::Run() {
  PublishStats stats;
  if (!client_) return stats;
  const auto start = Clock::now();
  const bool timed = options_.duration.count() > 0;
  const auto end = start + options_.duration;
  const double rate = options_.rate > 0 ? options_.rate : 1;
  uint64_t failed = 0;
  uint64_t bytes = 0;

  for (uint64_t i = 0;; ++i) {
    if (stop_.load() || (options_.max_events > 0 && i >= options_.max_events)) break;
    const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
    // A generator that fell behind stops at the end all the same: its offered rate is
    // then lower than asked, which the stats show.
    if (timed && (due >= end || Clock::now() >= end)) break;
    // Sleep in short steps, so Stop is seen while a slow rate waits.
    for (auto now = Clock::now(); now < due && !stop_.load(); now = Clock::now()) {
      std::this_thread::sleep_for(std::min<Clock::duration>(due - now, kMaxIdleSleep));
    }
    if (stop_.load()) break;
    {
      std::unique_lock lock(mu_);
      acked_cv_.wait(lock, [&] {
        const auto in_flight = static_cast<int64_t>(published_.load()) - static_cast<int64_t>(acknowledged_.load());
        return stop_.load() || in_flight < options_.max_in_flight;
      });
    }
    if (stop_.load()) break;
    DeviceEvent ev = factory_.Next();
    try {
      // Counted before the call: the acknowledgement may come before publish returns.
      published_.fetch_add(1);
      client_->publish(ev.topic, ev.payload.data(), ev.payload.size(), options_.qos, false);
      // QoS 0 has no acknowledgement: handed over is as far as it goes.
      if (options_.qos == 0) acknowledged_.fetch_add(1);
      bytes += ev.payload.size();
    } catch (const std::exception&) {
      published_.fetch_sub(1);
      ++failed;
    }
  }

  const auto loop_end = Clock::now();

  // The last acknowledgements are still on their way.
  {
    std::unique_lock lock(mu_);
    acked_cv_.wait_for(lock, options_.drain_timeout, [&] { return acknowledged_.load() >= published_.load(); });
  }
  stats.published = published_.load();
  stats.acknowledged = acknowledged_.load();
  stats.failed = failed;
  stats.bytes = bytes;
  stats.seconds = std::chrono::duration<double>(loop_end - start).count();
  return stats;
}

}  // namespace lumetra::hubsim
