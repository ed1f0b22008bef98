// The soak's plan: which fault is injected when, for a run of a given length. A pure
// value computed up front, so a run can be read (and tested) before it starts.
//
// The run is cut into rounds of one minute. Each round restarts the broker three times
// (so ten minutes hold thirty restarts), puts two partner faults between them (answering
// 500, hanging past the HTTP time-out, refusing connections, in turn) and one more fault
// in its middle slot: a flood of malformed payloads, hostile reply topics and a
// reconfiguration, in turn (so the service is reconfigured every third minute). Faults
// never overlap and are spaced so that the events of one cannot be mistaken for the
// events of the next; commands run throughout.
//
// Plain value types; no threads.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

namespace lumetra::soak {

enum class FaultKind {
  kBrokerRestart,    // the broker stops and comes back on the same port
  kPartner500,       // the partner answers every upload with 500
  kPartnerHang,      // the partner holds every answer past the service's HTTP time-out
  kPartnerRefused,   // the partner is gone: connections are refused
  kMalformedFlood,   // malformed payloads flood the device topics beside the good events
  kHostileTopics,    // commands whose "resp_to" is not a topic one may publish to
  kReconfiguration,  // factory reset, then a new partner id
};
inline constexpr int kFaultKinds = 7;

// "broker restart", "partner 500", ...
std::string_view FaultName(FaultKind kind);

struct Step {
  double at = 0;  // seconds from the start of the run; the step begins no earlier
  FaultKind kind{};
  double length = 0;  // how long the fault lasts (broker down, partner faulty, flood)
};

struct ScheduleOptions {
  std::chrono::seconds total{600};
  double round = 60;         // seconds per round
  double broker_down = 2;    // seconds the broker stays stopped
  double partner_fault = 8;  // seconds of each partner fault
  double flood = 6;          // seconds of each malformed flood
  // Time kept free after the last step for the service to recover and deliver.
  double tail = 12;
};

// Steps in time order. A step whose slot would end after total - tail is left out.
std::vector<Step> BuildSchedule(const ScheduleOptions& options);

}  // namespace lumetra::soak
