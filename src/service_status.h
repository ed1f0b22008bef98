// StatusLine: what the service's one-line status says (systemd's STATUS, shown by
// `systemctl status lumetra`, and "status" in the stats report). What is wrong comes
// first, each cause with what to fix: the broker refusing the login (and the two settings
// to check) or not reached at its URI, a start-up wait (the internet, the hub token),
// the settings without a partner id, the partner refusing the token or failing. The
// facts follow: the broker link, whether the partner answers, how many events it took,
// and how many batches wait in the spool with the hours of room left.
//
// A plain value the service fills from its link watch, the transport, the start-up's
// current wait and the export's counters; FormatStatus keeps no state. A further cause is
// one more field and one more clause in FormatCauses.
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
  std::string broker_uri;
  // Why the last connection attempt failed (while down), and whether the broker answered
  // by refusing the login.
  std::string link_error;
  bool login_refused = false;

  // The start-up's current wait, or what it could not get, said as a cause with its fix
  // ("waiting for internet access since …: www.google.com does not resolve yet"); empty
  // when nothing.
  std::string startup_cause;

  // `partner_id` is set; without it nothing is shared.
  bool configured = true;
  // Whether the export runs (the service is configured and its flow started).
  bool exporting = false;
  // The last upload failed; since when (UTC RFC 3339 of the first failed attempt of the
  // run) when the counters say.
  bool partner_failing = false;
  std::string partner_failing_since;
  // HTTP status of the last upload (0: none answered) and the last failure's text.
  int64_t partner_status = 0;
  std::string partner_error;
  // The bearer token came from the settings' `dev_hub_token` (else from the hub).
  bool development_token = false;
  // UTC RFC 3339 of the last upload the partner took; empty before the first.
  std::string partner_last_success;
  // Events in batches the partner took; nothing when the counters do not say.
  std::optional<uint64_t> events_delivered;
  // Batches waiting in the spool, and the hours the spool still holds at the recent rate
  // (negative: not known yet).
  uint64_t batches_spooled = 0;
  double spool_hours_left = -1;
  // The watchdog's view: the tasks that showed no progress within their bound.
  std::string stalled;
  // What the data folder's trouble costs ("settings not saved (…)", "… is read-only:
  // settings cannot be saved, spool unavailable"); empty when none.
  std::string disk_trouble;
};

// The causes alone, "; "-joined (empty when nothing is wrong): what the log repeats when
// it changes.
std::string FormatCauses(const StatusLine& status);

// "broker at tcp://hub:1883 refuses the login: check mqtt_server_username and
// mqtt_server_password; partner not asked yet; 0 batches spooled", or, when all is well,
// "broker connected since …; partner answering (last success …); 1,234 events delivered;
// 0 batches spooled (about 120 h of room)".
std::string FormatStatus(const StatusLine& status);

}  // namespace lumetra
