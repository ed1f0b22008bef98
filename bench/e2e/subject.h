// Subject: one program the end-to-end benchmark measures under the same load on the same
// broker (the service, or a reference subscriber that only counts), so that its figures
// can be given as ratios to the reference's. Only one subject runs at a time.
//
// Not thread-safe: the benchmark's main thread drives every subject.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "vesklib/utils/error.h"

namespace lumetra::bench {

// What a subject has taken in so far, counted the subject's own way.
struct Delivery {
  uint64_t delivered = 0;   // messages counted, or distinct envelopes at the partner
  uint64_t duplicated = 0;  // envelopes the partner saw again (the service only)
  uint64_t rejected = 0;    // uploads the partner refused (the service only)
};

class Subject {
 public:
  virtual ~Subject() = default;

  // The name in the printed figures.
  virtual const std::string& name() const = 0;
  // Whether delivery is checked message by message (no loss, no duplicates).
  virtual bool checks_delivery() const = 0;
  // Starts the program with `env` added to its environment and returns once it is
  // subscribed to the device events.
  virtual vesk::Status Start(const std::map<std::string, std::string>& env) = 0;
  // Ends the program (SIGTERM) and waits for it; nothing when it is not running.
  virtual void Stop() = 0;
  virtual bool Running() = 0;
  // The running program's process id.
  virtual pid_t pid() const = 0;
  virtual Delivery Delivered() = 0;
};

}  // namespace lumetra::bench
