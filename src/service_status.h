// StatusLine: what the service's one-line status says (systemd's STATUS, shown by
// `systemctl status lumetra`): the broker link, whether the partner answers or fails
// since when, how many events it took, and how many batches wait in the spool.
//
// A plain value the service fills from its link watch and the export's counters;
// FormatStatus keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumetra {

struct StatusLine {
  // Broker link.
  bool link_up = false;
  bool link_ever_up = false;
  std::string link_since;  // UTC RFC 3339 of the last change

  // Whether the export runs (the service is configured and its flow started).
  bool exporting = false;
  // The last upload failed; since when (UTC RFC 3339 of the first failed attempt of the
  // run) when the counters say.
  bool partner_failing = false;
  std::string partner_failing_since;
  // UTC RFC 3339 of the last upload the partner took; empty before the first.
  std::string partner_last_success;
  // Events in batches the partner took; nothing when the counters do not say.
  std::optional<uint64_t> events_delivered;
  // Batches waiting in the spool.
  uint64_t batches_spooled = 0;
  // The watchdog's view: the tasks that showed no progress within their bound.
  std::string stalled;
  // What the data folder's trouble costs ("settings not saved (…)", "… is read-only:
  // settings cannot be saved, spool unavailable"); empty when none.
  std::string disk_trouble;
};

// "broker connected since …; partner answering (last success …); 1,234 events delivered;
// 0 batches spooled".
std::string FormatStatus(const StatusLine& status);

}  // namespace lumetra
