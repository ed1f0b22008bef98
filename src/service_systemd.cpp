#include "src/service_systemd.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

#include "vesklib/utils/strcat.h"

namespace lumetra::systemd {

namespace {

// A STATUS value is one line.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

void Notify(const std::string& state) { (void)sd_notify(0, state.c_str()); }

}  // namespace

void Ready(const std::string& status) { Notify(vesk::StrCat("READY=1\nSTATUS=", OneLine(status))); }

void Status(const std::string& status) { Notify(vesk::StrCat("STATUS=", OneLine(status))); }

void Reloading() {
  // A reload names its start on the monotonic clock, as systemd's Type=notify-reload wants;
  // older managers ignore the field.
  Notify(vesk::StrCat("RELOADING=1\nMONOTONIC_USEC=",
                      std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count()));
}

void Reloaded(const std::string& status) { Ready(status); }

void Stopping(const std::string& status) { Notify(vesk::StrCat("STOPPING=1\nSTATUS=", OneLine(status))); }

void FeedWatchdog() { Notify("WATCHDOG=1"); }

std::optional<std::chrono::microseconds> WatchdogInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

}  // namespace lumetra::systemd
