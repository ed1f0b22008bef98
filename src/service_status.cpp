/*
 * Builds the one-line status from a StatusLine by joining clauses with "; ". FormatCauses gathers
 * what is wrong; FormatStatus starts from that text and appends the facts. Helpers return an empty
 * string when they have nothing to say and Add drops it, so no stray separator appears. The order
 * of the Add calls is the order of the line.
 */
#include "src/service_status.h"

#include <cmath>

#include "vesklib/utils/strcat.h"

namespace lumetra {

namespace {

void Add(std::string& text, const std::string& clause) {
  if (clause.empty()) return;
  if (!text.empty()) text += "; ";
  text += clause;
}

// " (cause)" when there is one.
std::string InBrackets(const std::string& cause) { return cause.empty() ? std::string() : vesk::StrCat(" (", cause, ")"); }

// The first match wins: a refused login outranks a lost link, and a lost link outranks a broker
// that was never reached.
std::string BrokerCause(const StatusLine& s) {
  if (s.link_up) return {};
  if (s.login_refused) {
    return vesk::StrCat("broker at ", s.broker_uri, " refuses the login", InBrackets(s.link_error),
                        ": check mqtt_server_username and mqtt_server_password");
  }
  if (s.link_ever_up) {
    return vesk::StrCat("broker link to ", s.broker_uri, " lost since ", s.link_since, InBrackets(s.link_error),
                        ", trying again");
  }
  if (s.link_error.empty()) return {};  // the first attempt is under way: a fact, not a cause
  return vesk::StrCat("broker unreachable at ", s.broker_uri, " since ", s.link_since, InBrackets(s.link_error),
                      ", trying again: check mqtt_server_uri and that the broker runs");
}

std::string PartnerCause(const StatusLine& s) {
  if (!s.exporting || !s.partner_failing) return {};
  const std::string since = s.partner_failing_since.empty() ? std::string() : vesk::StrCat(" since ", s.partner_failing_since);
  if (s.partner_status == 401 || s.partner_status == 403) {
    return vesk::StrCat("partner refuses the token (HTTP ", s.partner_status, ")", since,
                        s.development_token ? ": check dev_hub_token in the settings"
                                            : ": the hub's token from the cloud bridge is refused, ask the partner");
  }
  // Status 0 means no HTTP answer came, so the line below gives the error text instead.
  if (s.partner_status != 0) return vesk::StrCat("partner failing", since, " (HTTP ", s.partner_status, ")");
  return vesk::StrCat("partner failing", since, InBrackets(s.partner_error));
}

std::string SpoolFact(const StatusLine& s) {
  std::string text = vesk::StrCat(s.batches_spooled, " batches spooled");
  // Infinity or NaN must not reach the cast, which is undefined for them. Hours are rounded down:
  // 5.9 is shown as 5.
  if (s.spool_hours_left >= 0 && std::isfinite(s.spool_hours_left)) {
    text += vesk::StrCat(" (about ", static_cast<uint64_t>(std::floor(s.spool_hours_left)), " h of room)");
  }
  return text;
}

}  // namespace

std::string FormatCauses(const StatusLine& s) {
  std::string text;
  Add(text, BrokerCause(s));
  Add(text, s.startup_cause);
  if (!s.configured) Add(text, "not configured: partner_id is empty, so nothing is shared until it is set");
  Add(text, PartnerCause(s));
  Add(text, s.disk_trouble);
  if (!s.stalled.empty()) Add(text, vesk::StrCat("NO PROGRESS in ", s.stalled));
  return text;
}

std::string FormatStatus(const StatusLine& s) {
  std::string text = FormatCauses(s);
  // With the link down, this fact appears only when BrokerCause is empty; otherwise the cause
  // already names the broker.
  if (s.link_up) {
    Add(text, vesk::StrCat("broker connected since ", s.link_since));
  } else if (BrokerCause(s).empty()) {
    Add(text, vesk::StrCat("connecting to the broker at ", s.broker_uri, " since ", s.link_since));
  }
  // A failing partner or a missing partner_id is already among the causes, so neither branch
  // repeats it.
  if (s.exporting && !s.partner_failing) {
    Add(text, s.partner_last_success.empty() ? std::string("partner not asked yet")
                                             : vesk::StrCat("partner answering (last success ", s.partner_last_success, ")"));
  } else if (!s.exporting && s.configured) {
    Add(text, "export not started yet");
  }
  // Tests for presence, not value: a count of 0 is still shown.
  if (s.events_delivered) Add(text, vesk::StrCat(*s.events_delivered, " events delivered"));
  Add(text, SpoolFact(s));
  return text;
}

}  // namespace lumetra
