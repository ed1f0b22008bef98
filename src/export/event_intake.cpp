#include "src/export/event_intake.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "vesklib/log/logger.h"
#include "vesklib/log/progress_beats.h"
#include "vesklib/utils/thread_name.h"

namespace lumetra::exporter {

namespace {

using Clock = std::chrono::steady_clock;

// The thread waits for the queue at most this long at a time, so an idle export still
// ticks its beat; a message or a flush that outlasts the bound (a flush only waits for
// room on the sink, which the batch sender empties at once) counts as stuck.
constexpr Clock::duration kWaitSlice = std::chrono::seconds(5);
constexpr std::chrono::milliseconds kBeatBound{std::chrono::seconds(90)};

}  // namespace

EventIntake::EventIntake(vesk::MessageCh queue, std::chrono::nanoseconds period, Take take, Tick tick)
    : queue_(std::move(queue)), period_(period), take_(std::move(take)), tick_(std::move(tick)) {
  thread_ = std::thread([this] {
    vesk::NameThisThread(kEventIntakeThreadName);
    run();
  });
}

EventIntake::~EventIntake() { Stop(); }

void EventIntake::Stop() {
  queue_->Close();
  if (thread_.joinable()) thread_.join();
}

void EventIntake::takeGuarded(const vesk::Message& msg) {
  // A fault in one message costs that message, never the road.
  try {
    take_(msg);
  } catch (const std::exception& e) {
    vesk::log::Error("<export> Event handling CRASHED with error :", e.what());
  } catch (...) {
    vesk::log::Error("<export> Event handling CRASHED with error :unknown fault");
  }
}

void EventIntake::run() {
  const auto beat = vesk::ProgressBeats::Process().Register("event intake", kBeatBound);
  const auto step = std::chrono::duration_cast<Clock::duration>(period_);
  const bool ticking = step > Clock::duration::zero();
  // The grid starts now, not at the first message.
  Clock::time_point next = ticking ? Clock::now() + step : Clock::time_point::max();
  for (;;) {
    Clock::time_point now = Clock::now();
    if (ticking && now >= next) {
      tick_();
      now = Clock::now();
      next += step;
      if (next <= now) next += step * ((now - next) / step + 1);
      beat->Tick();
      continue;
    }
    const Clock::duration wait = ticking ? std::min(next - now, kWaitSlice) : kWaitSlice;
    std::optional<vesk::Message> msg = queue_->ReceiveFor(wait);
    beat->Tick();
    if (msg) {
      takeGuarded(*msg);
    } else if (queue_->closed() && queue_->size() == 0) {
      return;  // closed and drained: the stop
    }
  }
}

}  // namespace lumetra::exporter
