/*
 * Tracks the broker link under one lock, waking waiters on each report and handing readers a
 * consistent copy.
 */
#include "src/service_link.h"

namespace lumetra {

void LinkWatch::Changed(bool connected) {
  {
    vesk::MutexLock lock(mu_);
    if (connected) ++connections_;
    // Compared before connected_ is overwritten; a repeated report keeps the old time.
    if (connected != connected_) since_ = Clock::now();
    connected_ = connected;
  }
  cv_.NotifyAll();
}

void LinkWatch::WaitUntilConnected() {
  vesk::MutexLock lock(mu_);
  cv_.Wait(mu_, [this]() REQUIRES(mu_) { return connected_; });
}

LinkWatch::View LinkWatch::Now() const {
  vesk::MutexLock lock(mu_);
  return View{connected_, connections_, since_};
}

}  // namespace lumetra
