/*
 * Keeps one record for each command sent and folds replies into it. Sent appends to a vector and
 * stores the position under the uid; Replied and Find go through that index, while Outstanding and
 * Summary walk the vector in send order. Records are never removed, so stored positions stay
 * valid, and callers get copies they can use without the lock.
 */
#include "tools/soak/command_ledger.h"

namespace lumetra::soak {

void CommandLedger::Sent(const std::string& uid, const std::string& type, const std::string& label, bool hostile,
                         double at) {
  std::lock_guard lock(mu_);
  // The size before the push is the new record's position. emplace keeps an existing entry, so
  // with a repeated uid replies go to the first record.
  index_.emplace(uid, commands_.size());
  CommandRecord r;
  r.uid = uid;
  r.type = type;
  r.label = label;
  r.hostile = hostile;
  r.sent = at;
  commands_.push_back(std::move(r));
}

std::optional<CommandRecord> CommandLedger::Replied(const std::string& corid, const std::string& topic,
                                                    const std::string& type, double at) {
  std::lock_guard lock(mu_);
  auto it = index_.find(corid);
  if (it == index_.end()) {
    ++unknown_;
    return std::nullopt;
  }
  CommandRecord& r = commands_[it->second];
  // Only the first reply sets the time, topic and type; later ones just raise the count.
  if (r.replies++ == 0) {
    r.answered = at;
    r.reply_topic = topic;
    r.reply_type = type;
  }
  return r;
}

std::optional<CommandRecord> CommandLedger::Find(const std::string& uid) const {
  std::lock_guard lock(mu_);
  auto it = index_.find(uid);
  if (it == index_.end()) return std::nullopt;
  return commands_[it->second];
}

uint64_t CommandLedger::Outstanding() const {
  std::lock_guard lock(mu_);
  uint64_t n = 0;
  for (const CommandRecord& r : commands_) n += (!r.hostile && !r.answered) ? 1 : 0;
  return n;
}

CommandSummary CommandLedger::Summary(double late_after) const {
  std::lock_guard lock(mu_);
  CommandSummary s;
  s.unknown_replies = unknown_;
  for (const CommandRecord& r : commands_) {
    (r.hostile ? s.hostile_sent : s.sent) += 1;
    if (r.hostile) s.hostile.push_back(r);
    if (!r.answered) {
      s.unanswered.push_back(r);
      continue;
    }
    (r.hostile ? s.hostile_answered : s.answered) += 1;
    s.extra_replies += static_cast<uint64_t>(r.replies - 1);
    const double took = *r.answered - r.sent;
    // Strictly more: with a limit of 10, a command sent at 5 and answered at 15 is not late, one
    // answered at 15.5 is. Hostile commands count here and in `longest` too.
    if (took > late_after) ++s.late;
    if (took > s.longest) {
      s.longest = took;
      s.longest_type = r.type;
      s.longest_sent = r.sent;
    }
  }
  return s;
}

}  // namespace lumetra::soak
