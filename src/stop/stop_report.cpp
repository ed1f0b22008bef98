/*
 * Adds stop reports field by field and formats the total as the line logged after a completed
 * stop.
 */
#include "src/stop/stop_report.h"

#include "vesklib/utils/strcat.h"

namespace lumetra::stop {

StopReport& StopReport::operator+=(const StopReport& other) {
  batches_saved += other.batches_saved;
  bytes_saved += other.bytes_saved;
  batches_already_spooled += other.batches_already_spooled;
  events_flushed += other.events_flushed;
  // Once one part reports an unfinished upload, the sum keeps the flag whatever is added later.
  upload_unfinished = upload_unfinished || other.upload_unfinished;
  return *this;
}

std::string StoppedLine(const StopReport& r) {
  return vesk::StrCat("<main> Stopped: ", r.batches_saved, " batches (", r.bytes_saved, " bytes) saved to the spool, ",
                      r.batches_already_spooled, " already there, ", r.events_flushed,
                      " events flushed from the open batch");
}

}  // namespace lumetra::stop
