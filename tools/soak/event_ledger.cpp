/*
 * Joins two streams of notes by uid, events offered and envelopes seen, and works out from them
 * what was lost and when. Offered appends records in time order, Seen raises the counters of the
 * record it finds, and Report walks all records once to total them and place each loss in a fault
 * window. The sorted order serves both the binary search for a window's recovery and the merging
 * of unexplained losses into ranges.
 */
#include "tools/soak/event_ledger.h"

#include <algorithm>

namespace lumetra::soak {

void EventLedger::Offered(const std::string& uid, double published, bool acknowledged) {
  // A time of 12.0 offered after 12.5 is stored as 12.5.
  std::lock_guard lock(mu_);
  // The publisher's clock only moves forward, but keep the order the searches rely on.
  if (!events_.empty()) published = std::max(published, events_.back().published);
  index_.emplace(uid, events_.size());
  events_.push_back(Record{uid, published, acknowledged, 0, 0, 0});
}

void EventLedger::Seen(const std::string& uid, Upload how) {
  std::lock_guard lock(mu_);
  if (uid.empty()) {
    // Envelopes that match no event are counted only when accepted; in a failed or timed-out
    // upload they leave no trace.
    if (how == Upload::kAccepted) ++empty_;
    return;
  }
  auto it = index_.find(uid);
  if (it == index_.end()) {
    if (how == Upload::kAccepted) ++foreign_;
    return;
  }
  Record& r = events_[it->second];
  switch (how) {
    case Upload::kAccepted:
      // Counts an event once, at its first acceptance, whether or not the broker acknowledged it.
      // Report's `delivered` covers acknowledged events only.
      if (r.accepted++ == 0) ++delivered_;
      break;
    case Upload::kFailed:
      ++r.failed;
      break;
    case Upload::kTimedOut:
      ++r.timed_out;
      break;
  }
}

// The caller must hold `mu_`: Report calls this with the lock taken, and std::mutex can't be
// locked twice by one thread.
std::optional<double> EventLedger::FirstDeliveredAfterLocked(double t) const {
  auto it =
      std::upper_bound(events_.begin(), events_.end(), t, [](double v, const Record& r) { return v < r.published; });
  for (; it != events_.end(); ++it) {
    if (it->accepted > 0) return it->published;
  }
  return std::nullopt;
}

std::optional<double> EventLedger::FirstDeliveredAfter(double t) const {
  std::lock_guard lock(mu_);
  return FirstDeliveredAfterLocked(t);
}

uint64_t EventLedger::offered() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

uint64_t EventLedger::delivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

LossReport EventLedger::Report(std::vector<FaultWindow> windows, size_t max_ranges) const {
  std::lock_guard lock(mu_);
  LossReport rep;
  // Has to precede the walk below, whose window test reads `recovered`.
  for (FaultWindow& w : windows) w.recovered = FirstDeliveredAfterLocked(w.end);
  std::vector<WindowLoss> loss(windows.size());
  for (size_t i = 0; i < loss.size(); ++i) loss[i].window = i;

  rep.offered = events_.size();
  rep.empty_envelopes = empty_;
  rep.foreign_envelopes = foreign_;
  for (const Record& r : events_) {
    if (r.accepted > 0) {
      if (r.acknowledged) {
        ++rep.delivered;
      } else {
        ++rep.unacknowledged_delivered;
      }
      rep.duplicated += r.accepted - 1;
      if (r.failed + r.timed_out > 0) ++rep.delivered_after_failure;
    }
    if (!r.acknowledged) continue;
    ++rep.acknowledged;
    if (r.accepted > 0) continue;
    ++rep.lost;
    // With start 10, lead 1 and a recovery at 16.2, the window holds losses published from 9.0 up
    // to but not including 16.2. Where windows overlap, the first in the list takes the loss.
    auto in = std::find_if(windows.begin(), windows.end(), [&](const FaultWindow& w) {
      // A window the service never recovered from holds everything after its start.
      return r.published >= w.start - w.lead && (!w.recovered || r.published < *w.recovered);
    });
    if (in == windows.end()) {
      ++rep.unexplained;
      auto& ranges = rep.unexplained_ranges;
      // Comparing with the last range is enough because times never decrease. Losses at 30, 31.5
      // and 33.5 form one range of three, and one at 36 opens another. Once `max_ranges` is
      // reached, further ranges are dropped but their losses stay in `unexplained`.
      if (!ranges.empty() && r.published - ranges.back().last <= LossReport::kRangeGap) {
        ranges.back().last = r.published;
        ++ranges.back().count;
      } else if (ranges.size() < max_ranges) {
        ranges.push_back(LossReport::Range{r.published, r.published, 1, r.uid});
      }
      continue;
    }
    WindowLoss& l = loss[static_cast<size_t>(in - windows.begin())];
    ++l.lost;
    // An event seen in both a failed and a timed-out upload counts in both, so the two may add up
    // to more than `lost`.
    if (r.failed > 0) ++l.in_failed_posts;
    if (r.timed_out > 0) ++l.in_timed_out_posts;
  }
  for (const WindowLoss& l : loss) {
    if (l.lost > 0) rep.by_window.push_back(l);
  }
  rep.windows = std::move(windows);
  return rep;
}

}  // namespace lumetra::soak
