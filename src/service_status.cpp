#include "src/service_status.h"

#include "vesklib/utils/strcat.h"

namespace lumetra {

std::string FormatStatus(const StatusLine& s) {
  std::string text;
  if (s.link_up) {
    text = vesk::StrCat("broker connected since ", s.link_since);
  } else if (s.link_ever_up) {
    text = vesk::StrCat("broker link lost since ", s.link_since, ", trying again");
  } else {
    text = vesk::StrCat("broker not reached yet (trying since ", s.link_since, ")");
  }
  if (!s.exporting) {
    text += "; export not started (not configured or no broker yet)";
  } else if (s.partner_failing) {
    text += s.partner_failing_since.empty() ? std::string("; partner failing")
                                            : vesk::StrCat("; partner failing since ", s.partner_failing_since);
  } else if (!s.partner_last_success.empty()) {
    text += vesk::StrCat("; partner answering (last success ", s.partner_last_success, ")");
  } else {
    text += "; partner not asked yet";
  }
  if (s.events_delivered) text += vesk::StrCat("; ", *s.events_delivered, " events delivered");
  text += vesk::StrCat("; ", s.batches_spooled, " batches spooled");
  if (!s.stalled.empty()) text += vesk::StrCat("; NO PROGRESS in ", s.stalled);
  if (!s.disk_trouble.empty()) text += vesk::StrCat("; ", s.disk_trouble);
  return text;
}

}  // namespace lumetra
