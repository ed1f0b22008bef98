#include "src/service_link.h"

namespace lumetra {

void LinkWatch::Changed(bool connected) {
  {
    std::lock_guard lock(mu_);
    if (connected) ++connections_;
    if (connected != connected_) since_ = Clock::now();
    connected_ = connected;
  }
  cv_.notify_all();
}

void LinkWatch::WaitUntilConnected() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return connected_; });
}

LinkWatch::View LinkWatch::Now() const {
  std::lock_guard lock(mu_);
  return View{connected_, connections_, since_};
}

}  // namespace lumetra
