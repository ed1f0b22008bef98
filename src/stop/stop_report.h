// StopReport: what an orderly stop kept on disk, filled in by each part that holds batches
// (the batch sender, then the export, then the router) and summed by the stop's steps into
// the one line the stop logs at its end. A plain value; no locks.
#pragma once

#include <cstdint>
#include <string>

namespace lumetra::stop {

struct StopReport {
  uint64_t batches_saved = 0;            // batches this stop wrote to the spool
  uint64_t bytes_saved = 0;              // their bytes on disk
  uint64_t batches_already_spooled = 0;  // batches that were in the spool before the stop
  uint64_t events_flushed = 0;           // events of the open batch that the stop closed
  bool upload_unfinished = false;        // an upload was still waiting for the partner at the deadline

  StopReport& operator+=(const StopReport& other);
  bool operator==(const StopReport&) const = default;
};

// The one line logged when a stop has run to its end: "<main> Stopped: 3 batches (2048
// bytes) saved to the spool, 5 already there, 12 events flushed from the open batch".
std::string StoppedLine(const StopReport& report);

}  // namespace lumetra::stop
