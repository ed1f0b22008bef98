// SoakRun: the fault-injection soak of the real `lumetra` executable. It starts a private
// mosquitto, the partner endpoint and the hub simulator (core controller, cloud bridge,
// app manager) in this process, starts the service (a Release build) on a private work
// directory, then for the chosen time keeps device events flowing and commands coming
// while it injects the faults of the schedule (schedule.h) one after the other, and at the
// end prints what became of every event and command, the service's memory and threads,
// and whether it stayed alive.
//
// Exit status: 0 when the service stayed alive and answered every command; 1 when it
// crashed or left a command unanswered; 2 when the soak could not be set up.
#pragma once

#include <string>

namespace lumetra::soak {

struct SoakSettings {
  double minutes = 10;
  double rate = 25;            // good device events per second
  double command_every = 3;    // seconds between state queries
  int http_timeout_ms = 2000;  // the service's HTTP time-out (LUMETRA_HTTP_TIMEOUT_MS)
  int flood_rate = 300;        // malformed payloads per second during a flood
  std::string lumetra;         // the executable
  std::string source_dir;      // the repository (for the app manifest)
  bool keep_dir = false;       // keep the work directory with the service's log
};

int RunSoak(const SoakSettings& settings);

}  // namespace lumetra::soak
