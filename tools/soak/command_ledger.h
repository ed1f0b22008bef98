// CommandLedger: the commands the soak sent to the service and the replies that came
// back, matched by the reply's "corid" (the command's "uid"). It gives the reply times,
// the commands never answered and replies to commands it did not send.
//
// Commands come in two sorts: ordinary ones (state queries, the reconfiguration) whose
// reply is awaited on the reply topic they name, and hostile ones whose "resp_to" is not
// a topic one may publish to, whose reply is awaited on the service's fallback topic.
//
// Times are seconds from the start of the run. Thread safety: every member takes `mu_`.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumetra::soak {

struct CommandRecord {
  std::string uid;
  std::string type;   // "cmd.app.get_state", ...
  std::string label;  // what it tried, for the report ("resp_to \"#\"")
  bool hostile = false;
  double sent = 0;
  std::optional<double> answered;  // when the first reply arrived
  std::string reply_topic;         // where it arrived
  std::string reply_type;
  int replies = 0;
};

struct CommandSummary {
  uint64_t sent = 0, answered = 0;  // ordinary commands
  uint64_t hostile_sent = 0, hostile_answered = 0;
  uint64_t late = 0;   // answered after more than `late_after` seconds
  double longest = 0;  // longest reply time of an answered command
  std::string longest_type;
  double longest_sent = 0;                // when that command was sent
  uint64_t extra_replies = 0;             // replies beyond the first of a command
  uint64_t unknown_replies = 0;           // replies whose corid matches no command
  std::vector<CommandRecord> unanswered;  // ordinary and hostile, in send order
  std::vector<CommandRecord> hostile;     // every hostile command, in send order
};

class CommandLedger {
 public:
  void Sent(const std::string& uid, const std::string& type, const std::string& label, bool hostile, double at);
  // A reply; returns the command it answers, if any.
  std::optional<CommandRecord> Replied(const std::string& corid, const std::string& topic, const std::string& type,
                                       double at);
  // The record of one command (to wait for its reply).
  std::optional<CommandRecord> Find(const std::string& uid) const;
  // Ordinary commands sent and not answered yet.
  uint64_t Outstanding() const;
  CommandSummary Summary(double late_after = 10) const;

 private:
  // Guards the records and their index; a leaf lock.
  mutable std::mutex mu_;
  std::vector<CommandRecord> commands_;  // in send order
  std::map<std::string, size_t> index_;  // uid -> position
  uint64_t unknown_ = 0;
};

}  // namespace lumetra::soak
