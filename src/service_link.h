// LinkWatch: what the service knows about its broker link, fed by the transport's
// connection-state callback, so that start-up can wait for a broker that comes late and
// the systemd status can say whether the link is up and since when.
//
// Owned by the service for the life of the process. `mu_` guards the state; a leaf lock.
// The transport's callback thread writes, the start-up task waits, the status reads.
#pragma once

#include <chrono>
#include <cstdint>

#include "vesklib/utils/mutex.h"

namespace lumetra {

class LinkWatch {
 public:
  using Clock = std::chrono::system_clock;

  struct View {
    bool connected = false;
    // Connections seen since start.
    uint64_t connections = 0;
    // When the link last came up or went down (the start of the watch until then).
    Clock::time_point since;
  };

  LinkWatch() : since_(Clock::now()) {}

  // The transport's connection-state callback.
  void Changed(bool connected);

  // Blocks until the link is up; returns at once when it already is.
  void WaitUntilConnected();

  View Now() const;

 private:
  mutable vesk::Mutex mu_;
  vesk::CondVar cv_;
  bool connected_ GUARDED_BY(mu_) = false;
  uint64_t connections_ GUARDED_BY(mu_) = 0;
  Clock::time_point since_ GUARDED_BY(mu_);
};

}  // namespace lumetra
