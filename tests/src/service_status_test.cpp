// The status line: what is wrong comes first, with the setting or side to look at; the
// facts follow.
#include "src/service_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace lumetra {
namespace {

// Checks the status text built from a StatusLine. The baseline describes a service with both sides
// working, and each test changes only the fields that make up its fault, so a changed baseline
// value reaches every row that does not set that field itself. The table test passes the same
// struct to FormatStatus and FormatCauses and compares the two results; the second test sets
// several faults at once and looks at the causes alone.
StatusLine Healthy() {
  StatusLine s;
  s.link_up = true;
  s.link_ever_up = true;
  s.link_since = "2026-01-02T03:04:05Z";
  s.broker_uri = "tcp://hub:1883";
  s.exporting = true;
  s.partner_last_success = "2026-01-02T03:05:00Z";
  s.events_delivered = 1234;
  s.batches_spooled = 0;
  return s;
}

TEST(StatusLineTest, EachCauseIsNamedFirstWithItsFix) {
  struct Case {
    const char* name;
    std::function<void(StatusLine&)> arrange;
    std::vector<std::string> want;  // in this order
  } cases[] = {
      {"all well", [](StatusLine&) {},
       {"broker connected since 2026-01-02T03:04:05Z", "partner answering (last success 2026-01-02T03:05:00Z)",
        "1234 events delivered", "0 batches spooled"}},
      {"broker refuses the login",
       [](StatusLine& s) {
         s.link_up = false;
         s.link_ever_up = false;
         s.login_refused = true;
         s.link_error = "MQTT error: Connection Refused: not authorised.";
       },
       {"broker at tcp://hub:1883 refuses the login (MQTT error: Connection Refused: not authorised.): check "
        "mqtt_server_username and mqtt_server_password"}},
      {"broker unreachable",
       [](StatusLine& s) {
         s.link_up = false;
         // Never having been up selects "unreachable"; the "link lost" row keeps the baseline's
         // true and expects "lost since" instead.
         s.link_ever_up = false;
         s.link_error = "MQTT error: Connection refused";
       },
       {"broker unreachable at tcp://hub:1883 since 2026-01-02T03:04:05Z (MQTT error: Connection refused)",
        "check mqtt_server_uri"}},
      {"first attempt under way: a fact, no cause",
       [](StatusLine& s) {
         s.link_up = false;
         // Differs from the unreachable row only in leaving link_error empty: without an error the
         // attempt is still running, so no setting to check is expected.
         s.link_ever_up = false;
       },
       {"connecting to the broker at tcp://hub:1883 since 2026-01-02T03:04:05Z"}},
      {"link lost", [](StatusLine& s) { s.link_up = false; }, {"broker link to tcp://hub:1883 lost since"}},
      {"start-up wait", [](StatusLine& s) { s.startup_cause = "waiting for internet access since T: h does not resolve yet"; },
       {"waiting for internet access since T: h does not resolve yet", "broker connected since"}},
      {"not configured",
       [](StatusLine& s) {
         s.configured = false;
         s.exporting = false;
       },
       {"not configured: partner_id is empty"}},
      {"partner refuses the development token",
       [](StatusLine& s) {
         s.partner_failing = true;
         s.partner_failing_since = "2026-01-02T03:06:00Z";
         s.partner_status = 401;
         // Selects the advice: with this flag a refused token points to dev_hub_token, without it,
         // as in the next row, to the cloud bridge.
         s.development_token = true;
       },
       {"partner refuses the token (HTTP 401) since 2026-01-02T03:06:00Z: check dev_hub_token"}},
      {"partner refuses the hub's token",
       [](StatusLine& s) {
         s.partner_failing = true;
         // partner_failing_since stays empty here, so the expected text goes from "(HTTP 403)"
         // straight to the colon with no "since".
         s.partner_status = 403;
       },
       {"partner refuses the token (HTTP 403): the hub's token from the cloud bridge is refused"}},
      {"partner failing with a status",
       [](StatusLine& s) {
         s.partner_failing = true;
         s.partner_failing_since = "2026-01-02T03:06:00Z";
         s.partner_status = 500;
       },
       {"partner failing since 2026-01-02T03:06:00Z (HTTP 500)"}},
      {"partner not reached",
       [](StatusLine& s) {
         s.partner_failing = true;
         // With partner_status left unset, the error text takes the place of the HTTP code in the
         // parentheses.
         s.partner_error = "Could not resolve host: partner.example";
       },
       {"partner failing (Could not resolve host: partner.example)"}},
      {"spool with room",
       [](StatusLine& s) {
         s.batches_spooled = 12;
         // The hours are cut down, not rounded: 47.9 must read "about 47 h".
         s.spool_hours_left = 47.9;
       },
       {"12 batches spooled (about 47 h of room)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusLine s = Healthy();
    c.arrange(s);
    const std::string text = FormatStatus(s);
    std::size_t at = 0;
    for (const auto& part : c.want) {
      const std::size_t found = text.find(part, at);
      // A missing text ends the whole test, so the rows after it do not run.
      ASSERT_NE(found, std::string::npos) << part << "\n in: " << text;
      // Searching on from the end of the match enforces the order: a text that appears only before
      // the previous one counts as missing.
      at = found + part.size();
    }
    // The causes come before every fact.
    const std::string causes = FormatCauses(s);
    EXPECT_TRUE(text.starts_with(causes)) << text;
  }
  // The prefix check in the loop would also accept a cause in the healthy text, so its absence is
  // pinned here.
  EXPECT_EQ(FormatCauses(Healthy()), "");
}

// A failing partner with the service not exporting says nothing about the partner; a
// refused login hides no other cause.
TEST(StatusLineTest, CausesAddUp) {
  StatusLine s = Healthy();
  s.link_up = false;
  // link_ever_up is still true from the baseline, so the refusal must be named even for a link
  // that once worked.
  s.login_refused = true;
  s.configured = false;
  // This is what must silence the partner failure set below; the last check expects no trace of
  // it.
  s.exporting = false;
  s.partner_failing = true;
  s.partner_status = 500;
  s.startup_cause = "no hub token: the cloud bridge did not answer";
  const std::string causes = FormatCauses(s);
  // These searches start at the beginning each time, so the order of the causes is left open here.
  EXPECT_NE(causes.find("refuses the login"), std::string::npos) << causes;
  EXPECT_NE(causes.find("no hub token"), std::string::npos) << causes;
  EXPECT_NE(causes.find("partner_id is empty"), std::string::npos) << causes;
  EXPECT_EQ(causes.find("partner failing"), std::string::npos) << causes;
}

}  // namespace
}  // namespace lumetra
