#include "tools/soak/schedule.h"

#include <array>

namespace lumetra::soak {

std::string_view FaultName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kBrokerRestart:
      return "broker restart";
    case FaultKind::kPartner500:
      return "partner 500";
    case FaultKind::kPartnerHang:
      return "partner hang";
    case FaultKind::kPartnerRefused:
      return "partner refused";
    case FaultKind::kMalformedFlood:
      return "malformed flood";
    case FaultKind::kHostileTopics:
      return "hostile reply topics";
    case FaultKind::kReconfiguration:
      return "reconfiguration";
  }
  return "?";
}

std::vector<Step> BuildSchedule(const ScheduleOptions& o) {
  static constexpr std::array kPartnerFaults = {FaultKind::kPartner500, FaultKind::kPartnerHang,
                                                FaultKind::kPartnerRefused};
  static constexpr std::array kMiddleFaults = {FaultKind::kMalformedFlood, FaultKind::kHostileTopics,
                                               FaultKind::kReconfiguration};
  // Offsets inside a round, in sixtieths of it: broker restarts at 2, 22 and 42, partner
  // faults at 11 and 51, the middle fault at 31. Each slot leaves some ten seconds for the
  // service to come back before the next one (at the default round of a minute).
  struct Slot {
    double offset;
    int kind;  // 0 broker, 1 first partner fault, 2 middle, 3 second partner fault
  };
  static constexpr std::array<Slot, 6> kSlots = {Slot{2, 0},  Slot{11, 1}, Slot{22, 0},
                                                 Slot{31, 2}, Slot{42, 0}, Slot{51, 3}};

  std::vector<Step> steps;
  const double total = static_cast<double>(o.total.count());
  for (int r = 0; r * o.round < total; ++r) {
    for (const Slot& slot : kSlots) {
      Step s;
      s.at = r * o.round + slot.offset * o.round / 60.0;
      switch (slot.kind) {
        case 0:
          s.kind = FaultKind::kBrokerRestart;
          s.length = o.broker_down;
          break;
        case 1:
        case 3:
          s.kind = kPartnerFaults[static_cast<size_t>(2 * r + (slot.kind == 3 ? 1 : 0)) % kPartnerFaults.size()];
          s.length = o.partner_fault;
          break;
        default:
          s.kind = kMiddleFaults[static_cast<size_t>(r) % kMiddleFaults.size()];
          s.length = s.kind == FaultKind::kMalformedFlood ? o.flood : 0;
          break;
      }
      if (s.at + s.length > total - o.tail) return steps;
      steps.push_back(s);
    }
  }
  return steps;
}

}  // namespace lumetra::soak
