// What the service tells systemd (through libsystemd's sd_notify): READY once it serves,
// a STATUS line a person reads in `systemctl status`, RELOADING while it reopens its log,
// STOPPING at the orderly stop, and the watchdog's WATCHDOG=1. Outside systemd
// (NOTIFY_SOCKET unset) every call does nothing.
//
// Free functions over the process's notify socket; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace lumetra::systemd {

void Ready(const std::string& status);
void Status(const std::string& status);
void Reloading();
// After a reload: READY again, with the current status.
void Reloaded(const std::string& status);
void Stopping(const std::string& status);
void FeedWatchdog();

// The watchdog interval systemd asks for (WatchdogSec=), when it asks for one.
std::optional<std::chrono::microseconds> WatchdogInterval();

}  // namespace lumetra::systemd
